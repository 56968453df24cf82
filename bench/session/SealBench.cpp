// Sealing and opening whole desktop updates against the bare library calls on the same buffers.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include "bench/support/BenchMain.h"
#include "shared/link/Message.h"
#include "shared/link/SecureChannel.h"

namespace {

using olvani::Bytes;
using olvani::SecureChannel;

const Bytes key(32, 0x3c);
const Bytes challenge(64, 0x5a);

Bytes payload(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  return bytes;
}

// The bare library: one AES-256-GCM seal of a frame message (kind byte and payload) into a new
// box of the session's layout, as little as any caller could do for the same result.
Bytes evpSeal(EVP_CIPHER_CTX* ctx, const std::uint8_t kind, const Bytes& body, std::uint64_t sequence) {
  Bytes box(12 + 1 + body.size() + 16);
  std::array<std::uint8_t, 15> aad{};
  olvani::storeBE64(box.data() + 4, sequence);
  olvani::storeBE64(aad.data() + 7, sequence);
  int n = 0;
  if (EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), box.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx, box.data() + 12, &n, &kind, 1) != 1 ||
      EVP_EncryptUpdate(ctx, box.data() + 13, &n, body.data(), static_cast<int>(body.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, box.data() + 13 + body.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, box.data() + box.size() - 16) != 1) {
    throw std::runtime_error("seal");
  }
  return box;
}

void BM_Seal(benchmark::State& state) {
  const Bytes body = payload(static_cast<std::size_t>(state.range(0)));
  const std::uint8_t kind = olvani::rawValue(olvani::Message::frame);
  SecureChannel channel(key, challenge, true);
  channel.seal(olvani::ByteView(&kind, 1), body);  // warms the heap up to its working size
  for (auto _ : state) {
    Bytes box = channel.seal(olvani::ByteView(&kind, 1), body);
    benchmark::DoNotOptimize(box.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EvpSeal(benchmark::State& state) {
  const Bytes body = payload(static_cast<std::size_t>(state.range(0)));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::uint64_t sequence = 0;
  evpSeal(ctx, 2, body, sequence++);
  for (auto _ : state) {
    Bytes box = evpSeal(ctx, 2, body, sequence++);
    benchmark::DoNotOptimize(box.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Opening: every iteration opens a box sealed beforehand with the next sequence number, so
// sealing stays outside the timing.
void BM_Open(benchmark::State& state) {
  const Bytes body = payload(static_cast<std::size_t>(state.range(0)));
  const std::uint8_t kind = 2;
  SecureChannel host(key, challenge, true);
  SecureChannel viewer(key, challenge, false);
  viewer.openSplit(host.seal(olvani::ByteView(&kind, 1), body));
  for (auto _ : state) {
    state.PauseTiming();
    const Bytes box = host.seal(olvani::ByteView(&kind, 1), body);
    state.ResumeTiming();
    auto message = viewer.openSplit(box);
    benchmark::DoNotOptimize(message.rest.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EvpOpen(benchmark::State& state) {
  const Bytes body = payload(static_cast<std::size_t>(state.range(0)));
  SecureChannel host(key, challenge, true);
  // A box of the bare seal's key, opened the way a caller of the library would into a new
  // payload buffer.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const Bytes box = evpSeal(ctx, 2, body, 0);
  std::array<std::uint8_t, 15> aad{};
  {
    Bytes warm(body.size());
    benchmark::DoNotOptimize(warm.data());
  }
  for (auto _ : state) {
    std::uint8_t kind = 0;
    Bytes out(body.size());
    std::array<std::uint8_t, 16> tag;
    std::copy(box.end() - 16, box.end(), tag.begin());
    int n = 0;
    if (EVP_DecryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), box.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(ctx, &kind, &n, box.data() + 12, 1) != 1 ||
        EVP_DecryptUpdate(ctx, out.data(), &n, box.data() + 13, static_cast<int>(out.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx, tag.data(), &n) != 1) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// 16 MiB, and the largest frame the session carries (a whole 64 MiB would exceed the limit):
// the payload that fills a message together with its kind byte.
constexpr std::int64_t mib16 = 16 << 20;
constexpr std::int64_t mib64 = SecureChannel::maximumPlaintext - 1;

BENCHMARK(BM_Seal)->Arg(mib16)->Arg(mib64)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_EvpSeal)->Arg(mib16)->Arg(mib64)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_Open)->Arg(mib16)->Arg(mib64)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_EvpOpen)->Arg(mib16)->Arg(mib64)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// Five repetitions each: the ratios compare medians, which a busy machine disturbs less.
const bool ratios = [] {
  // Large buffers would otherwise come from fresh mappings each time, and on a virtual machine
  // their first touch costs more than the cipher itself: both sides would pay it alike and hide
  // what the ratios are for. Keep every buffer on the heap and the heap at its high-water mark.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  olvani::bench::addRatio("seal-vs-evp", "BM_Seal/66387967/repeats:5/real_time",
                          "BM_EvpSeal/66387967/repeats:5/real_time", ">=", 0.9);
  olvani::bench::addRatio("open-vs-evp", "BM_Open/66387967/repeats:5/real_time",
                          "BM_EvpOpen/66387967/repeats:5/real_time", ">=", 0.9);
  return true;
}();

}  // namespace

OLVANI_BENCHMARK_MAIN()
