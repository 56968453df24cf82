#include "shared/codec/TopStripWatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QColorSpace>
#include <QImage>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <tuple>

namespace olvani {
namespace {

constexpr int stripTileWidth = 128;
constexpr int stripTileHeight = 64;
constexpr int maxWidth = 5120;

// The current wall-clock time in UTC as an internet date-time, with ":" replaced by "-" so that
// it can start a file name: 2025-01-31T09-15-02Z.
std::string fileStamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &utc);
  return text;
}

// Creates the folder and any missing parents, each readable by the user alone. Folders that
// exist keep their permissions.
void makeFolder(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

// Writes the bytes to a temporary file beside the target, readable by the user alone, and
// renames it over the target, so a reader never sees half a picture.
bool writeAtomically(const std::filesystem::path& target, const QByteArray& bytes) {
  std::string temporary = target.string() + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());  // mode 0600
  if (fd < 0) return false;
  const char* data = bytes.constData();
  std::size_t left = static_cast<std::size_t>(bytes.size());
  bool ok = true;
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ok = false;
      break;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && std::rename(temporary.c_str(), target.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

// A strip as a PNG: sRGB, 8 bits per component, the alpha byte of each pixel skipped.
std::optional<QByteArray> png(const std::vector<std::uint8_t>& strip, int width, int stripRows) {
  // Little-endian 32-bit pixels with the top byte ignored: memory order blue, green, red, skip.
  QImage image(strip.data(), width, stripRows, width * 4, QImage::Format_RGB32);
  if (image.isNull()) return std::nullopt;
  image.setColorSpace(QColorSpace(QColorSpace::SRgb));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return std::nullopt;
  return bytes;
}

// The place of a capture file in time: its stamp, then its catch number. Names that do not
// follow the pattern sort by their text, number 0.
std::tuple<std::string, unsigned long long, std::string> captureOrder(const std::string& name) {
  constexpr std::size_t stampLength = std::string_view("2025-01-31T09-15-02Z").size();
  if (name.size() > stampLength + 1 && name[stampLength] == '-') {
    const char* digits = name.c_str() + stampLength + 1;
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(digits, &end, 10);
    if (end != digits && *end == '-' && errno == 0) return {name.substr(0, stampLength), number, name};
  }
  return {name, 0, name};
}

}  // namespace

std::filesystem::path TopStripWatch::folder() {
  std::filesystem::path dataHome;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    dataHome = xdg;
  } else {
    const char* home = std::getenv("HOME");
    dataHome = std::filesystem::path(home != nullptr ? home : "") / ".local" / "share";
  }
  return dataHome / "Olvani" / "Diagnostics" / "Top strip";
}

TopStripWatch::TopStripWatch(platform::UptimeSource uptime)
    : uptime_(std::move(uptime)),
      saveFolder_(folder()),
      sink_(std::make_shared<Sink>()),
      writer_(platform::DispatchQueue::create("olvani.top-strip")) {}

TopStripWatch::~TopStripWatch() {
  std::lock_guard guard(sink_->lock);
  sink_->handler = nullptr;
}

TopStripWatch::CatchHandler TopStripWatch::onCatch() const {
  std::lock_guard guard(sink_->lock);
  return sink_->handler;
}

void TopStripWatch::setOnCatch(CatchHandler handler) {
  std::lock_guard guard(sink_->lock);
  sink_->handler = std::move(handler);
}

void TopStripWatch::reset() {
  pending_.clear();
}

void TopStripWatch::flush() {
  writer_->sync([] {});
}

