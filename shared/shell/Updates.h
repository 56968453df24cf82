// Installing updates at a quiet moment. An update provider checks for and downloads updates on
// its own and hands a downloaded one over with a function that installs it at once; the
// installer calls that function only while nothing is shown and nobody is connecting, and at
// most once every 300 seconds of monotonic time.
//
// Programs here are updated by the system's package manager, so the Viewer starts no provider:
// there is no "Check for Updates…" item and nothing is ever handed over. The rule stays for a
// provider that may come.
#pragma once

#include <QAction>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/dispatch/Uptime.h"

namespace olvani {

class Updates;

// What checks for, downloads and hands over updates.
class UpdateProvider {
 public:
  virtual ~UpdateProvider() = default;
  // Starts checking and downloading on the provider's own schedule; a downloaded update is
  // handed to installer.updateWaiting on the main thread.
  virtual void start(const std::shared_ptr<Updates>& installer) = 0;
  // The user asked for a check now.
  virtual void checkForUpdates() = 0;
};

// The idle-based variant of the same decision (nothing calls it yet).
struct UpdateTiming {
  static constexpr double quietAfter = 1800;
  // True when not in use, or in use but idle for at least quietAfter seconds.
  static bool mayInstall(bool inUse, std::optional<double> idleSeconds);
};

class Updates : public std::enable_shared_from_this<Updates> {
 public:
  static constexpr std::chrono::seconds spacing{300};
  static constexpr std::chrono::seconds retryInterval{30};

  // A repeating timer on the main thread that calls tick every interval until dropped.
  using RepeatingTimer =
      std::function<std::shared_ptr<void>(std::chrono::milliseconds interval, std::function<void()> tick)>;
  static RepeatingTimer mainTimer();

  // pictureShowing answers true while installing would disturb the user. Without a provider
  // nothing is started. The clock and the timer are replaced in tests.
  static std::shared_ptr<Updates> create(std::function<bool()> pictureShowing,
                                         std::unique_ptr<UpdateProvider> provider = nullptr,
                                         platform::UptimeSource uptime = platform::systemUptime(),
                                         RepeatingTimer timer = mainTimer());
  ~Updates();

  // The shell's extra items: none without a provider, else "Check for Updates…". The actions
  // belong to the installer and live as long as it does.
  std::vector<QAction*> menuItems() const;

  // A provider hands over a downloaded update: the function installs it at once. Keeps it
  // (replacing an earlier one), restarts the 30-second retry timer and queues one try on the
  // main queue. Answers true: the installer takes charge of starting the installation.
  bool updateWaiting(std::function<void()> install);
  // Installs the waiting update, if any, unless an attempt started less than 300 seconds ago or
  // a picture is showing.
  void installIfQuiet();

 private:
  Updates(std::function<bool()> pictureShowing, std::unique_ptr<UpdateProvider> provider, platform::UptimeSource uptime,
          RepeatingTimer timer);

  std::function<bool()> pictureShowing_;
  std::unique_ptr<UpdateProvider> provider_;
  platform::UptimeSource uptime_;
  RepeatingTimer makeTimer_;
  std::unique_ptr<QAction> checkItem_;
  std::function<void()> install_;
  std::shared_ptr<void> timer_;
  std::optional<std::uint64_t> lastTry_;
};

}  // namespace olvani
