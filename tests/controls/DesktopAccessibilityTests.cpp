// The kit's accessibility settings as the desktop gives them: a stand-in desktop portal on a
// private bus (an older one, without ReadOne) and KDE's kdeglobals in a folder of the test's own.
#include <gtest/gtest.h>

#include <QDBusMetaType>
#include <QDBusVariant>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "shared/controls/DesktopAccessibility.h"
#include "tests/shell/ShellTestSupport.h"
#include "tests/support/PrivateBus.h"

namespace olvani::testing {
namespace {

namespace fs = std::filesystem;

// Upper limit for each wait below. QTest::qWaitFor returns as soon as its condition holds, so a
// passing run is not slowed by it.
constexpr int deadlineMs = 30'000;

// True when both flags are set, so a false result means at least one of them is off. The table
// test below checks the two flags separately.
bool solid(const ControlEnvironment& environment) {
  return environment.increasedContrast && environment.reduceTransparency;
}

TEST(DesktopAccessibility, AnyDesktopsWishForHigherContrastMakesTheSurfacesSolid) {
  using Reading = DesktopAccessibility::Reading;
  // A reading lists the portal's contrast number, GNOME's high-contrast flag and KDE's scheme
  // name, in that order. An empty optional means that source said nothing, which is different from
  // 0 or false.
  struct Case {
    const char* name;
    Reading reading;
    bool higher;
  } cases[] = {
      {"nothing said", {}, false},
      {"portal: no preference", {0u, std::nullopt, std::nullopt}, false},
      {"portal: higher contrast", {1u, std::nullopt, std::nullopt}, true},
      {"portal: unknown value", {7u, std::nullopt, std::nullopt}, false},
      {"GNOME high contrast", {std::nullopt, true, std::nullopt}, true},
      {"GNOME off", {0u, false, std::nullopt}, false},
      {"KDE high-contrast scheme", {std::nullopt, std::nullopt, "BreezeHighContrast"}, true},
      {"KDE scheme named with spaces", {std::nullopt, std::nullopt, "Breeze High Contrast"}, true},
      {"KDE ordinary scheme", {std::nullopt, std::nullopt, "BreezeDark"}, false},
  };
  for (const Case& c : cases) {
    // The mapping is a static function of the reading, so these cases need no bus and no file. Of
    // the portal's numbers, 1 alone raises contrast: 7 gives false just as 0 does.
    const ControlEnvironment environment = DesktopAccessibility::environment(c.reading);
    EXPECT_EQ(environment.increasedContrast, c.higher) << c.name;
    EXPECT_EQ(environment.reduceTransparency, c.higher) << c.name;
  }
}

// The settings are read at start and followed: the portal's change signal, and KDE rewriting its
// kdeglobals.
TEST(DesktopAccessibility, ReadsTheDesktopAtStartAndFollowsItsChanges) {
  // The control environment is shared by the whole process and the object under test changes it,
  // so it is kept here and put back at the end for later tests.
  const ControlEnvironment saved = ControlEnvironment::current();
  std::string why;
  auto bus = PrivateBus::start(why);
  ASSERT_TRUE(bus) << why;
  BusServices services(bus->address());
  // What Read answers. It stays 1 throughout, so when the first signal carries 0 and the surfaces
  // stop being solid, the new value must have come from the signal and not from another Read.
  std::atomic<unsigned> contrast{1};
  const QString portal = QStringLiteral("org.freedesktop.portal.Desktop");
  const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
  const QString settings = QStringLiteral("org.freedesktop.portal.Settings");
  // An older portal: Read only, its value wrapped in one variant more than ReadOne's.
  services.serve(portal, path, [&](const QDBusMessage& call) {
    // ReadOne is refused here too, so a portal contrast of 1 can only have been obtained through
    // Read.
    if (call.member() != "Read") return call.createErrorReply("org.freedesktop.DBus.Error.UnknownMethod", "no");
    const auto arguments = call.arguments();
    if (arguments.value(0) == "org.freedesktop.appearance" && arguments.value(1) == "contrast") {
      // The reply holds a variant that holds a second variant with the number. The reader has to
      // unwrap both to arrive at 1.
      return call.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(contrast.load())))));
    }
    // GNOME's key ends here as well, which is why its part of the first reading is expected to be
    // empty.
    return call.createErrorReply("org.freedesktop.portal.Error.NotFound", "no such key");
  });
  TemporaryFolder config;
  // Nothing is written at this path before the object is built, so following KDE has to work for a
  // file that first appears later.
  const fs::path globals = config.path() / "kdeglobals";

  QDBusConnection client = services.client("viewer");
  DesktopAccessibility desktop(client, globals);
  // Checked without a wait: the first reading has to be complete when the constructor returns.
  EXPECT_EQ(desktop.reading().portalContrast, std::optional<unsigned>(1));
  EXPECT_EQ(desktop.reading().gnomeHighContrast, std::nullopt);
  EXPECT_TRUE(solid(ControlEnvironment::current()));

  int changes = 0;
  QObject::connect(&desktop, &DesktopAccessibility::changed, [&] { ++changes; });
  // The signal wraps its value in a single variant, unlike the doubly wrapped reply to Read.
  auto announce = [&](const QString& group, const QString& key, const QVariant& value) {
    QDBusMessage signal = QDBusMessage::createSignal(path, settings, "SettingChanged");
    signal << group << key << QVariant::fromValue(QDBusVariant(value));
    return services.send(signal);
  };
  ASSERT_TRUE(announce("org.freedesktop.appearance", "contrast", 0u));
  // The counter is compared with an exact number, so a change announced twice would upset the
  // count that later steps wait for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return changes == 1; }, deadlineMs));
  EXPECT_FALSE(solid(ControlEnvironment::current()));
  // The portal's last word is 0 at this point, so the surfaces turn solid on GNOME's wish alone.
  ASSERT_TRUE(announce("org.gnome.desktop.a11y.interface", "high-contrast", true));
  ASSERT_TRUE(QTest::qWaitFor([&] { return changes == 2; }, deadlineMs));
  EXPECT_TRUE(solid(ControlEnvironment::current()));
  ASSERT_TRUE(announce("org.gnome.desktop.a11y.interface", "high-contrast", false));
  ASSERT_TRUE(QTest::qWaitFor([&] { return changes == 3; }, deadlineMs));
  EXPECT_FALSE(solid(ControlEnvironment::current()));

  // KDE writes its file anew.
  { std::ofstream(globals.string() + ".new") << "[General]\nColorScheme=BreezeHighContrast\n"; }
  // The stream was a temporary, closed at the end of its statement, so the text is complete before
  // the rename puts it in place. The rename replaces the file itself, and the second one below
  // shows that following survives such a replacement.
  fs::rename(globals.string() + ".new", globals);
  ASSERT_TRUE(QTest::qWaitFor([&] { return changes == 4; }, deadlineMs));
  EXPECT_EQ(desktop.reading().kdeColorScheme, std::optional<std::string>("BreezeHighContrast"));
  EXPECT_TRUE(solid(ControlEnvironment::current()));
  { std::ofstream(globals.string() + ".new") << "[General]\nColorScheme=BreezeLight\n"; }
  fs::rename(globals.string() + ".new", globals);
  ASSERT_TRUE(QTest::qWaitFor([&] { return changes == 5; }, deadlineMs));
  EXPECT_FALSE(solid(ControlEnvironment::current()));
  ControlEnvironment::set(saved);
}

}  // namespace
}  // namespace olvani::testing
