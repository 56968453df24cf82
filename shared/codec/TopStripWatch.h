// A diagnostic of the Host's texture encoder: watches the top strip of the encoded pictures for
// flashes (a tile that changes and returns to exactly its earlier pixels within `window`) and
// saves the strip before the change and during the flash as two PNG files.
//
// The texture encoder owns one and calls `observe` and `reset` on its own queue. Saving,
// pruning and the catch handler run on the watch's writer queue, in catch order. The watch is
// switched off in the running program (`enabled` is false), so it is created but never fed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Uptime.h"

namespace olvani {

class TopStripWatch {
 public:
  // Called after each catch with the catch number and the path of the flash picture.
  using CatchHandler = std::function<void(int number, const std::filesystem::path& flash)>;

  static constexpr bool enabled = false;
  // Pixel rows of the watched strip.
  static constexpr int rows = 128;
  static constexpr int limit = 20;
  // How long a changed tile may take to return to its earlier pixels, in nanoseconds.
  static constexpr std::uint64_t window = 300'000'000;
  // PNG files kept in the save folder after each save.
  static constexpr std::size_t kept = 40;
  // The data home's "Olvani/Diagnostics/Top strip" ($XDG_DATA_HOME, else ~/.local/share).
  static std::filesystem::path folder();

  explicit TopStripWatch(platform::UptimeSource uptime = platform::systemUptime());
  ~TopStripWatch();
  TopStripWatch(const TopStripWatch&) = delete;
  TopStripWatch& operator=(const TopStripWatch&) = delete;

  // One encoded frame: `tiles` are the indices of the strip's tiles that changed in it, in any
  // order; `current` and `previous` are this frame's and the previous frame's strips, `width` x
  // `stripRows` pixels of 4 bytes, rows packed. Indices outside the strip are skipped.
  void observe(std::span<const int> tiles, const std::uint8_t* current, const std::uint8_t* previous, int width,
               int stripRows);
  // Forgets every watched tile (the encoder prepares for a new picture size).
  void reset();

  int caught() const { return caught_; }
  const std::filesystem::path& saveFolder() const { return saveFolder_; }
  void setSaveFolder(std::filesystem::path folder) { saveFolder_ = std::move(folder); }
  CatchHandler onCatch() const;
  void setOnCatch(CatchHandler handler);

  // Waits until the file work queued so far is done (for tests and orderly shutdown).
  void flush();

 private:
  using Strip = std::shared_ptr<const std::vector<std::uint8_t>>;
  struct Pending {
    std::vector<std::uint8_t> before;
    std::uint64_t since = 0;
    Strip beforeStrip;
    Strip flashStrip;
  };
  // The handler as the writer queue reaches it. The writer calls it under the lock, so once the
  // destructor has emptied it no call runs or follows; recursive, so the handler may set itself.
  struct Sink {
    mutable std::recursive_mutex lock;
    CatchHandler handler;
  };

  static void save(const Strip& before, const Strip& flash, int width, int stripRows, int number,
                   const std::string& stamp, const std::filesystem::path& folder, const std::weak_ptr<Sink>& sink);
  static void prune(const std::filesystem::path& folder);

  platform::UptimeSource uptime_;
  int caught_ = 0;
  std::filesystem::path saveFolder_;
  std::map<int, Pending> pending_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<platform::DispatchQueue> writer_;
};

}  // namespace olvani
