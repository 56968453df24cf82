/*
 * Compares each captured picture with a stored baseline and packs the tiles to send into one
 * packet, compressed when that makes it smaller. encode first settles whether the frame is full,
 * starts pieces or is an ordinary partial one, then collects tiles, clears the debt of those
 * collected and writes the packet. picture, textured, beginInPieces and invalidate prepare state
 * for the next encode. The marks of owed tiles and their running count link these calls.
 */
#include "shared/codec/TileEncoder.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "platform/compression/FramedLZ4.h"
#include "platform/dispatch/Uptime.h"
#include "shared/codec/formats/TileFormat.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/codec/formats/TileScans.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {
namespace {

constexpr std::size_t maxTiles = TileGeometry::maximumTiles;

int tileCount(int width, int height) {
  return static_cast<int>(TileGeometry::tiles(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)));
}

std::size_t baselineBytes(int width, int height) {
  return std::size_t(height) * std::size_t(width) * 4;
}

// A packet of this many tiles with a payload of this size: header, index table, payload.
std::size_t packetBytes(std::size_t count, std::size_t payload) {
  return wq_tile_header_size + 2 * count + payload;
}

double milliseconds(std::uint64_t from, std::uint64_t to) {
  return static_cast<double>(to - from) / 1'000'000;
}

}  // namespace

// Sized once for the largest picture, so these work arrays need no resizing when the picture size
// changes.
TileEncoder::TileEncoder()
    : indices_(maxTiles, 0), edges_(maxTiles, 0), differing_(maxTiles, 0), marked_(maxTiles, 0) {}

std::vector<int> TileEncoder::scatterOrder(int tiles) {
  std::vector<int> order(static_cast<std::size_t>(std::max(tiles, 0)));
  std::iota(order.begin(), order.end(), 0);
  // A fixed xorshift sequence from the golden-ratio constant: the same scatter for every picture
  // with this many tiles, so that pieces spread over the screen in a stable pattern.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  // Position i swaps with some j from 0 to i, which keeps every tile in the order exactly once.
  // With 0 or 1 tiles, i starts at 0 and the loop does not run.
  for (std::size_t i = order.size() > 1 ? order.size() - 1 : 0; i >= 1; --i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::size_t j = static_cast<std::size_t>(x % (i + 1));
    if (i != j) std::swap(order[i], order[j]);
  }
  return order;
}

void TileEncoder::makeBuffers(int width, int height) {
  const std::size_t slots = std::size_t(tileCount(width, height)) * TileGeometry::tileBytes;
  baseline_ = std::make_unique<TileStorage>(baselineBytes(width, height));
  raw_ = std::make_unique<TileStorage>(slots);
  compressed_ = std::make_unique<TileStorage>(packetBytes(tileCount(width, height), slots));
}

TileStorage& TileEncoder::picture(int width, int height) {
  if (!TileGeometry::validSize(width, height)) throw CorvelError("Invalid tile capture dimensions.");
  // Recording the size here keeps encode from seeing a resize, which would replace the buffers and
  // lose the picture handed in.
  if (!baseline_ || !raw_ || !compressed_ || width != width_ || height != height_) {
    makeBuffers(width, height);
    width_ = width;
    height_ = height;
  }
  // Owed marks are indexed by tile number, so marks made for another tile count mean nothing here.
  if (pending_.size() != std::size_t(tileCount(width, height))) {
    pending_.clear();
    pendingLeft_ = 0;
  }
  return *baseline_;
}

TileStorage* TileEncoder::shown(int width, int height) {
  return baseline_ && width == width_ && height == height_ ? baseline_.get() : nullptr;
}

void TileEncoder::invalidate() {
  forceFull_ = true;
  piecesRequested_ = false;
  // Only the count is reset; the next encode clears the marks themselves when it finds forceFull_
  // still set.
  pendingLeft_ = 0;
}

void TileEncoder::beginInPieces(bool adopted) {
  piecesRequested_ = true;
  // This and invalidate each cancel the other's request, so the later call decides what the next
  // frame does.
  forceFull_ = false;
  adopted_ = adopted;
}

