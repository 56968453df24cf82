/*
 * Turns captured pictures into packets of BC7 or BC1 tiles, with the change search and the block
 * compression both run on the GPU. Two picture copies swap roles: a frame is written to
 * copies_[current_], compared with copies_[1 - current_], and the index flips once the GPU has
 * finished, so between calls copies_[1 - current_] is the baseline. The CPU then reads the dirty
 * flags and packs the flagged tiles' blocks into a packet. Adopting writes that baseline, handing
 * reads it, and a take-back restores the saved indices, so calls must not overlap.
 */
#include "shared/codec/gpu/GPUTextureEncoder.h"

#include <algorithm>
#include <cstring>

#include "platform/dispatch/Uptime.h"
#include "platform/gpu/Gpu.h"
#include "shared/codec/BlockCompressionWorkspace.h"
#include "shared/codec/TexturePacket.h"
#include "shared/codec/TileStorage.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/codec/gpu/ShaderLibrary.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

namespace gpu = platform::gpu;

namespace {

// The change pass is dispatched as one group of this many threads per tile, so the constructor
// refuses a device whose pipeline allows fewer.
constexpr std::uint32_t changeThreads = 512;
constexpr std::uint32_t blocksPerTile = 512;
constexpr std::uint32_t encodeThreadsAtLeast = 32;
constexpr std::uint32_t blocksPerTileRow = 32;
constexpr std::uint32_t blockRowsPerTile = 16;

// Picture sizes a BC capture may have: whole 4 x 4 blocks within the largest picture.
bool validTextureSize(std::int64_t width, std::int64_t height) {
  // The signed 64-bit parameters let a negative int arrive as negative and fail here instead of
  // wrapping to a large size.
  return width >= 1 && width <= TileGeometry::maximumWidth && height >= 1 && height <= TileGeometry::maximumHeight &&
         width % 4 == 0 && height % 4 == 0;
}

[[noreturn]] void invalidTextureCapture() {
  throw CorvelError("Invalid BC capture dimensions.");
}

// Blocks until the GPU is done, so the caller may read shared buffers right after it. A GPU error
// throws before encode flips its copies or adopt marks a baseline.
void completeOrThrow(gpu::CommandBuffer& command) {
  command.commit();
  command.waitUntilCompleted();
  if (auto error = command.error()) throw gpu::GpuError(*error);
}

}  // namespace

GPUTextureEncoder::GPUTextureEncoder(std::shared_ptr<gpu::Device> device)
    : device_(std::move(device)), compressor_(std::make_unique<BlockCompressionWorkspace>()) {
  // A null device leaves queue_ null too, so the one test below covers both failures.
  if (device_) queue_ = device_->makeCommandQueue();
  if (!queue_) throw CorvelError("Metal texture encoder is unavailable.");
  auto library = ShaderLibrary::make(device_);
  auto change = library->makeFunction("find_texture_changes");
  auto encode = library->makeFunction("encode_texture");
  if (!change || !encode) throw CorvelError("Missing BC encoder.");
  // Both pipelines come from the same function, specialised by the format's number; encode picks
  // one per frame.
  pipeline_ = device_->makeComputePipeline(*encode, static_cast<std::uint32_t>(DesktopTextureFormat::bc7));
  motionPipeline_ = device_->makeComputePipeline(*encode, static_cast<std::uint32_t>(DesktopTextureFormat::bc1));
  changePipeline_ = device_->makeComputePipeline(*change);
  if (pipeline_->maxTotalThreadsPerThreadgroup() < encodeThreadsAtLeast ||
      motionPipeline_->maxTotalThreadsPerThreadgroup() < encodeThreadsAtLeast ||
      changePipeline_->maxTotalThreadsPerThreadgroup() < changeThreads) {
    throw CorvelError("Could not prepare BC capture encoding.");
  }
}

GPUTextureEncoder::~GPUTextureEncoder() = default;

