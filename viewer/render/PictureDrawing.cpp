/*
 * Turns decoded tile updates into the picture texture and draws that texture into a window or any
 * other target. A draw checks the update, settles which texture receives it, wraps the tile
 * storage in a GPU buffer, then records the upload and the picture pass; presenting repeats the
 * picture pass alone. The picture lives across frames, so a partial update relies on what earlier
 * ones left in it. Helpers report failure by throwing, and the two public entry points turn that
 * into a completion or a false return.
 */
#include "viewer/render/PictureDrawing.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "shared/codec/DesktopTextureFormat.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/codec/gpu/GPUTextureRenderer.h"
#include "shared/codec/gpu/PictureSeed.h"
#include "shared/codec/gpu/StorageBuffer.h"
#include "shared/foundation/TextLookup.h"
#include "viewer/render/AspectFit.h"

namespace olvani {

namespace gpu = platform::gpu;

namespace {

// An update without a texture format carries exact pixels, which are kept as BGRA; a
// block-compressed one is stored in its own format.
gpu::PixelFormat wantedFormat(const TileUpdate& update) {
  if (!update.textureFormat()) return gpu::PixelFormat::bgra8Unorm;
  return static_cast<gpu::PixelFormat>(pixelFormat(*update.textureFormat()));
}

std::string formatName(const TileUpdate& update) {
  if (!update.textureFormat()) return "BGRA";
  return *update.textureFormat() == DesktopTextureFormat::bc1 ? "bc1" : "bc7";
}

// The end reason when the window has nothing to draw into (asleep or gone).
CorvelError displayUnavailable() {
  return CorvelError(L("The iMac display is unavailable. Wake it and reconnect."));
}

bool sameSize(const gpu::Texture& texture, const TileUpdate& update) {
  return static_cast<int>(texture.width()) == update.width() && static_cast<int>(texture.height()) == update.height();
}

}  // namespace

// The queue is made from the member because the parameter has been moved from by then, so device_
// must stay declared before queue_ in the class.
PictureDrawing::PictureDrawing(std::shared_ptr<gpu::Device> device)
    : device_(std::move(device)), queue_(device_->makeCommandQueue()) {
  blockRenderer_.emplace(device_);
  pipeline_ = PictureSeed::pipeline(device_);
}

void PictureDrawing::reset() {
  texture_.reset();
  laidFrom_.clear();
  uploads_.clear();
}

// What the GPU would read or write for an update is checked before anything changes, so a bad
// update leaves the picture as it was. Block tiles are checked by the block renderer itself.
void PictureDrawing::checkBounds(const TileUpdate& update) const {
  const auto refuse = [] { throw CorvelError("Rejected a tile upload outside the picture or its tile memory."); };
  // A negative size cast straight to unsigned would turn into a huge number (-5 into
  // 18446744073709551611), so it is raised to 0 first and judged as that.
  if (!TileGeometry::validSize(static_cast<std::uint64_t>(std::max(update.width(), 0)),
                               static_cast<std::uint64_t>(std::max(update.height(), 0))) ||
      !update.storage()) {
    refuse();
  }
  if (update.blockMetadata()) return;
  const std::size_t tiles = TileGeometry::tiles(update.width(), update.height());
  for (std::uint16_t index : update.indices()) {
    if (index >= tiles) refuse();
  }
  const std::size_t tileBytes =
      update.textureFormat() ? olvani::tileBytes(*update.textureFormat()) : TileGeometry::tileBytes;
  // Dividing the capacity avoids the overflow a product of count and tile size could have, and a
  // partial tile at the end does not count: with tiles of 4096 bytes, 10000 bytes hold 2 tiles, so
  // 3 indices are refused.
  if (update.indices().size() > update.storage()->capacity() / tileBytes) refuse();
}

// Decides in order: lay compressed tiles over an exact picture, keep a texture that matches in
// size and format, or make a new one. Only an exact partial update may start a new texture from
// the old picture. A partial bc1 update that finds a bc7 picture, for example, is refused, and the
// old texture stays in place.
PictureDrawing::TextureChoice PictureDrawing::chooseTexture(const TileUpdate& update) {
  const gpu::PixelFormat wanted = wantedFormat(update);
  const bool exact = !update.textureFormat();
  // Keeping the exact picture here saves its untouched tiles, which a switch to a compressed
  // texture would lose. The tiles are drawn into it, hence the test for render-target usage; a
  // full update replaces every tile and goes on to change the format.
  if (!exact && !update.full() && texture_ && texture_->pixelFormat() == gpu::PixelFormat::bgra8Unorm &&
      sameSize(*texture_, update) && (texture_->usage() & gpu::TextureUsage::renderTarget)) {
    return {true, nullptr};
  }
  if (texture_ && sameSize(*texture_, update) && texture_->pixelFormat() == wanted) return {};

  if (onNewTexture_) onNewTexture_();
  TextureChoice choice;
  if (!update.full()) {
    if (!exact || !texture_ || !sameSize(*texture_, update)) {
      throw CorvelError("A new display needs a full tile baseline.");
    }
    // A partial update fills only its own tiles; the rest of the new texture has to come from the
    // picture showing.
    choice.seed = texture_;
  }
  note("New picture texture " + std::to_string(update.width()) + " × " + std::to_string(update.height()) + ", " +
       formatName(update) + (choice.seed ? ", starting from the picture showing" : ""));
  if (!exact && !device_->supportsBCTextureCompression()) throw CorvelError("This GPU does not support BC textures.");
  const unsigned usage =
      exact ? gpu::TextureUsage::shaderRead | gpu::TextureUsage::shaderWrite | gpu::TextureUsage::renderTarget
            : gpu::TextureUsage::shaderRead;
  texture_ =
      device_->makeTexture({wanted, static_cast<std::uint32_t>(update.width()),
                            static_cast<std::uint32_t>(update.height()), usage, gpu::StorageMode::privateMemory});
  // These textures have the size of the picture they were made for. Clearing them with each new
  // picture keeps encodeUpload from reusing one of another size.
  laidFrom_.clear();
  return choice;
}

// Buffers are cached by the address of the storage, so storages that take turns are wrapped only
// the first time they are seen.
std::shared_ptr<gpu::Buffer> PictureDrawing::uploadBuffer(const TileUpdate& update) {
  const TileStorage* key = update.storage().get();
  auto found = uploads_.find(key);
  if (found == uploads_.end()) {
    // The buffer keeps the storage alive for as long as it lives.
    auto buffer = wrapStorage(*device_, update.storage());
    if (!buffer) throw CorvelError("Could not map tile upload memory into Metal.");
    // The whole cache goes at once: with a limit of 4, a fifth storage becomes the only entry.
    // Frames in flight are unaffected, as their completion handlers hold their own buffers.
    if (uploads_.size() >= uploadCacheLimit) uploads_.clear();
    found = uploads_.emplace(key, std::move(buffer)).first;
  } else if (found->second && found->second->isCopy()) {
    // A buffer the driver could not lay over the storage holds a copy taken when it was made;
    // the decoder has rewritten its slot since. The frame that last read the copy is done (the
    // decoder rewrites a slot only after its previous frame was drawn), so it is refreshed here.
    std::memcpy(found->second->contents(), key->pointer(), std::min(found->second->length(), key->capacity()));
  }
  if (!found->second) throw CorvelError("Tile upload is unavailable.");
  return found->second;
}

void PictureDrawing::encodeUpload(gpu::CommandBuffer& command, const TileUpdate& update,
                                  const std::shared_ptr<gpu::Buffer>& input, bool laidOver) {
  if (laidOver) {
    const DesktopTextureFormat format = *update.textureFormat();
    const auto key = static_cast<std::uint8_t>(format);
    // The lookup inserts an empty entry when there is none, so the failure branches below erase it
    // before throwing; laidFrom() hands this map out.
    auto& bc = laidFrom_[key];
    if (!bc) {
      if (!device_->supportsBCTextureCompression()) {
        laidFrom_.erase(key);
        throw CorvelError("This GPU does not support BC textures.");
      }
      bc =
          device_->makeTexture({static_cast<gpu::PixelFormat>(pixelFormat(format)),
                                static_cast<std::uint32_t>(update.width()), static_cast<std::uint32_t>(update.height()),
                                gpu::TextureUsage::shaderRead, gpu::StorageMode::privateMemory});
      if (!bc) {
        laidFrom_.erase(key);
        throw CorvelError("Could not allocate Metal frame resources.");
      }
      note("Textures laid over the exact picture, " + formatName(update));
    }
    // The tiles pass through a compressed texture of the picture's size, since their blocks cannot
    // be copied as they are into BGRA pixels. The upload must be recorded before the pass that
    // reads it.
    GPUTextureRenderer::upload(command, input, update, bc);
    PictureSeed::lay(bc, texture_, update.indices(), pipeline_, command);
  } else if (update.textureFormat()) {
    GPUTextureRenderer::upload(command, input, update, texture_);
  } else if (update.blockMetadata()) {
    if (!blockRenderer_) throw CorvelError("GPU block renderer is unavailable.");
    blockRenderer_->encode(command, input, *update.blockMetadata(), texture_);
  } else {
    gpu::BlitEncoder* blit = command.makeBlitEncoder();
    if (!blit) throw CorvelError("Could not create the tile upload encoder.");
    const std::uint32_t width = static_cast<std::uint32_t>(update.width());
    const std::uint32_t height = static_cast<std::uint32_t>(update.height());
    const std::uint32_t columns = TileGeometry::columns(width);
    const auto& indices = update.indices();
    for (std::size_t k = 0; k < indices.size(); ++k) {
      // Tiles are numbered row by row: with 20 columns, index 45 is column 5 of row 2, so x is 5
      // tile widths and y is 2 tile heights.
      const std::uint32_t x = indices[k] % columns * TileGeometry::tileWidth;
      const std::uint32_t y = indices[k] / columns * TileGeometry::tileHeight;
      // The source offset follows the position in the update, not the tile index: tiles lie packed
      // in the order of the indices, each taking a full tile's bytes. At the right and bottom
      // edges the copied extent is cut to the picture, while the row stride stays that of a whole
      // tile.
      blit->copyBufferToTexture(
          input, k * TileGeometry::tileBytes, TileGeometry::tileWidth * 4, TileGeometry::tileBytes,
          {std::min(width - x, TileGeometry::tileWidth), std::min(height - y, TileGeometry::tileHeight), 1}, texture_,
          {x, y});
    }
    blit->endEncoding();
  }
}

void PictureDrawing::encodePicture(gpu::CommandBuffer& command, const DrawTarget& target) {
  gpu::RenderEncoder* encoder =
      command.makeRenderEncoder({target.texture, gpu::LoadAction::clear, gpu::StoreAction::store});
  if (!encoder) throw displayUnavailable();
  // A picture of 1920 x 1080 in a target of 2560 x 1600 gets the scale 1.333 and covers 2560 x
  // 1440 from y = 80. The two bars of 80 rows show only the clear of this pass.
  const PictureViewport fit =
      pixelFit(target.texture->width(), target.texture->height(), texture_->width(), texture_->height());
  encoder->setViewport(static_cast<float>(fit.x), static_cast<float>(fit.y), static_cast<float>(fit.width),
                       static_cast<float>(fit.height));
  encoder->setPipeline(pipeline_);
  // At its own size every pixel is exactly its texel; scaled, the texels are blended.
  const bool ownSize = fit.width == texture_->width() && fit.height == texture_->height();
  encoder->setFragmentTexture(texture_, 0, ownSize ? gpu::SamplerFilter::nearest : gpu::SamplerFilter::linear);
  encoder->drawTriangles(0, 3);
  // The overlay starts with the viewport and pipeline of the picture still set, so it has to set
  // its own to draw elsewhere, such as over the bars.
  if (overlay_) overlay_(*encoder, *target.texture);
  encoder->endEncoding();
  if (target.drawable) command.present(target.drawable);
}

bool PictureDrawing::present(const TargetSource& target, std::function<void()> done) {
  if (!texture_ || !target) return false;
  try {
    std::optional<DrawTarget> drawTarget = target();
    if (!drawTarget || !drawTarget->texture) return false;
    auto command = queue_->makeCommandBuffer();
    if (!command) return false;
    encodePicture(*command, *drawTarget);
    // The handler is attached only after the pass is recorded; a failure before this leaves `done`
    // uncalled, and the caller learns of it from the return value.
    if (done) command->addCompletedHandler([done = std::move(done)](gpu::CommandBuffer&) { done(); });
    command->commit();
    return true;
  } catch (const CorvelError&) {
    return false;
  } catch (const gpu::GpuError&) {
    return false;
  }
}

bool PictureDrawing::draw(const TileUpdate& update, const TargetSource& target, Completion completion) {
  std::shared_ptr<gpu::CommandBuffer> command;
  try {
    checkBounds(update);
    const TextureChoice choice = chooseTexture(update);
    if (update.full()) note("Full picture refresh, frame " + std::to_string(update.id()));

    if (!texture_) throw CorvelError("Could not allocate Metal frame resources.");
    command = queue_->makeCommandBuffer();
    if (!command) throw CorvelError("Could not allocate Metal frame resources.");
    // The old picture goes in before the upload; recorded the other way round, it would cover the
    // new tiles.
    if (choice.seed) PictureSeed::copy(choice.seed, texture_, pipeline_, *command);

    auto input = uploadBuffer(update);
    encodeUpload(*command, update, input, choice.laidOver);

    if (target) {
      std::optional<DrawTarget> drawTarget = target();
      if (!drawTarget || !drawTarget->texture) {
        throw displayUnavailable();
      }
      encodePicture(*command, *drawTarget);
    }

    // The frame keeps what the GPU reads until it is done: the layer holds the textures and the
    // buffer (which holds the storage it wraps); the storage itself is held here as well, as a
    // buffer that had to copy it no longer does.
    command->addCompletedHandler(
        [completion = std::move(completion), storage = update.storage(), input](gpu::CommandBuffer& done) {
          if (auto error = done.error()) {
            completion(CorvelError(*error));
          } else {
            completion(std::nullopt);
          }
        });
  } catch (const CorvelError& error) {
    completion(error);
    return false;
  } catch (const gpu::GpuError& error) {
    completion(CorvelError(error.what()));
    return false;
  }
  // The commit stands outside the try block because the handler owns the completion by now: a
  // catch branch would call a function that has been moved from.
  command->commit();
  return true;
}

}  // namespace olvani
