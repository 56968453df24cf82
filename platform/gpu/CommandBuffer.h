// Command queues, command buffers and the three kinds of pass recorded into them.
//
// Passes run in the order they were recorded, and command buffers in the order they were
// committed: the layer puts a full memory barrier before every copy, dispatch and render pass,
// and at the start of every command buffer (which orders it after earlier submissions). Every
// resource a command buffer references stays alive until the GPU has finished with it.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gpu/GpuTypes.h"

namespace olvani::platform::gpu {

class Buffer;
class CommandBuffer;
class ComputePipeline;
class Device;
class Drawable;
class PipelineBase;
class RenderPipeline;
class Texture;

class CommandQueue {
 public:
  // A new command buffer, recording; absent when the driver cannot make one.
  std::shared_ptr<CommandBuffer> makeCommandBuffer();
  const std::shared_ptr<Device>& device() const { return device_; }

 private:
  friend class Device;
  explicit CommandQueue(std::shared_ptr<Device> device) : device_(std::move(device)) {}
  std::shared_ptr<Device> device_;
};

// What the bindings of one dispatch or draw hold, by buffer and texture index.
class Bindings {
 public:
  static constexpr std::size_t slots = 8;
  void setBuffer(std::shared_ptr<Buffer> buffer, std::size_t offset, std::uint32_t index);
  void setTexture(std::shared_ptr<Texture> texture, std::uint32_t index, SamplerFilter filter = SamplerFilter::nearest);
  void setBytes(const void* bytes, std::size_t length);

 private:
  friend class CommandBuffer;
  std::array<std::shared_ptr<Buffer>, slots> buffers_;
  std::array<std::size_t, slots> offsets_{};
  std::array<std::shared_ptr<Texture>, slots> textures_;
  std::array<SamplerFilter, slots> filters_{};
  std::array<std::uint8_t, 64> bytes_{};
  std::size_t byteCount_ = 0;
};

class ComputeEncoder : public Bindings {
 public:
  void setPipeline(std::shared_ptr<ComputePipeline> pipeline);
  // threadsPerGroup must equal the function's own workgroup size (GpuError otherwise).
  void dispatchThreadgroups(Extent groups, Extent threadsPerGroup);
  // Enough groups to cover `threads`; the function must skip threads beyond its work.
  void dispatchThreads(Extent threads);
  // Orders the dispatches before it against those after it (every dispatch is ordered anyway).
  void memoryBarrier();
  void endEncoding();

 private:
  friend class CommandBuffer;
  explicit ComputeEncoder(CommandBuffer& owner) : owner_(owner) {}
  CommandBuffer& owner_;
  std::shared_ptr<ComputePipeline> pipeline_;
};

class BlitEncoder {
 public:
  void copyBuffer(const std::shared_ptr<Buffer>& source, std::size_t sourceOffset,
                  const std::shared_ptr<Buffer>& destination, std::size_t destinationOffset, std::size_t size);
  // Rows of `bytesPerRow` bytes (BC: rows of blocks) into the region at `origin`.
  void copyBufferToTexture(const std::shared_ptr<Buffer>& source, std::size_t offset, std::size_t bytesPerRow,
                           std::size_t bytesPerImage, Extent size, const std::shared_ptr<Texture>& texture,
                           Origin origin);
  void copyTextureToBuffer(const std::shared_ptr<Texture>& texture, Origin origin, Extent size,
                           const std::shared_ptr<Buffer>& destination, std::size_t offset, std::size_t bytesPerRow,
                           std::size_t bytesPerImage);
  // The whole of a texture into another of the same format and size.
  void copyTexture(const std::shared_ptr<Texture>& source, const std::shared_ptr<Texture>& destination);
  // Sets every byte of a range (offset and size multiples of 4) to `value`.
  void fillBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, std::size_t size, std::uint8_t value);
  void endEncoding();

 private:
  friend class CommandBuffer;
  explicit BlitEncoder(CommandBuffer& owner) : owner_(owner) {}
  CommandBuffer& owner_;
};

