// Turns up to 66 MB of block or texture data into a payload and back: stored, one LZ4 stream,
// or 1 MiB chunks compressed in parallel behind a chunk table, each optionally byte-plane
// shuffled first when that makes it markedly smaller.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/dispatch/ConcurrentPerform.h"
#include "shared/codec/BlockPayload.h"
#include "shared/codec/TileStorage.h"
#include "shared/codec/formats/BlockChunks.h"

namespace olvani {

// Everything compression needs, kept between frames by its one owner; one caller at a time.
class BlockCompressionWorkspace {
 public:
  // Workers for c active processors: one fewer than c when c >= 3, at most 4, else 1.
  static int workersFor(int processors);

  // Workers from the active processors of this process.
  BlockCompressionWorkspace();
  // A fixed number of workers (1...4), for measuring and testing the parallel path.
  explicit BlockCompressionWorkspace(int workers);

  int workers() const { return workers_; }

  // Compresses `count` bytes (1...66,355,200; else "Invalid block compression size."). With
  // skipIncompressible, a payload of 64 KiB or more whose samples do not shrink below 95 % is
  // returned raw without a full compression. Never fails for incompressible data.
  BlockPayload encode(const std::uint8_t* source, std::size_t count, bool skipIncompressible);

  // Decodes a payload of `count` bytes with payload flags 0...5 (bit 0 is a packet's full flag
  // and ignored) into exactly `rawCount` bytes at `destination`. Throws "Invalid block
  // decompression size.", "Invalid parallel compression chunk table.", "Parallel block
  // decompression failed.", "GPU block decompression failed." or "Invalid raw block length.";
  // a failure may leave the destination partly written.
  void decode(const std::uint8_t* source, std::size_t count, std::size_t rawCount, unsigned flags,
              std::uint8_t* destination);

 private:
  void prepareTransforms();
  // Runs body(chunk, worker) for every chunk below n on min(n, workers) concurrent workers.
  // Worker a takes the chunks a, a + d, a + 2d, ...: it alone touches its scratch and transform
  // buffer and the table slots of its chunks.
  template <typename Body>
  void forEachChunk(std::size_t n, const Body& body) {
    struct Walk {
      std::size_t n;
      std::size_t d;
      const Body* body;
    };
    const Walk walk{n, std::min<std::size_t>(n, static_cast<std::size_t>(workers_)), &body};
    // Capturing one pointer keeps the iteration's function object small enough to need no
    // allocation per frame.
    const Walk* w = &walk;
    platform::concurrentPerform(
        walk.d,
        [w](std::size_t a) {
          for (std::size_t i = a; i < w->n; i += w->d) (*w->body)(i, a);
        },
        walk.d);
  }
  void encodeChunk(std::size_t chunk, std::size_t worker, const std::uint8_t* source, std::size_t count);
  void decodeChunk(std::size_t chunk, std::size_t worker, const std::uint8_t* source, std::uint8_t* destination);
  void* encodeScratch(std::size_t worker) { return encodeScratch_[worker].get(); }

  int workers_;
  std::shared_ptr<TileStorage> encoded_;
  std::array<std::size_t, wq_block_chunks_max> sizes_{};
  std::array<std::uint32_t, wq_block_chunks_max> formats_{};
  std::array<WQBlockChunk, wq_block_chunks_max> chunks_{};
  std::vector<std::unique_ptr<std::uint64_t[]>> encodeScratch_;
  std::vector<std::unique_ptr<TileStorage>> transforms_;
};

}  // namespace olvani
