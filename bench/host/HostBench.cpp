// The Host's CPU encoders on a 5120 x 2880 desktop-like picture: the tile encoder for a full
// frame, one changed tile and a 10 % change, and the frame codec for a key frame and a delta;
// each against the Viewer's (or the frame codec's own) decode of the same packet.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/codec/DesktopPicture.h"
#include "bench/support/BenchMain.h"
#include "shared/codec/FrameCodec.h"
#include "shared/codec/TileDecoder.h"
#include "shared/codec/TileEncoder.h"
#include "shared/codec/formats/TileScans.h"

namespace olvani::bench {
namespace {

constexpr std::uint32_t W = 5120;
constexpr std::uint32_t H = 2880;
constexpr std::size_t stride = std::size_t{W} * 4;

// The picture and a changed copy that differs in the chosen tiles.
struct Scene {
  Bytes base;
  Bytes changed;
  int changedTiles;
};

Bytes bytesOf(const DesktopPicture& p) {
  Bytes out(p.pixels.size() * 4);
  std::memcpy(out.data(), p.pixels.data(), out.size());
  return out;
}

// Darkens one pixel row in each chosen tile, as a cursor or a moved window would.
Bytes changeTiles(const Bytes& base, const std::vector<std::uint16_t>& tiles) {
  Bytes out = base;
  for (const std::uint16_t t : tiles) {
    const std::size_t x0 = (t % 40) * 128, y = (t / 40) * 64 + 17;
    for (std::size_t x = x0; x < x0 + 128; ++x) out[y * stride + x * 4] ^= 0x3C;
  }
  return out;
}

const Scene& scene(const std::string& kind) {
  static const Bytes base = bytesOf(DesktopPicture::make(W, H));
  static const Scene one{base, changeTiles(base, {421}), 1};
  static const Scene tenth = [] {
    std::vector<std::uint16_t> tiles;  // 12 x 15 tiles: a window that moved
    for (std::uint16_t row = 10; row < 25; ++row)
      for (std::uint16_t column = 4; column < 16; ++column)
        tiles.push_back(static_cast<std::uint16_t>(row * 40 + column));
    return Scene{base, changeTiles(base, tiles), int(tiles.size())};
  }();
  return kind == "one" ? one : tenth;
}

void report(benchmark::State& state, std::size_t packetBytes, double scanMs, double encodeMs) {
  state.counters["packet_MB"] = static_cast<double>(packetBytes) / 1e6;
  const double frames = static_cast<double>(state.iterations());
  if (scanMs > 0) state.counters["scan_ms"] = scanMs / frames;
  if (encodeMs > 0) state.counters["lz4_ms"] = encodeMs / frames;
}

// A full frame of every tile: what a new session or a size change costs.
void BM_TileEncode_Full(benchmark::State& state) {
  const Scene& s = scene("tenth");
  TileEncoder encoder;
  std::uint64_t id = 1;
  // The first frame maps the encoder's buffers; steady frames reuse them.
  encoder.encode(s.base.data(), stride, W, H, id++, false, 0, false);
  std::size_t bytes = 0;
  double scan = 0, lz4 = 0;
  for (auto _ : state) {
    encoder.invalidate();
    auto encoded = encoder.encode(s.base.data(), stride, W, H, id++, false, 0, false);
    bytes = encoded->packet.size();
    scan += encoded->scanMilliseconds;
    lz4 += encoded->encodeMilliseconds;
  }
  report(state, bytes, scan, lz4);
}

// Alternates between the picture and its changed copy, so that every frame sends the changed
// tiles (with the motion limit armed, as the Host runs it).
void BM_TileEncode_Partial(benchmark::State& state, const std::string& kind) {
  const Scene& s = scene(kind);
  TileEncoder encoder;
  std::uint64_t id = 1;
  encoder.encode(s.base.data(), stride, W, H, id++, true, 0, false);
  std::size_t bytes = 0;
  double scan = 0, lz4 = 0;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    auto encoded = encoder.encode((flip ? s.changed : s.base).data(), stride, W, H, id++, true, 0, false);
    if (!encoded || encoded->count != s.changedTiles) {
      state.SkipWithError("unexpected tile count");
      break;
    }
    bytes = encoded->packet.size();
    scan += encoded->scanMilliseconds;
    lz4 += encoded->encodeMilliseconds;
  }
  report(state, bytes, scan, lz4);
}

// The Viewer's tile decoder on the packet the encoder made for the same frame.
void BM_TileDecode(benchmark::State& state, const std::string& kind) {
  const Scene& s = scene(kind == "full" ? "tenth" : kind);
  TileEncoder encoder;
  auto first = encoder.encode(s.base.data(), stride, W, H, 1, false, 0, false);
  Bytes packet = first->packet;
  if (kind != "full") packet = encoder.encode(s.changed.data(), stride, W, H, 2, false, 0, false)->packet;
  TileDecoder decoder;
  for (auto _ : state) {
    if (kind == "full") {
      decoder.resume(0);
    } else {
      decoder.resume(1, W, H);
    }
    benchmark::DoNotOptimize(decoder.decode(packet));
  }
  report(state, packet.size(), 0, 0);
}

void BM_FrameEncode(benchmark::State& state, bool delta) {
  const Scene& s = scene("tenth");
  const std::optional<FrameCodec::Previous> previous =
      delta ? std::optional<FrameCodec::Previous>(FrameCodec::Previous{s.base, int(W), int(H)}) : std::nullopt;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Bytes packet = FrameCodec::encode(s.changed, previous, W, H, 2);
    bytes = packet.size();
  }
  report(state, bytes, 0, 0);
}

