// The support report as it is written to its file: a JSON object with sorted keys.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/diagnostics/DiagnosticCommand.h"

namespace olvani {

struct Report {
  static constexpr std::string_view privacyStatement =
      "Local report only. Contains hardware model, OS, GPU/display and interface details, including link-local "
      "cable addresses. MAC addresses, non-cable IPv4 addresses and IPv6 interface lines are omitted. No "
      "screenshots, keystrokes, account email, serial numbers or keys are collected. Nothing is uploaded.";

  int schemaVersion = 1;
  // UTC, whole seconds, ending in Z: 2026-12-15T02:46:55Z.
  std::string createdAt;
  std::string version;
  std::string role;
  // The GPU's name, or "Unavailable".
  std::string graphics;
  // The screen description, as read (not redacted).
  std::string displays;
  // The caller's details, redacted.
  std::string application;
  std::vector<DiagnosticCommand> commands;
  std::string privacy{privacyStatement};

  bool operator==(const Report&) const = default;

  // Pretty-printed UTF-8 JSON; the members of every object in ascending key order.
  std::string json() const;
  // Absent unless the text is such an object with every key and the right kinds of value. A
  // forward slash may be written escaped or not.
  static std::optional<Report> fromJson(std::string_view text);
};

// The time in the report's form: 2026-12-15T02:46:55Z.
std::string internetDateTime(std::chrono::system_clock::time_point time);

}  // namespace olvani
