// The main queue on Qt's event loop.
#pragma once

namespace olvani::platform {

// Hands DispatchQueue::main() to the Qt event loop of this process: from now on its jobs run on
// the GUI thread, in submission order, and timed jobs at their time, whichever thread submits
// them. Call once, on the GUI thread, after the QCoreApplication (or QGuiApplication) exists;
// the hand-over ends with that application object.
void installQtMainQueue();

}  // namespace olvani::platform
