// Whether the Viewer's engine answers one discovery probe on one endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/foundation/Bytes.h"

namespace olvani {

// Pure rule: an answer goes only to a Host on the cable (see Admission), only while no session
// is heard from, only for a well-formed query, and at most once per pause per endpoint, so a
// flood of probes costs one small datagram per pause.
struct DiscoveryGate {
  // Uptime nanoseconds between two answers of one endpoint.
  static constexpr std::uint64_t pause = 100'000'000;

  // The answer for a probe with `payload` from `sender` on the link whose own address is
  // `linkAddress`; `silentSeconds` is the current session's silence (nothing without a session),
  // `lastReply` the uptime of the endpoint's last answer (0: none yet). Nothing when the probe
  // goes unanswered.
  static std::optional<Bytes> answer(ByteView payload, std::string_view sender, std::string_view linkAddress,
                                     std::optional<double> silentSeconds, std::uint64_t lastReply, std::uint64_t now);
};

}  // namespace olvani
