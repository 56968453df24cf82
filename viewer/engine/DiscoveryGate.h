// Whether the Viewer's engine answers one discovery probe on one endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/foundation/Bytes.h"

namespace olvani {

// Pure rule: an answer goes only to a Host on the cable (see Admission), only while no session
// is heard from, only for a well-formed query, and at most once per pause per sender, so a
// flood of probes costs one small datagram per pause and sender, and a prober that floods
// cannot take the turn of a Host that probes from another address.
struct DiscoveryGate {
  // Uptime nanoseconds between two answers of one endpoint.
  static constexpr std::uint64_t pause = 100'000'000;

  // The answer for a probe with `payload` from `sender` on the link whose own address is
  // `linkAddress`; `silentSeconds` is the current session's silence (nothing without a session),
  // `lastReply` the uptime of the last answer to that sender (0: none yet). Nothing when the
  // probe goes unanswered.
  static std::optional<Bytes> answer(ByteView payload, std::string_view sender, std::string_view linkAddress,
                                     std::optional<double> silentSeconds, std::uint64_t lastReply, std::uint64_t now);

  // The uptime of the last answer to each sender, for the newest `capacity` senders answered:
  // the table stays small whatever addresses a flood claims, and a sender it forgot is one
  // that was answered longest ago.
  class Replies {
   public:
    static constexpr std::size_t capacity = 16;
    // 0 when the sender has no answer on record.
    std::uint64_t last(std::string_view sender) const;
    void answered(std::string_view sender, std::uint64_t now);
    std::size_t size() const { return entries_.size(); }

   private:
    std::vector<std::pair<std::string, std::uint64_t>> entries_;  // oldest answer first
  };
};

}  // namespace olvani
