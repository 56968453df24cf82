/*
 * Turns a usage record into its fixed wire form and back, and into a line of status text. The
 * writer and the reader go through the fields in the same order, so a field moved in one must move
 * in the other. Incoming bytes pass the length and range checks before a record is built from
 * them.
 */
#include "shared/link/SystemUsage.h"

#include <algorithm>
#include <limits>

#include "shared/foundation/TextLookup.h"
#include "shared/link/Message.h"

namespace olvani {

std::optional<SystemUsage::Pressure> pressureFromRawValue(std::uint8_t value) {
  if (value > static_cast<std::uint8_t>(SystemUsage::Pressure::high)) return std::nullopt;
  return static_cast<SystemUsage::Pressure>(value);
}

const char* pressureName(SystemUsage::Pressure pressure) {
  switch (pressure) {
    case SystemUsage::Pressure::elevated:
      return "elevated";
    case SystemUsage::Pressure::high:
      return "high";
    case SystemUsage::Pressure::normal:
      break;
  }
  return "normal";
}

std::uint32_t SystemUsage::megabytes(std::uint64_t bytes) {
  // 1,572,864 bytes shift down to 1. The cap comes before the narrowing cast, which would
  // otherwise keep only the low 32 bits.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes >> 20, std::numeric_limits<std::uint32_t>::max()));
}

Bytes SystemUsage::data() const {
  return ByteWriter(size)
      .u16(perMille(appCPU))
      .u16(perMille(systemCPU))
      .u32(appMemoryMB)
      .u32(usedMemoryMB)
      .u32(totalMemoryMB)
      .u8(static_cast<std::uint8_t>(pressure))
      .take();
}

std::optional<SystemUsage> SystemUsage::fromData(ByteView bytes) {
  // The exact length (2 + 2 + 4 + 4 + 4 + 1) is what lets the reads below be dereferenced
  // unchecked.
  if (bytes.size() != size) return std::nullopt;
  ByteReader reader(bytes);
  const std::uint16_t app = *reader.u16();
  const std::uint16_t system = *reader.u16();
  const std::uint32_t appMemory = *reader.u32();
  const std::uint32_t used = *reader.u32();
  const std::uint32_t total = *reader.u32();
  const auto pressure = pressureFromRawValue(*reader.u8());
  if (app > 1000 || system > 1000 || total == 0 || !pressure) return std::nullopt;
  SystemUsage usage;
  usage.appCPU = app / 1000.0;
  usage.systemCPU = system / 1000.0;
  usage.appMemoryMB = appMemory;
  // A used figure above the total is lowered, not refused: 9000 of 8000 MB becomes 8000.
  usage.usedMemoryMB = std::min(used, total);
  usage.totalMemoryMB = total;
  usage.pressure = *pressure;
  return usage;
}

std::string SystemUsage::summary() const {
  return *formatChecked("Olvani CPU %.0f%%, memory %u MB; whole computer CPU %.0f%%, memory %u of %u MB in use, pressure %@",
                        {appCPU * 100, std::uint64_t{appMemoryMB}, systemCPU * 100, std::uint64_t{usedMemoryMB},
                         std::uint64_t{totalMemoryMB}, std::string(pressureName(pressure))});
}

}  // namespace olvani