void TopStripWatch::observe(std::span<const int> tiles, const std::uint8_t* current, const std::uint8_t* previous,
                            int width, int stripRows) {
  const std::uint64_t now = uptime_();
  std::erase_if(pending_, [&](const auto& entry) { return now - entry.second.since >= window; });
  if (tiles.empty()) return;
  if (current == nullptr || previous == nullptr || width < 1 || width > maxWidth || stripRows < 1 || stripRows > rows) {
    return;
  }
  const int columns = (width + stripTileWidth - 1) / stripTileWidth;
  const int stripTiles = columns * ((stripRows + stripTileHeight - 1) / stripTileHeight);
  const std::size_t stripBytes = std::size_t(width) * std::size_t(stripRows) * 4;

  // The strips are copied at most once per call and shared by every entry that keeps them.
  Strip currentCopy, previousCopy;
  auto copyOf = [stripBytes](Strip& copy, const std::uint8_t* strip) {
    if (!copy) copy = std::make_shared<const std::vector<std::uint8_t>>(strip, strip + stripBytes);
    return copy;
  };
  auto tileBytes = [&](const std::uint8_t* strip, int t) {
    const int x0 = (t % columns) * stripTileWidth;
    const int y0 = (t / columns) * stripTileHeight;
    const std::size_t rowBytes = std::size_t(std::min(stripTileWidth, width - x0)) * 4;
    const int tileRows = std::min(stripTileHeight, stripRows - y0);
    std::vector<std::uint8_t> bytes(rowBytes * std::size_t(tileRows));
    for (int r = 0; r < tileRows; ++r) {
      std::memcpy(bytes.data() + rowBytes * std::size_t(r), strip + (std::size_t(y0 + r) * width + x0) * 4, rowBytes);
    }
    return bytes;
  };

  std::optional<Pending> flash;
  for (const int t : tiles) {
    if (t < 0 || t >= stripTiles) continue;
    auto found = pending_.find(t);
    if (found != pending_.end()) {
      if (tileBytes(current, t) == found->second.before) {
        if (!flash) flash = std::move(found->second);
        pending_.erase(found);
      } else {
        found->second.flashStrip = copyOf(currentCopy, current);
      }
    } else {
      pending_.emplace(
          t, Pending{tileBytes(previous, t), now, copyOf(previousCopy, previous), copyOf(currentCopy, current)});
    }
  }
  if (!flash) return;

  const int number = ++caught_;
  writer_->async([before = flash->beforeStrip, during = flash->flashStrip, width, stripRows, number,
                  stamp = fileStamp(), folder = saveFolder_, sink = std::weak_ptr<Sink>(sink_)] {
    save(before, during, width, stripRows, number, stamp, folder, sink);
  });
  // Tiles whose change began in the same frame belong to the same flash.
  std::erase_if(pending_, [&](const auto& entry) { return entry.second.since == flash->since; });
}

void TopStripWatch::save(const Strip& before, const Strip& flash, int width, int stripRows, int number,
                         const std::string& stamp, const std::filesystem::path& folder,
                         const std::weak_ptr<Sink>& sink) {
  makeFolder(folder);
  const std::string base = stamp + "-" + std::to_string(number);
  const std::filesystem::path beforePath = folder / (base + "-before.png");
  const std::filesystem::path flashPath = folder / (base + "-flash.png");
  // A picture that cannot be made or written is skipped: this is a diagnostic, never a failure.
  if (auto bytes = png(*before, width, stripRows)) writeAtomically(beforePath, *bytes);
  if (auto bytes = png(*flash, width, stripRows)) writeAtomically(flashPath, *bytes);
  prune(folder);
  if (auto alive = sink.lock()) {
    std::lock_guard guard(alive->lock);
    if (alive->handler) alive->handler(number, flashPath);
  }
}

void TopStripWatch::prune(const std::filesystem::path& folder) {
  std::error_code error;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".png")) names.push_back(std::move(name));
  }
  if (error || names.size() <= kept) return;
  // By time, not by text: within one second catch 10 comes after catch 9.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return captureOrder(a) < captureOrder(b); });
  for (std::size_t i = 0; i < names.size() - kept; ++i) std::filesystem::remove(folder / names[i], error);
}

}  // namespace olvani
