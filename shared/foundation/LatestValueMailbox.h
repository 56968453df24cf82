// Hands the newest of a fast stream of values from a producer to a consumer elsewhere, with at
// most one wake-up outstanding. Values offered under a token other than the active one are
// refused, which ties them to the consumer's current context (a session).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace olvani {

template <typename Token, typename Value>
class LatestValueMailbox {
 public:
  struct Offer {
    bool notify = false;    // the producer must wake the consumer
    bool replaced = false;  // an untaken value was dropped
  };

  LatestValueMailbox() = default;

  // Opens the mailbox for token (absent closes it) and empties it.
  void activate(std::optional<Token> token) {
    std::lock_guard guard(lock_);
    active_ = std::move(token);
    latest_.reset();
    notificationPending_ = false;
    skipped_ = 0;
  }

  // Closes the mailbox (and empties it) only while it is open for token: a later token's opening
  // stays.
  void deactivate(const Token& token) {
    std::lock_guard guard(lock_);
    if (!active_ || !(*active_ == token)) return;
    active_.reset();
    latest_.reset();
    notificationPending_ = false;
    skipped_ = 0;
  }

  Offer offerReportingReplacement(Value value, const Token& token) {
    std::lock_guard guard(lock_);
    if (!active_ || !(*active_ == token)) return {};
    Offer result;
    result.replaced = latest_.has_value();
    if (result.replaced) ++skipped_;
    latest_ = std::move(value);
    if (!notificationPending_) {
      notificationPending_ = true;
      result.notify = true;
    }
    return result;
  }

  bool offer(Value value, const Token& token) { return offerReportingReplacement(std::move(value), token).notify; }

  // Answers the pending notification; with consume, also takes the value.
  std::optional<Value> take(bool consume) {
    std::lock_guard guard(lock_);
    notificationPending_ = false;
    if (!consume) return std::nullopt;
    std::optional<Value> value = std::move(latest_);
    latest_.reset();
    return value;
  }

  std::optional<Value> peek() const {
    std::lock_guard guard(lock_);
    return latest_;
  }

  // How many values were replaced untaken since activation or the last call.
  std::int64_t takeSkipped() {
    std::lock_guard guard(lock_);
    return std::exchange(skipped_, 0);
  }

 private:
  mutable std::mutex lock_;
  std::optional<Token> active_;
  std::optional<Value> latest_;
  bool notificationPending_ = false;
  std::int64_t skipped_ = 0;
};

}  // namespace olvani
