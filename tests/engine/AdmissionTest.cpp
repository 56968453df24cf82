// The pure rules of the Viewer's engine: which Hosts it admits and which probes it answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shared/link/CableDiscoveryPacket.h"
#include "viewer/engine/Admission.h"
#include "viewer/engine/DiscoveryGate.h"

namespace olvani {
namespace {

using Decision = Admission::Decision;

// An empty remote means that the address is unknown. An empty silence means that there is no
// session; otherwise it is the seconds since the session's Host was last heard.
struct AdmissionCase {
  const char* name;
  std::optional<std::string> remote;
  const char* link;
  std::optional<double> silence;
  Decision decision;
};

class AdmissionRule : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(AdmissionRule, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(Admission::decide(c.remote, c.link, c.silence), c.decision);
}

const AdmissionCase admissionCases[] = {
    {"IPv4HostWithoutSession", "169.254.10.2", "169.254.10.1", std::nullopt, Decision::accept},
    {"IPv6HostWithoutSession", "fe80::b", "fe80::a", std::nullopt, Decision::accept},
    {"UnknownRemoteAddress", std::nullopt, "169.254.10.1", std::nullopt, Decision::cancel},
    {"RoutableIPv4", "10.0.0.2", "169.254.10.1", std::nullopt, Decision::cancel},
    {"RoutableIPv6", "2001:db8::2", "fe80::a", std::nullopt, Decision::cancel},
    {"OutsideTheLinkLocalRange", "169.254.0.9", "169.254.10.1", std::nullopt, Decision::cancel},
    {"IPv6HostOnIPv4Link", "fe80::b", "169.254.10.1", std::nullopt, Decision::cancel},
    {"IPv4HostOnIPv6Link", "169.254.10.2", "fe80::a", std::nullopt, Decision::cancel},
    {"LinksOwnAddress", "169.254.10.1", "169.254.10.1", std::nullopt, Decision::cancel},
    {"AddressWithZone", "fe80::b%en5", "fe80::a", std::nullopt, Decision::cancel},
    {"SessionHeardJustNow", "169.254.10.2", "169.254.10.1", 0.0, Decision::refuse},
    {"SessionHeard4Point9SecondsAgo", "169.254.10.2", "169.254.10.1", 4.9, Decision::refuse},
    {"SessionSilentFor5Seconds", "169.254.10.2", "169.254.10.1", 5.0, Decision::replace},
    {"SessionSilentLonger", "fe80::b", "fe80::a", 30.0, Decision::replace},
    {"ForeignHostNeverReplacesASilentSession", "10.0.0.2", "169.254.10.1", 30.0, Decision::cancel},
};

INSTANTIATE_TEST_SUITE_P(Connections, AdmissionRule, ::testing::ValuesIn(admissionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Discovery --------------------------------------------------------------------------------------

const Bytes nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Nanoseconds, so 50 seconds; large enough that the cases can subtract from it without wrapping
// below zero.
constexpr std::uint64_t now = 50'000'000'000;

struct ProbeCase {
  const char* name;
  Bytes payload;
  const char* sender;
  const char* link;
  std::optional<double> silence;
  std::uint64_t lastReply;
  bool answered;
};

class DiscoveryRule : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(DiscoveryRule, AnswersOnlyHostsOnTheCable) {
  const auto& c = GetParam();
  const auto answer = DiscoveryGate::answer(c.payload, c.sender, c.link, c.silence, c.lastReply, now);
  // Fatal, so a wrong outcome ends the case before the answers are compared.
  ASSERT_EQ(answer.has_value(), c.answered);
  if (answer) {
    EXPECT_EQ(*answer, *CableDiscoveryPacket::response(c.payload));
  }
}

// Each sender has its own turn; the table keeps the newest senders and forgets the oldest.
TEST(DiscoveryReplies, EachSenderHasItsOwnTurnAndTheTableStaysBounded) {
  DiscoveryGate::Replies replies;
  replies.answered("169.254.10.2", 100);
  EXPECT_EQ(replies.last("169.254.10.2"), 100u);
  // 0 stands for a sender not in the table, the same value the probe cases pass as lastReply for a
  // first probe.
  EXPECT_EQ(replies.last("169.254.10.3"), 0u) << "a flood from .2 leaves .3 its turn";
  // Three times the capacity pushes out the first sender and the early ones of this loop as well.
  for (std::size_t i = 0; i < 3 * DiscoveryGate::Replies::capacity; ++i) {
    replies.answered("169.254.20." + std::to_string(i), 200 + i);
  }
  EXPECT_EQ(replies.size(), DiscoveryGate::Replies::capacity);
  EXPECT_EQ(replies.last("169.254.10.2"), 0u) << "forgotten, as the oldest";
  // Sender 47 was recorded at 200 + 47 = 247 and must be among the newest kept; with a capacity of
  // 16 the loop ends exactly there.
  EXPECT_EQ(replies.last("169.254.20.47"), 247u);
  // Answering a known sender again must replace its time, with the table still at capacity.
  replies.answered("169.254.20.47", 900);
  EXPECT_EQ(replies.last("169.254.20.47"), 900u);
  EXPECT_EQ(replies.size(), DiscoveryGate::Replies::capacity);
}

// magic must have at least four characters and nonceSize must not exceed the 16 bytes of nonce. A
// size of 15 gives a 19-byte query, one short of the full 20.
Bytes withMagic(const char* magic, std::size_t nonceSize = 16) {
  Bytes out(magic, magic + 4);
  out.insert(out.end(), nonce.begin(), nonce.begin() + static_cast<long>(nonceSize));
  return out;
}

// These run withMagic() during static initialisation, so nonce has to be defined earlier in the
// file. The reply interval is 100 ms: a gap of 99'999'999 ns is refused and 100'000'000 is
// answered. With the last answer at now + 1, a plain unsigned difference would wrap to a huge gap,
// yet no answer may be given. Session silence follows the same 5-second limit as admission.
const ProbeCase probeCases[] = {
    {"FirstProbe", withMagic("WQ5Q"), "169.254.10.2", "169.254.10.1", std::nullopt, 0, true},
    {"IPv6Probe", withMagic("WQ5Q"), "fe80::b", "fe80::a", std::nullopt, 0, true},
    {"SecondProbe50msLater", withMagic("WQ5Q"), "169.254.10.2", "169.254.10.1", std::nullopt, now - 50'000'000, false},
    {"ProbeJustUnder100msLater", withMagic("WQ5Q"), "169.254.10.2", "169.254.10.1", std::nullopt, now - 99'999'999,
     false},
    {"Probe100msLater", withMagic("WQ5Q"), "169.254.10.2", "169.254.10.1", std::nullopt, now - 100'000'000, true},
    {"ClockBeforeTheLastAnswer", withMagic("WQ5Q"), "169.254.10.2", "169.254.10.1", std::nullopt, now + 1, false},
    {"SessionHeard4Point9SecondsAgo", withMagic("WQ5Q"), "169.254.10.2", "169.254.10.1", 4.9, 0, false},
    {"SessionSilentFor5Seconds", withMagic("WQ5Q"), "169.254.10.2", "169.254.10.1", 5.0, 0, true},
    {"FromTheLinksOwnAddress", withMagic("WQ5Q"), "169.254.10.1", "169.254.10.1", std::nullopt, 0, false},
    {"FromTheOtherFamily", withMagic("WQ5Q"), "fe80::b", "169.254.10.1", std::nullopt, 0, false},
    {"FromARoutableAddress", withMagic("WQ5Q"), "10.0.0.2", "169.254.10.1", std::nullopt, 0, false},
    {"ShortQuery", withMagic("WQ5Q", 15), "169.254.10.2", "169.254.10.1", std::nullopt, 0, false},
    {"AnAnswerInsteadOfAQuery", withMagic("WQ5A"), "169.254.10.2", "169.254.10.1", std::nullopt, 0, false},
    {"Empty", Bytes{}, "169.254.10.2", "169.254.10.1", std::nullopt, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Probes, DiscoveryRule, ::testing::ValuesIn(probeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace olvani
