// The Host's live figures: sums per sample period, what carries over between periods, and the
// record's JSON form.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <limits>

#include "shared/diagnostics/LivePerformance.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {
namespace {

constexpr std::uint64_t second = 1'000'000'000;

TEST(LivePerformance, SampleGivesThePeriodsRatesAndTheLatestPicture) {
  // The first period starts at 10 s. The sample at 11 s has no pictures but still closes it, so
  // the next one lasts half a second.
  LivePerformanceWindow window(10 * second);
  EXPECT_EQ(window.sample(11 * second), LivePerformance{}) << "no picture yet";
  EXPECT_FALSE(LivePerformance{}.hasPicture());

  window.acknowledge(2560, 1440, "BC1", 500'000, 4);
  window.acknowledge(5120, 2880, "BC7", 1'500'000, 6);
  const LivePerformance live = window.sample(11 * second + second / 2);
  EXPECT_EQ(live.width, 5120);
  EXPECT_EQ(live.height, 2880);
  EXPECT_EQ(live.codec, "BC7");
  EXPECT_TRUE(live.hasPicture());
  // Two pictures in 0.5 s make 4 a second. The 2,000,000 bytes are 16 million bits, so 32 Mbit/s,
  // and the processing time is the mean of 4 and 6.
  EXPECT_DOUBLE_EQ(live.framesPerSecond, 4);
  EXPECT_DOUBLE_EQ(live.payloadMegabitsPerSecond, 32);
  EXPECT_EQ(live.processingMilliseconds, 5);
}

TEST(LivePerformance, APeriodWithoutPicturesKeepsTheLastSizeAndCodec) {
  LivePerformanceWindow window(0);
  window.acknowledge(1920, 1080, "CPU tiles", 1000, 2);
  window.sample(second);
  const LivePerformance quiet = window.sample(2 * second);
  EXPECT_EQ(quiet.framesPerSecond, 0);
  EXPECT_EQ(quiet.payloadMegabitsPerSecond, 0);
  // No value rather than 0: without pictures there is no mean to give.
  EXPECT_FALSE(quiet.processingMilliseconds);
  EXPECT_EQ(quiet.width, 1920);
  EXPECT_EQ(quiet.height, 1080);
  EXPECT_EQ(quiet.codec, "CPU tiles");
}

TEST(LivePerformance, ASampleNotLaterThanThePeriodsStartKeepsTheSums) {
  LivePerformanceWindow window(0);
  window.acknowledge(100, 100, "BC7", 1000, 1);
  const LivePerformance first = window.sample(second);
  window.acknowledge(100, 100, "BC7", 3000, 3);
  // No time has passed, so there is no period to divide by: the last result is returned and the
  // picture just added waits for the next sample.
  EXPECT_EQ(window.sample(second), first) << "the same time again";
  EXPECT_EQ(window.sample(second - 1), first) << "an earlier time";
  const LivePerformance next = window.sample(2 * second);
  EXPECT_DOUBLE_EQ(next.framesPerSecond, 1);
  // Only the waiting picture counts: 3000 bytes are 24,000 bits over one second.
  EXPECT_DOUBLE_EQ(next.payloadMegabitsPerSecond, 0.024);
  EXPECT_EQ(next.processingMilliseconds, 3);
}

// Such a picture still counts as a frame. The -5000 bytes count as 0 and do not reduce the sum,
// leaving 8000 bits in one second, or 0.008 Mbit/s.
TEST(LivePerformance, NegativePayloadsAndUndefinedTimesAddNothing) {
  LivePerformanceWindow window(0);
  window.acknowledge(10, 10, "BC7", -5000, -1);
  window.acknowledge(10, 10, "BC7", 1000, std::numeric_limits<double>::quiet_NaN());
  window.acknowledge(10, 10, "BC7", 0, 0);
  const LivePerformance live = window.sample(second);
  EXPECT_DOUBLE_EQ(live.framesPerSecond, 3);
  EXPECT_DOUBLE_EQ(live.payloadMegabitsPerSecond, 0.008);
  EXPECT_EQ(live.processingMilliseconds, 0) << "three pictures, none with a usable time";
}

TEST(LivePerformance, JsonRoundTripAndRefusals) {
  LivePerformance live{.width = 5120,
                       .height = 2880,
                       .framesPerSecond = 59.5,
                       .payloadMegabitsPerSecond = 812.25,
                       .processingMilliseconds = 7.125,
                       .codec = "BC7"};
  EXPECT_EQ(LivePerformance::fromJson(live.toJson()), live);
  live.processingMilliseconds.reset();
  // An absent time is left out of the JSON and reads back as absent, while codec below is
  // required.
  EXPECT_FALSE(live.toJson().contains("processingMilliseconds"));
  EXPECT_EQ(LivePerformance::fromJson(live.toJson()), live);

  QJsonObject missing = live.toJson();
  missing.remove("codec");
  EXPECT_THROW(LivePerformance::fromJson(missing), CorvelError);
  QJsonObject wrong = live.toJson();
  // A width must be a whole number; it is refused, not rounded.
  wrong["width"] = 5120.5;
  EXPECT_THROW(LivePerformance::fromJson(wrong), CorvelError);
  // JSON has no infinity, so writing fails before any reader could meet it.
  live.framesPerSecond = std::numeric_limits<double>::infinity();
  EXPECT_THROW(live.toJson(), CorvelError);
}

}  // namespace
}  // namespace olvani
