#include "shared/shell/TerminationSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace olvani {

namespace {

int gPipe[2] = {-1, -1};
// SIGHUP: the terminal that started the program closed, or the session ends.
constexpr int caught[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int caughtCount = sizeof caught / sizeof caught[0];
struct sigaction gPrevious[caughtCount];

void onSignal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  // A full pipe already holds a wake-up; the signal is not lost for the loop.
  [[maybe_unused]] ssize_t written = write(gPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> handler, QObject* parent)
    : TerminationSignals(std::move(handler), std::chrono::milliseconds::zero(), nullptr, parent) {}

TerminationSignals::TerminationSignals(std::function<void(int)> handler, std::chrono::milliseconds patience,
                                       LastResort lastResort, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), patience_(patience), lastResort_(std::move(lastResort)) {
  if (gPipe[0] >= 0) {
    std::fprintf(stderr, "TerminationSignals: only one may exist at a time\n");
    std::abort();
  }
  if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0 || (stop_ = eventfd(0, EFD_CLOEXEC)) < 0) {
    std::perror("TerminationSignals");
    std::abort();
  }
  // The reading thread takes no signal itself: it inherits this mask, and the signals stay with
  // the threads that let them in.
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  for (int number : caught) sigaddset(&blocked, number);
  pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
  reader_ = std::thread([this] { read(); });
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < caughtCount; ++i) sigaction(caught[i], &action, &gPrevious[i]);
}

TerminationSignals::~TerminationSignals() {
  for (int i = 0; i < caughtCount; ++i) sigaction(caught[i], &gPrevious[i], nullptr);
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(stop_, &one, sizeof one);
  reader_.join();
  close(stop_);
  close(gPipe[0]);
  close(gPipe[1]);
  gPipe[0] = gPipe[1] = -1;
}

// Reads off the event loop, so a signal is taken even while the loop is stuck, and the last
// resort can keep the quit's promise when the loop never gets to it.
void TerminationSignals::read() {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  int first = 0;
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd watched[] = {{gPipe[0], POLLIN, 0}, {stop_, POLLIN, 0}};
    const int ready = poll(watched, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (watched[1].revents != 0) return;
    if (ready == 0 && deadline && Clock::now() >= *deadline) {
      lastResort_(first);
      return;
    }
    unsigned char bytes[32];
    ssize_t got;
    while ((got = ::read(gPipe[0], bytes, sizeof bytes)) > 0) {
      for (ssize_t i = 0; i < got; ++i) {
        const int number = bytes[i];
        // Queued to this object: a call still on its way when the object goes is dropped.
        QMetaObject::invokeMethod(
            this, [this, number] { handler_(number); }, Qt::QueuedConnection);
        if (!deadline && lastResort_) {
          first = number;
          deadline = Clock::now() + patience_;
        }
      }
    }
  }
}

}  // namespace olvani