// Returns true when it had to rebuild everything for a new size, which also drops the baseline and
// makes the encode that called it full. With an unchanged size it touches nothing.
bool GPUTextureEncoder::prepare(std::uint32_t width, std::uint32_t height) {
  if (copies_[0] && copies_[0]->width() == width && copies_[0]->height() == height) return false;
  std::size_t tiles = TileGeometry::tiles(width, height);
  // Emptied first: if an allocation below throws, no copy matches the size and the next call
  // rebuilds instead of returning early.
  copies_ = {};
  // Sized for BC7, the larger format, so a switch to BC1 needs no new buffer. A 1280 x 720 picture
  // has 120 tiles and takes 120 x 8,192 = 983,040 bytes.
  output_ = device_->makeBuffer(tiles * tileOutputBytes, gpu::StorageMode::shared);
  dirty_ = device_->makeBuffer(tiles * sizeof(std::uint32_t), gpu::StorageMode::shared);
  compact_.reset();
  compact_ = std::make_unique<TileStorage>(tiles * tileOutputBytes);
  for (auto& copy : copies_) copy = CaptureTexture::makePicture(*device_, width, height);
  current_ = 0;
  hasBaseline_ = false;
  // The strip buffers exist only in builds that switch the watch on.
  strips_.clear();
  if constexpr (TopStripWatch::enabled) {
    std::size_t stripBytes = std::size_t{width} * std::min<std::uint32_t>(height, TopStripWatch::rows) * 4;
    for (int i = 0; i < 2; ++i) {
      if (auto buffer = device_->makeBuffer(stripBytes, gpu::StorageMode::shared)) strips_.push_back(buffer);
    }
  }
  strip_ = 0;
  topStrip_.reset();
  return true;
}

std::optional<EncodedTiles> GPUTextureEncoder::encode(const CapturedPicture& capture, std::uint64_t id,
                                                      DesktopTextureFormat format, bool over, bool everything) {
  // Checked before the upload so that a bad capture costs no GPU work; the texture overload checks
  // again for its own callers.
  if (!validTextureSize(capture.width, capture.height) || id == 0) invalidTextureCapture();
  auto texture = capture_.upload(*device_, capture);
  if (!texture) throw CorvelError("Could not map the capture for BC encoding.");
  return encode(texture, id, format, over, everything);
}

std::optional<EncodedTiles> GPUTextureEncoder::encode(const std::shared_ptr<gpu::Texture>& texture, std::uint64_t id,
                                                      DesktopTextureFormat format, bool over, bool everything) {
  std::uint64_t start = platform::uptimeNanoseconds();
  if (!texture || !validTextureSize(texture->width(), texture->height()) ||
      texture->pixelFormat() != gpu::PixelFormat::bgra8Unorm || id == 0) {
    invalidTextureCapture();
  }
  std::uint32_t width = texture->width();
  std::uint32_t height = texture->height();
  std::uint32_t columns = TileGeometry::columns(width);
  std::uint32_t tiles = TileGeometry::tiles(width, height);
  bool resized = prepare(width, height);
  // New buffers hold no picture the Viewer has: after a take-back the next frame must be full,
  // so the undo state forgets the format too.
  undo_ = Undo{current_, hasBaseline_, resized ? std::nullopt : lastFormat_, strip_};
  // An empty lastFormat_ differs from every format, which is how invalidate and the first frame
  // lead to a full one.
  bool full = over || resized || lastFormat_ != format;
  std::uint32_t all = (everything || full) ? 1 : 0;

  auto command = (hasCopies() && output_ && dirty_ && compact_ && output_->contents() && dirty_->contents())
                     ? queue_->makeCommandBuffer()
                     : nullptr;
  gpu::BlitEncoder* blit = command ? command->makeBlitEncoder() : nullptr;
  if (!blit) throw CorvelError("Could not allocate BC encoding resources.");
  const auto& target = copies_[current_];
  // Without a baseline the other copy holds no usable picture, so the frame is compared with
  // itself. That finds no difference, and only the all flag can then bring tiles into the packet.
  const auto& previous = hasBaseline_ ? copies_[1 - current_] : target;
  blit->copyTexture(texture, target);
  std::uint32_t stripRows = std::min<std::uint32_t>(height, TopStripWatch::rows);
  // Anything but two strip buffers, whether the watch is off or an allocation failed, skips the
  // strip work without failing the frame.
  if (strips_.size() == 2) {
    blit->copyTextureToBuffer(texture, gpu::Origin{0, 0}, gpu::Extent{width, stripRows, 1}, strips_[strip_], 0,
                              std::size_t{width} * 4, std::size_t{width} * 4 * stripRows);
  }
  blit->endEncoding();

  gpu::ComputeEncoder* compute = command->makeComputeEncoder();
  if (!compute) throw CorvelError("Could not allocate BC encoding resources.");
  compute->setPipeline(changePipeline_);
  compute->setTexture(target, 0);
  compute->setTexture(previous, 1);
  compute->setBuffer(output_, 0, 0);
  compute->setBuffer(dirty_, 0, 1);
  // These bindings stay in force when the pipeline changes below, so both passes work on the same
  // textures, buffers and flag.
  compute->setBytes(&all, sizeof(all));
  compute->dispatchThreadgroups(gpu::Extent{tiles, 1, 1}, gpu::Extent{changeThreads, 1, 1});
  // Makes the change pass's buffer writes visible to the encode pass; without it the second
  // dispatch could run on unfinished data.
  compute->memoryBarrier();
  compute->setPipeline(format == DesktopTextureFormat::bc1 ? motionPipeline_ : pipeline_);
  // One thread per 4 x 4 block, with edge tiles counted whole: 120 tiles give 120 x 512 = 61,440
  // threads.
  compute->dispatchThreads(gpu::Extent{tiles * blocksPerTile, 1, 1});
  compute->endEncoding();
  completeOrThrow(*command);

  // The state advances even if no tile turns out to have changed, so the frame just copied is the
  // baseline from here on.
  current_ = 1 - current_;
  hasBaseline_ = true;
  lastFormat_ = format;
  if (strips_.size() == 2) observeTopStrip(width, height, columns, tiles, all != 0);

  const auto* flags = static_cast<const std::uint32_t*>(dirty_->contents());
  std::vector<std::uint16_t> changed;
  changed.reserve(tiles);
  // Walking the flags upwards gives the rising list that compact and the run splitting rely on.
  for (std::uint32_t t = 0; t < tiles; ++t) {
    if (flags[t] != 0) changed.push_back(static_cast<std::uint16_t>(t));
  }
  if (changed.empty()) return std::nullopt;

  std::size_t rawSize = changed.size() * tileBytes(format);
  compact(std::span(static_cast<const std::uint8_t*>(output_->contents()), output_->length()), columns, tiles, changed,
          format, compact_->bytes());
  // The GPU's block compression and the compaction fall before this mark, so they count as scan
  // time; encode time covers only the payload compression and the packet.
  std::uint64_t middle = platform::uptimeNanoseconds();
  BlockPayload payload = compressor_->encode(compact_->bytes(), rawSize, true);
  EncodedTiles result;
  result.packet = TexturePacket::make(width, height, id, full, format, changed, rawSize, payload);
  result.count = static_cast<int>(changed.size());
  result.total = static_cast<int>(tiles);
  result.scanMilliseconds = platform::millisecondsBetween(start, middle);
  result.encodeMilliseconds = platform::millisecondsBetween(middle, platform::uptimeNanoseconds());
  // Moved only now because the packet and the count above still read the list.
  result.tiles = std::move(changed);
  // Takes full and not all: a frame sent with everything carries each tile but is not marked
  // whole.
  result.whole = full;
  return result;
}

