/*
 * Turns a backlight's raw steps into a fraction of its maximum and back. Reading and setting both
 * choose the device anew by scanning the root folder, so no choice is cached and a device that
 * appears or goes is noticed at the next call.
 */
#include "viewer/monitor/MonitorBrightness.h"

#include <QDBusMessage>
#include <cmath>
#include <fstream>
#include <system_error>
#include <vector>

namespace olvani {

namespace {

std::optional<std::string> readWord(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string word;
  if (!(in >> word)) return std::nullopt;
  return word;
}

// The whole word must be a decimal number: "12x" is refused rather than read as 12.
std::optional<long> readNumber(const std::filesystem::path& file) {
  auto word = readWord(file);
  if (!word) return std::nullopt;
  char* end = nullptr;
  long value = std::strtol(word->c_str(), &end, 10);
  if (end == word->c_str() || *end != '\0') return std::nullopt;
  return value;
}

// Firmware interfaces drive the panel as the manufacturer meant; raw ones poke the hardware.
int rank(const std::optional<std::string>& type) {
  if (type == "firmware") return 0;
  if (type == "platform") return 1;
  if (type == "raw") return 2;
  return 3;
}

}  // namespace

MonitorBrightness::MonitorBrightness(std::filesystem::path root, QDBusConnection systemBus)
    : root_(std::move(root)), systemBus_(std::move(systemBus)) {}

double MonitorBrightness::clamp(double level) {
  if (!(level > 0)) return 0;  // also not a number
  return level >= 1 ? 1 : level;
}

// Zero or less counts as unusable, because level() divides by this value.
std::optional<long> MonitorBrightness::maximum(const std::string& device) const {
  auto value = readNumber(root_ / device / "max_brightness");
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

std::optional<std::string> MonitorBrightness::device() const {
  std::error_code error;
  std::vector<std::string> names;
  // With the error code, a root that cannot be opened gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(root_, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::optional<std::string> best;
  // One worse than the last rank, so the first usable device is taken whatever its type.
  int bestRank = 4;
  for (const auto& name : names) {
    if (!maximum(name)) continue;
    int r = rank(readWord(root_ / name / "type"));
    // Directory order is unspecified; the smaller name wins a tie, which keeps the choice stable.
    if (r < bestRank || (r == bestRank && best && name < *best)) {
      best = name;
      bestRank = r;
    }
  }
  return best;
}

std::optional<double> MonitorBrightness::level() const {
  auto name = device();
  if (!name) return std::nullopt;
  auto max = maximum(*name);
  auto value = readNumber(root_ / *name / "brightness");
  if (!max || !value) return std::nullopt;
  return clamp(static_cast<double>(*value) / static_cast<double>(*max));
}

bool MonitorBrightness::setLevel(double level) {
  auto name = device();
  if (!name) return false;
  auto max = maximum(*name);
  if (!max) return false;
  // Rounds to the nearest step: 0.5 of 255 is 127.5 and becomes 128. The type must stay 32-bit
  // unsigned, as logind's SetBrightness expects that D-Bus type.
  auto value = static_cast<std::uint32_t>(std::lround(clamp(level) * static_cast<double>(*max)));
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1/session/auto"),
      QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("SetBrightness"));
  call << QStringLiteral("backlight") << QString::fromStdString(*name) << value;
  if (systemBus_.call(call, QDBus::Block, callTimeoutMilliseconds).type() == QDBusMessage::ReplyMessage) return true;
  // Without logind (or outside a session) only a writable device file is left.
  std::ofstream out(root_ / *name / "brightness");
  out << value;
  // Flushing brings a failed write into the stream's state before that state is returned.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace olvani
