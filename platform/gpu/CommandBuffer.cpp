/*
 * Records GPU work into a one-shot Vulkan command buffer and hands it to the device. The queue
 * makes a buffer that is already recording; its encoders, one open at a time, write straight into
 * it, and commit ends the recording, submits it and queues the buffer for completion. finish then
 * settles the status, drops the retained resources, runs the handlers and wakes the waiters.
 * Bindings set on an encoder are only remembered until a dispatch or draw calls bind, which turns
 * them into descriptors. lock_ guards status, error and handlers; the recording state has no lock.
 */
#include "platform/gpu/CommandBuffer.h"

#include <vulkan/vulkan.h>

#include <cstring>

#include "platform/gpu/Buffer.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/Library.h"
#include "platform/gpu/Pipeline.h"
#include "platform/gpu/Swapchain.h"
#include "platform/gpu/Texture.h"

namespace olvani::platform::gpu {

namespace {

// The text of a failed submission or run; a lost device says what happened, since the reason
// reaches the user as the session's end.
std::string failure(const char* what, VkResult result) {
  if (result == VK_ERROR_DEVICE_LOST) return "The GPU was reset and lost the frame's work.";
  // The number is the raw VkResult: VK_ERROR_OUT_OF_HOST_MEMORY is -1, so its text ends in "(error
  // -1).".
  return std::string(what) + " (error " + std::to_string(result) + ").";
}

}  // namespace

// Gives each buffer a pool of its own, so recording one never touches another's pool. Returns null
// when a Vulkan call fails; dropping the half-built buffer then lets its destructor free what was
// already made.
std::shared_ptr<CommandBuffer> CommandQueue::makeCommandBuffer() {
  std::shared_ptr<CommandBuffer> buffer(new CommandBuffer(device_));
  VkDevice device = device_->handle();
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  poolInfo.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  poolInfo.queueFamilyIndex = device_->queueFamily();
  if (vkCreateCommandPool(device, &poolInfo, nullptr, &buffer->pool_) != VK_SUCCESS) {
    // The output handle is not to be relied on after a failure, and the destructor destroys
    // whatever is not null.
    buffer->pool_ = VK_NULL_HANDLE;
    return nullptr;
  }
  VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocate.commandPool = buffer->pool_;
  allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate.commandBufferCount = 1;
  if (vkAllocateCommandBuffers(device, &allocate, &buffer->commands_) != VK_SUCCESS) return nullptr;
  // Created unsignalled: the submission in commit is what signals it.
  VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (vkCreateFence(device, &fenceInfo, nullptr, &buffer->fence_) != VK_SUCCESS) {
    buffer->fence_ = VK_NULL_HANDLE;
    return nullptr;
  }
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (vkBeginCommandBuffer(buffer->commands_, &begin) != VK_SUCCESS) return nullptr;
  return buffer;
}

// Destroying the pool also frees commands_. Vulkan forbids destroying either object while
// submitted work still uses it, so the last reference may go only once the GPU is done.
CommandBuffer::~CommandBuffer() {
  VkDevice device = device_->handle();
  if (fence_ != VK_NULL_HANDLE) vkDestroyFence(device, fence_, nullptr);
  if (pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device, pool_, nullptr);
}

// A full barrier: whatever was recorded earlier finishes, and its writes become visible, before
// anything recorded later starts. Dispatches and copies each issue one first, so they take effect
// in the order they were encoded.
void CommandBuffer::barrier() {
  VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1,
                       &barrier, 0, nullptr, 0, nullptr);
}

// Waits like barrier() and also moves the image to another layout. `from` must be the layout the
// image is really in, or UNDEFINED, which lets the driver discard its content.
void CommandBuffer::layout(const Texture& texture, VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.oldLayout = from;
  barrier.newLayout = to;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = texture.handle();
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr,
                       0, nullptr, 1, &barrier);
}

