// Vulkan's header comes before Qt's (through the model's live ports).
#include "viewer/model/LivePorts.h"
// clang-format off
#include "viewer/app/ViewerEntry.h"
// clang-format on

#include <unistd.h>

#include <QApplication>
#include <QLocalSocket>
#include <QPointer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "platform/bundle/AppBundle.h"
#include "platform/qt/QtMainQueue.h"
#include "shared/foundation/ProductIdentity.h"
#include "shared/foundation/SetupMilestone.h"
#include "shared/shell/InstanceChannel.h"
#include "shared/shell/LoginLaunch.h"
#include "shared/shell/MenuBarApplication.h"
#include "shared/shell/TerminationSignals.h"
#include "viewer/app/ViewerApplication.h"
#include "viewer/model/ViewerModel.h"

namespace olvani {

namespace {

constexpr std::chrono::seconds busyCopyPatience{20};
// A quit ends the event loop within the shell's patience (5 s) even when the service never
// stops; past this, the loop itself is stuck (a call that never returns on the main thread), and
// the process ends without it. Another start asking this one to quit waits as long.
constexpr std::chrono::seconds signalPatience{10};

// Whether a running copy holds the identifier's socket (it accepts connections even while its
// event loop is busy).
bool copyListens(const std::string& identifier) {
  QLocalSocket socket;
  socket.connectToServer(InstanceChannel::socketPath(identifier));
  return socket.waitForConnected(1000);
}

}  // namespace

QSize ViewerEntry::controlsSize(std::optional<int> visibleHeight) {
  constexpr int width = 560, tallest = 700;
  if (!visibleHeight) return {width, tallest};
  return {width, std::min(*visibleHeight - 80, tallest)};
}

// How the Viewer ends. It starts work on threads that it never joins: the display check (the
// software GPU driver compiles its pipelines on threads of its own), the support report's
// commands with their deadlines, the video-decode test, the screen-lock probe, the GPU
// completion threads. Each can take seconds, and none holds anything that must outlive the
// program: settings are written through at each change, log lines are sent as they are made.
// So once the orderly stop has run (the service stopped, the power holds given back, the session
// closed), the process ends at once with _Exit and destroys nothing. Returning from main instead
// would destroy static objects (the driver's compiler registry, the redaction patterns) under
// threads still using them, and turn a quit in the first seconds into heap corruption.
void ViewerEntry::end(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

std::optional<int> ViewerEntry::startElsewhere(MenuBarApplication::System& system, const std::string& title,
                                               const std::string& identifier, InstanceChannel& instances) {
  const auto offerMove = std::exchange(system.offerMove, nullptr);
  if (offerMove && offerMove(title)) return 0;
  // Opening the application again while it runs shows its display: this start hands the
  // request to the running copy and ends.
  if (InstanceChannel::send(identifier, InstanceChannel::Request::reopen)) return 0;
  if (instances.listen()) return std::nullopt;
  // A running copy too busy to answer at once (a picture being drawn on a loaded machine) gets
  // more time; two Viewers side by side would fight over the screen and the cable.
  if (InstanceChannel::send(identifier, InstanceChannel::Request::reopen, busyCopyPatience)) return 0;
  if (copyListens(identifier)) {
    std::fprintf(stderr, "%s is already running but does not answer.\n", title.c_str());
    return 1;
  }
  std::fprintf(stderr, "Another start of %s could not reach this one.\n", title.c_str());
  return std::nullopt;
}

int ViewerEntry::main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromStdString(ProductIdentity::name));
  // A tray application: closing its last window does not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  platform::installQtMainQueue();
  // Termination signals are caught from the start, so one that comes while the Viewer is still
  // being made is not lost: it is taken up by the shell's quit once the shell exists.
  QPointer<MenuBarApplication> quitter;
  bool quitAsked = false;
  const std::string identifier =
      platform::AppBundle::main().infoString("CFBundleIdentifier").value_or(LoginLaunch::localIdentifier);
  // Set once this copy listens on the socket, so only the owner removes it.
  std::atomic<bool> ownsSocket{false};
  TerminationSignals terminationSignals(
      [&quitter, &quitAsked](int) {
        if (quitter) {
          quitter->quit();
        } else {
          quitAsked = true;
        }
      },
      signalPatience,
      [&ownsSocket, socket = InstanceChannel::socketPath(identifier).toStdString()](int) {
        std::fprintf(stderr, "%s did not end within %lld seconds of the termination signal; ending it now.\n",
                     ProductIdentity::name.c_str(), static_cast<long long>(signalPatience.count()));
        if (ownsSocket && !socket.empty()) ::unlink(socket.c_str());
        end(0);
      });

  MenuBarApplication::System system = MenuBarApplication::System::live();
  InstanceChannel instances(identifier);
  if (auto status = startElsewhere(system, ProductIdentity::name, identifier, instances)) end(*status);
  ownsSocket = instances.isListening();

  // Setup milestones go to a web service only when one is named for this run.
  if (const char* service = std::getenv("OLVANI_SERVICE_URL"); service && *service) SetupMilestone::setApi(service);

  ViewerApplication viewer(ViewerModel::create(livePorts()), std::move(system));
  MenuBarApplication& shell = viewer.shell();
  QObject::connect(&instances, &InstanceChannel::reopenRequested, &shell, &MenuBarApplication::reopen);
  QObject::connect(&instances, &InstanceChannel::quitRequested, &shell, &MenuBarApplication::quit);
  quitter = &shell;

  // The instance socket is removed on the way out rather than left in the runtime folder.
  if (!shell.launch()) {
    instances.close();
    end(0);
  }
  if (quitAsked) shell.quit();
  // The loop ends once the shell's quit has stopped the service, or has given up waiting for it
  // (then tearing it down could hang just the same).
  const int status = QApplication::exec();
  instances.close();
  end(status);
}

}  // namespace olvani
