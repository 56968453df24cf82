/*
 * Parses the kernel's /proc texts into counters and turns the difference between two sets of
 * readings into shares of processor time. systemReadings ties the readings to files and clocks,
 * and sample calls them through readings_, so the arithmetic does not know their source. The last
 * clock values and ticks are the baseline; they move only when a sample succeeds, so a failed one
 * lengthens the next interval instead of losing it. Text that does not parse gives nothing, except
 * for pressure, which falls back to normal.
 */
#include "shared/link/SystemUsageSampler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <string>
#include <vector>

#include "platform/dispatch/Uptime.h"

namespace olvani {

namespace {

// The whole of a small /proc file; nothing when it cannot be read.
std::optional<std::string> readProcFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> buffer;
  // Files in /proc report no useful size, so this reads until the end. The limit is tested before
  // each read, so the text can pass 1 MiB by less than one buffer.
  while (text.size() < 1 << 20) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (count == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
  ::close(fd);
  return text;
}

// The rest of the first line that begins with prefix, as a view that is valid only as long as text
// is. A missing line and a line with nothing after the prefix both come back empty.
std::string_view lineStarting(std::string_view text, std::string_view prefix) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    start = end + 1;
  }
  return {};
}

// The unsigned decimal numbers of a line, in order, separated by spaces.
std::vector<std::uint64_t> numbers(std::string_view line) {
  std::vector<std::uint64_t> values;
  const char* p = line.data();
  const char* end = line.data() + line.size();
  while (p < end) {
    while (p < end && *p == ' ') ++p;
    if (p == end) break;
    std::uint64_t value = 0;
    const auto result = std::from_chars(p, end, value);
    // One bad character or a value beyond 64 bits discards the whole line, so no caller works with
    // shifted columns.
    if (result.ec != std::errc{}) return {};
    values.push_back(value);
    p = result.ptr;
  }
  return values;
}

// The value after "name=" in a pressure line, or nothing.
std::optional<double> average(std::string_view line, std::string_view name) {
  const std::size_t at = line.find(name);
  if (at == std::string_view::npos) return std::nullopt;
  // from_chars reads the kernel's decimal point whatever the process's locale.
  const std::string_view text = line.substr(at + name.size());
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc{}) return std::nullopt;
  return value;
}

std::uint64_t processCpuNanoseconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

std::optional<SystemUsageSampler::CpuTicks> SystemUsageSampler::parseCpuTicks(std::string_view stat) {
  // cpu  user nice system idle iowait irq softirq steal guest guest_nice (guest time is already
  // inside user). Busy is everything but idle and waiting for I/O.
  const auto values = numbers(lineStarting(stat, "cpu "));
  // The space in the prefix passes over the per-processor lines such as cpu0. Four columns reach
  // idle; later ones that are absent count as 0.
  if (values.size() < 4) return std::nullopt;
  auto at = [&](std::size_t i) { return i < values.size() ? values[i] : 0; };
  // For the columns 100 0 50 800 50 0 0 0, busy is 150 and idle 850, so the total becomes 1000.
  const std::uint64_t busy = at(0) + at(1) + at(2) + at(5) + at(6) + at(7);
  const std::uint64_t idle = at(3) + at(4);
  // The counters are kept as 32-bit values that wrap, like the tick counters of other systems;
  // differences taken in the same arithmetic stay right across a wrap.
  return CpuTicks{static_cast<std::uint32_t>(busy), static_cast<std::uint32_t>(busy + idle)};
}

std::optional<SystemUsageSampler::Memory> SystemUsageSampler::parseMemory(std::string_view meminfo) {
  auto kilobytes = [&](std::string_view name) -> std::optional<std::uint64_t> {
    std::string_view line = lineStarting(meminfo, name);
    if (line.empty()) return std::nullopt;
    if (line.ends_with(" kB")) line.remove_suffix(3);
    const auto values = numbers(line);
    if (values.size() != 1) return std::nullopt;
    return values[0];
  };
  const auto total = kilobytes("MemTotal:");
  const auto available = kilobytes("MemAvailable:");
  if (!total || !available || *total == 0) return std::nullopt;
  const std::uint64_t totalBytes = *total * 1024;
  // Capping the available figure at the total keeps the unsigned subtraction below from wrapping.
  const std::uint64_t availableBytes = std::min(*available, *total) * 1024;
  return Memory{totalBytes - availableBytes, totalBytes};
}

