/*
 * Builds compute and render pipelines from a library's functions. Both makers check the functions'
 * stages, create the pipeline object, let makeLayout() create its descriptor set layout and
 * pipeline layout, and only then ask the driver for the pipeline, which needs that layout. Each
 * failure throws GpuError. The object already owns whatever handles exist by then, so unwinding
 * runs its destructor and releases them.
 */
#include "platform/gpu/Pipeline.h"

#include <vulkan/vulkan.h>

#include <algorithm>

#include "platform/gpu/Device.h"

namespace olvani::platform::gpu {

// Also runs on a half-built pipeline, so each handle may still be null. They go in the reverse
// order of their creation.
PipelineBase::~PipelineBase() {
  VkDevice device = device_->handle();
  if (pipeline_ != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline_, nullptr);
  if (layout_ != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, layout_, nullptr);
  if (setLayout_ != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, setLayout_, nullptr);
}

// Call once per pipeline, before the driver builds it: a second call would overwrite the two
// layout handles without destroying the first ones. Binding numbers must be unique in `bindings`,
// as Vulkan requires of a set layout.
void PipelineBase::makeLayout(std::vector<FunctionBinding> bindings, bool pushConstants, VkShaderStageFlags stages) {
  bindings_ = std::move(bindings);
  pushConstants_ = pushConstants;
  stages_ = stages;
  std::vector<VkDescriptorSetLayoutBinding> layoutBindings;
  for (const FunctionBinding& binding : bindings_) {
    VkDescriptorSetLayoutBinding entry{};
    entry.binding = binding.binding;
    entry.descriptorType = binding.type;
    entry.descriptorCount = 1;
    // Each binding is visible to all the pipeline's stages, so a render pipeline need not track
    // which of its two functions uses it.
    entry.stageFlags = stages;
    layoutBindings.push_back(entry);
  }
  VkDescriptorSetLayoutCreateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  // With this flag descriptors are pushed straight into the command buffer
  // (Device::pushDescriptorSet()) and no set is allocated from a pool.
  setInfo.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
  setInfo.bindingCount = static_cast<std::uint32_t>(layoutBindings.size());
  setInfo.pBindings = layoutBindings.data();
  if (vkCreateDescriptorSetLayout(device_->handle(), &setInfo, nullptr, &setLayout_) != VK_SUCCESS) {
    // A failed call need not leave a null handle behind; the reset keeps the destructor from
    // destroying garbage.
    setLayout_ = VK_NULL_HANDLE;
    throw GpuError("The GPU could not lay out a function's bindings.");
  }
  // The range is declared even when the function has no push constants; pushConstants_ records
  // whether it does.
  VkPushConstantRange range{stages, 0, pushConstantBytes};
  VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layoutInfo.setLayoutCount = 1;
  layoutInfo.pSetLayouts = &setLayout_;
  layoutInfo.pushConstantRangeCount = 1;
  layoutInfo.pPushConstantRanges = &range;
  if (vkCreatePipelineLayout(device_->handle(), &layoutInfo, nullptr, &layout_) != VK_SUCCESS) {
    layout_ = VK_NULL_HANDLE;
    throw GpuError("The GPU could not lay out a function's bindings.");
  }
}

std::shared_ptr<ComputePipeline> Device::makeComputePipeline(const Function& function,
                                                             std::optional<std::uint32_t> constant0) {
  if (function.info().stage != FunctionStage::compute) {
    throw GpuError("The function " + function.name() + " is not a compute function.");
  }
  const auto& size = function.info().localSize;
  // The limit is on the product of the three sides: 8 x 8 x 4 is 256 threads, which passes when
  // maxThreads_ is 256, while 8 x 8 x 8 is 512 and throws.
  if (size[0] * size[1] * size[2] > maxThreads_) {
    throw GpuError("The function " + function.name() + " needs larger workgroups than this GPU allows.");
  }
  std::shared_ptr<ComputePipeline> pipeline(new ComputePipeline(shared_from_this(), function.library()));
  pipeline->localSize_ = size;
  pipeline->makeLayout(function.info().bindings, function.info().pushConstants, VK_SHADER_STAGE_COMPUTE_BIT);
  // Maps constant id 0 to the four bytes at offset 0 of `value`.
  VkSpecializationMapEntry entry{0, 0, sizeof(std::uint32_t)};
  std::uint32_t value = constant0.value_or(0);
  VkSpecializationInfo specialisation{1, &entry, sizeof(value), &value};
  VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = function.library()->module();
  info.stage.pName = function.name().c_str();
  // Absent and 0 differ: without a value the shader keeps the default it declares, while a given 0
  // replaces that default. The 0 from value_or() is never passed on when constant0 is absent.
  info.stage.pSpecializationInfo = constant0 ? &specialisation : nullptr;
  info.layout = pipeline->layout_;
  VkResult result = vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline->pipeline_);
  if (result != VK_SUCCESS) {
    pipeline->pipeline_ = VK_NULL_HANDLE;
    throw GpuError("The GPU could not build the function " + function.name() + " (error " + std::to_string(result) +
                   ").");
  }
  return pipeline;
}

