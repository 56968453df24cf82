// Helpers of the side-channel tests: the address families they run in, a gate that holds a
// queue while datagrams pile up, a scope that makes sockets inside a network namespace of the
// cable fixture, and a check that no queue thread outlives the tests. Collecting callbacks and polling come from the
// link tests' helpers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "tests/link/LinkTestSupport.h"
#include "tests/support/NetnsFixture.h"

namespace olvani::testing {

// A channel over loopback in one family: the receiver's address and the Host's.
struct LoopbackFamily {
  const char* name;
  const char* viewer;
  const char* host;
};
inline const LoopbackFamily loopbackFamilies[] = {{"IPv4", "127.0.0.1", "127.0.0.1"}, {"IPv6", "::1", "::1"}};

// A channel across the cable fixture's two namespaces in one family, with a second address the
// test adds to the Host's end to send from as a stranger.
struct CableFamily {
  const char* name;
  std::string NetnsSide::*address;
  const char* foreign;
  const char* prefix;
};
inline const CableFamily cableFamilies[] = {{"IPv4", &NetnsSide::ipv4, "169.254.10.3", "/16"},
                                            {"IPv6", &NetnsSide::ipv6, "fe80::e", "/64 nodad"}};

// Stops a sender and waits until the stop has run on its queue, so that nothing of it is left
// running when the test ends.
template <typename Sender>
void stopAndWait(Sender& sender) {
  sender.stop();
  sender.queue()->sync([] {});
}

// Holds a serial queue busy until opened, so that whatever its read source would handle piles
// up first and is handled in one wake-up. Opens itself when it goes.
class QueueGate {
 public:
  explicit QueueGate(platform::DispatchQueue& queue) {
    auto state = state_;
    queue.async([state] {
      std::unique_lock guard(state->lock);
      state->entered = true;
      state->changed.notify_all();
      state->changed.wait(guard, [&] { return state->open; });
    });
    std::unique_lock guard(state_->lock);
    state_->changed.wait(guard, [&] { return state_->entered; });
  }
  ~QueueGate() { open(); }
  QueueGate(const QueueGate&) = delete;
  QueueGate& operator=(const QueueGate&) = delete;

  void open() {
    std::lock_guard guard(state_->lock);
    state_->open = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// While it lives, sockets made on the calling thread belong to the named network namespace
// (one of the cable fixture's); the thread returns to its own namespace afterwards. Only the
// creating thread moves: sockets keep the namespace they were made in.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name) {
    own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = own_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
  }
  ~InNamespace() {
    if (entered_) setns(own_, CLONE_NEWNET);
    if (own_ >= 0) close(own_);
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

  bool entered() const { return entered_; }

 private:
  int own_ = -1;
  bool entered_ = false;
};

// Waits, once the tests are done, until no thread whose name begins with prefix is left. Queue
// threads end by themselves after their queue is let go, and a thread still ending when the
// process exits would have its thread-local allocations (the cryptography library's error
// state) reported as leaks.
class ThreadsGoneAtExit : public ::testing::Environment {
 public:
  explicit ThreadsGoneAtExit(std::string prefix) : prefix_(std::move(prefix)) {}

  void TearDown() override {
    EXPECT_TRUE(eventually([&] { return !anyLeft(); })) << "threads named " << prefix_ << "… still run";
  }

 private:
  bool anyLeft() const {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name.rfind(prefix_, 0) == 0) return true;
    }
    return false;
  }

  std::string prefix_;
};

}  // namespace olvani::testing
