/*
 * Checks which local addresses are offered as cable addresses, how the link watcher publishes
 * them, and how automatic reconnection backs off. The watcher tests replace the system with
 * FakeSystem: a test edits its lists, the watcher reads them through the reader functions on a
 * poll or a refresh, and changed choices reach a subscriber that appends them to a vector. Those
 * deliveries arrive while the test runs the main queue, so each wait goes through it. The first
 * publication is the empty starting list, which is why the tests wait for the second.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "shared/foundation/ProductIdentity.h"
#include "shared/link/AutomaticConnectionPolicy.h"
#include "shared/link/LocalAddress.h"
#include "shared/link/WiredLinks.h"

namespace olvani {
namespace {

using platform::MainQueue;
using platform::ManualClock;

std::vector<std::string> ids(const std::vector<LocalAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.id());
  return out;
}

TEST(LocalAddress, CableCandidatesKeepLinkLocalAddressesOfUnroutedInterfacesInOfferOrder) {
  struct Case {
    const char* name;
    std::vector<LocalAddress> input;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"IPv6 first, bridges first",
       {{"en5", "fe80::1"}, {"en5", "169.254.20.7"}, {"bridge0", "fe80::2"}},
       {"bridge0/fe80::2", "en5/fe80::1", "en5/169.254.20.7"}},
      {"a routable address removes the interface",
       {{"en5", "169.254.3.4"}, {"en5", "192.168.1.20"}, {"en6", "169.254.3.5"}},
       {"en6/169.254.3.5"}},
      {"unspecified addresses are not routable", {{"en5", "169.254.3.4"}, {"en5", "0.0.0.0"}}, {"en5/169.254.3.4"}},
      {"169.254.0.5 counts as routable", {{"en5", "fe80::1"}, {"en5", "169.254.0.5"}}, {}},
      {"name and address order the rest",
       {{"en9", "169.254.1.1"}, {"en10", "169.254.1.1"}, {"en9", "169.254.1.0"}},
       {"en10/169.254.1.1", "en9/169.254.1.0", "en9/169.254.1.1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(LocalAddress::cableCandidates(c.input)), c.expected) << c.name;
}

TEST(LocalAddress, IdAndLabel) {
  LocalAddress a{"en5", "fe80::1"};
  EXPECT_EQ(a.id(), "en5/fe80::1");
  EXPECT_EQ(a.label(), "en5 \u2014 fe80::1");
  EXPECT_EQ(std::hash<LocalAddress>{}(a), std::hash<LocalAddress>{}(LocalAddress{"en5", "fe80::1"}));
}

TEST(LocalAddress, ListHasNoScopeSuffixes) {
  // Reads the machine's real interfaces, so the test also passes where there are none. A suffix as
  // in fe80::1%en5 would repeat the interface, which the address already carries as its own field.
  for (const auto& a : LocalAddress::list()) EXPECT_EQ(a.address.find('%'), std::string::npos) << a.id();
}

TEST(WiredLinks, RefusesInterfaceNamesThatLeaveTheFolder) {
  for (const char* name : {"", ".", "..", "en5/../x", "/etc"}) EXPECT_FALSE(WiredLinks::isSafeInterfaceName(name));
  // Three dots are an ordinary file name; only exactly one or two dots are path steps.
  for (const char* name : {"en5", "...", "bridge0"}) EXPECT_TRUE(WiredLinks::isSafeInterfaceName(name));
}

// A system the test controls; every reader can be changed while the watcher runs.
struct FakeSystem {
  std::mutex lock;
  std::vector<LocalAddress> addresses;
  std::set<std::string> wireless;
  std::set<std::string> inactive;
  ManualClock clock;

  WiredLinks::System system(bool watchNetwork) {
    WiredLinks::System s;
    // Tests set raw addresses and the candidate rule is applied here, so filtering and sorting
    // happen before the watcher sees the list.
    s.addresses = [this] {
      std::lock_guard guard(lock);
      return LocalAddress::cableCandidates(addresses);
    };
    s.wirelessInterfaces = [this] {
      std::lock_guard guard(lock);
      return wireless;
    };
    s.linkInactive = [this](const std::string& name) {
      std::lock_guard guard(lock);
      return inactive.count(name) > 0;
    };
    // Index 0 is what if_nametoindex gives for an interface that does not exist, so en0 plays one
    // that cannot be used. The 7 reappears in the ids of the choices, as in en5/7/fe80::1.
    s.interfaceIndex = [](const std::string& name) -> std::uint32_t { return name == "en0" ? 0 : 7; };
    // Time moves only when a test advances the clock, however long it really waits.
    s.now = clock.source();
    s.watchNetwork = watchNetwork;
    return s;
  }
  void set(std::vector<LocalAddress> list) {
    std::lock_guard guard(lock);
    addresses = std::move(list);
  }
};

class WiredLinksTest : public ::testing::Test {
 protected:
  // Subscribing calls back at once with the current value, so published already holds one entry
  // when this returns. Anything the first read should see must be set before.
  void start(bool watchNetwork = false) {
    links = WiredLinks::create(fake.system(watchNetwork));
    choicesSubscription = links->subscribeChoices([this](const std::vector<WiredAddress>& c) {
      std::vector<std::string> out;
      for (const auto& a : c) out.push_back(a.id());
      published.push_back(out);
    });
  }
  bool until(const std::function<bool()>& predicate) {
    return MainQueue::runMainUntil(predicate, std::chrono::seconds(5));
  }
  // The predicate never holds, so this always runs the full 400 ms, longer than the fast poll
  // interval of 250 ms. A wrong publication thus gets time to show up.
  void settle() {
    MainQueue::runMainUntil([] { return false; }, std::chrono::milliseconds(400));
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string text = links->diagnostic();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    // The text after the last newline is a line too: "a\nb" gives "a" in the loop and "b" here.
    out.push_back(text.substr(start));
    return out;
  }

  // Declared before links so that it is destroyed after it: the readers hold a plain pointer to
  // this object.
  FakeSystem fake;
  std::shared_ptr<WiredLinks> links;
  WiredLinks::Subscription choicesSubscription;
  std::vector<std::vector<std::string>> published;
};

TEST_F(WiredLinksTest, PublishesChoicesAndDiagnosticOnlyWhenTheyChange) {
  fake.set({{"en5", "169.254.20.7"}, {"en5", "fe80::1"}, {"utun3", "fe80::9"}, {"en0", "169.254.1.1"}});
  start();
  ASSERT_EQ(published.size(), 1u);  // the current value first
  EXPECT_TRUE(published[0].empty());
  ASSERT_TRUE(until([&] { return published.size() == 2; }));
  EXPECT_EQ(published[1], (std::vector<std::string>{"en5/7/fe80::1", "en5/7/169.254.20.7"}));
  // The diagnostic lists all four candidates, though only two are selectable. IPv6 comes before
  // IPv4 across interfaces, so en5 appears at both ends.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         ProductIdentity::name + " " + ProductIdentity::version(),
                         "Local link addresses: en5 \u2014 fe80::1, utun3 \u2014 fe80::9, en0 \u2014 169.254.1.1, "
                         "en5 \u2014 169.254.20.7",
                         "Wi-Fi excluded: ",
                         "Inactive links excluded: ",
                         "Selectable cable addresses: 2",
                         "Discovery: IPv6 + IPv4; network notifications unavailable (polling)",
                     }));
  settle();
  EXPECT_EQ(published.size(), 2u) << "an unchanged list is not published again";

  // The same choices in another order are published again.
  fake.set({{"en5", "fe80::1"}, {"en5", "fe80::0:1"}});
  ASSERT_TRUE(until([&] { return published.size() == 3; }));
  fake.set({{"en5", "fe80::0:1"}, {"en5", "fe80::1"}});
  settle();
  EXPECT_EQ(published.size(), 3u) << "the candidate rule orders them the same way";
}

TEST_F(WiredLinksTest, ExcludesWifiAndInactiveLinks) {
  fake.set({{"en1", "fe80::1"}, {"en5", "fe80::5"}, {"eth0", "169.254.9.9"}, {"en7", "fe80::7"}});
  // wlan0 has no address here, yet the diagnostic names it: that line shows the wireless set as
  // read, not just the addresses it removed.
  fake.wireless = {"en1", "wlan0"};
  fake.inactive = {"en7"};
  start(true);
  ASSERT_TRUE(until([&] { return published.size() == 2; }));
  EXPECT_EQ(published[1], (std::vector<std::string>{"en5/7/fe80::5", "eth0/7/169.254.9.9"}));
  auto text = lines();
  EXPECT_EQ(text[2], "Wi-Fi excluded: en1, wlan0");
  EXPECT_EQ(text[3], "Inactive links excluded: en7");
  EXPECT_EQ(text[5], "Discovery: IPv6 + IPv4; network notifications active");
}

TEST_F(WiredLinksTest, WithoutNotificationsNoLinkCountsAsInactive) {
  fake.set({{"en7", "fe80::7"}});
  fake.inactive = {"en7"};
  // The fake still reports en7 as inactive, but without network notifications that report must not
  // remove the address.
  start(false);
  ASSERT_TRUE(until([&] { return published.size() == 2; }));
  EXPECT_EQ(published[1], std::vector<std::string>{"en7/7/fe80::7"});
}

TEST_F(WiredLinksTest, PollsFastAfterChangesAndSlowWhenQuiet) {
  fake.set({{"en5", "fe80::1"}});
  start();
  ASSERT_TRUE(until([&] { return published.size() == 2; }));
  EXPECT_EQ(links->pollInterval(), 0.25);
  // Nine quiet seconds on the manual clock are enough to slow polling from 0.25 s to 2 s.
  fake.clock.advanceSeconds(9);
  ASSERT_TRUE(until([&] { return links->pollInterval() == 2.0; }));
  fake.set({{"en5", "fe80::2"}});
  // Asks for a read now instead of waiting out the slow interval; the change it finds brings back
  // fast polling.
  links->refresh();
  ASSERT_TRUE(until([&] { return published.size() == 3; }));
  EXPECT_EQ(links->pollInterval(), 0.25);
}

TEST_F(WiredLinksTest, ReclassifiesWifiOnRefresh) {
  fake.set({{"en1", "fe80::1"}});
  start();
  ASSERT_TRUE(until([&] { return published.size() == 2; }));
  {
    // The watcher is already running and may be reading the set, so this change needs the lock.
    std::lock_guard guard(fake.lock);
    fake.wireless = {"en1"};
  }
  settle();
  EXPECT_EQ(published.size(), 2u) << "the classification is kept for up to 30 s";
  // The manual clock stands still, so the kept classification cannot expire by age; only the
  // refresh makes the watcher read the wireless set again.
  links->refresh();
  ASSERT_TRUE(until([&] { return published.size() == 3; }));
  EXPECT_TRUE(published[2].empty());
}

TEST_F(WiredLinksTest, SubscriberMayForgetTheWatcherWhileItReads) {
  fake.set({{"en5", "fe80::1"}});
  // Forgotten in the first call, which comes inside subscribe.
  links = WiredLinks::create(fake.system(false));
  std::optional<std::size_t> seen;
  auto first = links->subscribeChoices([&](const std::vector<WiredAddress>& choices) {
    // Drops the test's own reference in the middle of the watcher's call. The next line still uses
    // the captures, so the callback must outlive this release.
    links.reset();
    seen = choices.size();
  });
  EXPECT_EQ(links, nullptr);
  EXPECT_EQ(seen, 0u);
  // Forgotten when a change is published.
  seen.reset();
  links = WiredLinks::create(fake.system(false));
  auto second = links->subscribeChoices([&](const std::vector<WiredAddress>& choices) {
    // Skips the immediate call with the empty list, so that the release happens during a later
    // publication.
    if (choices.empty()) return;
    links.reset();
    seen = choices.size();
  });
  ASSERT_TRUE(until([&] { return seen.has_value(); }));
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(links, nullptr);
}

TEST(AutomaticConnectionPolicy, BacksOffUpToFourSeconds) {
  AutomaticConnectionPolicy policy(true);
  const std::uint64_t delays[] = {250, 500, 1000, 2000, 4000, 4000};
  for (int i = 0; i < 6; ++i) {
    policy.failed(0);
    // The count stops at 5, which caps the delay: 250 ms doubled four times is 4000 ms, and the
    // sixth failure gives the same.
    EXPECT_EQ(policy.failures, std::min(i + 1, 5));
    EXPECT_EQ(policy.retryAt, delays[i] * 1'000'000) << i;
  }
  // Times are in nanoseconds, and the retry time itself is already allowed.
  EXPECT_FALSE(policy.canAttempt(3'999'999'999));
  EXPECT_TRUE(policy.canAttempt(4'000'000'000));
  // Adding four seconds here would wrap round to a small number and allow a retry at once, so the
  // sum must stop at the maximum.
  policy.failed(UINT64_MAX - 1);
  EXPECT_EQ(policy.retryAt, UINT64_MAX);
  policy.linkChanged();
  EXPECT_TRUE(policy.canAttempt(0));
  policy.pause();
  // A failure reported while paused is not counted, and no time, however late, permits an attempt
  // until resume.
  policy.failed(0);
  EXPECT_EQ(policy.failures, 0);
  EXPECT_FALSE(policy.canAttempt(UINT64_MAX));
  policy.resume();
  EXPECT_TRUE(policy.canAttempt(0));
}

}  // namespace
}  // namespace olvani
