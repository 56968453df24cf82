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
#include "tests/support/FuzzSeeds.h"

namespace {

using olvani::Bytes;
using olvani::ByteView;

// Aborts instead of throwing: libFuzzer reports an abort as a crash, while an exception thrown in
// the invitation block below would be swallowed by its catch.
void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

// Gives each reader called below at least one starting input, so mutation begins near the formats
// instead of from noise.
std::vector<Bytes> olvaniFuzzSeeds() {
  // The target parses with the same text, so change both together.
  const ByteView greeting = olvani::asBytes("Olvani/10-audio");
  auto text = [](std::string_view value) { return Bytes(value.begin(), value.end()); };
  std::vector<Bytes> seeds;
  for (const auto& hello : {olvani::ViewerHello{olvani::PanelSize::fiveK, true, true, true},
                            olvani::ViewerHello{olvani::PanelSize::retina4K, false, false, false},
                            olvani::ViewerHello{olvani::PanelSize::retina4K, true, true, false}}) {
    seeds.push_back(hello.data(greeting));
  }
  seeds.push_back(olvani::BrightnessMessage::data(0.25));
  seeds.push_back(olvani::FrameAcknowledgement(7, 1'000'000, 2'000'000).data());
  olvani::SystemUsage usage;
  usage.usedMemoryMB = 2048;
  usage.totalMemoryMB = 8192;
  seeds.push_back(usage.data());
  seeds.push_back(text("olvani://169.254.20.7/" + std::string(64, 'a')));
  // Six digits for three bytes, which the target checks as 3 * 2 == 6.
  seeds.push_back(text("00ff7e"));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  const ByteView greeting = olvani::asBytes("Olvani/10-audio");

  if (const auto hello = olvani::ViewerHello::parse(input, greeting)) {
    // Compares values, not bytes, so the rewritten hello may differ from the input.
    const auto again = olvani::ViewerHello::parse(hello->data(greeting), greeting);
    require(again && *again == *hello);
  }
  // Puts the 15-byte greeting in front, so mutations reach the fields behind it without having to
  // find it first.
  Bytes withGreeting(greeting.begin(), greeting.end());
  withGreeting.insert(withGreeting.end(), input.begin(), input.end());
  if (const auto hello = olvani::ViewerHello::parse(withGreeting, greeting)) {
    require(olvani::ViewerHello::parse(hello->data(greeting), greeting) == hello);
  }

  if (const auto level = olvani::BrightnessMessage::level(input)) {
    // A NaN fails both comparisons and so aborts too.
    require(*level >= 0 && *level <= 1);
    require(olvani::BrightnessMessage::data(*level) == Bytes(input.begin(), input.end()));
  }
  if (const auto ack = olvani::FrameAcknowledgement::fromData(input)) {
    require(ack->id != 0);
    // Without timings only the id is checked; the bytes are not compared.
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
    // Compares the written forms, since pasted text may differ from what text() returns.
    require(olvani::Invitation::fromText(invitation.text()).text() == invitation.text());
  } catch (const std::exception&) {
  }
  return 0;
}
