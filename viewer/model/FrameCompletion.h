// The completion of one decoded frame on its way from the engine through the model to the
// renderer and back: success, or a failure with the error the engine closes or counts.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "shared/foundation/CorvelError.h"

namespace olvani {

// Move-only and run at most once: the first call takes the callable out, so a second call (or a
// call from inside the callable) does nothing. A completion that is dropped without having run
// reports the frame failed with `droppedReason`, because the engine acknowledges frames strictly
// in order and one frame that never completes would hold back every later one.
class FrameCompletion {
 public:
  // Empty: the frame was drawn.
  using Result = std::optional<CorvelError>;
  static constexpr const char* droppedReason = "Viewer session has ended.";

  FrameCompletion() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FrameCompletion>>>
  explicit FrameCompletion(F&& callable)
      : callable_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(callable))) {}

  FrameCompletion(FrameCompletion&& other) noexcept = default;
  FrameCompletion& operator=(FrameCompletion&& other) noexcept {
    if (this != &other) {
      failIfPending();
      callable_ = std::move(other.callable_);
    }
    return *this;
  }
  FrameCompletion(const FrameCompletion&) = delete;
  FrameCompletion& operator=(const FrameCompletion&) = delete;
  ~FrameCompletion() { failIfPending(); }

  // Whether the completion still has to run.
  explicit operator bool() const noexcept { return callable_ != nullptr; }

  void operator()(Result result) {
    std::unique_ptr<Callable> callable = std::move(callable_);
    if (callable) callable->call(std::move(result));
  }
  void succeed() { (*this)(std::nullopt); }
  void fail(CorvelError error) { (*this)(std::move(error)); }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual void call(Result result) = 0;
  };
  template <typename F>
  struct Holder final : Callable {
    template <typename G>
    explicit Holder(G&& g) : f(std::forward<G>(g)) {}
    void call(Result result) override { f(std::move(result)); }
    F f;
  };

  void failIfPending() noexcept {
    if (!callable_) return;
    try {
      fail(CorvelError(droppedReason));
    } catch (...) {
      // A destructor must not throw; the callable had its one chance.
    }
  }

  std::unique_ptr<Callable> callable_;
};

}  // namespace olvani
