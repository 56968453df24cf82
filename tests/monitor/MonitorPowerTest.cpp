/*
 * Tests how the screen of a waiting Viewer is kept awake, dimmed, put to sleep and woken, from the
 * single holds up to the object that decides between them. FakeServices answers on a private bus
 * and records the calls, BacklightFolder holds the brightness as files, and the fake sleeper and
 * lock probe keep their callbacks until a test runs them. So a test steps through light, dark,
 * lock answer and end of sleep in an order it chooses, and then looks at calls, files, stored
 * defaults and reported sentences. The last tests run real commands and wait for them in Qt's
 * event loop.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QStandardPaths>
#include <QTest>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/settings/Defaults.h"
#include "shared/foundation/Trace.h"
#include "tests/monitor/FakePowerParts.h"
#include "tests/support/PrivateBus.h"
#include "viewer/monitor/LockProbe.h"
#include "viewer/monitor/MonitorBrightness.h"
#include "viewer/monitor/MonitorPower.h"
#include "viewer/monitor/PowerAssertions.h"
#include "viewer/monitor/X11Dpms.h"

namespace olvani::testing {
namespace {

// The machine's own buses and X server stay out of these tests: the code under test reaches
// services only on the private bus that each test hands it.
const bool isolated = [] {
  // Runs while the program's globals are initialised, before a test body can open a bus
  // connection. The socket paths do not exist, so a connection to the default buses fails instead
  // of reaching the desktop, and some tests below count on that failure.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/olvani-system-bus", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/olvani-session-bus", 1);
  unsetenv("DISPLAY");
  return true;
}();

const QString login1 = QStringLiteral("org.freedesktop.login1");
const QString screenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString desktopPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString requestRoot = QStringLiteral("/org/freedesktop/portal/desktop/request/olvani");

// Stand-ins of logind and the screen saver on a private bus, with the connections the code
// under test uses.
class FakeServices {
 public:
  // The handlers of the session object write into the backlight folder when one is given, so that
  // folder must outlive this object. Without one, SetBrightness is answered but changes nothing.
  explicit FakeServices(const std::string& address, const BacklightFolder* backlight = nullptr) : services_(address) {
    manager = services_.serve(login1, "/org/freedesktop/login1", [this](const QDBusMessage& call) {
      if (call.member() != "Inhibit") return call.createErrorReply(QDBusError::UnknownMethod, "no such method");
      int ends[2];
      // An inhibitor lock is a file descriptor that holds until its last copy is closed. The reply
      // carries the write end of a pipe and the test keeps the read end, which hangs up once the
      // holder lets go. O_CLOEXEC keeps a started child process from holding a copy.
      if (pipe2(ends, O_CLOEXEC) != 0) return call.createErrorReply(QDBusError::Failed, "pipe");
      {
        std::lock_guard guard(lock_);
        lockEnds_.push_back(ends[0]);
      }
      QDBusMessage reply = call.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(ends[1])));
      // QDBusUnixFileDescriptor made its own duplicate, so this one has to be closed here. Left
      // open, it would keep the pipe alive and lockReleased() could not become true.
      close(ends[1]);
      return reply;
    });
    session = services_.serve(login1, "/org/freedesktop/login1/session/auto", [backlight](const QDBusMessage& call) {
      auto args = call.arguments();
      // Does what logind would do with the subsystem, device and value it is sent: the value goes
      // into that device's brightness file, where a later read of the level finds it.
      if (backlight && call.member() == "SetBrightness" && args.size() == 3) {
        std::ofstream(backlight->root() / args[1].toString().toStdString() / "brightness") << args[2].toUInt();
      }
      return call.createReply();
    });
    saver = services_.serve(screenSaver, "/org/freedesktop/ScreenSaver", [this](const QDBusMessage& call) {
      // The cookie is counted up before it is sent, so the first hold gets 1001 and the second
      // 1002. The tests recognise a hold by these numbers when it is undone.
      if (call.member() == "Inhibit") return call.createReply(QVariant::fromValue(++lastCookie_));
      return call.createReply();
    });
    systemBus = services_.client("system");
    sessionBus = services_.client("session");
  }
  ~FakeServices() {
    // These are the read ends; the write ends belong to whoever asked for the lock.
    for (int end : lockEnds_) close(end);
  }

  // The desktop portal's inhibit, each request at a path of its own below requestRoot.
  void servePortal() {
    portal = services_.serve(desktopPortal, "/org/freedesktop/portal/desktop", [this](const QDBusMessage& call) {
      if (call.member() != "Inhibit") return call.createErrorReply(QDBusError::UnknownMethod, "no such method");
      // Requests are numbered from 1 in the order they are made, so the first one lives at
      // requestRoot + "/1".
      return call.createReply(
          QVariant::fromValue(QDBusObjectPath(requestRoot + "/" + QString::number(++lastRequest_))));
    });
    // One object answers for the whole tree below requestRoot, so the path of a Close call tells
    // which request was meant.
    requests = services_.serve(
        desktopPortal, requestRoot, [](const QDBusMessage& call) { return call.createReply(); }, true);
  }
  // The paths of the portal's requests closed so far.
  std::vector<QString> closedRequests() const {
    // Needs servePortal() to have run, since requests is null until then. The order of the paths
    // is the order of the Close calls.
    std::vector<QString> paths;
    for (const auto& call : requests->calls("Close")) paths.push_back(call.path());
    return paths;
  }

  // Whether the holder of inhibitor lock number i (0 first) has let it go.
  bool lockReleased(std::size_t i) {
    std::lock_guard guard(lock_);
    if (i >= lockEnds_.size()) return false;
    pollfd entry{lockEnds_[i], POLLIN, 0};
    // Polls with a timeout of 0, so it looks once and does not wait; callers that need to wait
    // repeat it through qWaitFor. Nothing is written into the pipe, so an event can only come from
    // the closed write end. A number not yet given out counts as not released.
    return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLIN));
  }
  std::size_t locks() {
    std::lock_guard guard(lock_);
    return lockEnds_.size();
  }

  std::shared_ptr<PowerAssertions> assertions() {
    // The X11Dpms made here finds no X server, because DISPLAY is unset for the whole program.
    // Each call makes a separate PowerAssertions with its own holds.
    return std::make_shared<PowerAssertions>(systemBus, sessionBus, std::make_shared<X11Dpms>());
  }

  FakeBusObject* manager;
  FakeBusObject* session;
  FakeBusObject* saver;
  FakeBusObject* portal = nullptr;
  FakeBusObject* requests = nullptr;
  // QDBusConnection has no default constructor, so both start as placeholders which the
  // constructor's body replaces with clients of the private bus.
  QDBusConnection systemBus{QString()};
  QDBusConnection sessionBus{QString()};

 private:
  BusServices services_;
  std::mutex lock_;
  std::vector<int> lockEnds_;
  std::uint32_t lastCookie_ = 1000;
  int lastRequest_ = 0;
};

// Handed to setHandler() to turn a working service into one that is present but says no, which
// gives another error kind than a service that is absent.
QDBusMessage refuse(const QDBusMessage& call) {
  return call.createErrorReply(QDBusError::AccessDenied, "refused by the test");
}

// Starts one private bus for a whole suite rather than for each test. The pointer is static and
// shared by the suites built on this class, which works because suites run one after the other and
// each clears it at its end.
class BusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // The static member is a plain pointer, so ownership passes to it here and TearDownTestSuite
    // deletes it.
    bus_ = PrivateBus::start(why).release();
    if (!bus_) FAIL() << why;
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  static const std::string& address() { return bus_->address(); }

 private:
  static PrivateBus* bus_;
};
PrivateBus* BusTest::bus_ = nullptr;

// --- the holds, against stand-ins of the real services

using PowerAssertionsTest = BusTest;

TEST_F(PowerAssertionsTest, IdleInhibitorLockIsHeldUntilReleased) {
  FakeServices services(address());
  auto assertions = services.assertions();
  auto held = assertions->preventIdleSleep("Olvani is listening for your Mac");
  EXPECT_EQ(held.code, 0);
  EXPECT_NE(held.id, 0u);
  auto calls = services.manager->calls("Inhibit");
  ASSERT_EQ(calls.size(), 1u);
  auto args = calls[0].arguments();
  ASSERT_EQ(args.size(), 4);
  // Inhibit takes what, who, why and mode. Mode "block" is a full lock; the other mode, "delay",
  // would merely postpone.
  EXPECT_EQ(args[0].toString(), "idle");
  EXPECT_EQ(args[2].toString(), "Olvani is listening for your Mac");
  EXPECT_EQ(args[3].toString(), "block");
  ASSERT_EQ(services.locks(), 1u);
  EXPECT_FALSE(services.lockReleased(0));
  assertions->release(held.id);
  // The descriptor is closed on the holder's side, so the hang-up is waited for, up to 10 seconds,
  // and not demanded at once.
  EXPECT_TRUE(QTest::qWaitFor([&] { return services.lockReleased(0); }, 10'000));
  assertions->release(held.id);  // a second release does nothing
}

TEST_F(PowerAssertionsTest, ScreenSaverInhibitIsUndoneWithItsCookie) {
  FakeServices services(address());
  auto assertions = services.assertions();
  auto first = assertions->preventDisplaySleep("Olvani display is active");
  auto second = assertions->preventDisplaySleep("Olvani display is active");
  ASSERT_EQ(first.code, 0);
  EXPECT_NE(first.id, second.id);
  auto inhibits = services.saver->calls("Inhibit");
  ASSERT_EQ(inhibits.size(), 2u);
  EXPECT_EQ(inhibits[0].arguments().value(1).toString(), "Olvani display is active");
  // Released in the opposite order to show that each id leads back to its own cookie: second gives
  // 1002 first, then first gives 1001. A mix-up would end the wrong hold.
  assertions->release(second.id);
  assertions->release(first.id);
  auto undone = services.saver->calls("UnInhibit");
  ASSERT_EQ(undone.size(), 2u);
  EXPECT_EQ(undone[0].arguments().value(0).toUInt(), 1002u);
  EXPECT_EQ(undone[1].arguments().value(0).toUInt(), 1001u);
}

// Where a desktop portal runs, both holds take its inhibit too: the computer's against suspend,
// the display's against idleness and suspend; each is closed with its hold.
TEST_F(PowerAssertionsTest, PortalInhibitsBesideTheOtherHoldsAndIsClosedWithThem) {
  FakeServices services(address());
  services.servePortal();
  auto assertions = services.assertions();
  auto computer = assertions->preventIdleSleep("Olvani is listening for your Mac");
  auto display = assertions->preventDisplaySleep("Olvani display is active");
  ASSERT_EQ(computer.code, 0);
  ASSERT_EQ(display.code, 0);
  EXPECT_EQ(services.locks(), 1u);
  EXPECT_EQ(services.saver->calls("Inhibit").size(), 1u);
  auto inhibits = services.portal->calls("Inhibit");
  ASSERT_EQ(inhibits.size(), 2u);
  struct Expected {
    std::uint32_t flags;
    QString reason;
  };
  // In the portal's flags 4 stands for suspend and 8 for idle, so the computer's hold asks for 4
  // and the display's for 8 | 4 = 12.
  const Expected expected[] = {{4, "Olvani is listening for your Mac"}, {8 | 4, "Olvani display is active"}};
  for (std::size_t i = 0; i < 2; ++i) {
    auto args = inhibits[i].arguments();
    ASSERT_EQ(args.size(), 3);
    EXPECT_EQ(args[0].toString(), "");
    EXPECT_EQ(args[1].toUInt(), expected[i].flags);
    auto options = qdbus_cast<QVariantMap>(args[2]);
    EXPECT_EQ(options.value("reason").toString(), expected[i].reason);
  }
  EXPECT_TRUE(services.closedRequests().empty());
  assertions->release(display.id);
  // The display's hold was the second request, so releasing it closes "/2" while the computer's
  // "/1" stays open.
  EXPECT_EQ(services.closedRequests(), std::vector<QString>{requestRoot + "/2"});
  assertions->release(computer.id);
  EXPECT_EQ(services.closedRequests(), (std::vector<QString>{requestRoot + "/2", requestRoot + "/1"}));
  EXPECT_TRUE(QTest::qWaitFor([&] { return services.lockReleased(0); }, 10'000));
}

// States how a failed hold looks: id 0, which release() has nothing to do for, and the QDBusError
// type as code. The braced list makes the three calls from left to right.
void expectAllFail(PowerAssertions& assertions, std::int32_t code, const std::string& name) {
  for (auto result :
       {assertions.preventIdleSleep("r"), assertions.preventDisplaySleep("r"), assertions.declareUserActivity("r")}) {
    EXPECT_EQ(result.id, 0u) << name;
    EXPECT_EQ(result.code, code) << name;
  }
}

TEST_F(PowerAssertionsTest, MissingOrRefusingServicesGiveTheirErrorKind) {
  {
    // A bus with no owner for the names answers ServiceUnknown. The next two blocks cover the
    // other kinds: services that refuse give AccessDenied, and the default buses, whose addresses
    // lead nowhere, give Disconnected.
    BusServices empty(address());
    PowerAssertions nobody(empty.client("system"), empty.client("session"), std::make_shared<X11Dpms>());
    expectAllFail(nobody, QDBusError::ServiceUnknown, "no service");
  }
  {
    FakeServices refusing(address());
    refusing.manager->setHandler(refuse);
    refusing.saver->setHandler(refuse);
    expectAllFail(*refusing.assertions(), QDBusError::AccessDenied, "refused");
  }
  PowerAssertions disconnected(QDBusConnection::systemBus(), QDBusConnection::sessionBus(),
                               std::make_shared<X11Dpms>());
  expectAllFail(disconnected, QDBusError::Disconnected, "no bus");
}

TEST_F(PowerAssertionsTest, UserActivityReachesTheScreenSaverWithoutAnXServer) {
  FakeServices services(address());
  auto assertions = services.assertions();
  auto woken = assertions->declareUserActivity("Olvani signal received");
  // The X server's half of the wake cannot work here, yet the result is 0 because the screen saver
  // took the request. One working way is enough.
  EXPECT_EQ(woken.code, 0);
  EXPECT_NE(woken.id, 0u);
  EXPECT_EQ(services.saver->calls("SimulateUserActivity").size(), 1u);
  assertions->release(woken.id);
}

// --- the backlight, in a temporary folder of the sysfs layout

using BrightnessTest = BusTest;

TEST_F(BrightnessTest, PrefersFirmwareThenPlatformThenRawDevices) {
  struct Device {
    std::string name, type;
    long maximum;
  };
  struct Case {
    std::vector<Device> devices;
    std::optional<std::string> chosen;
  };
  // Type decides first: firmware, then platform, then raw, even where another name sorts earlier.
  // "dark" loses in spite of its firmware type because a maximum of 0 allows no level, "odd" loses
  // because its type is none of the three, and between two raw devices the name decides, so raw1
  // comes before raw2.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"intel_backlight", "raw", 1000}}, "intel_backlight"},
      {{{"intel_backlight", "raw", 1000}, {"acpi_video0", "firmware", 10}}, "acpi_video0"},
      {{{"b_raw", "raw", 100}, {"a_platform", "platform", 100}}, "a_platform"},
      {{{"dark", "firmware", 0}, {"lit", "raw", 100}}, "lit"},
      {{{"odd", "other", 100}, {"raw1", "raw", 100}}, "raw1"},
      {{{"raw2", "raw", 100}, {"raw1", "raw", 100}}, "raw1"},
  };
  for (const auto& c : cases) {
    BacklightFolder folder;
    for (const auto& device : c.devices) folder.add(device.name, device.type, device.maximum, 1);
    MonitorBrightness brightness(folder.root(), QDBusConnection::systemBus());
    EXPECT_EQ(brightness.device(), c.chosen) << (c.chosen ? *c.chosen : "none");
  }
}

TEST_F(BrightnessTest, LevelIsBrightnessOverMaximumClamped) {
  struct Case {
    std::string brightness;
    std::optional<double> level;
  };
  // With a maximum of 1000 the text "600" gives 0.6. "1500" would give 1.5 and is cut to 1, "-5"
  // is raised to 0. Text that is no number gives no level at all, which must stay distinct from a
  // level of 0.
  const std::vector<Case> cases = {
      {"0", 0.0}, {"600", 0.6}, {"1000", 1.0}, {"1500", 1.0}, {"-5", 0.0}, {"bright", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    BacklightFolder folder;
    folder.add("panel", "raw", 1000, 0);
    folder.write("panel", "brightness", c.brightness);
    MonitorBrightness brightness(folder.root(), QDBusConnection::systemBus());
    auto level = brightness.level();
    // Asserted, so a level that is missing on one side ends the test before either optional is
    // read.
    ASSERT_EQ(level.has_value(), c.level.has_value()) << c.brightness;
    if (level) {
      EXPECT_DOUBLE_EQ(*level, *c.level) << c.brightness;
    }
  }
}

TEST_F(BrightnessTest, SetsClampedLevelsThroughLogind) {
  BacklightFolder folder;
  folder.add("panel", "firmware", 937, 100);
  FakeServices services(address(), &folder);
  MonitorBrightness brightness(folder.root(), services.systemBus);
  struct Case {
    double level;
    std::uint32_t value;
  };
  // 0.5 x 937 = 468.5 is rounded up to 469. Values outside 0 to 1 are clamped. NaN needs a rule of
  // its own, since it compares false with both limits and would pass through a plain clamp; it
  // becomes 0.
  const Case cases[] = {{0.5, 469}, {1.7, 937}, {-0.2, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}, {1, 937}};
  for (const auto& c : cases) {
    EXPECT_TRUE(brightness.setLevel(c.level)) << c.level;
    // The calls of earlier cases stay in the list, so the last one is the call of this case.
    auto calls = services.session->calls("SetBrightness");
    ASSERT_FALSE(calls.empty());
    auto args = calls.back().arguments();
    EXPECT_EQ(args.value(0).toString(), "backlight");
    EXPECT_EQ(args.value(1).toString(), "panel");
    EXPECT_EQ(args.value(2).toUInt(), c.value) << c.level;
    EXPECT_EQ(folder.brightness("panel"), long(c.value));
  }
}

TEST_F(BrightnessTest, WritesTheDeviceWithoutLogindAndSaysWhenNothingTookTheLevel) {
  BacklightFolder folder;
  folder.add("panel", "raw", 200, 10);
  BusServices nobody(address());
  MonitorBrightness brightness(folder.root(), nobody.client("system"));
  // No logind is on this bus, so the level has to reach the file directly: 0.25 x 200 = 50.
  EXPECT_TRUE(brightness.setLevel(0.25));
  EXPECT_EQ(folder.brightness("panel"), 50);
  EXPECT_DOUBLE_EQ(*brightness.level(), 0.25);
  std::filesystem::remove(folder.root() / "panel" / "brightness");
  // A directory in place of the file makes opening it for writing fail whoever runs the test,
  // where permission bits would not hold back root. It cannot be read as a number either, so
  // level() is empty as well.
  std::filesystem::create_directory(folder.root() / "panel" / "brightness");  // a file nobody can write
  EXPECT_FALSE(brightness.setLevel(0.5));
  EXPECT_EQ(brightness.level(), std::nullopt);
  BacklightFolder empty;
  MonitorBrightness none(empty.root(), nobody.client("system"));
  EXPECT_EQ(none.level(), std::nullopt);
  EXPECT_FALSE(none.setLevel(0.5));
  // A folder that does not exist behaves like an empty one: no device, no level, and setLevel()
  // says false.
  MonitorBrightness missing("/nonexistent/olvani/backlight", nobody.client("system"));
  EXPECT_EQ(missing.level(), std::nullopt);
  EXPECT_FALSE(missing.setLevel(0.5));
}

// --- the power object: real holds on the private bus, a temporary backlight and defaults

class PowerTest : public BusTest {
 protected:
  // The services get the folder's address and the defaults file lies inside the folder, so the
  // folder is made first. The panel starts at 600 of 1000, the level 0.6 that the tests expect to
  // come back.
  void SetUp() override {
    backlight = std::make_unique<BacklightFolder>();
    backlight->add("panel", "raw", 1000, 600);
    services = std::make_unique<FakeServices>(address(), backlight.get());
    defaults = std::make_unique<platform::Defaults>(backlight->root() / "defaults.conf");
  }

  // Takes whatever sleeper, probe and defaults the fixture holds at the time of the call, so a
  // test may swap them or store a default first. A second power in one test shares the same fakes,
  // and their counters run on unless the test replaces them.
  std::shared_ptr<MonitorPower> makePower() {
    MonitorPower::Facilities facilities;
    assertions = services->assertions();
    facilities.assertions = assertions;
    facilities.sleeper = sleeper;
    facilities.lockProbe = probe;
    facilities.defaults = defaults.get();
    auto power =
        MonitorPower::create(std::make_shared<MonitorBrightness>(backlight->root(), services->systemBus), facilities);
    power->report = [this](const std::string& sentence) { reports.push_back(sentence); };
    return power;
  }
  std::size_t calls(FakeBusObject* object, const char* member) { return object->calls(member).size(); }
  // Gives -1 when the file cannot be read, a value that none of the tests expects, so an
  // unreadable panel fails the comparison.
  long panel() { return backlight->brightness("panel").value_or(-1); }
  // Skips the heading and cuts the newline and the 14 characters of the time stamp, 15 in all,
  // from each line. The trace is shared by the whole process, so lines of earlier tests can still
  // stand in it.
  std::vector<std::string> trailLines() {
    std::vector<std::string> lines;
    std::string report = Trace::shared().report();
    for (std::size_t at = report.find('\n'); at != std::string::npos;) {
      std::size_t end = report.find('\n', at + 1);
      lines.push_back(report.substr(at + 15, end == std::string::npos ? std::string::npos : end - at - 15));
      at = end;
    }
    return lines;
  }
  bool trailEndsWith(const std::string& line) {
    auto lines = trailLines();
    return !lines.empty() && lines.back() == line;
  }

  // Members go in reverse order of declaration, so the folder outlives the services, whose handler
  // writes into it, and the defaults, whose file it contains.
  std::unique_ptr<BacklightFolder> backlight;
  std::unique_ptr<FakeServices> services;
  std::unique_ptr<platform::Defaults> defaults;
  std::shared_ptr<PowerAssertions> assertions;  // those of the last power made
  std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>();
  std::shared_ptr<FakeLockProbe> probe = std::make_shared<FakeLockProbe>();
  std::vector<std::string> reports;
};

// Expected word for word when the screen was dimmed and has to stay that way. backlightStuck takes
// its place when the level did not go down, because "only dimmed" would then be untrue.
const std::string onlyDimmed =
    "The iMac asks for a password after its display sleeps, so the waiting screen is only dimmed and still glows "
    "slightly. Turn off that password in Lock Screen settings to let the screen switch off fully.";
const std::string backlightStuck = "Could not turn down the iMac's backlight. The waiting screen stays black.";

TEST_F(PowerTest, StartHoldsTheComputerAwakeAndStopReleasesEverything) {
  auto power = makePower();
  power->start();
  // A second start takes no second lock; the count below stays at 1.
  power->start();
  EXPECT_EQ(calls(services->manager, "Inhibit"), 1u);
  EXPECT_NE(power->systemAssertion(), 0u);
  // The screen counts as not lit before this, so lighting it also wakes it although no wake was
  // asked for. That is why a wake hold exists as well.
  power->setDisplayAwake(true, false);
  EXPECT_NE(power->displayAssertion(), 0u);
  EXPECT_NE(power->wakeAssertion(), 0u);
  power->stop();
  EXPECT_FALSE(power->running());
  EXPECT_EQ(power->systemAssertion(), 0u);
  EXPECT_EQ(power->displayAssertion(), 0u);
  EXPECT_EQ(power->wakeAssertion(), 0u);
  // The display's hold is the one hold that needs a cookie undone. The wake's hold is dropped
  // without an UnInhibit call.
  EXPECT_EQ(calls(services->saver, "UnInhibit"), 1u);
  EXPECT_TRUE(QTest::qWaitFor([&] { return services->lockReleased(0); }, 10'000));
  EXPECT_GE(probe->stops, 1);
  EXPECT_TRUE(reports.empty());
}

// While the service runs the portal holds against suspend beside logind, and while the screen
// is lit against idleness too; a desktop with only the portal (logind refusing, no screen saver
// inhibit) is held all the same, and nothing is reported.
TEST_F(PowerTest, ThePortalHoldsWhileRunningAndAloneItIsEnough) {
  services->servePortal();
  services->manager->setHandler(refuse);
  // Refuses the hold but still accepts SimulateUserActivity. If that were refused too, the wake
  // would be reported and the empty list at the end could not be expected.
  services->saver->setHandler(
      [](const QDBusMessage& call) { return call.member() == "Inhibit" ? refuse(call) : call.createReply(); });
  auto power = makePower();
  power->start();
  EXPECT_NE(power->systemAssertion(), 0u);
  ASSERT_EQ(calls(services->portal, "Inhibit"), 1u);
  EXPECT_EQ(services->portal->calls("Inhibit")[0].arguments().value(1).toUInt(), 4u);
  power->setDisplayAwake(true, false);
  EXPECT_NE(power->displayAssertion(), 0u);
  ASSERT_EQ(calls(services->portal, "Inhibit"), 2u);
  EXPECT_EQ(services->portal->calls("Inhibit")[1].arguments().value(1).toUInt(), 12u);
  power->stop();
  // Stopping gives back the display's request before the computer's, so "/2" comes ahead of "/1".
  EXPECT_EQ(services->closedRequests(), (std::vector<QString>{requestRoot + "/2", requestRoot + "/1"}));
  EXPECT_TRUE(reports.empty()) << reports.front();
}

TEST_F(PowerTest, NothingChangesBeforeStartOrAfterStop) {
  auto power = makePower();
  // Before start() the request is dropped, not kept for later: wantsDisplay() stays false.
  power->setDisplayAwake(true, true);
  EXPECT_FALSE(power->wantsDisplay());
  power->start();
  power->setDisplayAwake(true, false);
  power->stop();
  // Counted after stop(), whose own UnInhibit would otherwise look like a reaction to the call
  // that follows.
  auto saverCalls = services->saver->calls().size();
  power->setDisplayAwake(false, false);
  EXPECT_TRUE(power->wantsDisplay());  // kept from before the stop
  EXPECT_EQ(services->saver->calls().size(), saverCalls);
  EXPECT_EQ(sleeper->starts, 0);
  EXPECT_EQ(panel(), 600);
}

TEST_F(PowerTest, LightingHoldsTheDisplayAndWakesItOnlyWhenAsked) {
  auto power = makePower();
  power->start();
  struct Step {
    bool awake, wake;
    std::size_t wakes;  // user-activity calls so far
  };
  // A wake happens when the screen changes from dark to lit, or when it is asked for while lit. So
  // the second step adds none, the third and fourth add one each, going dark adds none, and
  // lighting again brings the count to 4.
  const Step steps[] = {{true, false, 1}, {true, false, 1},  {true, true, 2},
                        {true, true, 3},  {false, false, 3}, {true, false, 4}};
  for (const auto& step : steps) {
    power->setDisplayAwake(step.awake, step.wake);
    EXPECT_EQ(calls(services->saver, "SimulateUserActivity"), step.wakes) << step.awake << step.wake;
  }
  EXPECT_EQ(calls(services->saver, "Inhibit"), 1u);  // held throughout, also while dimmed
  EXPECT_TRUE(trailEndsWith("screen: wake requested (result 0)"));
}

TEST_F(PowerTest, EachWakeGivesBackTheHoldOfThePreviousOne) {
  auto power = makePower();
  power->start();
  power->setDisplayAwake(true, false);
  const std::size_t lit = assertions->held();  // the computer, the display and the last wake
  ASSERT_EQ(lit, 3u);
  // Each of the five wakes takes a new hold, so the old one must go back first or together with
  // it; otherwise held() would climb from 3 to 8.
  for (int i = 0; i < 5; ++i) power->setDisplayAwake(true, true);
  EXPECT_EQ(assertions->held(), lit);
  power->setDisplayAwake(false, false);
  // Going dark gives back the wake's hold alone, 3 - 1 = 2, since the display's hold stays while
  // the screen is merely dimmed.
  EXPECT_EQ(assertions->held(), lit - 1);
  power->setDisplayAwake(true, false);
  EXPECT_EQ(assertions->held(), lit);
  power->stop();
  EXPECT_EQ(assertions->held(), 0u);
}

TEST_F(PowerTest, DarkWithKeepAwakeDimsSavesTheLevelAndAsksAboutTheLock) {
  auto power = makePower();
  power->start();
  power->setDisplayAwake(true, false);
  power->setDisplayAwake(false, false);
  EXPECT_EQ(panel(), 0);
  // 600 / 1000 gives the same double as the literal 0.6, so the comparison can be exact. The level
  // is also stored in the defaults, from where a later run can bring it back if this one ends
  // while dark.
  EXPECT_EQ(power->dimmedFrom(), 0.6);
  EXPECT_EQ(defaults->doubleValue(MonitorPower::brightnessBeforeStandbyKey), 0.6);
  EXPECT_EQ(probe->starts, 1);
  // The display stays held until the lock question is answered. Letting go earlier could let the
  // screen sleep and lock before it is known whether a password would be asked.
  EXPECT_NE(power->displayAssertion(), 0u);
  EXPECT_EQ(power->wakeAssertion(), 0u);
  power->setDisplayAwake(false, true);  // dark again: nothing new
  EXPECT_EQ(probe->starts, 1);
  probe->reply(LockProbe::Answer::on);
  EXPECT_EQ(reports, std::vector<std::string>{onlyDimmed});
  EXPECT_TRUE(trailEndsWith("screen: a password is asked after sleep, so it is only dimmed"));
  EXPECT_EQ(sleeper->starts, 0);
  power->setDisplayAwake(true, false);
  EXPECT_EQ(panel(), 600);
  EXPECT_EQ(power->dimmedFrom(), std::nullopt);
  // The stored level goes once the panel has it back. If it stayed, the next start would put this
  // old level over a newer one.
  EXPECT_EQ(defaults->doubleValue(MonitorPower::brightnessBeforeStandbyKey), std::nullopt);
}

TEST_F(PowerTest, UnknownLockAnswerOnlyDims) {
  auto power = makePower();
  power->start();
  power->setDisplayAwake(true, false);
  power->setDisplayAwake(false, false);
  // An unknown answer counts like a password: a sleep that locks the screen is worse than a screen
  // that glows slightly, and the same sentence is reported.
  probe->reply(LockProbe::Answer::unknown);
  EXPECT_EQ(reports, std::vector<std::string>{onlyDimmed});
  EXPECT_EQ(sleeper->starts, 0);
}

TEST_F(PowerTest, NoPasswordAfterSleepLetsTheDisplayReallySleep) {
  auto power = makePower();
  power->start();
  power->setDisplayAwake(true, false);
  power->setDisplayAwake(false, false);
  probe->reply(LockProbe::Answer::off);
  EXPECT_TRUE(trailEndsWith("screen: no password after sleep, so the display really sleeps"));
  // The hold has to be gone for the display to sleep. It is given back when the answer comes, and
  // lighting the screen later takes a new one.
  EXPECT_EQ(power->displayAssertion(), 0u);
  EXPECT_EQ(calls(services->saver, "UnInhibit"), 1u);
  EXPECT_EQ(sleeper->starts, 1);
  EXPECT_EQ(panel(), 0);  // stays down under the sleeping display
  sleeper->finish(0);
  EXPECT_TRUE(trailEndsWith("screen: display sleep command finished (status 0)"));
  EXPECT_TRUE(reports.empty());
  // The panel was still at 0 under the sleeping display, so waking must also restore the level, or
  // the screen would come on black.
  power->setDisplayAwake(true, false);
  EXPECT_EQ(panel(), 600);
  EXPECT_NE(power->displayAssertion(), 0u);
}

TEST_F(PowerTest, DarkWithoutKeepAwakeSleepsAtOnceWithoutDimming) {
  // Stored before the power is made, so that it begins with keep-awake off.
  defaults->setBool(MonitorPower::keepAwakeKey, false);
  auto power = makePower();
  ASSERT_FALSE(power->keepAwake());
  power->start();
  power->setDisplayAwake(true, false);
  power->setDisplayAwake(false, false);
  EXPECT_EQ(sleeper->starts, 1);
  EXPECT_EQ(power->displayAssertion(), 0u);
  // Real sleep turns the panel off by itself, so the level is left at 600, nothing is stored for a
  // later run, and the lock question is not put.
  EXPECT_EQ(panel(), 600);
  EXPECT_EQ(probe->starts, 0);
  EXPECT_EQ(defaults->doubleValue(MonitorPower::brightnessBeforeStandbyKey), std::nullopt);
  auto lines = trailLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "screen: going dark (display sleep)"), lines.end());
}

TEST_F(PowerTest, OneSleepAtATimeAndALightRequestMeanwhileWakesAfterIt) {
  defaults->setBool(MonitorPower::keepAwakeKey, false);
  auto power = makePower();
  power->start();
  power->setDisplayAwake(true, false);
  power->setDisplayAwake(false, false);
  // Light and dark again while the first sleep command is still running. A second command would
  // overlap with it, so starts stays at 1.
  power->setDisplayAwake(true, false);
  power->setDisplayAwake(false, false);  // the first sleep still runs
  EXPECT_EQ(sleeper->starts, 1);
  power->setDisplayAwake(true, false);
  auto wakes = calls(services->saver, "SimulateUserActivity");
  // The command ends after the screen was asked to be lit, and may have switched it off in the
  // meantime. The end therefore brings one more wake, or the screen would stay dark although it is
  // wanted.
  sleeper->finish(0);
  EXPECT_EQ(calls(services->saver, "SimulateUserActivity"), wakes + 1);
  EXPECT_TRUE(reports.empty());
}

TEST_F(PowerTest, SleepProblemsAreReportedWhileTheScreenShouldStayDark) {
  defaults->setBool(MonitorPower::keepAwakeKey, false);
  {
    auto power = makePower();
    power->start();
    power->setDisplayAwake(true, false);
    sleeper->failure = "no X11 display to put to sleep";
    power->setDisplayAwake(false, false);
    // A sleeper that cannot start gives its reason, which is put after the fixed words. No sleep
    // is running afterwards, so a later one is not held up.
    EXPECT_EQ(reports, std::vector<std::string>{"Could not sleep the display: no X11 display to put to sleep"});
    EXPECT_FALSE(power->sleeping());
  }
  // The same sleeper serves the three powers of this test, so the failure has to be taken back
  // before the next one.
  sleeper->failure.reset();
  reports.clear();
  {
    auto power = makePower();
    power->start();
    power->setDisplayAwake(true, false);
    power->setDisplayAwake(false, false);
    // Here the command did start but ended with a status other than 0, which has a sentence of its
    // own.
    sleeper->finish(1);
    EXPECT_EQ(reports, std::vector<std::string>{"macOS could not put the display to sleep. The waiting screen is "
                                                "black; listening continues."});
  }
  reports.clear();
  {
    auto power = makePower();
    power->start();
    power->setDisplayAwake(true, false);
    power->setDisplayAwake(false, false);
    power->stop();
    EXPECT_EQ(sleeper->terminations, 1);
    // The status arrives after stop() has ended the command, when nobody expects the screen to be
    // dark. A failure that was caused by stopping must not be reported.
    sleeper->finish(1);
    EXPECT_TRUE(reports.empty());
  }
}

TEST_F(PowerTest, KeepAwakeTurnedOffWhileDimmedRestoresTheLevelThenSleeps) {
  auto power = makePower();
  power->start();
  power->setDisplayAwake(true, false);
  power->setKeepAwake(false);  // lit: only stored
  EXPECT_EQ(defaults->boolValue(MonitorPower::keepAwakeKey), false);
  EXPECT_EQ(sleeper->starts, 0);
  power->setKeepAwake(true);
  power->setDisplayAwake(false, false);
  ASSERT_EQ(panel(), 0);
  // Changing the setting while dimmed moves from dimming to real sleep at once: the level returns
  // to 600, the stored copy goes, the display's hold is released and one sleep starts.
  power->setKeepAwake(false);
  EXPECT_EQ(panel(), 600);
  EXPECT_EQ(defaults->doubleValue(MonitorPower::brightnessBeforeStandbyKey), std::nullopt);
  EXPECT_EQ(power->displayAssertion(), 0u);
  EXPECT_EQ(sleeper->starts, 1);
  power->setKeepAwake(true);  // while dark: nothing until the next change
  EXPECT_EQ(panel(), 600);
  // Still the one question from the dimming above; turning the setting on while dark asks nothing
  // new.
  EXPECT_EQ(probe->starts, 1);
}

TEST_F(PowerTest, LateLockAnswersChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(MonitorPower&)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"lit again", [](MonitorPower& p) { p.setDisplayAwake(true, false); }},
      {"keep awake off", [](MonitorPower& p) { p.setKeepAwake(false); }},
      {"stopped", [](MonitorPower& p) { p.stop(); }},
  };
  for (const auto& c : cases) {
    defaults->setBool(MonitorPower::keepAwakeKey, true);
    auto power = makePower();
    power->start();
    power->setDisplayAwake(true, false);
    power->setDisplayAwake(false, false);
    // Copied, because the probe's stop() clears its own callback. The copy plays an answer that
    // was already on its way and arrives after things have changed.
    auto answer = probe->answer;  // the answer that was on its way
    ASSERT_TRUE(answer) << c.name;
    int sleeps = sleeper->starts;
    c.meanwhile(*power);
    // Ends the sleep that "keep awake off" has started. In the other two cases no callback is
    // pending, and the call does nothing.
    sleeper->finish(0);
    reports.clear();
    // Both answers are tried on the same old callback: off must not start a sleep, and on must not
    // report that the screen is only dimmed.
    answer(LockProbe::Answer::off);
    answer(LockProbe::Answer::on);
    // Turning keep-awake off starts one sleep of its own, before the late answers. The count is
    // taken ahead of that step, so this case expects one more and the others none.
    EXPECT_EQ(sleeper->starts, c.name == "keep awake off" ? sleeps + 1 : sleeps) << c.name;
    EXPECT_TRUE(reports.empty()) << c.name;
    power->stop();
  }
}

// An external monitor has no backlight to read: nothing is dimmed or saved, and the lock
// question decides between real sleep and a screen that stays lit, which is said as such.
TEST_F(PowerTest, UnreadableBacklightStillAsksAboutTheLockAndSleepsWithoutAPassword) {
  std::filesystem::remove_all(backlight->root() / "panel");
  struct Case {
    LockProbe::Answer answer;
    int sleeps;
    std::vector<std::string> reports;
  };
  // Without a password the display can really sleep and nothing is said. In the other two cases
  // the screen stays lit, so the report is backlightStuck and not the sentence about dimming.
  const Case cases[] = {
      {LockProbe::Answer::off, 1, {}},
      {LockProbe::Answer::on, 0, {backlightStuck}},
      {LockProbe::Answer::unknown, 0, {backlightStuck}},
  };
  for (const auto& c : cases) {
    const int answer = static_cast<int>(c.answer);
    // New fakes for each case, so their counters start at 0 and the expected numbers need no
    // offset.
    sleeper = std::make_shared<FakeSleeper>();
    probe = std::make_shared<FakeLockProbe>();
    reports.clear();
    auto power = makePower();
    power->start();
    power->setDisplayAwake(true, false);
    power->setDisplayAwake(false, false);
    EXPECT_TRUE(reports.empty()) << answer;
    EXPECT_EQ(probe->starts, 1) << answer;
    EXPECT_EQ(power->dimmedFrom(), std::nullopt) << answer;
    EXPECT_EQ(defaults->doubleValue(MonitorPower::brightnessBeforeStandbyKey), std::nullopt) << answer;
    probe->reply(c.answer);
    EXPECT_EQ(sleeper->starts, c.sleeps) << answer;
    // The display's hold is gone exactly when a sleep was started. A screen that stays lit keeps
    // it.
    EXPECT_EQ(power->displayAssertion() == 0, c.sleeps == 1) << answer;
    EXPECT_EQ(reports, c.reports) << answer;
    power->stop();
  }
}

// A readable level that no path can set: the device's brightness is a read-only kernel value.
TEST_F(PowerTest, BacklightThatCannotBeTurnedDownIsReported) {
  const std::filesystem::path readOnly = "/proc/sys/kernel/ngroups_max";
  // The test depends on a value that can be read but not written, so it is skipped where the
  // kernel's file is missing or this process may write it.
  if (access(readOnly.c_str(), W_OK) == 0 || !std::ifstream(readOnly)) GTEST_SKIP() << readOnly << " is writable";
  BacklightFolder folder;
  folder.add("stuck", "raw", 1, 0);
  long value = 0;
  std::ifstream(readOnly) >> value;
  // Twice the kernel's value as maximum makes the level 0.5, whatever the number is on this
  // machine.
  folder.write("stuck", "max_brightness", std::to_string(value * 2));
  // add() has already made an ordinary file of this name, and a symlink cannot be created over it.
  std::filesystem::remove(folder.root() / "stuck" / "brightness");
  std::filesystem::create_symlink(readOnly, folder.root() / "stuck" / "brightness");
  services->session->setHandler(refuse);  // logind cannot set it either
  MonitorPower::Facilities facilities{services->assertions(), sleeper, probe, defaults.get()};
  auto power =
      MonitorPower::create(std::make_shared<MonitorBrightness>(folder.root(), services->systemBus), facilities);
  power->report = [this](const std::string& sentence) { reports.push_back(sentence); };
  power->start();
  power->setDisplayAwake(true, false);
  power->setDisplayAwake(false, false);
  EXPECT_EQ(reports, std::vector<std::string>{backlightStuck});
  // The level is noted although it could not be lowered. The question about the lock is still put,
  // because real sleep remains possible.
  EXPECT_EQ(power->dimmedFrom(), 0.5);
  EXPECT_EQ(probe->starts, 1);
  // The screen was not dimmed, so a password after sleep leaves it lit: said again, not "dimmed".
  probe->reply(LockProbe::Answer::on);
  EXPECT_EQ(reports, (std::vector<std::string>{backlightStuck, backlightStuck}));
}

TEST_F(PowerTest, LevelSavedByARunThatEndedWhileDarkIsRestoredAtTheNextStart) {
  {
    auto crashed = makePower();
    crashed->start();
    crashed->setDisplayAwake(true, false);
    crashed->setDisplayAwake(false, false);
    // The object is destroyed while dark, which neither restores the panel nor removes the stored
    // level. This is the state a crashed run leaves for the next start.
    ASSERT_EQ(panel(), 0);
  }  // gone without stop()
  EXPECT_EQ(defaults->doubleValue(MonitorPower::brightnessBeforeStandbyKey), 0.6);
  auto power = makePower();
  power->start();
  // 0.6 x 1000 = 600: start() reads the stored level, sets it and then removes the entry, so it is
  // used once.
  EXPECT_EQ(panel(), 600);
  EXPECT_EQ(defaults->doubleValue(MonitorPower::brightnessBeforeStandbyKey), std::nullopt);
}

TEST_F(PowerTest, KeepAwakeComesFromTheUserDefaultTrueWhenAbsentOrNotABool) {
  struct Case {
    std::optional<std::string> stored;
    bool keepAwake;
  };
  // "maybe" stands for an entry that is no boolean. It counts as absent, so a damaged file keeps
  // the screen awake rather than letting it sleep.
  const Case cases[] = {{std::nullopt, true}, {"false", false}, {"true", true}, {"maybe", true}};
  for (const auto& c : cases) {
    // Takes away the entry of the case before; the first case needs it to be really absent.
    defaults->remove(MonitorPower::keepAwakeKey);
    if (c.stored) defaults->setString(MonitorPower::keepAwakeKey, *c.stored);
    EXPECT_EQ(makePower()->keepAwake(), c.keepAwake) << c.stored.value_or("absent");
  }
}

TEST_F(PowerTest, RefusedHoldsAndWakesAreReportedWithTheirCode) {
  services->manager->setHandler(refuse);
  services->saver->setHandler(refuse);
  auto power = makePower();
  power->start();
  power->setDisplayAwake(true, false);
  const std::string denied = std::to_string(int(QDBusError::AccessDenied));
  // In the order of the calls: the computer's hold at start(), then the display's hold and the
  // wake when the screen is lit. The wake is reported once although it was tried twice.
  const std::vector<std::string> expected = {
      "Could not keep the Mac or display awake (power error " + denied + ").",
      "Could not keep the Mac or display awake (power error " + denied + ").",
      "Could not wake the display (power error " + denied + ").",
  };
  EXPECT_EQ(reports, expected);
  EXPECT_EQ(calls(services->saver, "SimulateUserActivity"), 2u);  // one retry
  EXPECT_TRUE(trailEndsWith("screen: wake requested (result " + denied + ")"));
  // The screen was lit already, but its hold is missing, so the same request tries again. A hold
  // refused once is therefore not lost for the rest of the run.
  power->setDisplayAwake(true, false);  // the display hold is tried again
  EXPECT_EQ(calls(services->saver, "Inhibit"), 2u);
}

// Reads both flags under one lock, so that the text describes a single moment even if requests
// arrive meanwhile.
std::string dpmsState(FakeDpmsServer::State& server) {
  std::lock_guard guard(server.lock);
  return std::string(server.enabled ? "DPMS on, " : "DPMS off, ") + (server.on ? "displays on" : "displays off");
}

// The person's DPMS setting through a display sleep and the wake after it, through the real
// sleeper and holds on a stand-in of a server with DPMS.
TEST_F(PowerTest, DisplaySleepGivesTheDpmsSettingBackAtTheWakeAndAtStop) {
  defaults->setBool(MonitorPower::keepAwakeKey, false);
  auto server = std::make_shared<FakeDpmsServer::State>();  // DPMS off, as "xset -dpms" leaves it
  // One X11Dpms serves both the holds and the sleeper. The setting found before the sleep has to
  // be known where the wake is made, and two objects would each know half of it.
  auto dpms = std::make_shared<X11Dpms>(std::make_unique<FakeDpmsServer>(server));
  MonitorPower::Facilities facilities{
      std::make_shared<PowerAssertions>(services->systemBus, services->sessionBus, dpms), DisplaySleeper::dpms(dpms),
      probe, defaults.get()};
  auto power =
      MonitorPower::create(std::make_shared<MonitorBrightness>(backlight->root(), services->systemBus), facilities);
  power->report = [this](const std::string& sentence) { reports.push_back(sentence); };
  auto state = [&server] { return dpmsState(*server); };
  power->start();
  power->setDisplayAwake(true, false);
  for (int round = 0; round < 2; ++round) {
    power->setDisplayAwake(false, false);
    // The sleep does not end within the call, so its end is waited for before the server's state
    // is compared.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !power->sleeping(); }, 30'000));
    EXPECT_EQ(state(), "DPMS on, displays off") << round;
    // The second round stays dark, which leaves it to stop() to bring the displays on and switch
    // DPMS off again.
    if (round == 0) power->setDisplayAwake(true, false);
  }
  // The first sleep enables DPMS before forcing the level, because the server refuses a level
  // while DPMS is off. The wake turns the level on and disables DPMS as it was found; the second
  // sleep then repeats the first pair.
  EXPECT_EQ(server->requests,
            (std::vector<std::string>{"enable", "level off", "level on", "disable", "enable", "level off"}));
  power->stop();
  EXPECT_EQ(state(), "DPMS off, displays on");
  EXPECT_TRUE(reports.empty());
}

// --- DPMS, against a stand-in of a server that has it

TEST(X11DpmsGiveBack, TheSettingBeforeASleepComesBackAtTheWake) {
  // Both settings a person may have: with DPMS off it must be off again after the wake, and with
  // DPMS on it must stay on. A wake that simply disabled it would fail the second round.
  for (bool enabled : {false, true}) {
    auto server = std::make_shared<FakeDpmsServer::State>();
    server->enabled = enabled;
    const std::string before = dpmsState(*server);
    X11Dpms dpms(std::make_unique<FakeDpmsServer>(server));
    EXPECT_EQ(dpms.asleep(), false) << before;
    EXPECT_EQ(dpms.forceOff(), 0) << before;
    EXPECT_EQ(dpms.asleep(), true) << before;
    EXPECT_EQ(dpms.forceOn(), 0) << before;
    EXPECT_EQ(dpms.asleep(), false) << before;
    EXPECT_EQ(dpmsState(*server), before);
  }
}

TEST(X11DpmsGiveBack, TheSettingComesBackOnceAtRestoreAndWhenTheObjectGoes) {
  auto server = std::make_shared<FakeDpmsServer::State>();
  {
    X11Dpms dpms(std::make_unique<FakeDpmsServer>(server));
    ASSERT_EQ(dpms.forceOff(), 0);
    EXPECT_EQ(dpms.restore(), 0);
    EXPECT_EQ(dpmsState(*server), "DPMS off, displays on");
    auto requests = server->requests.size();
    // A second restore() sends no request. The setting may have been changed by someone else
    // since, and giving it back again would overwrite that.
    EXPECT_EQ(dpms.restore(), 0);
    EXPECT_EQ(server->requests.size(), requests) << "given back once";
    ASSERT_EQ(dpms.forceOff(), 0);
    // Left asleep on purpose: the end of the block destroys dpms, which must give the setting back
    // by itself. The server's state is shared and can still be read afterwards.
    EXPECT_EQ(dpmsState(*server), "DPMS on, displays off");
  }
  EXPECT_EQ(dpmsState(*server), "DPMS off, displays on");
}

TEST(X11DpmsGiveBack, ASleepAskedBeforeAWakeOrAGiveBackDoesNothing) {
  const std::vector<std::pair<std::string, std::function<void(X11Dpms&)>>> meanwhile = {
      {"wake", [](X11Dpms& dpms) { dpms.forceOn(); }},
      {"give-back", [](X11Dpms& dpms) { dpms.restore(); }},
  };
  for (const auto& [name, step] : meanwhile) {
    auto server = std::make_shared<FakeDpmsServer::State>();
    X11Dpms dpms(std::make_unique<FakeDpmsServer>(server));
    // wakes() is noted when a sleep is asked for and handed to forceOff() when it is carried out.
    // If a wake or a restore came in between, the number no longer matches and the sleep is
    // dropped, so a slow sleep cannot darken a screen that was lit after it.
    auto asked = dpms.wakes();
    step(dpms);
    // Dropping an outdated sleep is no error, hence 0. With a number taken afresh the same call
    // does switch the displays off.
    EXPECT_EQ(dpms.forceOff(asked), 0) << name;
    EXPECT_EQ(dpmsState(*server), "DPMS off, displays on") << name;
    EXPECT_EQ(dpms.forceOff(dpms.wakes()), 0) << name;
    EXPECT_EQ(dpmsState(*server), "DPMS on, displays off") << name;
  }
}

// The server ends a connection's screen-saver holds with it; those still held are taken up on
// the next connection, and a release with none held asks nothing.
TEST(X11ScreenSaverSuspension, HoldsStillHeldAreTakenUpByANewConnection) {
  auto server = std::make_shared<FakeDpmsServer::State>();
  X11Dpms dpms(std::make_unique<FakeDpmsServer>(server));
  EXPECT_EQ(dpms.suspendScreenSaver(true), 0);
  EXPECT_EQ(dpms.suspendScreenSaver(true), 0);
  EXPECT_EQ(server->suspensions, 2);
  server->dropped = true;
  EXPECT_EQ(dpms.suspendScreenSaver(false), 0);
  EXPECT_EQ(server->suspensions, 1);
  EXPECT_EQ(dpms.suspendScreenSaver(false), 0);
  // One release more than there were holds. If it were passed on to the server, the count would
  // fall to -1.
  EXPECT_EQ(dpms.suspendScreenSaver(false), 0);
  EXPECT_EQ(server->suspensions, 0);
}

// No bus, no X server: every step takes its failure path, at once.
TEST(PowerWithoutServices, EveryCallReportsItsFailure) {
  BacklightFolder folder;
  platform::Defaults defaults(folder.root() / "defaults.conf");
  // With keep-awake off, going dark leads straight to the sleeper, which fails for want of an X
  // server. Otherwise the fourth report would depend on the lock question.
  defaults.setBool(MonitorPower::keepAwakeKey, false);
  auto facilities = MonitorPower::Facilities::system();
  facilities.defaults = &defaults;
  auto power = MonitorPower::create(std::make_shared<MonitorBrightness>(folder.root()), facilities);
  std::vector<std::string> reports;
  power->report = [&reports](const std::string& sentence) { reports.push_back(sentence); };
  power->start();
  power->setDisplayAwake(true, false);
  power->setDisplayAwake(false, false);
  power->stop();
  // In order: the computer's hold, the display's hold, the wake and the sleep. The power errors
  // are compared up to their code, and stop() adds no report.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_TRUE(reports[0].starts_with("Could not keep the Mac or display awake (power error ")) << reports[0];
  EXPECT_TRUE(reports[1].starts_with("Could not keep the Mac or display awake (power error ")) << reports[1];
  EXPECT_TRUE(reports[2].starts_with("Could not wake the display (power error ")) << reports[2];
  EXPECT_EQ(reports[3], "Could not sleep the display: no X11 display to put to sleep");
}

// --- the lock question, asked of real commands

std::optional<LockProbe::Answer> ask(CommandLockProbe& probe) {
  std::optional<LockProbe::Answer> answer;
  probe.start([&answer](LockProbe::Answer a) { answer = a; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value() || !probe.running(); }, 30'000));
  return answer;
}

// The probe is returned as it is constructed, so its type needs neither copying nor moving. The
// script's standard output is what gets parsed.
CommandLockProbe shell(const std::string& script,
                       std::chrono::milliseconds limit = CommandLockProbe::defaultTimeLimit) {
  return CommandLockProbe("/bin/sh", {"-c", script}, limit);
}

TEST(CommandLockProbe, ReadsTheSettingsWord) {
  using Answer = LockProbe::Answer;
  struct Case {
    std::string output;
    Answer answer;
  };
  // Spaces, line ends and upper case do not matter, but the word must be whole, so "falsely" is
  // unknown. "false" is the value of the lock setting and thus means that no password is asked.
  const std::vector<Case> cases = {
      {"false\n", Answer::off}, {"  FALSE ", Answer::off},    {"true", Answer::on},
      {"", Answer::unknown},    {"falsely", Answer::unknown}, {"No such schema “x”", Answer::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandLockProbe::parse(c.output), c.answer) << c.output;
}

TEST(CommandLockProbe, AnswersFromTheCommandsOutput) {
  struct Case {
    std::string script;
    LockProbe::Answer answer;
  };
  // The printed word counts and the exit status does not: "true" with status 3 is still on. Text
  // on the error stream is not taken as an answer.
  const std::vector<Case> cases = {
      {"echo false", LockProbe::Answer::off},
      {"echo true; exit 3", LockProbe::Answer::on},
      {"echo oops >&2", LockProbe::Answer::unknown},
      // Far more than a pipe holds before the word: read as it comes, or the command would block.
      {"head -c 2000000 /dev/zero | tr '\\0' ' '; echo false", LockProbe::Answer::off},
  };
  for (const auto& c : cases) {
    auto probe = shell(c.script);
    EXPECT_EQ(ask(probe), c.answer) << c.script;
    EXPECT_FALSE(probe.running());
  }
}

// Where nobody can be asked the answer is still given, as unknown, so the screen is dimmed and
// the user told, rather than left waiting for an answer that never comes.
TEST(CommandLockProbe, WhereNoCommandCanBeAskedTheAnswerIsUnknown) {
  // No command at all, one that cannot start, and two that cannot start: the list is worked
  // through to its end and then answers by itself.
  const std::vector<std::vector<LockCommand>> cases = {
      {},
      {{"/nonexistent/olvani-lock-setting", {}}},
      {{"/nonexistent/olvani-lock-setting", {}}, {"olvani-no-such-reader", {"--file", "x"}}},
  };
  for (const auto& commands : cases) {
    CommandLockProbe probe(commands);
    EXPECT_EQ(ask(probe), LockProbe::Answer::unknown) << commands.size();
    EXPECT_FALSE(probe.running());
  }
  CommandLockProbe stopped(std::vector<LockCommand>{});
  int answers = 0;
  stopped.start([&answers](LockProbe::Answer) { ++answers; });
  // The answer for an empty list comes through the event loop and not inside start(), so stop()
  // can still cancel it. Running the pending events shows that nothing arrives later.
  stopped.stop();
  QCoreApplication::processEvents();
  EXPECT_EQ(answers, 0);
}

TEST(CommandLockProbe, ACommandThatCannotStartGivesWayToTheNext) {
  CommandLockProbe probe(
      std::vector<LockCommand>{{"/nonexistent/olvani-lock-setting", {}}, {"/bin/sh", {"-c", "echo false"}}});
  EXPECT_EQ(ask(probe), LockProbe::Answer::off);
  EXPECT_FALSE(probe.running());
}

TEST(CommandLockProbe, EachDesktopIsAskedWithItsOwnTool) {
  const LockCommand gnome{"gsettings", {"get", "org.gnome.desktop.screensaver", "lock-enabled"}};
  const LockCommand cinnamon{"gsettings", {"get", "org.cinnamon.desktop.screensaver", "lock-enabled"}};
  const LockCommand mate{"gsettings", {"get", "org.mate.screensaver", "lock-enabled"}};
  const LockCommand xfce{"xfconf-query", {"-c", "xfce4-screensaver", "-p", "/lock/enabled"}};
  // The default "true" is what the tool prints when the entry is missing, so a person who never
  // touched the setting counts as having the lock on.
  const std::vector<std::string> autolock = {"--file", "kscreenlockerrc", "--group",   "Daemon",
                                             "--key",  "Autolock",        "--default", "true"};
  const LockCommand kde5{"kreadconfig5", autolock};
  const LockCommand kde6{"kreadconfig6", autolock};
  struct Case {
    std::string desktops, kdeVersion;
    std::vector<LockCommand> commands;
  };
  // The desktops are a list separated by colons, compared without regard to case, and the first
  // known name decides: "Budgie:XFCE:GNOME" passes over the first and takes the second. For KDE
  // the tool of the running version comes first and the other one follows in case it is not
  // installed. Unknown names give no command, which the probe answers with unknown.
  const std::vector<Case> cases = {
      {"GNOME", "", {gnome}},
      {"ubuntu:GNOME", "", {gnome}},
      {"Unity", "", {gnome}},
      {"X-Cinnamon", "", {cinnamon}},
      {"MATE", "", {mate}},
      {"XFCE", "", {xfce}},
      {"KDE", "5", {kde5, kde6}},
      {"KDE", "6", {kde6, kde5}},
      {"kde", "", {kde5, kde6}},
      {"sway", "", {}},
      {"", "", {}},
      {"LXQt:", "", {}},
      {"Budgie:XFCE:GNOME", "", {xfce}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandLockProbe::commandsFor(c.desktops, c.kdeVersion), c.commands) << c.desktops;
  }
}

// The one desktop whose tool is installed here is asked for real; its stored settings are left
// alone by a backend of the process's own memory, which answers the default: the lock is on.
TEST(CommandLockProbe, GnomeIsAskedThroughItsSettings) {
  if (QStandardPaths::findExecutable("gsettings").isEmpty() ||
      !std::filesystem::exists("/usr/share/glib-2.0/schemas/org.gnome.desktop.screensaver.gschema.xml")) {
    GTEST_SKIP() << "gsettings or the desktop's schemas are not installed";
  }
  // The command inherits the environment of this process, so the variable is set before it starts.
  // The check below is no assertion that would leave the test, so the variable is also removed
  // after a failure.
  qputenv("GSETTINGS_BACKEND", "memory");
  CommandLockProbe probe(CommandLockProbe::commandsFor("GNOME", ""));
  EXPECT_EQ(ask(probe), LockProbe::Answer::on);
  qunsetenv("GSETTINGS_BACKEND");
}

// Signal 0 sends nothing and merely looks the process up. ESRCH alone means gone, since another
// error such as EPERM would come from a living process. A killed child still counts as present
// until its parent has collected it.
bool processGone(pid_t pid) {
  return kill(pid, 0) != 0 && errno == ESRCH;
}

// The shell may not have written its number yet, so the file is opened again at each try until it
// holds one. The waiting also runs the event loop, which the probe needs meanwhile.
pid_t readPid(const std::filesystem::path& file) {
  pid_t pid = 0;
  EXPECT_TRUE(QTest::qWaitFor([&] { return (std::ifstream(file) >> pid) && pid > 0; }, 30'000));
  return pid;
}

TEST(CommandLockProbe, CommandThatOutlastsItsTimeIsKilledAndAnswersUnknown) {
  BacklightFolder scratch;
  auto pidFile = scratch.root() / "pid";
  // "exec" puts sleep in the place of the shell under the same process number, so the number in
  // the file is the one to be killed. Without it, killing the shell could leave the sleep running
  // for its full minute.
  auto probe = shell("echo $$ > " + pidFile.string() + "; exec sleep 60", std::chrono::milliseconds(300));
  std::optional<LockProbe::Answer> answer;
  probe.start([&answer](LockProbe::Answer a) { answer = a; });
  pid_t pid = readPid(pidFile);
  ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 30'000));
  EXPECT_EQ(answer, LockProbe::Answer::unknown);
  // The answer alone would not show that the command was ended; the process itself has to be gone,
  // long before its 60 seconds are over.
  EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(pid); }, 10'000));
}

TEST(CommandLockProbe, StopKillsTheRunningCommandWithoutAnAnswer) {
  BacklightFolder scratch;
  auto pidFile = scratch.root() / "pid";
  auto probe = shell("echo $$ > " + pidFile.string() + "; exec sleep 60");
  int answers = 0;
  probe.start([&answers](LockProbe::Answer) { ++answers; });
  probe.start([&answers](LockProbe::Answer) { ++answers; });  // one command at a time
  pid_t pid = readPid(pidFile);
  probe.stop();
  // stop() leaves the probe idle at once, while the process may need a moment to disappear and is
  // waited for separately.
  EXPECT_FALSE(probe.running());
  EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(pid); }, 10'000));
  // Delivers whatever the killed command may have left in the event queue. The count stays at 0
  // for both start() calls, so neither callback is told about the stop.
  QCoreApplication::processEvents();
  EXPECT_EQ(answers, 0);
}

}  // namespace
}  // namespace olvani::testing
