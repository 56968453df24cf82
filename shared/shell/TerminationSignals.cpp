#include "shared/shell/TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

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
    : QObject(parent), handler_(std::move(handler)) {
  if (gPipe[0] >= 0) {
    std::fprintf(stderr, "TerminationSignals: only one may exist at a time\n");
    std::abort();
  }
  if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("TerminationSignals: pipe2");
    std::abort();
  }
  notifier_ = std::make_unique<QSocketNotifier>(gPipe[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &TerminationSignals::drain);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < caughtCount; ++i) sigaction(caught[i], &action, &gPrevious[i]);
}

TerminationSignals::~TerminationSignals() {
  for (int i = 0; i < caughtCount; ++i) sigaction(caught[i], &gPrevious[i], nullptr);
  notifier_.reset();
  close(gPipe[0]);
  close(gPipe[1]);
  gPipe[0] = gPipe[1] = -1;
}

void TerminationSignals::drain() {
  unsigned char bytes[32];
  ssize_t got;
  while ((got = read(gPipe[0], bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < got; ++i) handler_(bytes[i]);
  }
}

}  // namespace olvani
