/*
 * Compresses a buffer into a payload that borrows its bytes, and restores such payloads. Encoding
 * may sample the input and give up early; otherwise it makes one stream for a single chunk, or
 * lets workers compress chunks side by side. Workers write into one shared output buffer at each
 * chunk's raw offset and leave results in per-chunk slots, which the calling thread turns into the
 * chunk table or checks after decoding. Transform buffers must exist before the workers start.
 */
#include "shared/codec/BlockCompressionWorkspace.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/compression/FramedLZ4.h"
#include "platform/dispatch/ConcurrentPerform.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

using platform::FramedLZ4;

namespace {
constexpr std::size_t sampleBytes = 4096;
// Four times sampleBytes, so that each of the four byte planes of a shuffled probe fills exactly
// one sampleBytes piece in encodeChunk; change the two together.
constexpr std::size_t probeBytes = 16'384;
constexpr std::size_t smallestSampled = 65'536;
// 95 % of the four samples' 16,384 bytes, times 100.
constexpr std::size_t incompressibleSum = 1'556'480;
// A probe that already compresses below this needs no shuffle.
constexpr std::size_t goodProbe = 2048;

int activeProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// A compressed size where 0 (does not fit) counts as the limit.
std::size_t sizeOrLimit(std::size_t size, std::size_t limit) {
  return size == 0 ? limit : size;
}
}  // namespace

int BlockCompressionWorkspace::workersFor(int processors) {
  return processors >= 3 ? std::min(processors - 1, 4) : 1;
}

BlockCompressionWorkspace::BlockCompressionWorkspace() : BlockCompressionWorkspace(workersFor(activeProcessors())) {}

BlockCompressionWorkspace::BlockCompressionWorkspace(int workers) : workers_(std::clamp(workers, 1, 4)) {
  // Rounds the byte size up to whole 8-byte words, which also aligns the scratch memory for 64-bit
  // access: 17 bytes would take 3 words.
  const std::size_t words = (FramedLZ4::encodeScratchSize() + 7) / 8;
  for (int i = 0; i < workers_; ++i) encodeScratch_.push_back(std::make_unique<std::uint64_t[]>(words));
}

// Grows to one buffer per worker on first need, so single-stream payloads never pay for it. It
// runs before forEachChunk because workers index the vector, which must not grow under them.
void BlockCompressionWorkspace::prepareTransforms() {
  while (transforms_.size() < static_cast<std::size_t>(workers_)) {
    transforms_.push_back(std::make_unique<TileStorage>(wq_block_chunk_size));
  }
}

BlockPayload BlockCompressionWorkspace::encode(const std::uint8_t* source, std::size_t count, bool skipIncompressible) {
  if (count < 1 || count > wq_block_raw_max) throw CorvelError("Invalid block compression size.");
  if (!encoded_ || encoded_->capacity() < count) {
    // Dropping this reference before allocating lets the old buffer go first, so that both need
    // not exist at once.
    encoded_.reset();
    encoded_ = TileStorage::make(count);
  }
  std::uint8_t* out = encoded_->bytes();
  const BlockPayload whole(BlockPayload::raw, {}, {ByteView(source, count)});

  if (skipIncompressible && count >= smallestSampled) {
    // The last offset at which a whole sample still fits. For 65,536 bytes it is 61,440, and the
    // samples start at 0, 20,480, 40,960 and 61,440 without overlapping.
    const std::size_t h = count - sampleBytes;
    std::size_t sum = 0;
    for (std::size_t offset : {std::size_t{0}, h / 3, 2 * h / 3, h}) {
      sum +=
          sizeOrLimit(FramedLZ4::encode(out, sampleBytes, source + offset, sampleBytes, encodeScratch(0)), sampleBytes);
    }
    // A sum of 15,565 gives 1,556,500 and returns the source raw; 15,564 gives 1,556,400 and goes
    // on to compress.
    if (100 * sum >= incompressibleSum) return whole;
  }

  // Rounds up, so a short tail gets its own chunk: 2,500,000 bytes make 3 chunks, the last holding
  // 402,848.
  const std::size_t n = (count + wq_block_chunk_size - 1) / wq_block_chunk_size;
  if (n == 1) {
    const std::size_t g = FramedLZ4::encode(out, count, source, count, encodeScratch(0));
    if (g > 0 && g < count) return BlockPayload(BlockPayload::oneStream, {}, {ByteView(out, g)});
    return whole;
  }

  prepareTransforms();
  forEachChunk(n, [&](std::size_t i, std::size_t a) { encodeChunk(i, a, source, count); });

  // The chunk count, then three 32-bit words per chunk: raw length, stored length and format.
  // Three chunks take 40 bytes.
  ByteWriter prefix(4 + 12 * n);
  prefix.u32(static_cast<std::uint32_t>(n));
  std::vector<ByteView> regions;
  regions.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t offset = i * wq_block_chunk_size;
    const std::size_t m = std::min(count - offset, wq_block_chunk_size);
    const bool compressed = sizes_[i] >= 1;
    const std::size_t stored = compressed ? sizes_[i] : m;
    prefix.u32(static_cast<std::uint32_t>(m)).u32(static_cast<std::uint32_t>(stored)).u32(formats_[i]);
    // A chunk that did not shrink is borrowed straight from the source; both buffers use the same
    // offset because chunks are never packed together in the output.
    regions.emplace_back((compressed ? out : source) + offset, stored);
  }
  BlockPayload payload(BlockPayload::chunked, prefix.take(), std::move(regions));
  // The table counts too: if every chunk stayed raw, the payload would exceed the source by 4 +
  // 12n bytes, so the plain form wins.
  return payload.byteCount() < count ? payload : whole;
}