SystemUsage::Pressure SystemUsageSampler::parsePressure(std::string_view pressure) {
  // Time in which all tasks stall also counts as time in which some do, so with equal thresholds
  // full has to be tested first; the other order would stop at elevated and not reach high.
  const auto full = average(lineStarting(pressure, "full "), "avg10=");
  if (full && *full >= highFullAverage) return SystemUsage::Pressure::high;
  const auto some = average(lineStarting(pressure, "some "), "avg10=");
  if (some && *some >= elevatedSomeAverage) return SystemUsage::Pressure::elevated;
  return SystemUsage::Pressure::normal;
}

SystemUsageSampler::Readings SystemUsageSampler::systemReadings() {
  Readings readings;
  readings.uptimeNanoseconds = [] { return platform::uptimeNanoseconds(); };
  readings.processNanoseconds = processCpuNanoseconds;
  readings.cpuTicks = []() -> std::optional<CpuTicks> {
    const auto text = readProcFile("/proc/stat");
    return text ? parseCpuTicks(*text) : std::nullopt;
  };
  readings.memory = []() -> std::optional<Memory> {
    const auto text = readProcFile("/proc/meminfo");
    return text ? parseMemory(*text) : std::nullopt;
  };
  readings.footprintBytes = []() -> std::optional<std::uint64_t> {
    // statm: size resident shared ... in pages.
    const auto text = readProcFile("/proc/self/statm");
    if (!text) return std::nullopt;
    // Only the first line is passed on, because numbers fails on the newline itself.
    const auto values = numbers(text->substr(0, text->find('\n')));
    const long page = sysconf(_SC_PAGESIZE);
    if (values.size() < 2 || page <= 0) return std::nullopt;
    // The second column is the resident size: 25,600 pages of 4096 bytes make 100 MB.
    return values[1] * static_cast<std::uint64_t>(page);
  };
  readings.pressure = [] {
    // Kernels without pressure information count as normal.
    const auto text = readProcFile("/proc/pressure/memory");
    return text ? parsePressure(*text) : SystemUsage::Pressure::normal;
  };
  readings.cores = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
  return readings;
}

SystemUsageSampler::SystemUsageSampler() : SystemUsageSampler(systemReadings()) {}

SystemUsageSampler::SystemUsageSampler(Readings readings) : readings_(std::move(readings)) {
  // sysconf answers -1 on failure, and cores_ is a divisor in sample.
  cores_ = std::max(readings_.cores, 1.0);
  lastWall_ = readings_.uptimeNanoseconds();
  lastProcess_ = readings_.processNanoseconds();
  lastTicks_ = readings_.cpuTicks();
}

std::optional<SystemUsage> SystemUsageSampler::sample() {
  const std::uint64_t now = readings_.uptimeNanoseconds();
  const std::uint64_t process = readings_.processNanoseconds();
  const auto ticks = readings_.cpuTicks();
  // Without a later clock value the division below would be by zero or by a wrapped difference.
  if (!ticks || !lastTicks_ || now <= lastWall_) return std::nullopt;
  const auto memory = readings_.memory();
  if (!memory) return std::nullopt;
  const auto footprint = readings_.footprintBytes();
  if (!footprint) return std::nullopt;

  // One second of processor time in two seconds on four cores gives 1 / 2 / 4 = 0.125.
  double appCPU = static_cast<double>(process - lastProcess_) / static_cast<double>(now - lastWall_) / cores_;
  double systemCPU = 0;
  if (ticks->total != lastTicks_->total) {
    // From 4,294,967,290 to 10 the unsigned subtraction gives 16 ticks. Equal totals never get
    // here, which would divide by zero.
    const std::uint32_t busy = ticks->busy - lastTicks_->busy;
    const std::uint32_t total = ticks->total - lastTicks_->total;
    systemCPU = static_cast<double>(busy) / static_cast<double>(total);
  }
  lastWall_ = now;
  lastProcess_ = process;
  lastTicks_ = ticks;

  SystemUsage usage;
  // The clocks and counters are read one after another, so a share can come out slightly above 1,
  // and fromData refuses anything above 1000 thousandths.
  usage.appCPU = std::min(appCPU, 1.0);
  usage.systemCPU = std::min(systemCPU, 1.0);
  usage.appMemoryMB = SystemUsage::megabytes(*footprint);
  usage.usedMemoryMB = SystemUsage::megabytes(std::min(memory->usedBytes, memory->physicalBytes));
  usage.totalMemoryMB = SystemUsage::megabytes(memory->physicalBytes);
  usage.pressure = readings_.pressure();
  return usage;
}

}  // namespace olvani