void TileEncoder::textured(std::span<const std::uint16_t> indices, int total) {
  if (total < 0 || std::size_t(total) > maxTiles) return;
  if (pending_.size() != std::size_t(total)) {
    pending_.assign(std::size_t(total), 0);
    chosen_.assign(std::size_t(total), 0);
    pendingLeft_ = 0;
  }
  for (const std::uint16_t t : indices) {
    // A tile is counted once however often it is named: with a total of 4 and no debt, the list 1,
    // 1, 7 raises pendingLeft_ by 1, since 7 is out of range.
    if (t < total && pending_[t] == 0) {
      pending_[t] = 1;
      ++pendingLeft_;
    }
  }
}

std::optional<std::pair<int, int>> TileEncoder::differing(const std::uint8_t* first, std::size_t firstStride,
                                                          const std::uint8_t* second, std::size_t secondStride,
                                                          int width, int height, int step) {
  if (step < 1 || step > 64 || !TileGeometry::validSize(width, height)) return std::nullopt;
  const std::int32_t tiles =
      wq_count_differing(first, firstStride, second, secondStride, static_cast<std::uint32_t>(width),
                         static_cast<std::uint32_t>(height), step);
  if (tiles < 0) return std::nullopt;
  return std::make_pair(static_cast<int>(tiles), tileCount(width, height));
}

void TileEncoder::arrange(const std::uint8_t* source, std::size_t stride, int width, int height, int total) {
  if (scatter_.size() != std::size_t(total)) scatter_ = scatterOrder(total);
  if (wq_tile_detail(source, stride, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                     edges_.data(), differing_.data(), edges_.size()) != total) {
    throw CorvelError("Could not measure the picture for exact pixels.");
  }
  weights_.resize(std::size_t(total));
  letters_.resize(std::size_t(total));
  lettersLeft_ = 0;
  for (int t = 0; t < total; ++t) {
    // A detail count of 0 weighs 3 units, 256 weighs 5 and 2000 weighs 23.
    weights_[t] = static_cast<std::uint16_t>(weight(differing_[t]));
    letters_[t] = edges_[t] >= letterEdges;
    lettersLeft_ += letters_[t] ? 1 : 0;
  }
  // Letters first, since blurred text is what the eye notices; then calm tiles, then busy ones.
  order_.clear();
  // Each pass walks the scatter, so tiles stay scattered within their group, and the three
  // conditions place every tile exactly once. A tile with 8 edges goes first whatever its detail;
  // with 7 edges, a detail count of 255 puts it in the second group and 256 in the last.
  order_.reserve(std::size_t(total));
  for (const int t : scatter_)
    if (letters_[t]) order_.push_back(t);
  for (const int t : scatter_)
    if (!letters_[t] && differing_[t] < soft) order_.push_back(t);
  for (const int t : scatter_)
    if (!letters_[t] && differing_[t] >= soft) order_.push_back(t);
  walk_ = 0;
}

// Marks owed tiles in visiting order until their weights reach the budget. The last tile may
// overshoot: a budget of 10 with tiles of weight 4 picks three, spending 12. walk_ persists
// between frames, so the next call goes on where this one stopped, and `visited` limits a call to
// one lap. encode makes sure beforehand that chosen_ holds `total` entries.
void TileEncoder::choose(int budget, int total) {
  std::fill_n(chosen_.begin(), total, 0);
  if (budget <= 0 || pendingLeft_ <= 0) return;
  if (order_.size() != std::size_t(total) || weights_.size() != std::size_t(total)) return;
  int spent = 0;
  for (int visited = 0; spent < budget && visited < total; ++visited) {
    const int t = order_[std::size_t(walk_ % total)];
    walk_ = (walk_ + 1) % total;
    if (pending_[std::size_t(t)] != 0) {
      chosen_[std::size_t(t)] = 1;
      spent += weights_[std::size_t(t)];
    }
  }
}