void BM_FrameDecode(benchmark::State& state, bool delta) {
  const Scene& s = scene("tenth");
  const DecodedFrame base{1, int(W), int(H), s.base};
  const Bytes packet = delta ? FrameCodec::encode(s.changed, FrameCodec::Previous{s.base, int(W), int(H)}, W, H, 2)
                             : FrameCodec::encode(s.changed, std::nullopt, W, H, 2);
  for (auto _ : state) benchmark::DoNotOptimize(FrameCodec::decode(packet, &base));
  report(state, packet.size(), 0, 0);
}

// Frames of a 5K picture encoded one after the other by one codec, which keeps its working
// buffers: the steady state of a sender of whole-frame packets.
void BM_FrameEncodeSteady(benchmark::State& state, bool delta) {
  const Scene& s = scene("tenth");
  const std::optional<FrameCodec::Previous> previous =
      delta ? std::optional<FrameCodec::Previous>(FrameCodec::Previous{s.base, int(W), int(H)}) : std::nullopt;
  FrameCodec codec;
  std::size_t bytes = codec.encodeFrame(s.changed, previous, W, H, 1).size();
  for (auto _ : state) benchmark::DoNotOptimize(codec.encodeFrame(s.changed, previous, W, H, 2).data());
  report(state, bytes, 0, 0);
}

// Frames of a 5K picture decoded one after the other by one codec, each with the one before as
// its previous frame and into the receiver's one frame: the steady state of a receiver of
// whole-frame packets.
void BM_FrameDecodeSteady(benchmark::State& state, bool delta) {
  const Scene& s = scene("tenth");
  Bytes key = FrameCodec::encode(s.base, std::nullopt, W, H, 1);
  Bytes forth = FrameCodec::encode(s.changed, FrameCodec::Previous{s.base, int(W), int(H)}, W, H, 2);
  Bytes back = FrameCodec::encode(s.base, FrameCodec::Previous{s.changed, int(W), int(H)}, W, H, 3);
  FrameCodec codec;
  DecodedFrame shown;
  codec.decodeFrame(key, nullptr, shown);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Deltas go back and forth between the two pictures; key frames repeat the first.
    Bytes& packet = delta ? (shown.id % 2 == 1 ? forth : back) : key;
    storeBE64(packet.data() + 16, shown.id + 1);
    codec.decodeFrame(packet, &shown, shown);
    bytes = packet.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.base.size()));
  report(state, bytes, 0, 0);
}

// The scan alone: the detail measurement of pieces mode and the sampled change count.
void BM_TileDetail(benchmark::State& state) {
  const Scene& s = scene("tenth");
  std::vector<std::uint16_t> edges(1800), details(1800);
  for (auto _ : state) {
    benchmark::DoNotOptimize(wq_tile_detail(s.base.data(), stride, W, H, edges.data(), details.data(), 1800));
  }
}