std::shared_ptr<RenderPipeline> Device::makeRenderPipeline(const Function& vertex, const Function& fragment,
                                                           PixelFormat colourFormat, Blending blending) {
  if (vertex.info().stage != FunctionStage::vertex || fragment.info().stage != FunctionStage::fragment) {
    throw GpuError("A render pipeline needs a vertex and a fragment function.");
  }
  std::shared_ptr<RenderPipeline> pipeline(new RenderPipeline(shared_from_this(), vertex.library()));
  pipeline->format_ = colourFormat;
  // Both functions share one set, so their bindings are merged by number, the vertex function's
  // entry winning. Vertex bindings 0 and 1 with fragment bindings 1 and 8 give 0, 1 and 8. A
  // number used by both must mean the same type of resource in each.
  std::vector<FunctionBinding> bindings = vertex.info().bindings;
  for (const FunctionBinding& binding : fragment.info().bindings) {
    auto same = std::find_if(bindings.begin(), bindings.end(),
                             [&](const FunctionBinding& b) { return b.binding == binding.binding; });
    if (same == bindings.end()) bindings.push_back(binding);
  }
  pipeline->makeLayout(bindings, vertex.info().pushConstants || fragment.info().pushConstants,
                       VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT);

  VkPipelineShaderStageCreateInfo stages[2]{};
  stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vertex.library()->module();
  stages[0].pName = vertex.name().c_str();
  stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fragment.library()->module();
  stages[1].pName = fragment.name().c_str();
  // Left empty: there are no vertex attributes, so the vertex function must get its data from its
  // bindings, push constants or the vertex index.
  VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // Only the counts are fixed here. The rectangles are dynamic state, so they must be set in the
  // command buffer before a draw.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  // Without culling, triangles show whichever way they wind.
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState blendAttachment{};
  // A zeroed mask would write no channel at all, even with blending off.
  blendAttachment.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  // Source colour 0.25 with alpha 0.5 over target colour 0.8 gives 0.25 + 0.8 x 0.5 = 0.65; alpha
  // follows the same formula. For Blending::replace the zeroed struct leaves blending off.
  if (blending == Blending::premultipliedOver) {
    blendAttachment.blendEnable = VK_TRUE;
    blendAttachment.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
    blendAttachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blendAttachment.colorBlendOp = VK_BLEND_OP_ADD;
    blendAttachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blendAttachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blendAttachment.alphaBlendOp = VK_BLEND_OP_ADD;
  }
  VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = 1;
  blend.pAttachments = &blendAttachment;
  VkDynamicState dynamics[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamics;
  // The cast holds only while PixelFormat's numbers equal Vulkan's.
  VkFormat format = static_cast<VkFormat>(colourFormat);
  // Stands in for a render pass object (dynamic rendering): the pipeline names just its colour
  // format, which the target drawn to must match. There is no depth or stencil attachment, hence
  // no such state below.
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachmentFormats = &format;

  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.pNext = &rendering;
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = pipeline->layout_;
  VkResult result = vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline->pipeline_);
  if (result != VK_SUCCESS) {
    pipeline->pipeline_ = VK_NULL_HANDLE;
    throw GpuError("The GPU could not build the render pipeline of " + vertex.name() + " and " + fragment.name() +
                   " (error " + std::to_string(result) + ").");
  }
  return pipeline;
}

}  // namespace olvani::platform::gpu
