/*
 * Checks a block update and records the commands that draw its tiles into a picture texture, one
 * workgroup per tile. The entries are checked first, which also yields how much of the input is
 * used; a large input may then be copied into private memory by a blit recorded ahead of the
 * compute pass. Nothing runs until the caller commits, so GPU errors show up only on the caller's
 * command buffer.
 */
#include "shared/codec/gpu/GPUBlockRenderer.h"

#include <cstring>

#include "shared/codec/formats/BlockFormat.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/codec/gpu/ShaderLibrary.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

namespace gpu = platform::gpu;

namespace {
constexpr std::size_t mebibyte = 1 << 20;
}

// The device must not be null even when privateUploads is given, because the argument of value_or
// is evaluated either way. device_ is declared before privateUploads_, so it is already set when
// it is read here.
GPUBlockRenderer::GPUBlockRenderer(std::shared_ptr<gpu::Device> device, std::optional<bool> privateUploads)
    : device_(std::move(device)), privateUploads_(privateUploads.value_or(!device_->hasUnifiedMemory())) {
  auto library = ShaderLibrary::make(device_);
  auto function = library->makeFunction("wq_decode");
  if (!function) throw CorvelError("Missing GPU decoder kernel.");
  // Asked of the device before the pipeline is built, so that a device with too small a limit gets
  // this message and not a pipeline error.
  if (device_->maxThreadsPerThreadgroup() < threadsPerTile) {
    throw CorvelError("GPU decoder needs 512-thread workgroups.");
  }
  pipeline_ = device_->makeComputePipeline(*function);
  if (pipeline_->maxTotalThreadsPerThreadgroup() != threadsPerTile) {
    throw CorvelError("GPU decoder needs 512-thread workgroups.");
  }
}

void GPUBlockRenderer::encode(gpu::CommandBuffer& command, const std::shared_ptr<gpu::Buffer>& input,
                              std::span<const std::uint32_t> entries, const std::shared_ptr<gpu::Texture>& texture) {
  if (entries.size() < 3 || entries.size() > maximumEntries || entries.size() % 3 != 0) {
    throw CorvelError("Invalid GPU reconstruction metadata count.");
  }
  // Every entry, not only the last, must lie inside the input: the GPU trusts them all.
  std::uint64_t words = 0;
  for (std::size_t i = 0; i < entries.size(); i += 3) {
    const std::uint32_t tile = entries[i];
    const std::uint32_t count = entries[i + 2];
    // Tile numbers must rise strictly, so no tile is listed twice and no two workgroups draw the
    // same one.
    if (tile >= TileGeometry::maximumTiles || (i > 0 && tile <= entries[i - 3]) || count < wq_block_tile_words_min ||
        count > wq_block_tile_words_max) {
      throw CorvelError("Rejected unsafe GPU block offsets or palette.");
    }
    // Offsets need not rise with the tile numbers, so the furthest end of all entries counts: ends
    // at 3500 and 2000 words give 3500.
    words = std::max<std::uint64_t>(words, std::uint64_t{entries[i + 1]} + count);
  }
  if (!input || input->length() == 0 || words > maximumWords || input->length() < words * 4) {
    throw CorvelError("GPU reconstruction input exceeds its allocation.");
  }
  const std::size_t bytes = static_cast<std::size_t>(words) * 4;

  std::shared_ptr<gpu::Buffer> source = input;
  if (privateUploads_ && words >= stagingWords) {
    if (!privateInput_ || privateInput_->length() < bytes) {
      // The staging buffer only grows, in whole mebibytes, so slightly larger updates can reuse
      // it: 1,100,000 bytes allocate 2,097,152.
      const std::size_t rounded = (bytes + mebibyte - 1) / mebibyte * mebibyte;
      privateInput_ = device_->makeBuffer(rounded, gpu::StorageMode::privateMemory);
    }
    gpu::BlitEncoder* blit = privateInput_ ? command.makeBlitEncoder() : nullptr;
    if (!blit) throw CorvelError("Could not stage a large update in GPU memory.");
    // The used part is copied from offset 0 to offset 0, so the entries' word offsets hold for
    // either buffer.
    blit->copyBuffer(input, 0, privateInput_, 0, bytes);
    blit->endEncoding();
    source = privateInput_;
  }

  auto entryBuffer = device_->makeBuffer(entries.data(), entries.size_bytes());
  gpu::ComputeEncoder* encoder = entryBuffer ? command.makeComputeEncoder() : nullptr;
  if (!encoder) throw CorvelError("Could not allocate GPU reconstruction resources.");
  encoder->setPipeline(pipeline_);
  encoder->setBuffer(source, 0, 0);
  encoder->setBuffer(entryBuffer, 0, 1);
  encoder->setTexture(texture, 0);
  encoder->dispatchThreadgroups({static_cast<std::uint32_t>(entries.size() / 3), 1, 1}, {threadsPerTile, 1, 1});
  encoder->endEncoding();
}

}  // namespace olvani
