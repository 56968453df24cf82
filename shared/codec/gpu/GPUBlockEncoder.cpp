/*
 * Turns a capture into a packet of its changed tiles by way of one GPU pass and a CPU pass behind
 * it. Both public encode calls end in encodeTexture, which has the kernel compare the capture with
 * the kept baseline, copies the capture over that baseline in the same command buffer, and waits.
 * Then compact checks and gathers the kernel's output, and the compressor and header writer build
 * the packet. The buffers and the baseline are reused from frame to frame, so calls must not
 * overlap, and a failed frame after the commit forces a full one next.
 */
#include "shared/codec/gpu/GPUBlockEncoder.h"

#include <cstring>
#include <string>

#include "platform/dispatch/Uptime.h"
#include "platform/gpu/Gpu.h"
#include "shared/codec/BlockCompressionWorkspace.h"
#include "shared/codec/TileStorage.h"
#include "shared/codec/formats/BlockFormat.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/codec/gpu/ShaderLibrary.h"
#include "shared/foundation/Bytes.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

namespace gpu = platform::gpu;

namespace {

constexpr std::uint32_t threadsPerTile = 512;

[[noreturn]] void invalidBlockCapture() {
  throw CorvelError("Invalid GPU capture size/format.");
}

}  // namespace

GPUBlockEncoder::GPUBlockEncoder(std::shared_ptr<gpu::Device> device)
    : compressor_(std::make_unique<BlockCompressionWorkspace>()), device_(std::move(device)) {
  if (device_) queue_ = device_->makeCommandQueue();
  // A null device ends here too, because queue_ then stays null; everything below may use device_
  // freely.
  if (!queue_) throw CorvelError("Metal encoder is unavailable.");
  auto library = ShaderLibrary::make(device_);
  auto function = library->makeFunction("wq_encode");
  if (!function) throw CorvelError("Missing GPU encoder kernel.");
  pipeline_ = device_->makeComputePipeline(*function);
  if (pipeline_->maxTotalThreadsPerThreadgroup() < threadsPerTile) {
    throw CorvelError("GPU encoder needs 512-thread workgroups.");
  }
}

GPUBlockEncoder::~GPUBlockEncoder() = default;

std::optional<EncodedTiles> GPUBlockEncoder::encode(const CapturedPicture& capture, std::uint64_t id) {
  // Negative sizes are clamped to 0 before the cast, since -1 would otherwise become 2^64 - 1. The
  // check comes before the upload, so a bad size allocates nothing.
  if (!TileGeometry::validSize(static_cast<std::uint64_t>(std::max(capture.width, 0)),
                               static_cast<std::uint64_t>(std::max(capture.height, 0))) ||
      id == 0) {
    invalidBlockCapture();
  }
  auto texture = capture_.upload(*device_, capture);
  if (!texture) throw CorvelError("Could not map the captured image to the GPU.");
  return encodeTexture(texture, id);
}

std::optional<EncodedTiles> GPUBlockEncoder::encode(const std::shared_ptr<gpu::Texture>& texture, std::uint64_t id) {
  return encodeTexture(texture, id);
}

// Sizes everything for the worst case, in which each tile changes and fills its largest form: 9
// tiles take 331,776 bytes of output and 108 bytes of entries.
void GPUBlockEncoder::prepare(std::uint32_t width, std::uint32_t height, std::size_t tiles) {
  // The baseline goes first and comes back last, so that a failure on the way leaves no
  // baseline and the next call starts over.
  previous_.reset();
  output_ = device_->makeBuffer(tiles * tileOutputBytes, gpu::StorageMode::shared);
  metadata_ = device_->makeBuffer(tiles * entryBytes, gpu::StorageMode::shared);
  counter_ = device_->makeBuffer(sizeof(std::uint32_t), gpu::StorageMode::shared);
  // The old storage is freed before the new one is made, so the two never take up memory together.
  compact_.reset();
  compact_ = std::make_unique<TileStorage>(tiles * tileOutputBytes);
  previous_ = CaptureTexture::makePicture(*device_, width, height);
}

