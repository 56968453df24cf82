// Published state: a value whose observers hear of every change.
//
// The one mechanism the application uses for state that views and other objects follow (the
// view model's status, the shell's menu, the controls pages). An Observable belongs to one
// thread, in the application the main thread; it takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace olvani {

template <typename T>
class Observable {
 public:
  using Observer = std::function<void(const T&)>;

  // Ends the observation when dropped; may outlive the Observable.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept
        : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {}
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        cancel();
        registry_ = std::move(other.registry_);
        id_ = std::exchange(other.id_, 0);
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
      if (auto registry = registry_.lock()) registry->observers.erase(id_);
      registry_.reset();
      id_ = 0;
    }

   private:
    friend class Observable;
    std::weak_ptr<typename Observable::Registry> registry_;
    std::uint64_t id_ = 0;
  };

  Observable() = default;
  explicit Observable(T initial) : value_(std::move(initial)) {}
  ~Observable() { registry_->alive = false; }
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  const T& get() const noexcept { return value_; }
  const T& operator()() const noexcept { return value_; }

  // Stores value; when it differs from the current one, calls every observer with it, in the
  // order they subscribed. An observer may subscribe, unsubscribe or set the value again.
  void set(T value) {
    if (value_ == value) return;
    value_ = std::move(value);
    notify();
  }

  // Observer is called on every later change (not with the current value).
  [[nodiscard]] Subscription subscribe(Observer observer) {
    Subscription subscription;
    subscription.registry_ = registry_;
    subscription.id_ = ++registry_->lastId;
    registry_->observers.emplace(subscription.id_, std::move(observer));
    return subscription;
  }

  // Subscribes and calls observer once at once with the current value.
  [[nodiscard]] Subscription observe(Observer observer) {
    observer(value_);
    return subscribe(std::move(observer));
  }

 private:
  struct Registry {
    std::map<std::uint64_t, Observer> observers;
    std::uint64_t lastId = 0;
    bool alive = true;  // false once the Observable is gone
  };

  void notify() {
    // Observers may change the registry while they run: call each one that is still subscribed.
    // One may even destroy the Observable's owner: the registry is held here, and nobody else is
    // called once the Observable is gone.
    auto registry = registry_;
    std::vector<std::uint64_t> ids;
    ids.reserve(registry->observers.size());
    for (const auto& [id, observer] : registry->observers) ids.push_back(id);
    const T current = value_;
    for (std::uint64_t id : ids) {
      if (!registry->alive) return;
      auto found = registry->observers.find(id);
      if (found == registry->observers.end()) continue;
      Observer observer = found->second;
      observer(current);
    }
  }

  T value_{};
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace olvani
