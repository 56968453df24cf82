// Compute and render pipelines made from library functions.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gpu/GpuTypes.h"
#include "platform/gpu/Library.h"

namespace olvani::platform::gpu {

class Device;

// What the pipelines share: the binding layout that the encoders fill per dispatch or draw.
class PipelineBase {
 public:
  ~PipelineBase();
  PipelineBase(const PipelineBase&) = delete;
  PipelineBase& operator=(const PipelineBase&) = delete;

  VkPipeline handle() const { return pipeline_; }
  VkPipelineLayout layout() const { return layout_; }
  const std::vector<FunctionBinding>& bindings() const { return bindings_; }
  bool pushConstants() const { return pushConstants_; }
  VkShaderStageFlags stages() const { return stages_; }

  // Bytes of push constants every pipeline allows.
  static constexpr std::uint32_t pushConstantBytes = 64;

 protected:
  PipelineBase(std::shared_ptr<Device> device, std::shared_ptr<Library> library)
      : device_(std::move(device)), library_(std::move(library)) {}
  // Makes the descriptor set layout and the pipeline layout for these bindings.
  void makeLayout(std::vector<FunctionBinding> bindings, bool pushConstants, VkShaderStageFlags stages);

  std::shared_ptr<Device> device_;
  std::shared_ptr<Library> library_;
  std::vector<FunctionBinding> bindings_;
  bool pushConstants_ = false;
  VkShaderStageFlags stages_ = 0;
  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
};

class ComputePipeline : public PipelineBase {
 public:
  // The workgroup size is fixed by the function, so this is exactly the threads of one group.
  std::uint32_t maxTotalThreadsPerThreadgroup() const { return localSize_[0] * localSize_[1] * localSize_[2]; }
  const std::array<std::uint32_t, 3>& threadsPerThreadgroup() const { return localSize_; }

 private:
  friend class Device;
  using PipelineBase::PipelineBase;
  std::array<std::uint32_t, 3> localSize_{1, 1, 1};
};

class RenderPipeline : public PipelineBase {
 public:
  PixelFormat colourFormat() const { return format_; }

 private:
  friend class Device;
  using PipelineBase::PipelineBase;
  PixelFormat format_ = PixelFormat::bgra8Unorm;
};

}  // namespace olvani::platform::gpu
