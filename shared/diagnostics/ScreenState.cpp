/*
 * Sums up in one line how many screens are attached, whether the main one sleeps, the lid's
 * position and the session lock. The facts come from Qt, an optional callback, lid state files and
 * D-Bus properties, and a source that gives no answer leaves its fact absent instead of failing
 * the summary. The D-Bus calls block one after another, so a summary can wait for several
 * timeouts.
 */
#include "shared/diagnostics/ScreenState.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

namespace olvani {
namespace {

// A property of a service's object, when the service answers in time with a boolean.
std::optional<bool> booleanProperty(const QDBusConnection& bus, const char* service, const char* path,
                                    const char* interface, const char* name) {
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage call =
      QDBusMessage::createMethodCall(QLatin1String(service), QLatin1String(path),
                                     QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  call << QLatin1String(interface) << QLatin1String(name);
  QDBusMessage reply = QDBusConnection(bus).call(call, QDBus::Block, ScreenState::busTimeoutMilliseconds);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  QVariant value = reply.arguments().front();
  // Properties.Get wraps its result in a variant, which has to be opened before the type test
  // below can see a boolean.
  if (value.canConvert<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
  if (value.metaType().id() != QMetaType::Bool) return std::nullopt;
  return value.toBool();
}

// "state:      open" or "state:      closed".
std::optional<bool> lidFromStateFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string label, state;
  // Extraction skips white space, so the padding after the label does not matter.
  if (!(in >> label >> state) || label != "state:") return std::nullopt;
  if (state == "closed") return true;
  if (state == "open") return false;
  return std::nullopt;
}

}  // namespace

std::string ScreenState::lidText(std::optional<bool> closed) {
  if (!closed) return "none";
  return *closed ? "closed" : "open";
}

// Absent facts get a fixed reading: unknown sleep is "awake" and unknown lock is "unlocked". One
// screen with nothing else known gives "1 screen attached, main awake, lid none, unlocked".
std::string ScreenState::describe(const Facts& facts) {
  return std::to_string(facts.displays) + " screen" + (facts.displays == 1 ? "" : "s") + " attached, main " +
         (facts.mainAsleep.value_or(false) ? "asleep" : "awake") + ", lid " + lidText(facts.lidClosed) + ", " +
         (facts.locked.value_or(false) ? "locked" : "unlocked");
}

std::optional<bool> ScreenState::lidClosed(const Sources& sources) {
  std::error_code error;
  std::vector<std::filesystem::path> lids;
  // With the error code a missing or unreadable folder ends the loop instead of throwing, and the
  // search moves on to UPower.
  for (std::filesystem::directory_iterator it(sources.lidFolder, error), end; !error && it != end;
       it.increment(error)) {
    lids.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the choice among several lids repeatable.
  std::sort(lids.begin(), lids.end());
  for (const auto& lid : lids) {
    // The first lid with a readable state decides, and unreadable ones are passed over.
    if (auto closed = lidFromStateFile(lid / "state")) return closed;
  }
  const char* upower = "org.freedesktop.UPower";
  auto present = booleanProperty(sources.systemBus, upower, "/org/freedesktop/UPower", upower, "LidIsPresent");
  // Presence is asked first because a false LidIsClosed alone could not tell an open lid from no
  // lid.
  if (!present || !*present) return std::nullopt;
  return booleanProperty(sources.systemBus, upower, "/org/freedesktop/UPower", upower, "LidIsClosed");
}

std::optional<bool> ScreenState::sessionLocked(const Sources& sources) {
  // The "auto" path lets logind find the caller's session, so no session id is needed.
  return booleanProperty(sources.systemBus, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                         "org.freedesktop.login1.Session", "LockedHint");
}

std::string ScreenState::lid(const Sources& sources) {
  return lidText(lidClosed(sources));
}

std::string ScreenState::lid() {
  return lid(Sources{});
}

std::string ScreenState::summary() {
  return summary(Sources{});
}

std::string ScreenState::summary(const Sources& sources) {
  Facts facts;
  // Without a GUI application the count keeps its default; otherwise it is capped at displayRoom.
  if (qGuiApp) facts.displays = std::min(static_cast<int>(QGuiApplication::screens().size()), displayRoom);
  if (sources.mainAsleep) facts.mainAsleep = sources.mainAsleep();
  facts.lidClosed = lidClosed(sources);
  facts.locked = sessionLocked(sources);
  return describe(facts);
}

}  // namespace olvani
