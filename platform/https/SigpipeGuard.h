// Keeps writes to a connection whose other end has gone from ending the process. OpenSSL writes
// with plain write(), which raises SIGPIPE on a closed connection; the signal goes to the writing
// thread, so the thread holds it blocked for the guard's life and takes away one that arrived
// meanwhile. The write itself then fails with EPIPE, which the caller handles.
#pragma once

#include <pthread.h>

#include <csignal>
#include <ctime>

namespace olvani::platform {

class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
  }
  ~SigpipeGuard() {
    if (!alreadyPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec now{0, 0};
        sigtimedwait(&pipe, nullptr, &now);
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t previous_;
  bool alreadyPending_ = false;
};

}  // namespace olvani::platform
