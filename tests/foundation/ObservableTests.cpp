/*
 * Checks when observers are called and what they may do during a call. Each test has its observers
 * append to a vector and compares the whole vector, so a missing, extra or misplaced call shows.
 * The later tests change the observer list, the value or its owner from inside a notification.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shared/foundation/Observable.h"

namespace olvani {
namespace {

TEST(Observable, CallsObserversOnlyWhenTheValueChanges) {
  Observable<std::string> status("Starting…");
  std::vector<std::string> seen;
  auto subscription = status.subscribe([&](const std::string& value) { seen.push_back(value); });
  status.set("Starting…");
  status.set("Listening");
  status.set("Listening");
  status.set("Connected");
  EXPECT_EQ(seen, (std::vector<std::string>{"Listening", "Connected"}));
  EXPECT_EQ(status.get(), "Connected");
}

TEST(Observable, ObserveStartsWithTheCurrentValue) {
  Observable<int> count(3);
  std::vector<int> seen;
  auto subscription = count.observe([&](int value) { seen.push_back(value); });
  count.set(4);
  EXPECT_EQ(seen, (std::vector<int>{3, 4}));
}

TEST(Observable, DroppedSubscriptionHearsNothingAndMayOutliveTheValue) {
  std::vector<int> seen;
  Observable<int>::Subscription kept;
  {
    Observable<int> value(0);
    // Records negated values, so a call after the cancel would show up as -1.
    auto dropped = value.subscribe([&](int v) { seen.push_back(-v); });
    kept = value.subscribe([&](int v) { seen.push_back(v); });
    dropped.cancel();
    value.set(1);
  }
  kept.cancel();  // the Observable is gone: nothing to do, nothing to crash
  EXPECT_EQ(seen, (std::vector<int>{1}));
}

TEST(Observable, AnObserverMayUnsubscribeAnotherOrSetAgainWhileNotified) {
  Observable<int> value(0);
  std::vector<std::string> seen;
  // Declared ahead of the first observer, whose lambda captures it by reference and cancels it
  // later.
  Observable<int>::Subscription second;
  auto first = value.subscribe([&](int v) {
    seen.push_back("first " + std::to_string(v));
    second.cancel();
    if (v == 1) value.set(2);
  });
  second = value.subscribe([&](int v) { seen.push_back("second " + std::to_string(v)); });
  // The first observer logs "first 1", cancels the second and sets 2, which logs "first 2" from
  // within the outer call. The second is gone by then and hears neither value.
  value.set(1);
  EXPECT_EQ(seen, (std::vector<std::string>{"first 1", "first 2"}));
  EXPECT_EQ(value.get(), 2);
}

TEST(Observable, AnObserverMayDestroyItsOwnerWhileNotified) {
  struct Owner {
    Observable<int> value{0};
  };
  auto owner = std::make_unique<Owner>();
  std::vector<int> seen;
  auto first = owner->value.subscribe([&](int v) {
    owner.reset();
    // Runs after the Observable is destroyed, so the lambda and its captures must outlive the
    // owner until the call returns.
    seen.push_back(v);
  });
  auto second = owner->value.subscribe([&](int v) { seen.push_back(-v); });
  owner->value.set(1);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(seen, (std::vector<int>{1})) << "an observer of a destroyed value was called";
}

}  // namespace
}  // namespace olvani
