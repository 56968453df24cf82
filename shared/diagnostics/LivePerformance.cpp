/*
 * Turns acknowledged frames into rates over the time between two samples, and carries the result
 * to and from JSON. acknowledge adds to running totals; sample divides them by the elapsed time
 * and starts a new window.
 */
#include "shared/diagnostics/LivePerformance.h"

#include <QJsonObject>

#include "shared/diagnostics/PerformanceJson.h"

namespace olvani {

using performance_json::Fields;
using performance_json::number;

QJsonObject LivePerformance::toJson() const {
  QJsonObject object{
      {"width", qint64{width}},
      {"height", qint64{height}},
      {"framesPerSecond", number(framesPerSecond, "framesPerSecond")},
      {"payloadMegabitsPerSecond", number(payloadMegabitsPerSecond, "payloadMegabitsPerSecond")},
      {"codec", QString::fromStdString(codec)},
  };
  // The key is left out when there is no average, so no frames does not read as zero time.
  if (processingMilliseconds) {
    object.insert("processingMilliseconds", number(*processingMilliseconds, "processingMilliseconds"));
  }
  return object;
}

LivePerformance LivePerformance::fromJson(const QJsonObject& object) {
  const Fields f(object, "");
  LivePerformance live;
  live.width = f.integer("width");
  live.height = f.integer("height");
  live.framesPerSecond = f.number("framesPerSecond");
  live.payloadMegabitsPerSecond = f.number("payloadMegabitsPerSecond");
  live.processingMilliseconds = f.optionalNumber("processingMilliseconds");
  live.codec = f.text("codec");
  return live;
}

void LivePerformanceWindow::acknowledge(std::int64_t width, std::int64_t height, std::string codec, std::int64_t bytes,
                                        double processingMilliseconds) {
  // Size and codec are those of the latest frame and outlive the window.
  current_.width = width;
  current_.height = height;
  current_.codec = std::move(codec);
  // The frame counts even when its bytes or time are not added, which lowers the average.
  frames_ += 1;
  if (bytes > 0) bytes_ += bytes;
  // Written so that NaN, which compares false, adds nothing.
  if (processingMilliseconds >= 0) processing_ += processingMilliseconds;
}

LivePerformance LivePerformanceWindow::sample(std::uint64_t at) {
  // Without time elapsed the last rates are returned and the totals kept for the next sample; the
  // unsigned subtraction below would otherwise wrap or give zero to divide by.
  if (at <= start_) return current_;
  const double elapsed = static_cast<double>(at - start_) / 1e9;
  current_.framesPerSecond = static_cast<double>(frames_) / elapsed;
  // 5,000,000 bytes over 2 seconds give 40,000,000 bits, so 20 megabits per second.
  current_.payloadMegabitsPerSecond = static_cast<double>(bytes_) * 8 / elapsed / 1e6;
  current_.processingMilliseconds =
      frames_ > 0 ? std::optional<double>(processing_ / static_cast<double>(frames_)) : std::nullopt;
  start_ = at;
  frames_ = 0;
  bytes_ = 0;
  processing_ = 0;
  return current_;
}

}  // namespace olvani