// Only remembers the drawable; commit does the presenting. The first one wins, and a null drawable
// or a call after commit is ignored.
void CommandBuffer::present(std::shared_ptr<Drawable> drawable) {
  if (status() != CommandBufferStatus::recording || drawable_ || !drawable) return;
  drawable_ = std::move(drawable);
}

void CommandBuffer::endPass() {
  // render_ is set only while the latest encoder is a render encoder, because making another kind
  // resets it. Compute and blit passes have nothing to end in Vulkan, and a second call finds
  // passOpen_ false and records nothing.
  if (render_ && passOpen_) vkCmdEndRendering(commands_);
  passOpen_ = false;
}

// Returns null while another pass is open or once the buffer is committed. The command buffer owns
// the encoder, so the pointer is good only until the next encoder is made.
ComputeEncoder* CommandBuffer::makeComputeEncoder() {
  if (passOpen_ || status() != CommandBufferStatus::recording) return nullptr;
  compute_.reset(new ComputeEncoder(*this));
  blit_.reset();
  render_.reset();
  passOpen_ = true;
  return compute_.get();
}

BlitEncoder* CommandBuffer::makeBlitEncoder() {
  if (passOpen_ || status() != CommandBufferStatus::recording) return nullptr;
  blit_.reset(new BlitEncoder(*this));
  compute_.reset();
  render_.reset();
  passOpen_ = true;
  return blit_.get();
}

RenderEncoder* CommandBuffer::makeRenderEncoder(const RenderPassDescriptor& descriptor) {
  if (passOpen_ || status() != CommandBufferStatus::recording) return nullptr;
  const auto& target = descriptor.target;
  if (!target || !(target->usage() & TextureUsage::renderTarget)) return nullptr;
  // The transition below starts from UNDEFINED and so may lose the old pixels, which leaves
  // nothing to load.
  if (target->presentable() && descriptor.load == LoadAction::load) return nullptr;
  retain(target);
  // Both barriers have to come before vkCmdBeginRendering, since a draw issues none of its own;
  // work recorded earlier is thereby finished for the whole pass.
  barrier();
  if (target->presentable()) layout(*target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
  VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  attachment.imageView = target->view();
  attachment.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
  attachment.loadOp = descriptor.load == LoadAction::load    ? VK_ATTACHMENT_LOAD_OP_LOAD
                      : descriptor.load == LoadAction::clear ? VK_ATTACHMENT_LOAD_OP_CLEAR
                                                             : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.storeOp =
      descriptor.store == StoreAction::store ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // Vulkan reads the clear colour only when loadOp is CLEAR, so it can be filled in for every load
  // action.
  std::memcpy(attachment.clearValue.color.float32, descriptor.clearColour.data(), sizeof(float) * 4);
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, {target->width(), target->height()}};
  info.layerCount = 1;
  info.colorAttachmentCount = 1;
  info.pColorAttachments = &attachment;
  vkCmdBeginRendering(commands_, &info);
  render_.reset(new RenderEncoder(*this));
  // Kept for drawTriangles, which falls back to the full target when no viewport or scissor was
  // set.
  render_->target_ = {target->width(), target->height(), 1};
  compute_.reset();
  blit_.reset();
  passOpen_ = true;
  return render_.get();
}

