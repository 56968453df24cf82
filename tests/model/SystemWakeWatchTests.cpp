// The wake notice from logind, on a private bus with a stand-in for logind's bus name.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <chrono>

#include "platform/dispatch/DispatchQueue.h"
#include "tests/model/ModelTestSupport.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TestRun.h"
#include "viewer/model/SystemWakeWatch.h"

namespace olvani {
namespace {

using testing::BusServices;
using testing::PrivateBus;

// Counts a test signal that a process sends after the one under test.
class Marker : public QObject {
  Q_OBJECT
 public:
  int count = 0;
 public slots:
  void ping() { ++count; }
};

QDBusMessage prepareForSleep(bool sleeping) {
  auto signal = QDBusMessage::createSignal(SystemWakeWatch::path, SystemWakeWatch::interface, "PrepareForSleep");
  signal << sleeping;
  return signal;
}

// Runs the event loop until predicate holds or a generous deadline passes.
bool waitFor(const std::function<bool()>& predicate) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!predicate() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return predicate();
}

TEST(SystemWakeWatch, OnlyLogindsWakeSignalCounts) {
  std::string why;
  auto bus = PrivateBus::start(why);
  ASSERT_TRUE(bus) << why;
  BusServices services(bus->address());
  QDBusConnection logind = services.client("logind");
  ASSERT_TRUE(logind.registerService(SystemWakeWatch::service));
  QDBusConnection impostor = services.client("impostor");

  int wakes = 0;
  QDBusConnection viewer = services.client("viewer");
  SystemWakeWatch watch([&] { ++wakes; }, viewer);
  ASSERT_TRUE(watch.watching());

  // Going to sleep, and a wake sent by another process, change nothing; then logind's wake
  // arrives. Signals from one sender keep their order, so the last one shows the others passed.
  ASSERT_TRUE(logind.send(prepareForSleep(true)));
  ASSERT_TRUE(impostor.send(prepareForSleep(false)));
  ASSERT_TRUE(logind.send(prepareForSleep(false)));
  ASSERT_TRUE(waitFor([&] { return wakes > 0; }));
  // A marker from the impostor to the same connection: the bus keeps one sender's messages in
  // order, so once the marker is here the impostor's wake has been heard, and ignored.
  Marker marker;
  ASSERT_TRUE(viewer.connect(QString(), "/marker", "test.Marker", "Ping", &marker, SLOT(ping())));
  ASSERT_TRUE(impostor.send(QDBusMessage::createSignal("/marker", "test.Marker", "Ping")));
  ASSERT_TRUE(waitFor([&] { return marker.count > 0; }));
  EXPECT_EQ(wakes, 1);
}

// The wake as the application hears it: logind on the system bus (here the private one), the
// model, and its link watcher asked for a fresh scan, so the engine is configured with the
// links that exist after the wake rather than those of before the sleep.
TEST(SystemWakeWatch, LogindsWakeOnTheSystemBusMakesTheModelsLinkWatcherScan) {
  std::string why;
  auto bus = PrivateBus::start(why);
  ASSERT_TRUE(bus) << why;
  // Read when the process first connects to its system bus, which nothing here did before.
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", QByteArray::fromStdString(bus->address()));
  BusServices services(bus->address());
  QDBusConnection logind = services.client("logind");
  ASSERT_TRUE(logind.registerService(SystemWakeWatch::service));

  testing::ModelHarness h;
  auto ports = h.ports();
  bool watching = false;
  ports.watchSystemWake = [&](std::function<void()> onWake) {
    auto watch = std::make_shared<SystemWakeWatch>(std::move(onWake));
    watching = watch->watching();
    return watch;
  };
  h.model = ViewerModel::create(std::move(ports));
  h.main->runDue();
  h.runBackground();
  h.model->start();
  h.main->runDue();
  ASSERT_TRUE(watching);
  const int before = h.links->refreshes.load();

  // Going to sleep asks for nothing; the wake asks once. logind's signals keep their order.
  ASSERT_TRUE(logind.send(prepareForSleep(true)));
  ASSERT_TRUE(logind.send(prepareForSleep(false)));
  ASSERT_TRUE(waitFor([&] { return h.links->refreshes.load() > before; }));
  EXPECT_EQ(h.links->refreshes.load(), before + 1);
}

TEST(SystemWakeWatch, WithoutABusNothingIsWatched) {
  SystemWakeWatch watch([] {}, QDBusConnection("not connected"));
  EXPECT_FALSE(watch.watching());
}

}  // namespace
}  // namespace olvani

#include "SystemWakeWatchTests.moc"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return olvani::testing::runAllTests();
}