void TileEncoder::throwMotion(const std::uint8_t* source, std::size_t stride, int width, int height, int tiles,
                              int limit, bool weighMotion) {
  if (weighMotion) {
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    const std::int32_t changed = wq_mark_changed(source, stride, baseline_->bytes(), baselineBytes(width, height), w, h,
                                                 marked_.data(), marked_.size());
    // This overwrites edges_ and differing_, but the pieces order is unaffected because arrange
    // keeps its results in weights_, letters_ and order_.
    const std::int32_t measured = wq_tile_detail(source, stride, w, h, edges_.data(), differing_.data(), edges_.size());
    if (changed >= 0 && measured == tiles) {
      int cost = 0;
      // Three changed tiles with detail counts 0, 250 and 900 cost 3 + 5 + 12 = 20 units.
      for (int t = 0; t < tiles; ++t)
        if (marked_[std::size_t(t)] != 0) cost += weight(differing_[std::size_t(t)]);
      throw MotionStarted(changed, tiles, cost);
    }
  }
  // Without weighing, or when a measurement fails, the limit stands in for the changed count and
  // no cost is given.
  throw MotionStarted(limit, tiles, std::nullopt);
}

std::size_t TileEncoder::compress(std::size_t count) {
  const std::size_t rawBytes = count * TileGeometry::tileBytes;
  // The output starts at the offset where the payload of a packet with `count` tiles belongs, and
  // its room is capped at the raw size, since anything larger would not be used.
  return platform::FramedLZ4::encode(compressed_->bytes() + packetBytes(count, 0), rawBytes, raw_->bytes(), rawBytes);
}