// In the output a row of blocks spans the whole grid; in the packet it spans only its run. With 3
// columns, BC7 and tiles 4 and 5, a grid row is 3 x 32 x 16 = 1,536 bytes and the run starts at 16
// x 1,536 + 512 = 25,088. Sixteen rows of 1,024 bytes are copied, exactly two tiles.
void GPUTextureEncoder::compact(std::span<const std::uint8_t> output, std::uint32_t columns, std::uint32_t tileCount,
                                const std::vector<std::uint16_t>& tiles, DesktopTextureFormat format,
                                std::uint8_t* compact) {
  std::size_t block = blockBytes(format);
  std::size_t tileSize = tileBytes(format);
  if (tiles.size() == tileCount) {
    // The grid's rows of blocks are already the packet's layout when every tile is in it.
    std::memcpy(compact, output.data(), tileCount * tileSize);
    return;
  }
  std::size_t gridRowBytes = std::size_t{columns} * blocksPerTileRow * block;
  TexturePacket::runs(tiles, columns, [&](std::size_t first, std::size_t length, std::size_t position) {
    std::size_t runRowBytes = length * blocksPerTileRow * block;
    std::size_t tileRow = first / columns;
    std::size_t tileColumn = first % columns;
    for (std::size_t j = 0; j < blockRowsPerTile; ++j) {
      std::size_t from = (tileRow * blockRowsPerTile + j) * gridRowBytes + tileColumn * blocksPerTileRow * block;
      std::memcpy(compact + position * tileSize + j * runRowBytes, output.data() + from, runRowBytes);
    }
  });
}