void BlockCompressionWorkspace::encodeChunk(std::size_t chunk, std::size_t worker, const std::uint8_t* source,
                                            std::size_t count) {
  const std::size_t offset = chunk * wq_block_chunk_size;
  const std::size_t length = std::min(count - offset, wq_block_chunk_size);
  const std::uint8_t* raw = source + offset;
  std::uint8_t* out = encoded_->bytes() + offset;
  std::uint8_t* transform = transforms_[worker]->bytes();
  void* scratch = encodeScratch(worker);
  std::uint32_t flags = wq_chunk_lz4;
  const std::uint8_t* chosen = raw;

  if (length >= smallestSampled) {
    // The probes write to this chunk's own output area, which the final compression overwrites.
    std::size_t best = sizeOrLimit(FramedLZ4::encode(out, probeBytes, raw, probeBytes, scratch), probeBytes);
    if (best >= goodProbe) {
      for (int mode : {0, 1}) {
        wq_shuffle_block_bytes(raw, probeBytes, transform, probeBytes, mode);
        std::size_t planes = 0;
        for (std::size_t p = 0; p < 4; ++p) {
          planes += sizeOrLimit(FramedLZ4::encode(out, sampleBytes, transform + p * sampleBytes, sampleBytes, scratch),
                                sampleBytes);
        }
        // A shuffle must save more than an eighth of the best size so far. With best at 8,000,
        // mode 0 needs fewer than 7,000 bytes; if it reaches 6,400, mode 1 then needs fewer than
        // 5,600.
        if (planes + best / 8 < best) {
          best = planes;
          flags = mode == 0 ? (wq_chunk_lz4 | wq_chunk_shuffled)
                            : (wq_chunk_lz4 | wq_chunk_shuffled | wq_chunk_shuffle_mode1);
        }
      }
    }
    if (flags & wq_chunk_shuffled) {
      const int mode = (flags & wq_chunk_shuffle_mode1) ? 1 : 0;
      // The probe shuffled only the first 16 KiB, so the whole chunk is shuffled anew; if that is
      // refused, the chunk is compressed unshuffled.
      if (wq_shuffle_block_bytes(raw, length, transform, wq_block_chunk_size, mode) == 1) {
        chosen = transform;
      } else {
        flags = wq_chunk_lz4;
      }
    }
  }

  // The capacity is the chunk's own length, which keeps the output out of the next chunk's area,
  // where another worker may be writing.
  const std::size_t g = FramedLZ4::encode(out, length, chosen, length, scratch);
  const bool smaller = g > 0 && g < length;
  // Size 0 tells encode to store the raw source bytes. The format is cleared with it, since those
  // bytes were never shuffled.
  sizes_[chunk] = smaller ? g : 0;
  formats_[chunk] = smaller ? flags : 0;
}

void BlockCompressionWorkspace::decode(const std::uint8_t* source, std::size_t count, std::size_t rawCount,
                                       unsigned flags, std::uint8_t* destination) {
  if (flags > 5 || count < 1 || count > rawCount || rawCount < 1 || rawCount > wq_block_raw_max) {
    throw CorvelError("Invalid block decompression size.");
  }
  // Clearing bit 0 turns 5 into 4 and 3 into 2. With flags limited to 5, only 0 is left for the
  // default case.
  switch (flags & ~1u) {
    case BlockPayload::chunked: {
      const std::size_t n = wq_read_block_chunks(source, count, rawCount, chunks_.data(), chunks_.size());
      if (n == 0) throw CorvelError("Invalid parallel compression chunk table.");
      prepareTransforms();
      forEachChunk(n, [&](std::size_t i, std::size_t a) { decodeChunk(i, a, source, destination); });
      for (std::size_t i = 0; i < n; ++i) {
        // Workers report through sizes_ instead of throwing. Each slot below n is rewritten in
        // this run, so no size from an earlier call can pass here.
        if (sizes_[i] != chunks_[i].raw_size) throw CorvelError("Parallel block decompression failed.");
      }
      return;
    }
    case BlockPayload::oneStream:
      if (FramedLZ4::decode(destination, rawCount, source, count) != rawCount) {
        throw CorvelError("GPU block decompression failed.");
      }
      return;
    default:
      if (count != rawCount) throw CorvelError("Invalid raw block length.");
      std::memcpy(destination, source, rawCount);
      return;
  }
}

void BlockCompressionWorkspace::decodeChunk(std::size_t chunk, std::size_t worker, const std::uint8_t* source,
                                            std::uint8_t* destination) {
  const WQBlockChunk& entry = chunks_[chunk];
  const std::uint8_t* stored = source + entry.stored_offset;
  std::uint8_t* out = destination + entry.raw_offset;
  if (entry.flags == 0) {
    std::memcpy(out, stored, entry.raw_size);
    sizes_[chunk] = entry.raw_size;
    return;
  }
  const bool shuffled = entry.flags & wq_chunk_shuffled;
  // A shuffled chunk is decompressed into the worker's transform buffer first, then unshuffled
  // from there into its place in the destination.
  std::uint8_t* target = shuffled ? transforms_[worker]->bytes() : out;
  std::size_t size = FramedLZ4::decode(target, entry.raw_size, stored, entry.stored_size);
  if (shuffled && size == entry.raw_size) {
    const int mode = (entry.flags & wq_chunk_shuffle_mode1) ? 1 : 0;
    // Zero reports the failed unshuffle to the size comparison in decode.
    if (wq_unshuffle_block_bytes(target, size, out, entry.raw_size, mode) != 1) size = 0;
  }
  sizes_[chunk] = size;
}

}  // namespace olvani
