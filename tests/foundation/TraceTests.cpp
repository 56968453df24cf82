/*
 * Checks a log that hides link-local addresses and stamps its lines, and a mailbox that holds just
 * the latest value. The log tests write with note() and read the result back through report(),
 * which the helpers below split into bare texts. The mailbox tests pass a token to activate() and
 * then to offer(), whose result says whether the consumer must be woken; take() and takeSkipped()
 * are the consumer's side. The log and the mailbox are also each run with several threads.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shared/foundation/LatestValueMailbox.h"
#include "shared/foundation/Trace.h"

using namespace olvani;

namespace {
// Skips the header, which ends at the first newline. A report without a newline, as an empty trace
// gives, yields no lines; the last line has no newline, so its end is npos and the loop stops
// there.
std::vector<std::string> lines(const Trace& trace) {
  std::vector<std::string> out;
  std::string report = trace.report();
  std::size_t start = report.find('\n');
  while (start != std::string::npos) {
    std::size_t end = report.find('\n', start + 1);
    out.push_back(report.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
    start = end;
  }
  return out;
}
// The text of a line, after its stamp and the two spaces.
std::string text(const std::string& line) {
  // The stamp has 12 characters, as in 12:34:56.789. substr throws if the line is shorter than 14.
  return line.substr(14);
}
}  // namespace

TEST(Trace, HidesLinkLocalAddressesOfBothFamilies) {
  struct Case {
    std::string in, out;
  };
  // An address glued to a preceding letter or underscore, or followed by further digits, must stay
  // whole: 169.254.1.2000 must not be cut after 200. A zone such as %en5 goes with its address,
  // while a following comma or full stop is kept.
  const std::vector<Case> cases = {
      {"from fe80::1c2:33ff:fe44:5566%en5 now", "from [cable address] now"},
      {"peer 169.254.10.20 accepted", "peer [cable address] accepted"},
      {"two fe80::1 and 169.254.1.2", "two [cable address] and [cable address]"},
      {"upper FE80::1 stays", "upper FE80::1 stays"},
      {"long 169.254.1.2000 stays", "long 169.254.1.2000 stays"},
      {"glued x169.254.1.2 stays", "glued x169.254.1.2 stays"},
      {"routable 10.0.0.1 stays", "routable 10.0.0.1 stays"},
      {"bare fe80: stays", "bare fe80: stays"},
      {"zone fe80::2%en5, then", "zone [cable address], then"},
      {"169.254.1.2.", "[cable address]."},
      {"169.254.1234.2 stays", "169.254.1234.2 stays"},
      {"a_169.254.1.2 stays", "a_169.254.1.2 stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trace::withoutAddresses(c.in), c.out) << c.in;
}

TEST(Trace, ReportsNothingYetThenStampedLinesNewestLast) {
  Trace trace;
  EXPECT_EQ(trace.report(), "Connection trail: nothing yet.");
  trace.note("first");
  trace.note("second 169.254.3.4");
  auto report = trace.report();
  EXPECT_EQ(report.rfind("Connection trail (newest last):\n", 0), 0u);
  EXPECT_NE(report.back(), '\n');
  auto got = lines(trace);
  ASSERT_EQ(got.size(), 2u);
  const std::regex stamp(R"(^\d\d:\d\d:\d\d\.\d\d\d  [^ ].*)");
  for (const auto& line : got) EXPECT_TRUE(std::regex_match(line, stamp)) << line;
  EXPECT_EQ(text(got[0]), "first");
  EXPECT_EQ(text(got[1]), "second [cable address]");
}

TEST(Trace, KeepsOnlyTheNewest400Lines) {
  Trace trace;
  for (int i = 0; i <= 400; ++i) trace.note("line " + std::to_string(i));
  auto got = lines(trace);
  ASSERT_EQ(got.size(), Trace::limit);
  EXPECT_EQ(text(got.front()), "line 1");
  EXPECT_EQ(text(got.back()), "line 400");
}

TEST(Trace, KeyedNoteIsRecordedOnlyWhenItsHiddenValueChanges) {
  Trace trace;
  trace.note("cable", "en5 169.254.1.1");
  trace.note("cable", "en5 169.254.1.1");
  trace.note("cable", "en5 169.254.9.9");   // hides to the same text
  trace.note("status", "en5 169.254.1.1");  // another key records its own line
  // The comparison is made per key: the status line in between does not count as a change of
  // cable.
  trace.note("cable", "none");
  auto got = lines(trace);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(text(got[0]), "cable: en5 [cable address]");
  EXPECT_EQ(text(got[1]), "status: en5 [cable address]");
  EXPECT_EQ(text(got[2]), "cable: none");
}

TEST(Trace, ManyWritersLoseNoLine) {
  Trace trace;
  std::vector<std::thread> writers;
  // 4 writers with 50 notes each make 200 lines, under the limit of 400, so a shortfall can't come
  // from dropping old lines.
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) trace.note("w" + std::to_string(w));
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(lines(trace).size(), 200u);
}

using Mailbox = LatestValueMailbox<int, std::string>;

TEST(LatestValueMailbox, ClosedMailboxAndForeignTokensRefuseOffers) {
  Mailbox box;
  auto offer = box.offerReportingReplacement("a", 1);
  EXPECT_FALSE(offer.notify);
  EXPECT_FALSE(offer.replaced);
  EXPECT_EQ(box.peek(), std::nullopt);

  box.activate(1);
  // Into an open, empty mailbox a foreign offer stores nothing and owes no wake-up.
  offer = box.offerReportingReplacement("foreign", 2);
  EXPECT_FALSE(offer.notify);
  EXPECT_EQ(box.peek(), std::nullopt);
  // A true result here proves that the refused offer did not set the pending flag.
  EXPECT_TRUE(box.offer("kept", 1)) << "the foreign offer took the wake-up";
  offer = box.offerReportingReplacement("foreign", 2);
  EXPECT_FALSE(offer.notify);
  EXPECT_FALSE(offer.replaced);
  EXPECT_EQ(box.peek(), "kept");
  EXPECT_EQ(box.takeSkipped(), 0);

  box.activate(std::nullopt);
  EXPECT_FALSE(box.offer("after close", 1));
  EXPECT_EQ(box.peek(), std::nullopt);
}

TEST(LatestValueMailbox, KeepsTheNewestValueWithOnePendingNotification) {
  Mailbox box;
  box.activate(7);
  auto first = box.offerReportingReplacement("a", 7);
  auto second = box.offerReportingReplacement("b", 7);
  EXPECT_TRUE(first.notify);
  EXPECT_FALSE(first.replaced);
  EXPECT_FALSE(second.notify);
  EXPECT_TRUE(second.replaced);
  EXPECT_EQ(box.takeSkipped(), 1);
  EXPECT_EQ(box.takeSkipped(), 0);

  // take(false) answers the notification but keeps the value.
  EXPECT_EQ(box.take(false), std::nullopt);
  // The take(false) above cleared the pending flag but left "b" in place, so "c" both notifies and
  // replaces.
  auto third = box.offerReportingReplacement("c", 7);
  EXPECT_TRUE(third.notify);
  EXPECT_TRUE(third.replaced);

  EXPECT_EQ(box.peek(), "c");
  EXPECT_EQ(box.take(true), "c");
  EXPECT_EQ(box.take(true), std::nullopt);  // empty, and still clears the pending flag
  EXPECT_TRUE(box.offer("d", 7));
}

TEST(LatestValueMailbox, ReactivatingWithTheSameTokenEmptiesIt) {
  Mailbox box;
  box.activate(3);
  box.offer("a", 3);
  box.offer("b", 3);
  // Before this call one value, "a", counted as skipped; activation clears that count along with
  // the value.
  box.activate(3);
  EXPECT_EQ(box.peek(), std::nullopt);
  EXPECT_EQ(box.takeSkipped(), 0);
  EXPECT_TRUE(box.offer("c", 3));  // the pending flag was reset too
}

TEST(LatestValueMailbox, ProducerWakesTheConsumerOncePerTake) {
  LatestValueMailbox<int, int> box;
  box.activate(1);
  std::atomic<int> wakes{0};
  std::atomic<bool> stop{false};
  // Plain variables suffice: the consumer thread alone touches them until join().
  int lastSeen = -1;
  bool rising = true;
  std::thread consumer([&] {
    while (!stop) {
      if (auto v = box.take(true)) {
        // Values may be skipped but must not repeat or go back, since take(true) removes what it
        // returns.
        if (*v <= lastSeen) rising = false;
        lastSeen = *v;
      }
    }
  });
  for (int i = 0; i < 20000; ++i)
    if (box.offer(i, 1)) ++wakes;
  stop = true;
  consumer.join();
  EXPECT_TRUE(rising);
  // How many wake-ups occur depends on scheduling. The first offer meets an empty mailbox with
  // nothing pending, so one is certain.
  EXPECT_GE(wakes.load(), 1);
}