void GPUTextureEncoder::observeTopStrip(std::uint32_t width, std::uint32_t height, std::uint32_t columns,
                                        std::uint32_t tiles, bool all) {
  std::uint32_t stripRows = std::min<std::uint32_t>(height, TopStripWatch::rows);
  std::vector<int> stripTiles;
  // When every tile was requested the flags no longer tell which ones changed, so the list stays
  // empty.
  if (!all) {
    // Rounds the strip up to whole tile rows: 100 pixel rows would give (100 + 63) / 64 = 2 rows
    // of tiles.
    std::uint32_t limit = std::min(tiles, columns * ((stripRows + 63) / 64));
    const auto* flags = static_cast<const std::uint32_t*>(dirty_->contents());
    for (std::uint32_t t = 0; t < limit; ++t) {
      if (flags[t] != 0) stripTiles.push_back(static_cast<int>(t));
    }
  }
  topStrip_.observe(stripTiles, static_cast<const std::uint8_t*>(strips_[strip_]->contents()),
                    static_cast<const std::uint8_t*>(strips_[1 - strip_]->contents()), static_cast<int>(width),
                    static_cast<int>(stripRows));
  // Flipped only after the comparison, so the next frame overwrites the older strip and finds this
  // one as its predecessor.
  strip_ = 1 - strip_;
}

// The result may be a copy instead of the storage itself, so a caller that lets the GPU write to
// it must check isCopy.
std::shared_ptr<gpu::Buffer> GPUTextureEncoder::wrap(TileStorage& storage) {
  // Never kept past the call: the storage is not ours, and memory its holder replaced may come
  // back at the same address while a kept import still refers to the old pages.
  return device_->makeBufferNoCopy(storage.pointer(), storage.capacity(), nullptr);
}

// Fills the slot that the next encode reads as previous and leaves current_ alone. lastFormat_ is
// kept as well, so a next frame of the same size and format can be sent as changes against this
// picture.
bool GPUTextureEncoder::adopt(TileStorage& storage, int width, int height) {
  if (!validTextureSize(width, height) ||
      storage.capacity() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    return false;
  }
  auto w = static_cast<std::uint32_t>(width);
  auto h = static_cast<std::uint32_t>(height);
  prepare(w, h);
  if (!hasCopies()) return false;
  auto buffer = wrap(storage);
  auto command = buffer ? queue_->makeCommandBuffer() : nullptr;
  gpu::BlitEncoder* blit = command ? command->makeBlitEncoder() : nullptr;
  if (!blit) throw CorvelError("Could not take over the picture for textures.");
  std::size_t bytes = std::size_t{w} * h * 4;
  // A wrap made now is the picture as it is now, a copy included.
  blit->copyBufferToTexture(buffer, 0, std::size_t{w} * 4, bytes, gpu::Extent{w, h, 1}, copies_[1 - current_],
                            gpu::Origin{0, 0});
  blit->endEncoding();
  completeOrThrow(*command);
  hasBaseline_ = true;
  return true;
}

// Never calls prepare, since a rebuild would destroy the baseline it is asked for. The sign tests
// come before the casts to unsigned.
bool GPUTextureEncoder::hand(TileStorage& storage, int width, int height) {
  if (!hasCopies() || !hasBaseline_ || width <= 0 || height <= 0 ||
      copies_[0]->width() != static_cast<std::uint32_t>(width) ||
      copies_[0]->height() != static_cast<std::uint32_t>(height) ||
      storage.capacity() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    return false;
  }
  auto w = static_cast<std::uint32_t>(width);
  auto h = static_cast<std::uint32_t>(height);
  auto buffer = wrap(storage);
  auto command = buffer ? queue_->makeCommandBuffer() : nullptr;
  gpu::BlitEncoder* blit = command ? command->makeBlitEncoder() : nullptr;
  if (!blit) throw CorvelError("Could not hand the picture to exact pixels.");
  std::size_t bytes = std::size_t{w} * h * 4;
  blit->copyTextureToBuffer(copies_[1 - current_], gpu::Origin{0, 0}, gpu::Extent{w, h, 1}, buffer, 0,
                            std::size_t{w} * 4, bytes);
  blit->endEncoding();
  completeOrThrow(*command);
  // If the wrap was a copy, the GPU wrote there and the pixels still have to be brought into the
  // storage.
  if (buffer->isCopy()) std::memcpy(storage.bytes(), buffer->contents(), bytes);
  return true;
}

// No pixels move, because encode wrote only to copies_[current_]. If current_ was 0, the frame
// went to copy 0 and the index to 1; setting it back to 0 makes copy 1 the baseline again.
// Clearing undo_ turns a second call into a no-op.
void GPUTextureEncoder::takeBack() {
  if (!undo_) return;
  current_ = undo_->current;
  hasBaseline_ = undo_->hasBaseline;
  lastFormat_ = undo_->lastFormat;
  strip_ = undo_->strip;
  undo_.reset();
}

}  // namespace olvani
