// The identifier of one Viewer session.
#pragma once

#include <QUuid>

namespace olvani {

// Every callback that belongs to a session carries its identifier, so that a receiver can tell
// a late call of an ended session from one of the current session. Each accepted connection
// gets a fresh one: 16 random bytes from the system's cryptographic generator, written as a
// (version 4) UUID. The view model names the same type.
using SessionID = QUuid;

}  // namespace olvani