std::optional<EncodedTiles> TileEncoder::encode(const std::uint8_t* source, std::size_t stride, int width, int height,
                                                std::uint64_t id, bool leaveForMotion, int pieceBudget,
                                                bool weighMotion) {
  if (source == nullptr || !TileGeometry::validSize(width, height) || stride < std::size_t(width) * 4 || id == 0) {
    throw CorvelError("Invalid tile capture dimensions.");
  }
  const std::uint64_t start = platform::uptimeNanoseconds();
  const int tiles = tileCount(width, height);
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);

  const bool resized = width != width_ || height != height_ || !baseline_;
  const bool piecesStart = piecesRequested_;
  piecesRequested_ = false;
  // A new size needs every tile, except when pieces start: then the capture itself can become the
  // baseline and its tiles follow as debt.
  const bool full = resized && !piecesStart ? true : forceFull_;
  forceFull_ = false;

  if (resized) makeBuffers(width, height);
  if (!baseline_ || !raw_ || !compressed_) throw CorvelError("Missing tile buffers.");
  const std::size_t baselineSize = baselineBytes(width, height);

  // A full frame sends every tile exactly, so nothing remains owed.
  if (full) {
    pendingLeft_ = 0;
    std::fill(pending_.begin(), pending_.end(), 0);
  }

  if (piecesStart) {
    // An adopted baseline is kept only if the buffers were not just remade and the marks fit this
    // tile count; otherwise the start falls back to owing every tile.
    const bool keep = adopted_ && !resized && pending_.size() == std::size_t(tiles);
    adopted_ = false;
    if (!keep) {
      // With the capture as baseline, its tiles no longer count as changed, so they reach the
      // packet through the debt marked below.
      if (wq_set_baseline(source, stride, baseline_->bytes(), baselineSize, w, h) != 1) {
        throw CorvelError("Could not take over the picture for exact pixels.");
      }
      pending_.assign(std::size_t(tiles), 1);
      pendingLeft_ = tiles;
    }
    chosen_.assign(std::size_t(tiles), 0);
    arrange(source, stride, width, height, tiles);
    if (keep) {
      // arrange counted the letters of the whole picture, but after adoption only the marked ones
      // are owed.
      lettersLeft_ = 0;
      for (int t = 0; t < tiles; ++t) lettersLeft_ += pending_[std::size_t(t)] != 0 && letters_[std::size_t(t)];
    }
  }

  const std::size_t total = std::size_t(tiles);
  bool piecesActive = false;
  if (pendingLeft_ >= 1) {
    // All three arrays are indexed by tile number below, so a mismatch drops the debt and the
    // frame is collected the ordinary way.
    piecesActive = pending_.size() == total && chosen_.size() == total && letters_.size() == total;
    if (!piecesActive) pendingLeft_ = 0;
  }

  // A quarter of the tiles, rounded up: 10 tiles give 3, 8 give 2. Full frames get 0 because they
  // are meant to carry everything.
  const int limit = leaveForMotion && !full ? (tiles + 3) / 4 : 0;
  std::int32_t result = 0;
  int changed = 0;
  if (piecesActive) {
    choose(pieceBudget, tiles);
    std::int32_t changedOut = 0;
    result =
        wq_collect_tiles_chosen(source, stride, baseline_->bytes(), baselineSize, w, h, chosen_.data(), chosen_.size(),
                                limit, &changedOut, indices_.data(), indices_.size(), raw_->bytes(), raw_->capacity());
    // Here `result` also includes chosen tiles that did not change, so the changed count comes
    // back separately.
    changed = changedOut;
  } else {
    result = wq_collect_tiles_limited(source, stride, baseline_->bytes(), baselineSize, w, h, full ? 1 : 0, limit,
                                      indices_.data(), indices_.size(), raw_->bytes(), raw_->capacity());
    changed = std::max(result, 0);
  }
  // Recorded before the exits below, because the buffers already have this size even if no packet
  // results.
  width_ = width;
  height_ = height;

  if (result == -2) throwMotion(source, stride, width, height, tiles, limit, weighMotion);
  if (result < 0) throw CorvelError("Could not collect changed tiles.");
  if (result == 0) return std::nullopt;
  const std::size_t count = std::size_t(result);

  if (piecesActive) {
    // Changed tiles pay their debt as well as chosen ones.
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint16_t t = indices_[k];
      if (pending_[t] == 0) continue;
      pending_[t] = 0;
      --pendingLeft_;
      if (letters_[t]) --lettersLeft_;
    }
  }

  const std::uint64_t scanEnd = platform::uptimeNanoseconds();
  const std::size_t rawBytes = count * TileGeometry::tileBytes;
  const std::size_t packed = compress(count);
  // 0 means the output did not fit, and equal size gains nothing, so both cases send the raw
  // tiles.
  const bool lz4 = packed > 0 && packed < rawBytes;
  const std::size_t payloadSize = lz4 ? packed : rawBytes;

  const WQTileHeader header{w,
                            h,
                            static_cast<std::uint32_t>(count),
                            static_cast<std::uint32_t>(payloadSize),
                            id,
                            static_cast<std::uint16_t>((full ? wq_tile_mode_full : 0) | (lz4 ? wq_tile_mode_lz4 : 0))};
  // The compressed payload already sits behind room for the header and the index table, so the
  // packet is written once, straight from the working area: no cleared buffer, no second copy.
  std::uint8_t* head = compressed_->bytes();
  if (wq_write_tile_header(head, wq_tile_header_size, &header) != 1) {
    throw CorvelError("Could not encode tile header.");
  }
  std::uint8_t* table = head + wq_tile_header_size;
  for (std::size_t k = 0; k < count; ++k) storeBE16(table + 2 * k, indices_[k]);
  Bytes packet;
  if (lz4) {
    packet.assign(head, head + packetBytes(count, payloadSize));
  } else {
    // The raw tiles lie in another buffer, so only the header and index table come from the
    // working area.
    packet.reserve(packetBytes(count, payloadSize));
    packet.assign(head, head + packetBytes(count, 0));
    packet.insert(packet.end(), raw_->bytes(), raw_->bytes() + payloadSize);
  }
  const std::uint64_t end = platform::uptimeNanoseconds();

  EncodedTiles encoded;
  encoded.packet = std::move(packet);
  encoded.count = static_cast<int>(count);
  encoded.total = tiles;
  encoded.scanMilliseconds = milliseconds(start, scanEnd);
  encoded.encodeMilliseconds = milliseconds(scanEnd, end);
  encoded.changed = changed;
  encoded.piecesLeft = pendingLeft_;
  // pendingLeft_ can be reset without lettersLeft_, as in invalidate, so a leftover letter count
  // is hidden once nothing is owed.
  encoded.lettersLeft = pendingLeft_ >= 1 ? lettersLeft_ : 0;
  return encoded;
}

}  // namespace olvani