// A presentable target (a drawable's texture) takes no load action: its earlier content is not
// kept.
struct RenderPassDescriptor {
  std::shared_ptr<Texture> target;
  LoadAction load = LoadAction::load;
  StoreAction store = StoreAction::store;
  std::array<float, 4> clearColour{0, 0, 0, 1};  // red, green, blue, alpha
};

class RenderEncoder : public Bindings {
 public:
  void setPipeline(std::shared_ptr<RenderPipeline> pipeline);
  void setViewport(float x, float y, float width, float height, float zNear = 0, float zFar = 1);
  void setScissor(Region region);
  void setFragmentTexture(std::shared_ptr<Texture> texture, std::uint32_t index,
                          SamplerFilter filter = SamplerFilter::nearest) {
    setTexture(std::move(texture), index, filter);
  }
  // Triangles from vertex `start`, without vertex buffers.
  void drawTriangles(std::uint32_t start, std::uint32_t count);
  void endEncoding();

 private:
  friend class CommandBuffer;
  explicit RenderEncoder(CommandBuffer& owner) : owner_(owner) {}
  CommandBuffer& owner_;
  std::shared_ptr<RenderPipeline> pipeline_;
  std::optional<VkViewport> viewport_;
  std::optional<VkRect2D> scissor_;
  Extent target_;
};

enum class CommandBufferStatus { recording, committed, completed, error };

class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
 public:
  ~CommandBuffer();
  CommandBuffer(const CommandBuffer&) = delete;
  CommandBuffer& operator=(const CommandBuffer&) = delete;

  // One pass at a time: absent while another pass is open or after commit. The encoder lives
  // until endEncoding() (or commit, which ends an open pass).
  ComputeEncoder* makeComputeEncoder();
  BlitEncoder* makeBlitEncoder();
  RenderEncoder* makeRenderEncoder(const RenderPassDescriptor& descriptor);

  // Shows the drawable once the commands are done: commit then queues its presentation. One
  // drawable per command buffer; add before commit.
  void present(std::shared_ptr<Drawable> drawable);
  // Runs after completion on the layer's completion thread; add before commit.
  void addCompletedHandler(std::function<void(CommandBuffer&)> handler);
  void commit();
  // Returns once the GPU has finished and the completed handlers have run.
  void waitUntilCompleted();
  CommandBufferStatus status() const;
  // The driver's failure, once completed with one.
  std::optional<std::string> error() const;

  // For the layer itself.
  VkCommandBuffer handle() const { return commands_; }
  void retain(std::shared_ptr<const void> resource) { retained_.push_back(std::move(resource)); }
  void barrier();
  // Moves a whole image from one layout to another, after all earlier work.
  void layout(const Texture& texture, VkImageLayout from, VkImageLayout to);
  void bind(const PipelineBase& pipeline, VkPipelineBindPoint point, const Bindings& bindings);
  void endPass();
  // Called once by the completion thread.
  void finish(VkResult result);
  VkFence fence() const { return fence_; }

 private:
  friend class CommandQueue;
  explicit CommandBuffer(std::shared_ptr<Device> device) : device_(std::move(device)) {}

  std::shared_ptr<Device> device_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  std::vector<std::shared_ptr<const void>> retained_;
  std::vector<std::function<void(CommandBuffer&)>> handlers_;
  std::shared_ptr<Drawable> drawable_;
  std::unique_ptr<ComputeEncoder> compute_;
  std::unique_ptr<BlitEncoder> blit_;
  std::unique_ptr<RenderEncoder> render_;
  bool passOpen_ = false;
  mutable std::mutex lock_;
  std::condition_variable done_;
  CommandBufferStatus status_ = CommandBufferStatus::recording;
  bool handled_ = false;  // the completed handlers have run
  std::optional<std::string> error_;
};

// The device's completion thread and the committed command buffers it waits for, in order.
// Command buffers handed to completion threads and not yet let go of, in the whole process. The
// program's exit waits, a bounded time, until none is left: letting one go may close its device,
// and closing uses the driver's state, which the exit tears down after its handlers.
void completionQueued();
void completionLetGo();

struct CompletionState {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::shared_ptr<CommandBuffer>> pending;
  bool stop = false;
  VkDevice device = VK_NULL_HANDLE;
  std::thread thread;
};

}  // namespace olvani::platform::gpu
