// Feeds arbitrary bytes to every reader of session payloads and pasted invitations. Whatever a
// reader accepts must write back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/foundation/Bytes.h"
#include "shared/link/Invitation.h"
#include "shared/link/Message.h"
#include "shared/link/SystemUsage.h"

namespace {

using olvani::Bytes;
using olvani::ByteView;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  const ByteView greeting = olvani::asBytes("Olvani/10-audio");

  if (const auto hello = olvani::ViewerHello::parse(input, greeting)) {
    const auto again = olvani::ViewerHello::parse(hello->data(greeting), greeting);
    require(again && *again == *hello);
  }
  Bytes withGreeting(greeting.begin(), greeting.end());
  withGreeting.insert(withGreeting.end(), input.begin(), input.end());
  if (const auto hello = olvani::ViewerHello::parse(withGreeting, greeting)) {
    require(olvani::ViewerHello::parse(hello->data(greeting), greeting) == hello);
  }

  if (const auto level = olvani::BrightnessMessage::level(input)) {
    require(*level >= 0 && *level <= 1);
    require(olvani::BrightnessMessage::data(*level) == Bytes(input.begin(), input.end()));
  }
  if (const auto ack = olvani::FrameAcknowledgement::fromData(input)) {
    require(ack->id != 0);
    if (ack->hasTimings) require(ack->data() == Bytes(input.begin(), input.end()));
  }
  if (const auto usage = olvani::SystemUsage::fromData(input)) {
    require(usage->usedMemoryMB <= usage->totalMemoryMB);
    require(olvani::SystemUsage::fromData(usage->data()) == usage);
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = olvani::bytesFromHex(text)) require(bytes->size() * 2 == size);
  try {
    const auto invitation = olvani::Invitation::fromText(text);
    require(olvani::Invitation::fromText(invitation.text()).text() == invitation.text());
  } catch (const std::exception&) {
  }
  return 0;
}