// Binds the pipeline and resolves each binding it declares against the slots in `bindings`,
// throwing GpuError when one is unset. It runs for every dispatch and draw, so a slot changed in
// between takes effect at the next one. Slots the pipeline does not declare are ignored.
void CommandBuffer::bind(const PipelineBase& pipeline, VkPipelineBindPoint point, const Bindings& bindings) {
  vkCmdBindPipeline(commands_, point, pipeline.handle());
  std::vector<VkWriteDescriptorSet> writes;
  std::vector<VkDescriptorBufferInfo> bufferInfos;
  std::vector<VkDescriptorImageInfo> imageInfos;
  // The writes point into these two vectors, so they must not reallocate while the loop fills
  // them. The number of bindings is an upper bound for either one.
  bufferInfos.reserve(pipeline.bindings().size());
  imageInfos.reserve(pipeline.bindings().size());
  for (const FunctionBinding& binding : pipeline.bindings()) {
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstBinding = binding.binding;
    write.descriptorCount = 1;
    write.descriptorType = binding.type;
    const bool isBuffer =
        binding.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER || binding.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    if (isBuffer) {
      // For buffers the binding number is the slot itself.
      const std::uint32_t index = binding.binding;
      if (index >= Bindings::slots || !bindings.buffers_[index]) {
        throw GpuError("Buffer " + std::to_string(index) + " of a GPU function is not set.");
      }
      const auto& buffer = bindings.buffers_[index];
      retain(buffer);
      // The range runs from the slot's offset to the end of the buffer.
      bufferInfos.push_back({buffer->handle(), bindings.offsets_[index], VK_WHOLE_SIZE});
      write.pBufferInfo = &bufferInfos.back();
    } else {
      // Textures are numbered from textureBinding, so binding textureBinding + 2 reads slot 2. For
      // a smaller binding the unsigned subtraction wraps round, which the first test below catches
      // before index is used to look up a slot.
      const std::uint32_t index = binding.binding - Library::textureBinding;
      if (binding.binding < Library::textureBinding || index >= Bindings::slots || !bindings.textures_[index]) {
        throw GpuError("Texture " + std::to_string(index) + " of a GPU function is not set.");
      }
      const auto& texture = bindings.textures_[index];
      retain(texture);
      // A function that declares the image as words needs the texture's second view, and a texture
      // without one is refused here.
      VkImageView view = binding.wordImage ? texture->wordView() : texture->view();
      if (view == VK_NULL_HANDLE) throw GpuError("A GPU function cannot use this texture as words.");
      imageInfos.push_back({device_->sampler(bindings.filters_[index]), view, VK_IMAGE_LAYOUT_GENERAL});
      write.pImageInfo = &imageInfos.back();
    }
    writes.push_back(write);
  }
  if (!writes.empty()) {
    // Push descriptors are recorded into the command buffer itself, so no descriptor pool is
    // needed and the local vectors may go once the call returns.
    device_->pushDescriptorSet()(commands_, point, pipeline.layout(), 0, static_cast<std::uint32_t>(writes.size()),
                                 writes.data());
  }
  // byteCount_ only decides whether to push; the whole block of pushConstantBytes goes out,
  // however few bytes setBytes was given.
  if (bindings.byteCount_ > 0) {
    vkCmdPushConstants(commands_, pipeline.layout(), pipeline.stages(), 0, PipelineBase::pushConstantBytes,
                       bindings.bytes_.data());
  }
}

// Add handlers before commit: finish takes the list once, and it may run on another thread soon
// after the submission.
void CommandBuffer::addCompletedHandler(std::function<void(CommandBuffer&)> handler) {
  std::lock_guard guard(lock_);
  handlers_.push_back(std::move(handler));
}

