// Message kinds and the payloads the session and both ends read directly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shared/link/Message.h"

namespace olvani {
namespace {

const Bytes greeting(asBytes("Olvani/10-audio").begin(), asBytes("Olvani/10-audio").end());

// Appends the suffix as it stands, without adding a semicolon or checking anything, so the same
// helper builds valid and malformed payloads.
Bytes withSuffix(std::string_view suffix) {
  Bytes out = greeting;
  out.insert(out.end(), suffix.begin(), suffix.end());
  return out;
}

TEST(Message, WireValuesCoverOneToEleven) {
  EXPECT_EQ(messageFromRawValue(0), std::nullopt);
  EXPECT_EQ(messageFromRawValue(12), std::nullopt);
  EXPECT_EQ(messageFromRawValue(255), std::nullopt);
  EXPECT_EQ(messageFromRawValue(1), Message::hello);
  EXPECT_EQ(messageFromRawValue(11), Message::audioStatus);
  // Each value must survive the trip to Message and back, so two kinds that shared a number or had
  // swapped numbers would show here.
  for (std::uint8_t v = 1; v <= 11; ++v) EXPECT_EQ(rawValue(*messageFromRawValue(v)), v);
}

TEST(PanelSize, LabelsDescriptionsAndSupport) {
  EXPECT_EQ(PanelSize::fiveK.label(), "5K");
  EXPECT_EQ(PanelSize::retina4K.label(), "4K");
  // A size without a short name uses its description as its label.
  const PanelSize other{2560, 1440};
  EXPECT_EQ(other.description(), "2560 \u00d7 1440");
  EXPECT_EQ(other.label(), other.description());
  EXPECT_FALSE(other.isSupported());
  // One line more than the 5K panel is enough to be refused: both dimensions must match.
  EXPECT_FALSE((PanelSize{5120, 2881}).isSupported());
  EXPECT_TRUE(PanelSize::retina4K.isSupported());
  EXPECT_EQ(PanelSize::supported(), (std::vector<PanelSize>{PanelSize::fiveK, PanelSize::retina4K}));
  EXPECT_NE(other.unsupportedMessage().find("(2560 \u00d7 1440)"), std::string::npos);
  EXPECT_TRUE(other.unsupportedMessage().starts_with("This iMac\u2019s screen"));
}

struct HelloCase {
  ViewerHello hello;
  const char* suffix;
};

// The flags are lossless, pieces and mixes, in that order. Pieces is carried by padding the width
// to five digits and mixes by padding the height, so 04096x2304 means pieces without mixes. A 5K
// panel without pieces needs no panel token, but with pieces the token is written to carry the
// mark.
TEST(ViewerHello, EncodesTheSuffixOfEachFlagCombination) {
  const HelloCase cases[] = {
      {{PanelSize::fiveK, false, false, false}, ""},
      {{PanelSize::fiveK, true, true, true}, ";panel=05120x02880;lossless"},
      {{PanelSize::retina4K, false, false, false}, ";panel=4096x2304"},
      {{PanelSize::retina4K, true, true, true}, ";panel=04096x02304;lossless"},
      {{PanelSize::retina4K, false, true, false}, ";panel=04096x2304"},
      {{PanelSize::fiveK, true, false, false}, ";lossless"},
      {{PanelSize::fiveK, false, false, true}, ""},  // mixes travels only with pieces
      {{{2560, 1440}, true, false, true}, ";panel=2560x1440;lossless"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.hello.data(greeting), withSuffix(c.suffix)) << c.suffix;
    auto parsed = ViewerHello::parse(withSuffix(c.suffix), greeting);
    ASSERT_TRUE(parsed) << c.suffix;
    ViewerHello expected = c.hello;
    // Without pieces the encoder drops mixes, so the parsed hello cannot equal the original in
    // that flag.
    expected.mixes = expected.mixes && expected.pieces;
    EXPECT_EQ(*parsed, expected) << c.suffix;
  }
  // The longest suffix here: 18 bytes for the panel token and 9 for ";lossless".
  EXPECT_EQ(withSuffix(";panel=05120x02880;lossless").size() - greeting.size(), 27u);
}

// The mark is a leading zero, not the digit count: 99999 has five digits and sets nothing. A
// padded height beside an unpadded width sets nothing either, since mixes needs pieces. Parsing
// does not judge whether the panel is supported, so 1x1 passes.
TEST(ViewerHello, ParsesTokensInAnyOrderAndReadsTheMarks) {
  const struct {
    const char* suffix;
    ViewerHello hello;
  } cases[] = {
      {";lossless;panel=05120x02880", {PanelSize::fiveK, true, true, true}},
      {";panel=5120x02880", {PanelSize::fiveK, false, false, false}},
      {";panel=00001x1", {{1, 1}, false, true, false}},
      {";panel=99999x99999", {{99999, 99999}, false, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(ViewerHello::parse(withSuffix(c.suffix), greeting), c.hello) << c.suffix;
}

// Tokens are matched exactly: repeated or empty tokens, another letter case, signs, zero
// dimensions and numbers of six digits all refuse the whole payload instead of being skipped.
TEST(ViewerHello, RefusesMalformedPayloads) {
  const char* suffixes[] = {
      ";lossless;lossless",
      ";panel=1x1;panel=1x1",
      ";panel=5120x2880x1",
      ";panel=123456x2880",
      ";panel=0x2880",
      ";panel=5120x",
      ";lossless;",
      "lossless",
      ";",
      ";panel=",
      ";panel=x",
      ";panel=51a0x2880",
      ";panel=+512x2880",
      ";Lossless",
      ";panel=5120X2880",
      ";lossless\xc3\xa9",
      ";panel=5120x0",
      ";;lossless",
  };
  for (const char* suffix : suffixes)
    EXPECT_EQ(ViewerHello::parse(withSuffix(suffix), greeting), std::nullopt) << suffix;

  Bytes wrongGreeting = withSuffix(";lossless");
  // Flips one bit inside the greeting and keeps the length, so the content must be compared. The
  // next payload is a correct greeting that lacks its last byte.
  wrongGreeting[3] ^= 1;
  EXPECT_EQ(ViewerHello::parse(wrongGreeting, greeting), std::nullopt);
  EXPECT_EQ(ViewerHello::parse(Bytes(greeting.begin(), greeting.end() - 1), greeting), std::nullopt);
}

// The level is clamped to 0 through 1, multiplied by 1000, rounded half up and written as two
// bytes, high byte first. 0.0625 gives 62.5, then 63, which is 0x003f. Infinity becomes 0, not
// full brightness.
TEST(BrightnessMessage, RoundsLevelsToThousandths) {
  const struct {
    double level;
    Bytes bytes;
  } cases[] = {
      {0.5, {0x01, 0xf4}},
      {0.0625, {0x00, 0x3f}},
      {1.7, {0x03, 0xe8}},
      {1.0, {0x03, 0xe8}},
      {0.0, {0x00, 0x00}},
      {-0.2, {0x00, 0x00}},
      {std::numeric_limits<double>::infinity(), {0x00, 0x00}},
      {-std::numeric_limits<double>::infinity(), {0x00, 0x00}},
      {std::nan(""), {0x00, 0x00}},
      {0.0004, {0x00, 0x00}},
      {0.0005, {0x00, 0x01}},
  };
  for (const auto& c : cases) EXPECT_EQ(BrightnessMessage::data(c.level), c.bytes) << c.level;
}

// 0x03e8 is 1000, the top of the range. 0x03e9 is refused instead of clamped, unlike an excessive
// level on the sending side.
TEST(BrightnessMessage, ReadsOnlyTwoBytesUpToOneThousand) {
  EXPECT_EQ(BrightnessMessage::level(Bytes{0x03, 0xe8}), 1.0);
  EXPECT_EQ(BrightnessMessage::level(Bytes{0x01, 0xf4}), 0.5);
  EXPECT_EQ(BrightnessMessage::level(Bytes{0x00, 0x00}), 0.0);
  EXPECT_EQ(BrightnessMessage::level(Bytes{0x03, 0xe9}), std::nullopt);
  EXPECT_EQ(BrightnessMessage::level(Bytes{0x01}), std::nullopt);
  EXPECT_EQ(BrightnessMessage::level(Bytes{0x00, 0x01, 0x00}), std::nullopt);
  EXPECT_EQ(BrightnessMessage::level(Bytes{}), std::nullopt);
}

TEST(FrameAcknowledgement, WritesAllTwentyFourBytes) {
  // The payload is three 64-bit numbers, high byte first: id, decode time, render time. Values
  // with two different non-zero bytes make a wrong byte order or swapped fields visible.
  const FrameAcknowledgement ack(7, 0x0102, 0x0304);
  EXPECT_TRUE(ack.hasTimings);
  EXPECT_EQ(ack.data(), (Bytes{0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 3, 4}));
  EXPECT_EQ(FrameAcknowledgement::fromData(ack.data()), ack);
}

TEST(FrameAcknowledgement, ReaderAcceptsEightOrTwentyFourBytes) {
  // Builds the short form of 8 bytes without times and the long form of 24 with them.
  auto bytes = [](std::uint64_t id, std::optional<std::pair<std::uint64_t, std::uint64_t>> times) {
    ByteWriter writer;
    writer.u64(id);
    if (times) writer.u64(times->first).u64(times->second);
    return writer.take();
  };
  const auto idOnly = FrameAcknowledgement::fromData(bytes(7, std::nullopt));
  ASSERT_TRUE(idOnly);
  EXPECT_EQ(idOnly->id, 7u);
  EXPECT_FALSE(idOnly->hasTimings);
  EXPECT_EQ(idOnly->decodeNanoseconds, 0u);

  // The limit itself is accepted for both times. The refused cases go one above it in one field
  // and leave the other at 0, so each field's check is tested alone.
  const auto limit = FrameAcknowledgement::maximumNanoseconds;
  EXPECT_TRUE(FrameAcknowledgement::fromData(bytes(1, std::pair{limit, limit})));
  // The payloads filled with 1 have a non-zero id, so their length alone must refuse them.
  const struct {
    Bytes payload;
    const char* what;
  } refused[] = {
      {Bytes(8, 0), "id 0"},
      {bytes(0, std::pair{1, 1}), "id 0 with timings"},
      {Bytes(16, 1), "16 bytes"},
      {Bytes(25, 1), "25 bytes"},
      {Bytes(7, 1), "7 bytes"},
      {Bytes{}, "empty"},
      {bytes(1, std::pair{limit + 1, 0}), "decode above a minute"},
      {bytes(1, std::pair{0, limit + 1}), "render above a minute"},
  };
  for (const auto& c : refused) EXPECT_EQ(FrameAcknowledgement::fromData(c.payload), std::nullopt) << c.what;
}

}  // namespace
}  // namespace olvani
