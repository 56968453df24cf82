// Owned bytes, byte views and big-endian conversions.
//
// Every multi-byte integer on the wire is big-endian unless a format says otherwise. Read and
// write them through ByteReader/ByteWriter (or the load/store helpers on hot paths), never by
// hand at each call site.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace olvani {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::uint16_t loadBE16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t loadBE32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
inline std::uint64_t loadBE64(const std::uint8_t* p) {
  return (std::uint64_t{loadBE32(p)} << 32) | loadBE32(p + 4);
}
inline void storeBE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void storeBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void storeBE64(std::uint8_t* p, std::uint64_t v) {
  storeBE32(p, static_cast<std::uint32_t>(v >> 32));
  storeBE32(p + 4, static_cast<std::uint32_t>(v));
}
inline std::uint32_t loadLE32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline void storeLE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The two 64-bit conversions the session payloads and datagram ciphers use.
struct Data {
  // The 8-byte big-endian form of v, most significant byte first.
  static Bytes bigEndian(std::uint64_t v) {
    Bytes out(8);
    storeBE64(out.data(), v);
    return out;
  }
  // The value of exactly 8 big-endian bytes; absent for any other length.
  static std::optional<std::uint64_t> uint64(ByteView bytes) {
    if (bytes.size() != 8) return std::nullopt;
    return loadBE64(bytes.data());
  }
};

// Reads big-endian fields from a byte view. A read past the end yields nothing and marks the
// reader failed; later reads fail too, so a parser may check once at the end.
class ByteReader {
 public:
  explicit ByteReader(ByteView bytes) : bytes_(bytes) {}

  std::optional<std::uint8_t> u8() {
    if (!need(1)) return std::nullopt;
    return bytes_[pos_++];
  }
  std::optional<std::uint16_t> u16() {
    if (!need(2)) return std::nullopt;
    auto v = loadBE16(bytes_.data() + pos_);
    pos_ += 2;
    return v;
  }
  std::optional<std::uint32_t> u32() {
    if (!need(4)) return std::nullopt;
    auto v = loadBE32(bytes_.data() + pos_);
    pos_ += 4;
    return v;
  }
  std::optional<std::uint64_t> u64() {
    if (!need(8)) return std::nullopt;
    auto v = loadBE64(bytes_.data() + pos_);
    pos_ += 8;
    return v;
  }
  std::optional<ByteView> bytes(std::size_t count) {
    if (!need(count)) return std::nullopt;
    ByteView v = bytes_.subspan(pos_, count);
    pos_ += count;
    return v;
  }
  ByteView rest() {
    ByteView v = bytes_.subspan(pos_);
    pos_ = bytes_.size();
    return v;
  }

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool atEnd() const { return pos_ == bytes_.size(); }
  bool failed() const { return failed_; }

 private:
  bool need(std::size_t count) {
    if (failed_ || count > bytes_.size() - pos_) {
      failed_ = true;
      return false;
    }
    return true;
  }

  ByteView bytes_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// Appends big-endian fields to an owned buffer.
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::size_t reserve) { bytes_.reserve(reserve); }

  ByteWriter& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  ByteWriter& u16(std::uint16_t v) { return put<2>(v); }
  ByteWriter& u32(std::uint32_t v) { return put<4>(v); }
  ByteWriter& u64(std::uint64_t v) { return put<8>(v); }
  ByteWriter& bytes(ByteView v) {
    bytes_.insert(bytes_.end(), v.begin(), v.end());
    return *this;
  }
  ByteWriter& text(std::string_view v) { return bytes(asBytes(v)); }

  const Bytes& data() const& { return bytes_; }
  Bytes take() { return std::move(bytes_); }

 private:
  template <int N>
  ByteWriter& put(std::uint64_t v) {
    for (int i = N - 1; i >= 0; --i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }

  Bytes bytes_;
};

}  // namespace olvani