// Ends and submits the recording without waiting for the GPU. A second call does nothing. A
// failure is not reported to the caller here but through error() and the completed handlers.
void CommandBuffer::commit() {
  if (status() != CommandBufferStatus::recording) return;
  // Closes a pass the caller left open, since a command buffer cannot be ended inside a render
  // pass.
  endPass();
  // Make the GPU's writes visible to the CPU once the fence has signalled.
  VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                       nullptr, 0, nullptr);
  VkSemaphore wait = VK_NULL_HANDLE;
  VkSemaphore signal = VK_NULL_HANDLE;
  if (drawable_) {
    // Expects the drawable's texture in GENERAL, the layout makeRenderEncoder puts a presentable
    // target in.
    layout(*drawable_->texture(), VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    // The GPU waits until the image has been acquired, and signals the semaphore that belongs to
    // this image's index when the frame is rendered.
    wait = drawable_->acquired_;
    signal = drawable_->chain_->rendered[drawable_->index_];
    // drawable_ is reset below, while the GPU may still be using its image and semaphores.
    retain(drawable_);
  }
  VkResult result = vkEndCommandBuffer(commands_);
  if (result == VK_SUCCESS) result = device_->submit(commands_, fence_, wait, signal);
  // The presentation waits for the frame on the GPU, not here.
  if (drawable_ && result == VK_SUCCESS) drawable_->present();
  drawable_.reset();
  {
    std::lock_guard guard(lock_);
    // Set before the buffer joins the pending list, so this cannot overwrite the final status that
    // finish stores. A refused submission also passes through `committed` first.
    status_ = CommandBufferStatus::committed;
    if (result != VK_SUCCESS) error_ = failure("The GPU refused the commands", result);
  }
  auto state = device_->completion();
  {
    std::lock_guard guard(state->lock);
    // A refused submission has no fence to wait for; it still completes, with its error.
    if (result != VK_SUCCESS) {
      // Nothing was submitted with this fence, so it can go at once; the null handle also keeps
      // the destructor from destroying it again.
      vkDestroyFence(device_->handle(), fence_, nullptr);
      fence_ = VK_NULL_HANDLE;
    }
    state->pending.push_back(shared_from_this());
    completionQueued();
  }
  // Notified after the lock is released, so a woken thread does not block on it straight away.
  state->wake.notify_all();
}

// Ends the buffer's life on the GPU side. The status is final before the first handler runs, and
// handled_ is set after the last one.
void CommandBuffer::finish(VkResult result) {
  device_->noteResult(result);
  std::vector<std::function<void(CommandBuffer&)>> handlers;
  {
    std::lock_guard guard(lock_);
    // An error from commit is kept, and it makes the status `error` whatever result is passed in.
    if (result != VK_SUCCESS && !error_) error_ = failure("The GPU failed while running the commands", result);
    status_ = error_ ? CommandBufferStatus::error : CommandBufferStatus::completed;
    handlers.swap(handlers_);
  }
  // The resources are let go before the handlers run; a handler that needs one must hold its own
  // reference.
  retained_.clear();
  // Called without lock_, so a handler may ask for status() or error().
  for (auto& handler : handlers) handler(*this);
  std::lock_guard guard(lock_);
  handled_ = true;
  done_.notify_all();
}

// Returns once the handlers have run, not merely when the GPU is done. A handler must therefore
// not wait for its own buffer: handled_ would never become true.
void CommandBuffer::waitUntilCompleted() {
  std::unique_lock lock(lock_);
  // Before commit nothing is on its way to set handled_, so waiting could last for ever.
  if (status_ == CommandBufferStatus::recording) return;
  done_.wait(lock, [&] { return handled_; });
}

CommandBufferStatus CommandBuffer::status() const {
  std::lock_guard guard(lock_);
  return status_;
}

std::optional<std::string> CommandBuffer::error() const {
  std::lock_guard guard(lock_);
  return error_;
}

// A null buffer empties the slot, and bind then throws if the pipeline declares it. The offset is
// stored as given.
void Bindings::setBuffer(std::shared_ptr<Buffer> buffer, std::size_t offset, std::uint32_t index) {
  if (index >= slots) throw GpuError("Buffer index " + std::to_string(index) + " is out of range.");
  buffers_[index] = std::move(buffer);
  offsets_[index] = offset;
}

void Bindings::setTexture(std::shared_ptr<Texture> texture, std::uint32_t index, SamplerFilter filter) {
  if (index >= slots) throw GpuError("Texture index " + std::to_string(index) + " is out of range.");
  textures_[index] = std::move(texture);
  filters_[index] = filter;
}

void Bindings::setBytes(const void* bytes, std::size_t length) {
  if (length > bytes_.size()) throw GpuError("Too many bytes for a GPU function.");
  std::memcpy(bytes_.data(), bytes, length);
  byteCount_ = length;
}

void ComputeEncoder::setPipeline(std::shared_ptr<ComputePipeline> pipeline) {
  pipeline_ = std::move(pipeline);
}

