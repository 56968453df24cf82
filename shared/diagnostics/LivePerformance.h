// The Host's live figures: how fast the Viewer acknowledges pictures, how much payload they carry
// and how long they take, summed per sample period (for example once a second).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The JSON forms are Qt objects; only the code that reads or writes them needs Qt's headers.
class QJsonObject;

namespace olvani {

struct LivePerformance {
  // Of the latest acknowledged picture.
  std::int64_t width = 0;
  std::int64_t height = 0;
  // Over the last sample period.
  double framesPerSecond = 0;
  double payloadMegabitsPerSecond = 0;           // 10^6 bits per second
  std::optional<double> processingMilliseconds;  // mean per picture; absent when none was acknowledged
  std::string codec;                             // of the latest acknowledged picture

  bool hasPicture() const { return width > 0 && height > 0; }

  // Keys are the field names; an absent processing time is left out. toJson throws CorvelError on a
  // figure that is not finite, fromJson on a missing key or a value of the wrong type.
  QJsonObject toJson() const;
  static LivePerformance fromJson(const QJsonObject& object);
  friend bool operator==(const LivePerformance&, const LivePerformance&) = default;
};

// The running sums behind the live figures. A plain value for one owner; times are the owner's
// monotonic nanoseconds.
class LivePerformanceWindow {
 public:
  explicit LivePerformanceWindow(std::uint64_t at) : start_(at) {}

  // One acknowledged picture. A negative payload counts as none, and a negative or undefined
  // processing time adds nothing.
  void acknowledge(std::int64_t width, std::int64_t height, std::string codec, std::int64_t bytes,
                   double processingMilliseconds);
  // The figures of the period up to `at`, which then starts the next period. A time not later than
  // the period's start gives the last figures again and keeps the sums. Size and codec carry over
  // until the next acknowledgement.
  LivePerformance sample(std::uint64_t at);

 private:
  std::uint64_t start_;
  std::int64_t frames_ = 0;
  std::int64_t bytes_ = 0;
  double processing_ = 0;
  LivePerformance current_;
};

}  // namespace olvani
