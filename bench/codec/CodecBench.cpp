// Decode speed of every desktop format on a 5120 x 2880 desktop-like picture, the framed LZ4
// codec against liblz4 itself, the parallel chunk decode, and memcpy as the limit.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstring>
#include <map>
#include <string>

#include "bench/codec/DesktopPicture.h"
#include "bench/support/AllocationCount.h"
#include "bench/support/BenchMain.h"
#include "platform/compression/FramedLZ4.h"
#include "shared/codec/BlockCompressionWorkspace.h"
#include "shared/codec/DesktopDecoder.h"
#include "shared/codec/TexturePacket.h"
#include "shared/codec/formats/BlockFormat.h"
#include "shared/codec/formats/TileFormat.h"
#include "shared/codec/formats/TileGeometry.h"

namespace olvani::bench {
namespace {

constexpr std::uint32_t W = 5120;
constexpr std::uint32_t H = 2880;
constexpr std::size_t MiB = 1'048'576;

// The buffer must hold input that does not compress: LZ4 can then grow it by 1/255 plus 16 bytes,
// and the frame takes 16 more, all of which raw / 200 + 64 covers. The second resize cuts it to
// the size encode reports.
Bytes framedWhole(const Bytes& raw) {
  Bytes out(raw.size() + raw.size() / 200 + 64);
  out.resize(platform::FramedLZ4::encode(out.data(), out.size(), raw.data(), raw.size()));
  return out;
}

// Payload forms: stored, one framed LZ4 stream, or chunked as the workspace makes it.
enum class Form { stored, oneStream, chunked };

// keep belongs to the caller because the oneStream payload is given a view of the compressed
// bytes, which would dangle if they were local here. Callers declare raw, workspace and keep
// before the payload, so that all three outlive it.
BlockPayload payloadOf(const Bytes& raw, Form form, BlockCompressionWorkspace& workspace, Bytes& keep) {
  switch (form) {
    case Form::stored:
      return BlockPayload(0, {}, {ByteView(raw)});
    case Form::oneStream:
      keep = framedWhole(raw);
      return BlockPayload(2, {}, {ByteView(keep)});
    default:
      return workspace.encode(raw.data(), raw.size(), false);
  }
}

// Lays out the header, one big-endian 16-bit index per tile, then the payload. Compression comes
// first because the header holds the payload's size as sent. The flags add up: 1 for a full
// picture and 2 for LZ4, so 3 for both.
Bytes tilePacket(const std::vector<std::uint16_t>& indices, bool full, bool lz4) {
  const Bytes raw = fiveKPicture().exactTiles(indices);
  const Bytes payload = lz4 ? framedWhole(raw) : raw;
  const WQTileHeader header{W,
                            H,
                            static_cast<std::uint32_t>(indices.size()),
                            static_cast<std::uint32_t>(payload.size()),
                            1,
                            static_cast<std::uint16_t>((full ? 1 : 0) | (lz4 ? 2 : 0))};
  Bytes out(wq_tile_header_size + 2 * indices.size());
  wq_write_tile_header(out.data(), out.size(), &header);
  // The list starts at byte 32, which has to equal wq_tile_header_size, the constant out was sized
  // with; 1800 tiles take 3600 bytes.
  for (std::size_t i = 0; i < indices.size(); ++i) storeBE16(out.data() + 32 + 2 * i, indices[i]);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes blockPacket(const std::vector<std::uint16_t>& indices, bool full, Form form) {
  std::vector<std::uint32_t> entries;
  const Bytes raw = fiveKPicture().blockTiles(indices, entries);
  BlockCompressionWorkspace workspace;
  Bytes keep;
  const BlockPayload payload = payloadOf(raw, form, workspace, keep);
  const WQBlockHeader header{W,
                             H,
                             static_cast<std::uint32_t>(indices.size()),
                             static_cast<std::uint32_t>(raw.size()),
                             static_cast<std::uint32_t>(payload.byteCount()),
                             1,
                             static_cast<std::uint16_t>(payload.flags | (full ? 1 : 0))};
  Bytes out(wq_block_header_size + 4 * entries.size());
  wq_write_block_header(out.data(), out.size(), &header);
  // blockTiles gives three words per tile, so 1800 tiles make 5400 entries, or 21,600 bytes. They
  // are stored big-endian, unlike the little-endian words inside the tiles.
  for (std::size_t i = 0; i < entries.size(); ++i) storeBE32(out.data() + 40 + 4 * i, entries[i]);
  payload.append(out);
  return out;
}

Bytes texturePacket(const std::vector<std::uint16_t>& indices, bool full, DesktopTextureFormat format, Form form) {
  const Bytes raw = fiveKPicture().textureTiles(indices, format);
  BlockCompressionWorkspace workspace;
  Bytes keep;
  const BlockPayload payload = payloadOf(raw, form, workspace, keep);
  return TexturePacket::make(W, H, 1, full, format, indices, static_cast<std::uint32_t>(raw.size()), payload);
}

// Overwrites only the eight id bytes at offset 16, the same place in all three kinds of packet, so
// one packet built beforehand can be sent again as a newer one.
void setID(Bytes& packet, std::uint64_t id) {
  storeBE64(packet.data() + 16, id);
}

// Decodes the packet again and again with rising ids; a partial packet follows one full
// packet of the same format. Reports the raw bytes per second and the allocations per frame
// once both slots have grown.
void decodeLoop(benchmark::State& state, Bytes full, Bytes packet, std::size_t rawBytes) {
  DesktopDecoder decoder;
  std::uint64_t id = 1;
  if (!full.empty()) {
    setID(full, id++);
    decoder.decode(full);
  }
  // The id's parity picks the slot, so two decodes reach both: ids 1 and 2 without a full packet,
  // 2 and 3 after one. The allocation count is read only afterwards, which keeps their growth out
  // of allocs/frame.
  for (int warm = 0; warm < 2; ++warm) {
    setID(packet, id++);
    decoder.decode(packet);
  }
  const std::size_t before = allocationCount();
  for (auto _ : state) {
    setID(packet, id++);
    benchmark::DoNotOptimize(decoder.decode(packet));
  }
  state.counters["allocs/frame"] =
      static_cast<double>(allocationCount() - before) / static_cast<double>(state.iterations());
  state.counters["packet_MB"] = static_cast<double>(packet.size()) / 1e6;
  // Counts decoded bytes, not packet bytes. BC7 has 8192 bytes a tile against 32,768 for exact
  // tiles, so the same rate means four times as many frames.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rawBytes));
}

// The packets are given as functions, so that a listed case costs nothing until its benchmark
// runs. full is null where packet is itself a full picture, and rawBytes 0 makes rawOf read the
// size from the packet.
struct DecodeCase {
  const char* name;
  Bytes (*full)();
  Bytes (*packet)();
  std::size_t rawBytes;
};

constexpr std::size_t exactRaw = 1800 * TileGeometry::tileBytes;

// The block cases give 0 because their raw size depends on the picture's content; the others have
// a fixed size per tile. The names become part of the benchmark names that registerAll's ratios
// refer to.
const DecodeCase decodeCases[] = {
    {"wqt2-stored", nullptr, [] { return tilePacket(fiveKTiles(), true, false); }, exactRaw},
    {"wqt2-lz4", nullptr, [] { return tilePacket(fiveKTiles(), true, true); }, exactRaw},
    {"wqg3-raw", nullptr, [] { return blockPacket(fiveKTiles(), true, Form::stored); }, 0},
    {"wqg3-one-stream", nullptr, [] { return blockPacket(fiveKTiles(), true, Form::oneStream); }, 0},
    {"wqg3-chunked", nullptr, [] { return blockPacket(fiveKTiles(), true, Form::chunked); }, 0},
    {"wqbc-bc7-flags0", nullptr,
     [] { return texturePacket(fiveKTiles(), true, DesktopTextureFormat::bc7, Form::stored); }, 1800 * 8192},
    {"wqbc-bc7-flags2", nullptr,
     [] { return texturePacket(fiveKTiles(), true, DesktopTextureFormat::bc7, Form::oneStream); }, 1800 * 8192},
    {"wqbc-bc7-flags4", nullptr,
     [] { return texturePacket(fiveKTiles(), true, DesktopTextureFormat::bc7, Form::chunked); }, 1800 * 8192},
    {"wqbc-bc1-flags0", nullptr,
     [] { return texturePacket(fiveKTiles(), true, DesktopTextureFormat::bc1, Form::stored); }, 1800 * 4096},
    {"wqbc-bc1-flags2", nullptr,
     [] { return texturePacket(fiveKTiles(), true, DesktopTextureFormat::bc1, Form::oneStream); }, 1800 * 4096},
    {"wqbc-bc1-flags4", nullptr,
     [] { return texturePacket(fiveKTiles(), true, DesktopTextureFormat::bc1, Form::chunked); }, 1800 * 4096},
    {"partial-wqt2-lz4", [] { return tilePacket(fiveKTiles(), true, true); },
     [] { return tilePacket(movedWindowTiles(), false, true); }, 180 * TileGeometry::tileBytes},
    {"partial-wqg3-chunked", [] { return blockPacket(fiveKTiles(), true, Form::chunked); },
     [] { return blockPacket(movedWindowTiles(), false, Form::chunked); }, 0},
    {"partial-wqbc-bc7-flags4",
     [] { return texturePacket(fiveKTiles(), true, DesktopTextureFormat::bc7, Form::chunked); },
     [] { return texturePacket(movedWindowTiles(), false, DesktopTextureFormat::bc7, Form::chunked); }, 180 * 8192},
};

// The first full 5K exact-tile update after a run of small ones, which lands in the slot that
// only small updates have used so far: what a session pays when a window is moved after a
// quiet spell. Each iteration starts a new decoder, so that its slots are new again.
void BM_Wqt2FirstFull(benchmark::State& state) {
  static Bytes full = tilePacket(fiveKTiles(), true, true);
  static Bytes small = tilePacket({421}, false, true);
  for (auto _ : state) {
    state.PauseTiming();
    {
      DesktopDecoder decoder;
      std::uint64_t id = 1;
      setID(full, id++);
      decoder.decode(full);
      // The small updates take ids 2 to 5, so the even slot has seen only 2 and 4 when the full
      // packet arrives there with id 6.
      for (int k = 0; k < 4; ++k) {
        setID(small, id++);
        decoder.decode(small);
      }
      setID(full, id);  // an even id: the slot of the small updates
      state.ResumeTiming();
      benchmark::DoNotOptimize(decoder.decode(full));
      // Pausing before the block closes keeps the decoder's destruction out of the measured time.
      // The clock has to run again before the loop goes on, since the library stops it itself
      // after the last iteration.
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * exactRaw));
}

// The raw size of a block packet, from its header.
std::size_t rawOf(const Bytes& packet, std::size_t given) {
  // In a block packet the raw size is the big-endian word at byte 32. In a tile packet the index
  // list already starts there, so those cases must give their size.
  return given ? given : loadBE32(packet.data() + 32);
}

// Framed LZ4 against liblz4's own block calls on the same bytes: 8 MiB of exact tiles.
const Bytes& lz4Source() {
  static const Bytes raw = [] {
    std::vector<std::uint16_t> some;
    for (std::uint16_t t = 300; t < 556; ++t) some.push_back(t);
    return fiveKPicture().exactTiles(some);
  }();
  return raw;
}

void BM_LZ4Framed_Encode(benchmark::State& state) {
  const Bytes& raw = lz4Source();
  Bytes out(LZ4_compressBound(static_cast<int>(raw.size())) + 64);
  std::vector<std::uint64_t> scratch(platform::FramedLZ4::encodeScratchSize() / 8 + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        platform::FramedLZ4::encode(out.data(), out.size(), raw.data(), raw.size(), scratch.data()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}

void BM_LZ4Raw_Encode(benchmark::State& state) {
  const Bytes& raw = lz4Source();
  Bytes out(LZ4_compressBound(static_cast<int>(raw.size())) + 64);
  std::vector<std::uint64_t> scratch(LZ4_sizeofState() / 8 + 1);
  for (auto _ : state) {
    // The capacity leaves out the 16 bytes a frame would take but is still 48 above
    // LZ4_compressBound, so the block always fits. The last argument is the acceleration, 1 being
    // liblz4's default.
    benchmark::DoNotOptimize(LZ4_compress_fast_extState(
        scratch.data(), reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(out.data()),
        static_cast<int>(raw.size()), static_cast<int>(out.size() - 16), 1));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}

void BM_LZ4Framed_Decode(benchmark::State& state) {
  const Bytes& raw = lz4Source();
  const Bytes stream = framedWhole(raw);
  Bytes out(raw.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::FramedLZ4::decode(out.data(), out.size(), stream.data(), stream.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}

void BM_LZ4Raw_Decode(benchmark::State& state) {
  const Bytes& raw = lz4Source();
  const Bytes stream = framedWhole(raw);
  // The same LZ4 block, without the frame around it.
  const char* block = reinterpret_cast<const char*>(stream.data() + 12);
  // The frame has 12 bytes in front of the block and 4 behind it. This holds while the stream is a
  // single block; with a second one, blockSize would run on into its header.
  const int blockSize = static_cast<int>(stream.size() - 16);
  Bytes out(raw.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        LZ4_decompress_safe(block, reinterpret_cast<char*>(out.data()), blockSize, static_cast<int>(out.size())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}

// The 59 MB of a full exact picture, chunked, decoded by 1 or 4 workers.
void BM_ChunkedDecode(benchmark::State& state) {
  static const Bytes raw = fiveKPicture().exactTiles(fiveKTiles());
  static BlockCompressionWorkspace encoder(4);
  static const Bytes payload = [] {
    Bytes out;
    encoder.encode(raw.data(), raw.size(), false).append(out);
    return out;
  }();
  // The worker count under test enters only here. The statics above are shared by both runs, so 1
  // and 4 workers decode the same payload.
  BlockCompressionWorkspace workspace(static_cast<int>(state.range(0)));
  Bytes out(raw.size());
  for (auto _ : state) workspace.decode(payload.data(), payload.size(), raw.size(), 4, out.data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  state.counters["payload_MB"] = static_cast<double>(payload.size()) / 1e6;
}

void BM_Memcpy(benchmark::State& state) {
  // Filling both buffers touches their pages beforehand, so the loop measures copying and not
  // first page faults.
  Bytes from(exactRaw, 1);
  Bytes to(exactRaw, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.size()));
}

int registerAll() {
  for (const auto& c : decodeCases) {
    benchmark::RegisterBenchmark((std::string("BM_Decode/") + c.name).c_str(),
                                 [c](benchmark::State& state) {
                                   // The library may call this function several times while it
                                   // looks for an iteration count, so the packets are made on the
                                   // first call and kept. All cases share this one map, hence the
                                   // name as key.
                                   static std::map<std::string, std::pair<Bytes, Bytes>> made;
                                   auto& [full, packet] = made[c.name];
                                   if (packet.empty()) {
                                     packet = c.packet();
                                     if (c.full) full = c.full();
                                   }
                                   // decodeLoop takes both packets by value: its ids go into
                                   // copies, made before timing starts, and the kept packets stay
                                   // as built.
                                   decodeLoop(state, full, packet, rawOf(packet, c.rawBytes));
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
  }
  BENCHMARK(BM_LZ4Framed_Encode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
  BENCHMARK(BM_LZ4Raw_Encode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
  BENCHMARK(BM_LZ4Framed_Decode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
  BENCHMARK(BM_LZ4Raw_Decode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
  BENCHMARK(BM_ChunkedDecode)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
  BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
  BENCHMARK(BM_Wqt2FirstFull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

  // These names must match the ones the library builds exactly: MinTime(1.0) adds /min_time:1.000,
  // UseRealTime adds /real_time, Iterations(20) adds /iterations:20, and Arg puts its number
  // before them. A changed registration above needs its name changed here too.
  addRatio("lz4-framed-vs-raw-encode", "BM_LZ4Framed_Encode/min_time:1.000/real_time",
           "BM_LZ4Raw_Encode/min_time:1.000/real_time", ">=", 0.95);
  addRatio("lz4-framed-vs-raw-decode", "BM_LZ4Framed_Decode/min_time:1.000/real_time",
           "BM_LZ4Raw_Decode/min_time:1.000/real_time", ">=", 0.95);
  addRatio("chunked-decode-4w-vs-1w", "BM_ChunkedDecode/4/min_time:1.000/real_time",
           "BM_ChunkedDecode/1/min_time:1.000/real_time");
  // Both sides produce the same 58,982,400 bytes per iteration, so their times can be divided
  // directly.
  addTimeRatio("wqt2-decode-vs-memcpy", "BM_Decode/wqt2-lz4/min_time:1.000/real_time",
               "BM_Memcpy/min_time:1.000/real_time");
  addRatio("wqt2-first-vs-steady-5k", "BM_Wqt2FirstFull/iterations:20/real_time",
           "BM_Decode/wqt2-lz4/min_time:1.000/real_time", ">=", 0.5);
  return 0;
}

// Runs during static initialisation, so the benchmarks are registered before main starts them.
// decodeCases must stay above it to be ready by then.
const int registered = registerAll();

}  // namespace
}  // namespace olvani::bench

OLVANI_BENCHMARK_MAIN()