// Runs whole workgroups. threadsPerGroup must equal the size built into the function, because
// Vulkan fixes it in the pipeline and vkCmdDispatch takes only the group counts.
void ComputeEncoder::dispatchThreadgroups(Extent groups, Extent threadsPerGroup) {
  if (!pipeline_) throw GpuError("No GPU function is set for the dispatch.");
  const auto& size = pipeline_->threadsPerThreadgroup();
  if (threadsPerGroup.width != size[0] || threadsPerGroup.height != size[1] || threadsPerGroup.depth != size[2]) {
    throw GpuError("The dispatch's workgroup size differs from the function's own.");
  }
  // An empty dispatch records nothing, so its bindings are not checked either.
  if (groups.width == 0 || groups.height == 0 || groups.depth == 0) return;
  owner_.retain(pipeline_);
  owner_.barrier();
  owner_.bind(*pipeline_, VK_PIPELINE_BIND_POINT_COMPUTE, *this);
  vkCmdDispatch(owner_.handle(), groups.width, groups.height, groups.depth);
}

// Rounds up to whole workgroups: 100 threads at a width of 8 give (100 + 7) / 8 = 13 groups, which
// run 104 threads, so the function has to cope with positions past the end. Zero threads give zero
// groups and no dispatch.
void ComputeEncoder::dispatchThreads(Extent threads) {
  if (!pipeline_) throw GpuError("No GPU function is set for the dispatch.");
  const auto& size = pipeline_->threadsPerThreadgroup();
  dispatchThreadgroups({(threads.width + size[0] - 1) / size[0], (threads.height + size[1] - 1) / size[1],
                        (threads.depth + size[2] - 1) / size[2]},
                       {size[0], size[1], size[2]});
}

void ComputeEncoder::memoryBarrier() {
  owner_.barrier();
}

void ComputeEncoder::endEncoding() {
  owner_.endPass();
}

void BlitEncoder::copyBuffer(const std::shared_ptr<Buffer>& source, std::size_t sourceOffset,
                             const std::shared_ptr<Buffer>& destination, std::size_t destinationOffset,
                             std::size_t size) {
  if (size == 0) return;
  // Subtracting after the offset check avoids the overflow that offset + size could have. With a
  // length of 100 and an offset of 80, 20 bytes remain, so a copy of 30 throws.
  if (sourceOffset > source->length() || size > source->length() - sourceOffset ||
      destinationOffset > destination->length() || size > destination->length() - destinationOffset) {
    throw GpuError("A buffer copy lies outside its buffers.");
  }
  owner_.retain(source);
  owner_.retain(destination);
  owner_.barrier();
  VkBufferCopy copy{sourceOffset, destinationOffset, size};
  vkCmdCopyBuffer(owner_.handle(), source->handle(), destination->handle(), 1, &copy);
}

void BlitEncoder::copyBufferToTexture(const std::shared_ptr<Buffer>& source, std::size_t offset,
                                      std::size_t bytesPerRow, std::size_t bytesPerImage, Extent size,
                                      const std::shared_ptr<Texture>& texture, Origin origin) {
  checkBufferImageCopy(*texture, origin, size, *source, offset, bytesPerRow, bytesPerImage);
  owner_.retain(source);
  owner_.retain(texture);
  owner_.barrier();
  VkBufferImageCopy copy = bufferImageCopy(*texture, offset, bytesPerRow, bytesPerImage, origin, size);
  vkCmdCopyBufferToImage(owner_.handle(), source->handle(), texture->handle(), VK_IMAGE_LAYOUT_GENERAL, 1, &copy);
}

