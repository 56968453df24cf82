/*
 * Checks that process-wide constants can still be read while the program exits. A child process
 * registers an exit handler, then reads the constants into a record and exits; handlers and static
 * destructors run in reverse order, so the handler runs after the destructors of whatever that
 * reading first created.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/bundle/AppBundle.h"
#include "platform/log/SystemLog.h"
#include "shared/foundation/ProductIdentity.h"
#include "shared/foundation/TextLookup.h"
#include "shared/link/Message.h"
#include "shared/link/Peer.h"

using namespace olvani;

namespace {

struct Seen {
  std::string version, subsystem, silentReason, text;
  std::size_t panels = 0;
  std::string executable;
};
// Constructed before the handler is registered, so it is destroyed after the handler has compared
// against it.
Seen seen;

// Runs like a queue thread that is still busy while the program exits: after the destructors
// of everything first used after it was registered.
void readAgainAndEnd() {
  bool same = ProductIdentity::version() == seen.version && platform::SystemLog::subsystem() == seen.subsystem &&
              Peer::silentReason() == seen.silentReason && L("Waiting for a Mac") == seen.text &&
              PanelSize::supported().size() == seen.panels &&
              platform::AppBundle::main().executable().string() == seen.executable && ProductIdentity::name == "Olvani";
  // Ends the process at once with its own status, replacing the 1 passed to std::exit.
  _exit(same ? 0 : 3);
}

[[noreturn]] void exitAfterReading() {
  std::atexit(readAgainAndEnd);
  seen = {ProductIdentity::version(),    platform::SystemLog::subsystem(),
          Peer::silentReason(),          L("Waiting for a Mac"),
          PanelSize::supported().size(), platform::AppBundle::main().executable().string()};
  std::exit(1);
}
}  // namespace

TEST(ProcessConstants, StayReadableWhileTheProgramExits) {
  EXPECT_EXIT(exitAfterReading(), ::testing::ExitedWithCode(0), "");
}
