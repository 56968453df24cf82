/*
 * Converts the session's small payloads between typed values and wire bytes. The readers answer a
 * wrong length or an out-of-range value with an empty optional rather than an exception or a
 * corrected value, so the caller decides how the session ends. Two of the hello's flags travel as
 * leading zeros in the panel's numbers, so ViewerHello::data and parse must change together.
 */
#include "shared/link/Message.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "shared/foundation/TextLookup.h"

namespace olvani {

std::optional<Message> messageFromRawValue(std::uint8_t value) {
  // The range test stands in for a list of kinds because the values have no gaps. A kind added
  // after audioStatus is refused until the upper bound names it.
  if (value < rawValue(Message::hello) || value > rawValue(Message::audioStatus)) return std::nullopt;
  return static_cast<Message>(value);
}

const std::vector<PanelSize>& PanelSize::supported() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const std::vector<PanelSize>& panels = *new std::vector<PanelSize>{fiveK, retina4K};
  return panels;
}

bool PanelSize::isSupported() const {
  // The match is exact, orientation included. The two sizes are named here and in label()
  // separately from supported(), so a new panel has to be added in each place.
  return *this == fiveK || *this == retina4K;
}

std::string PanelSize::description() const {
  return std::to_string(width) + " \u00d7 " + std::to_string(height);
}

std::string PanelSize::label() const {
  if (*this == fiveK) return "5K";
  if (*this == retina4K) return "4K";
  return description();
}

std::string PanelSize::unsupportedMessage() const {
  return L(
      "This iMac\u2019s screen (%@) is not one Olvani supports. It works with Retina iMacs: the 27-inch 5K "
      "and the 21.5-inch Retina 4K.",
      description());
}

Bytes ViewerHello::data(ByteView greeting) const {
  std::string suffix;
  // A zero before the width means pieces, and one before the height means mixes: 5K with both
  // gives ";panel=05120x02880". Without pieces, mixes is not written and a 5K panel is left out,
  // since parse assumes it, so a hello with only default values is the bare greeting.
  if (pieces) {
    suffix += ";panel=0" + std::to_string(panel.width) + "x" + (mixes ? "0" : "") + std::to_string(panel.height);
  } else if (panel != PanelSize::fiveK) {
    suffix += ";panel=" + std::to_string(panel.width) + "x" + std::to_string(panel.height);
  }
  if (lossless) suffix += ";lossless";
  Bytes out(greeting.begin(), greeting.end());
  out.insert(out.end(), suffix.begin(), suffix.end());
  return out;
}

namespace {

// One number of the panel token: 1 to 5 ASCII digits, at least 1 in value.
std::optional<int> panelNumber(std::string_view text) {
  // Five digits leave room for the flag zero before a four-digit size, and keep the value at 99999
  // or less, so the int cannot overflow.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ViewerHello> ViewerHello::parse(ByteView payload, ByteView greeting) {
  // The first comparison must come first: it keeps the unsigned subtraction from wrapping and
  // std::equal from reading past a short payload.
  if (payload.size() < greeting.size() || payload.size() - greeting.size() > maximumSuffix ||
      !std::equal(greeting.begin(), greeting.end(), payload.begin())) {
    return std::nullopt;
  }
  const ByteView rest = payload.subspan(greeting.size());
  // Every token the reader accepts is ASCII, so any other byte (and so any UTF-8 that is not
  // ASCII, valid or not) fails; the check for valid UTF-8 is contained in this one.
  for (auto byte : rest) {
    if (byte >= 0x80) return std::nullopt;
  }
  const std::string_view suffix(reinterpret_cast<const char*>(rest.data()), rest.size());
  ViewerHello hello;
  if (suffix.empty()) return hello;
  if (suffix.front() != ';') return std::nullopt;

  bool sawPanel = false;
  std::size_t start = 1;
  while (true) {
    // A doubled or trailing ';' yields an empty token, which matches neither branch below and
    // fails the whole hello.
    const std::size_t end = suffix.find(';', start);
    const std::string_view token = suffix.substr(start, end == std::string_view::npos ? suffix.npos : end - start);
    // Tokens may come in either order but only once each: a repeated one fails its "not seen yet"
    // test and ends in the refusing branch.
    if (token == "lossless" && !hello.lossless) {
      hello.lossless = true;
    } else if (token.starts_with("panel=") && !sawPanel) {
      sawPanel = true;
      const std::string_view size = token.substr(6);
      const std::size_t x = size.find('x');
      if (x == std::string_view::npos || size.find('x', x + 1) != std::string_view::npos) return std::nullopt;
      const std::string_view widthText = size.substr(0, x);
      const std::string_view heightText = size.substr(x + 1);
      const auto width = panelNumber(widthText);
      const auto height = panelNumber(heightText);
      if (!width || !height) return std::nullopt;
      // Any size from 1 to 99999 passes here. Whether the panel is supported is left to the
      // caller, which can then name the size to the user.
      hello.panel = {*width, *height};
      // front() is valid because panelNumber has refused empty text. A zero before the height
      // alone is accepted but sets no flag.
      hello.pieces = widthText.front() == '0';
      hello.mixes = hello.pieces && heightText.front() == '0';
    } else {
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return hello;
}

std::uint16_t perMille(double share) {
  if (!std::isfinite(share) || !(share > 0)) return 0;
  // Capping before the multiplication keeps the result within the 1000 that
  // BrightnessMessage::level accepts. A share of 0.4567 becomes 457.
  return static_cast<std::uint16_t>(std::round(std::min(share, 1.0) * 1000));
}

// A level of 0.5 becomes 500, sent as the bytes 01 F4. Rounding to thousandths means the level
// read back can differ by up to 0.0005.
Bytes BrightnessMessage::data(double level) {
  Bytes out(2);
  storeBE16(out.data(), perMille(level));
  return out;
}

std::optional<double> BrightnessMessage::level(ByteView payload) {
  if (payload.size() != 2) return std::nullopt;
  const std::uint16_t value = loadBE16(payload.data());
  if (value > 1000) return std::nullopt;
  return value / 1000.0;
}

// hasTimings is not written, as the reader tells it from the length alone. An acknowledgement
// without timings therefore goes out as 24 bytes and reads back as having them.
Bytes FrameAcknowledgement::data() const {
  return ByteWriter(size).u64(id).u64(decodeNanoseconds).u64(renderNanoseconds).take();
}

std::optional<FrameAcknowledgement> FrameAcknowledgement::fromData(ByteView payload) {
  // Only these two lengths get through, which is why the reads below are dereferenced without a
  // test: 8 bytes hold one number and 24 hold three.
  if (payload.size() != 8 && payload.size() != size) return std::nullopt;
  ByteReader reader(payload);
  const std::uint64_t id = *reader.u64();
  if (id == 0) return std::nullopt;
  if (payload.size() == 8) {
    FrameAcknowledgement ack(id, 0, 0);
    // The constructor sets hasTimings, so it is cleared here to tell absent times from measured
    // zeros.
    ack.hasTimings = false;
    return ack;
  }
  const std::uint64_t decode = *reader.u64();
  const std::uint64_t render = *reader.u64();
  if (decode > maximumNanoseconds || render > maximumNanoseconds) return std::nullopt;
  return FrameAcknowledgement(id, decode, render);
}

}  // namespace olvani