std::optional<EncodedTiles> GPUBlockEncoder::encodeTexture(const std::shared_ptr<gpu::Texture>& texture,
                                                           std::uint64_t id) {
  std::uint64_t start = platform::uptimeNanoseconds();
  if (!texture || texture->pixelFormat() != gpu::PixelFormat::bgra8Unorm ||
      (texture->usage() & gpu::TextureUsage::shaderRead) == 0 ||
      !TileGeometry::validSize(texture->width(), texture->height()) || id == 0) {
    invalidBlockCapture();
  }
  std::uint32_t width = texture->width();
  std::uint32_t height = texture->height();
  std::uint32_t tiles = TileGeometry::tiles(width, height);

  std::uint32_t first = 0;
  // A baseline that was just made holds no picture to compare with. `first` tells the kernel so,
  // and later marks the packet as a full frame in its mode field.
  if (!previous_ || previous_->width() != width || previous_->height() != height) {
    first = 1;
    prepare(width, height, tiles);
  }
  if (!previous_ || !output_ || !metadata_ || !counter_ || !compact_ || !counter_->contents() ||
      !metadata_->contents() || !output_->contents()) {
    throw CorvelError("Could not allocate GPU encoder resources.");
  }
  auto command = queue_->makeCommandBuffer();
  gpu::ComputeEncoder* compute = command ? command->makeComputeEncoder() : nullptr;
  if (!compute) throw CorvelError("Could not allocate GPU encoder resources.");

  // The CPU may write the counter here because the previous call waited for its GPU work. It has
  // to be zero before each pass starts.
  std::memset(counter_->contents(), 0, sizeof(std::uint32_t));
  compute->setPipeline(pipeline_);
  compute->setTexture(texture, 0);
  compute->setTexture(previous_, 1);
  compute->setBuffer(output_, 0, 0);
  compute->setBuffer(metadata_, 0, 1);
  compute->setBuffer(counter_, 0, 2);
  compute->setBytes(&first, sizeof(first));
  // One workgroup per tile, each of 512 threads, which is why the constructor turns down a
  // pipeline that allows fewer.
  compute->dispatchThreadgroups(gpu::Extent{tiles, 1, 1}, gpu::Extent{threadsPerTile, 1, 1});
  compute->endEncoding();
  // The copy must follow the compute pass, which still needs the old baseline. The other way
  // round, the capture would be compared with itself and no change would be found.
  gpu::BlitEncoder* blit = command->makeBlitEncoder();
  if (!blit) throw CorvelError("Could not update GPU capture baseline.");
  blit->copyTexture(texture, previous_);
  blit->endEncoding();

  // Once committed, the baseline holds this capture whatever follows. If this frame then fails,
  // the Viewer never gets its changes, so the baseline is dropped and the next frame is full.
  try {
    command->commit();
    command->waitUntilCompleted();
    if (auto error = command->error()) throw gpu::GpuError(*error);
    // This is a view of the GPU's own shared memory, three words for each tile whether changed or
    // not. The hook can alter the entries in place before compact checks them.
    std::span metadata(static_cast<std::uint32_t*>(metadata_->contents()), static_cast<std::size_t>(tiles) * 3);
    if (afterGPUPass_) afterGPUPass_(metadata);

    std::vector<std::uint32_t> entries;
    entries.reserve(static_cast<std::size_t>(tiles) * 3);
    std::size_t rawBytes = compact(
        metadata, std::span(static_cast<const std::uint8_t*>(output_->contents()), output_->length()),
        std::span(compact_->bytes(), compact_->capacity()), entries, FrameLabel{device_->name(), id, width, height});
    // With no changed tile there is no packet, and the baseline stays in use because it now equals
    // this capture.
    if (entries.empty()) return std::nullopt;
    std::size_t count = entries.size() / 3;

    // The scan time covers the GPU pass, the wait and the gathering; the encode time covers
    // compression and packet writing.
    std::uint64_t middle = platform::uptimeNanoseconds();
    BlockPayload payload = compressor_->encode(compact_->bytes(), rawBytes, false);
    WQBlockHeader header{};
    header.width = width;
    header.height = height;
    header.count = static_cast<std::uint32_t>(count);
    header.raw_size = static_cast<std::uint32_t>(rawBytes);
    header.payload_size = static_cast<std::uint32_t>(payload.byteCount());
    header.id = id;
    // Bit 0 says that the packet is a full frame; the payload's flags add how its bytes are
    // stored.
    header.mode = static_cast<std::uint16_t>(first | payload.flags);
    // Header and entries are written at fixed positions, so their room is made first; the payload
    // is then appended behind them. The entries go out big-endian.
    Bytes packet(wq_block_header_size + wq_block_entry_size * count);
    if (wq_write_block_header(packet.data(), packet.size(), &header) != 1) {
      throw CorvelError("Could not encode GPU block packet.");
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
      storeBE32(packet.data() + wq_block_header_size + 4 * i, entries[i]);
    payload.append(packet);

    EncodedTiles result;
    result.packet = std::move(packet);
    result.count = static_cast<int>(count);
    result.total = static_cast<int>(tiles);
    result.scanMilliseconds = platform::millisecondsBetween(start, middle);
    result.encodeMilliseconds = platform::millisecondsBetween(middle, platform::uptimeNanoseconds());
    return result;
  } catch (...) {
    previous_.reset();
    throw;
  }
}

// Walks the entries in tile order and closes the gaps between the tiles' output areas. `done`
// counts the bytes placed so far and is both the next write position and the result.
std::size_t GPUBlockEncoder::compact(std::span<const std::uint32_t> metadata, std::span<const std::uint8_t> output,
                                     std::span<std::uint8_t> compact, std::vector<std::uint32_t>& entries,
                                     const FrameLabel& label) {
  std::size_t tiles = metadata.size() / 3;
  std::size_t done = 0;
  for (std::size_t i = 0; i < tiles; ++i) {
    std::uint32_t tile = metadata[i * 3];
    std::uint64_t offset = std::uint64_t{metadata[i * 3 + 1]} * 4;
    std::uint32_t words = metadata[i * 3 + 2];
    // Zero words mean an unchanged tile. It is skipped before the checks, so the entry's other two
    // words do not matter.
    if (words == 0) continue;
    std::uint64_t length = std::uint64_t{words} * 4;
    // The 64-bit sums cannot wrap, and `done` never exceeds compact.size(), so the subtraction
    // cannot either. Requiring tile i in slot i keeps the packet's tile numbers rising, which
    // GPUBlockRenderer insists on.
    if (words < wq_block_tile_words_min || words > wq_block_tile_words_max || tile != i ||
        offset + length > output.size() || length > compact.size() - done) {
      throw CorvelError("Invalid GPU encoder output on " + label.deviceName + ": frame " + std::to_string(label.id) +
                        ", " + std::to_string(label.width) + "x" + std::to_string(label.height) + ", tile " +
                        std::to_string(i) + "/" + std::to_string(tiles) + ", recorded tile " + std::to_string(tile) +
                        ", offset " + std::to_string(offset) + ", bytes " + std::to_string(length) +
                        ", output capacity " + std::to_string(output.size()) + ", compacted bytes " +
                        std::to_string(done) + ".");
    }
    entries.push_back(tile);
    // The offset is the tile's new place in words, not where the GPU wrote it. If only tiles 0 and
    // 8 changed, with 2000 and 1500 words, the entries become 0, 0, 2000, 8, 2000, 1500 and 14,000
    // bytes are returned.
    entries.push_back(static_cast<std::uint32_t>(done / 4));
    entries.push_back(words);
    std::memcpy(compact.data() + done, output.data() + offset, length);
    done += length;
  }
  return done;
}

}  // namespace olvani
