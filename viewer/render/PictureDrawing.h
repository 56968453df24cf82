// The picture half of the renderer: keeps the picture texture of one session, uploads each
// decoded update into it on the GPU and draws it aspect-fitted into a target.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/gpu/Gpu.h"
#include "shared/codec/TileUpdate.h"
#include "shared/codec/gpu/GPUBlockRenderer.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

// What one frame draws into: a window's drawable, presented once the frame is done, or any
// BGRA8 render-target texture.
struct DrawTarget {
  std::shared_ptr<platform::gpu::Texture> texture;
  std::shared_ptr<platform::gpu::Drawable> drawable;
};

// Used on one thread (the main thread in the Viewer). Every frame is one command buffer holding
// the seed copy, the upload and the picture pass; it keeps the textures, the upload buffer and
// the tile storage it reads until the GPU has finished with it, so the picture may be replaced
// or the drawing dropped while frames are in flight.
class PictureDrawing {
 public:
  // nullopt on success, else the failure with its sentence.
  using Completion = std::function<void(std::optional<CorvelError>)>;
  // The target of the picture pass, asked for after the upload is recorded; absent when the
  // display has none.
  using TargetSource = std::function<std::optional<DrawTarget>()>;
  // Records what is drawn over the picture, in the picture pass of every frame and of present().
  using Overlay = std::function<void(platform::gpu::RenderEncoder& encoder, const platform::gpu::Texture& target)>;

  // The decoders write each frame into one of two storages, so two per format stay in use.
  static constexpr std::size_t uploadCacheLimit = 4;

  // Throws the block renderer's, the GPU library's or the GPU layer's error.
  explicit PictureDrawing(std::shared_ptr<platform::gpu::Device> device);

  // Lines for the display event log, and what to do when a new picture texture is made (the
  // picture's place on screen may change).
  void setNote(std::function<void(const std::string&)> note) { note_ = std::move(note); }
  void setOnNewTexture(std::function<void()> action) { onNewTexture_ = std::move(action); }
  void setOverlay(Overlay overlay) { overlay_ = std::move(overlay); }

  // Uploads the update and draws the picture. The completion runs exactly once: at once with a
  // failure when nothing could be committed (nothing is drawn then), else from the GPU's
  // completion thread with the outcome of the frame. True when the frame was committed. Without
  // a target source the picture is only brought up to date, for a later present().
  bool draw(const TileUpdate& update, const TargetSource& target, Completion completion);
  // Draws the picture as it stands, with the overlay, into the target and presents it; nothing
  // is uploaded. False, with nothing committed, without a picture or a target. `done` runs from
  // the GPU's completion thread once a committed pass has finished.
  bool present(const TargetSource& target, std::function<void()> done = {});

  // Drops the picture texture, the laid-over textures and the upload buffers. Frames in flight
  // keep what they use.
  void reset();

  const std::shared_ptr<platform::gpu::Texture>& texture() const { return texture_; }
  // The BC textures laid over an exact picture, by the texture format's wire value.
  const std::map<std::uint8_t, std::shared_ptr<platform::gpu::Texture>>& laidFrom() const { return laidFrom_; }
  std::size_t uploadCount() const { return uploads_.size(); }
  const std::shared_ptr<platform::gpu::Device>& device() const { return device_; }
  const std::shared_ptr<platform::gpu::RenderPipeline>& pipeline() const { return pipeline_; }

 private:
  // The picture texture for an update: kept, drawn over in laid-over mode, or new (with the old
  // picture as its seed when the new one must start from it).
  struct TextureChoice {
    bool laidOver = false;
    std::shared_ptr<platform::gpu::Texture> seed;
  };
  void checkBounds(const TileUpdate& update) const;
  TextureChoice chooseTexture(const TileUpdate& update);
  std::shared_ptr<platform::gpu::Buffer> uploadBuffer(const TileUpdate& update);
  void encodeUpload(platform::gpu::CommandBuffer& command, const TileUpdate& update,
                    const std::shared_ptr<platform::gpu::Buffer>& input, bool laidOver);
  // The picture pass: the picture aspect-fitted into the target, then the overlay; the target
  // is presented with the command buffer.
  void encodePicture(platform::gpu::CommandBuffer& command, const DrawTarget& target);
  void note(const std::string& line) const {
    if (note_) note_(line);
  }

  std::shared_ptr<platform::gpu::Device> device_;
  std::shared_ptr<platform::gpu::CommandQueue> queue_;
  std::shared_ptr<platform::gpu::RenderPipeline> pipeline_;
  std::shared_ptr<platform::gpu::Texture> texture_;
  std::map<std::uint8_t, std::shared_ptr<platform::gpu::Texture>> laidFrom_;
  std::map<const TileStorage*, std::shared_ptr<platform::gpu::Buffer>> uploads_;
  std::optional<GPUBlockRenderer> blockRenderer_;
  std::function<void(const std::string&)> note_;
  std::function<void()> onNewTexture_;
  Overlay overlay_;
};

}  // namespace olvani