// The floors: copying a whole picture into memory that is already mapped, and making a fresh
// zeroed buffer of a picture's size, which every frame-codec call does for its result.
void BM_PictureCopy(benchmark::State& state) {
  const Scene& s = scene("tenth");
  Bytes target(s.base.size());
  for (auto _ : state) {
    std::memcpy(target.data(), s.base.data(), s.base.size());
    benchmark::ClobberMemory();
  }
}

void BM_FreshPictureBuffer(benchmark::State& state) {
  for (auto _ : state) {
    Bytes fresh(std::size_t{W} * H * 4);
    benchmark::DoNotOptimize(fresh.data());
  }
}

int registerAll() {
  auto configure = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
  };
  configure(benchmark::RegisterBenchmark("BM_TileEncode/full", BM_TileEncode_Full));
  configure(benchmark::RegisterBenchmark("BM_TileDecode/full", BM_TileDecode, std::string("full")));
  configure(benchmark::RegisterBenchmark("BM_TileEncode/one-tile", BM_TileEncode_Partial, std::string("one")));
  configure(benchmark::RegisterBenchmark("BM_TileDecode/one-tile", BM_TileDecode, std::string("one")));
  configure(benchmark::RegisterBenchmark("BM_TileEncode/tenth", BM_TileEncode_Partial, std::string("tenth")));
  configure(benchmark::RegisterBenchmark("BM_TileDecode/tenth", BM_TileDecode, std::string("tenth")));
  configure(benchmark::RegisterBenchmark("BM_FrameEncode/key", BM_FrameEncode, false));
  configure(benchmark::RegisterBenchmark("BM_FrameDecode/key", BM_FrameDecode, false));
  configure(benchmark::RegisterBenchmark("BM_FrameEncode/delta", BM_FrameEncode, true));
  configure(benchmark::RegisterBenchmark("BM_FrameDecode/delta", BM_FrameDecode, true));
  configure(benchmark::RegisterBenchmark("BM_FrameEncode/key-steady", BM_FrameEncodeSteady, false));
  configure(benchmark::RegisterBenchmark("BM_FrameDecode/key-steady", BM_FrameDecodeSteady, false));
  configure(benchmark::RegisterBenchmark("BM_FrameEncode/delta-steady", BM_FrameEncodeSteady, true));
  configure(benchmark::RegisterBenchmark("BM_FrameDecode/delta-steady", BM_FrameDecodeSteady, true));
  configure(benchmark::RegisterBenchmark("BM_TileDetail", BM_TileDetail));
  configure(benchmark::RegisterBenchmark("BM_PictureCopy", BM_PictureCopy));
  configure(benchmark::RegisterBenchmark("BM_FreshPictureBuffer", BM_FreshPictureBuffer));

  const std::string suffix = "/min_time:1.000/real_time";
  for (const char* kind : {"full", "one-tile", "tenth"}) {
    addTimeRatio(std::string("tile-encode-vs-decode-") + kind, std::string("BM_TileEncode/") + kind + suffix,
                 std::string("BM_TileDecode/") + kind + suffix);
  }
  for (const char* kind : {"key", "delta", "key-steady", "delta-steady"}) {
    addTimeRatio(std::string("frame-encode-vs-decode-") + kind, std::string("BM_FrameEncode/") + kind + suffix,
                 std::string("BM_FrameDecode/") + kind + suffix);
  }
  addTimeRatio("tile-encode-full-vs-picture-copy", "BM_TileEncode/full" + suffix, "BM_PictureCopy" + suffix);
  addRatio("wq5k-decode-vs-memcpy-5k", "BM_FrameDecode/key-steady" + suffix, "BM_PictureCopy" + suffix, ">=", 0.2);
  addTimeRatio("frame-decode-key-vs-fresh-buffer", "BM_FrameDecode/key" + suffix, "BM_FreshPictureBuffer" + suffix);
  return 0;
}

const int registered = registerAll();

}  // namespace
}  // namespace olvani::bench

OLVANI_BENCHMARK_MAIN()