void BlitEncoder::copyTextureToBuffer(const std::shared_ptr<Texture>& texture, Origin origin, Extent size,
                                      const std::shared_ptr<Buffer>& destination, std::size_t offset,
                                      std::size_t bytesPerRow, std::size_t bytesPerImage) {
  checkBufferImageCopy(*texture, origin, size, *destination, offset, bytesPerRow, bytesPerImage);
  owner_.retain(texture);
  owner_.retain(destination);
  owner_.barrier();
  VkBufferImageCopy copy = bufferImageCopy(*texture, offset, bytesPerRow, bytesPerImage, origin, size);
  vkCmdCopyImageToBuffer(owner_.handle(), texture->handle(), VK_IMAGE_LAYOUT_GENERAL, destination->handle(), 1, &copy);
}

// Copies the first mip level and layer in full. Nothing is scaled or converted, hence the demand
// for equal format and size.
void BlitEncoder::copyTexture(const std::shared_ptr<Texture>& source, const std::shared_ptr<Texture>& destination) {
  if (source->pixelFormat() != destination->pixelFormat() || source->width() != destination->width() ||
      source->height() != destination->height()) {
    throw GpuError("Texture copies need the same format and size.");
  }
  owner_.retain(source);
  owner_.retain(destination);
  owner_.barrier();
  VkImageCopy copy{};
  copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.dstSubresource = copy.srcSubresource;
  copy.extent = {source->width(), source->height(), 1};
  vkCmdCopyImage(owner_.handle(), source->handle(), VK_IMAGE_LAYOUT_GENERAL, destination->handle(),
                 VK_IMAGE_LAYOUT_GENERAL, 1, &copy);
}

void BlitEncoder::fillBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, std::size_t size,
                             std::uint8_t value) {
  if (size == 0) return;
  // Vulkan fills in 32-bit words, so offset and size must both be multiples of 4; others throw the
  // same error as a range past the end.
  if (offset % 4 != 0 || size % 4 != 0 || offset > buffer->length() || size > buffer->length() - offset) {
    throw GpuError("A buffer fill lies outside its buffer.");
  }
  owner_.retain(buffer);
  owner_.barrier();
  // Repeats the byte in all four places of the word: 0x2A becomes 0x2A2A2A2A.
  const std::uint32_t word = value * 0x01010101u;
  vkCmdFillBuffer(owner_.handle(), buffer->handle(), offset, size, word);
}

void BlitEncoder::endEncoding() {
  owner_.endPass();
}

void RenderEncoder::setPipeline(std::shared_ptr<RenderPipeline> pipeline) {
  pipeline_ = std::move(pipeline);
}

// Stored until the next draw, and kept for later draws of this encoder.
void RenderEncoder::setViewport(float x, float y, float width, float height, float zNear, float zFar) {
  viewport_ = VkViewport{x, y, width, height, zNear, zFar};
}

void RenderEncoder::setScissor(Region region) {
  scissor_ = VkRect2D{{static_cast<std::int32_t>(region.x), static_cast<std::int32_t>(region.y)},
                      {region.width, region.height}};
}

// Draws one instance of `count` vertices beginning at vertex `start`; count is in vertices, not
// triangles.
void RenderEncoder::drawTriangles(std::uint32_t start, std::uint32_t count) {
  if (!pipeline_) throw GpuError("No render pipeline is set for the draw.");
  owner_.retain(pipeline_);
  owner_.bind(*pipeline_, VK_PIPELINE_BIND_POINT_GRAPHICS, *this);
  VkViewport viewport =
      viewport_.value_or(VkViewport{0, 0, static_cast<float>(target_.width), static_cast<float>(target_.height), 0, 1});
  VkRect2D scissor = scissor_.value_or(VkRect2D{{0, 0}, {target_.width, target_.height}});
  // Set for every draw, as the viewport and scissor are recorded as dynamic state rather than
  // taken from the pipeline.
  vkCmdSetViewport(owner_.handle(), 0, 1, &viewport);
  vkCmdSetScissor(owner_.handle(), 0, 1, &scissor);
  vkCmdDraw(owner_.handle(), count, 1, start, 0);
}

// Has to be called before the next encoder is made, which is refused while this pass is open.
void RenderEncoder::endEncoding() {
  owner_.endPass();
}

}  // namespace olvani::platform::gpu
