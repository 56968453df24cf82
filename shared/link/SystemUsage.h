// The usage record the Viewer sends every two seconds: processor and memory use and pressure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/foundation/Bytes.h"

namespace olvani {

struct SystemUsage {
  enum class Pressure : std::uint8_t { normal = 0, elevated = 1, high = 2 };

  double appCPU = 0;     // the Viewer's share of all processors together, 0 to 1
  double systemCPU = 0;  // the busy share of all processors, 0 to 1
  std::uint32_t appMemoryMB = 0;
  std::uint32_t usedMemoryMB = 0;  // never more than totalMemoryMB
  std::uint32_t totalMemoryMB = 0;
  Pressure pressure = Pressure::normal;

  static constexpr std::size_t size = 17;

  // The 17-byte wire form.
  Bytes data() const;
  // Nothing for anything that is not a valid record.
  static std::optional<SystemUsage> fromData(ByteView bytes);
  // One line of English for the Host's status.
  std::string summary() const;

  // Whole MB of a byte count (rounded down), capped at the largest UInt32.
  static std::uint32_t megabytes(std::uint64_t bytes);

  friend bool operator==(const SystemUsage&, const SystemUsage&) = default;
};

std::optional<SystemUsage::Pressure> pressureFromRawValue(std::uint8_t value);
// "normal", "elevated" or "high".
const char* pressureName(SystemUsage::Pressure pressure);

}  // namespace olvani
