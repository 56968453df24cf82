// A private D-Bus daemon for tests of code that talks to system services (logind, the desktop's
// screen saver), and in-process stand-ins for those services served on a thread of their own,
// so that the code under test may make blocking calls to them from the main thread.
//
//   auto bus = PrivateBus::start(why);                 // dbus-daemon on a private socket
//   BusServices services(bus->address());              // the stand-ins' own connection
//   auto* saver = services.serve("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
//                                [](const QDBusMessage& call) { return call.createReply(7u); });
//   QDBusConnection client = services.client("client");  // hand this to the code under test
//
// Needs a QCoreApplication. The daemon stops when the PrivateBus goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QMetaObject>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/SpawnedDaemon.h"

namespace olvani::testing {

class PrivateBus {
 public:
  // Starts dbus-daemon with a configuration of its own (no service activation, everything
  // allowed) and waits for its address. Null, with the reason, when it cannot.
  static std::unique_ptr<PrivateBus> start(std::string& why) {
    char folder[] = "/tmp/olvani-bus-XXXXXX";
    if (!mkdtemp(folder)) {
      why = "no temporary folder";
      return nullptr;
    }
    auto bus = std::unique_ptr<PrivateBus>(new PrivateBus(folder));
    {
      std::ofstream config(bus->folder_ / "bus.conf");
      config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:dir="
             << bus->folder_.string()
             << "</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    SpawnedDaemon daemon = spawnDaemon({"dbus-daemon", "--nofork", "--nopidfile", "--print-address=3",
                                        "--config-file=" + (bus->folder_ / "bus.conf").string()});
    if (daemon.pid < 0) {
      why = "dbus-daemon could not be started (is the dbus package installed?)";
      return nullptr;
    }
    bus->pid_ = daemon.pid;
    bus->address_ = daemon.firstLine;
    if (bus->address_.empty()) {
      why = "dbus-daemon did not report its address";
      return nullptr;
    }
    return bus;
  }

  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  explicit PrivateBus(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::string address_;
};

// One object of a stand-in service: every method call to its path goes to the handler, whose
// message (a reply or an error made from the call) is sent back. Calls are recorded.
class FakeBusObject : public QDBusVirtualObject {
 public:
  using Handler = std::function<QDBusMessage(const QDBusMessage& call)>;
  explicit FakeBusObject(Handler handler) : handler_(std::move(handler)) {}

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    Handler handler;
    {
      std::lock_guard guard(lock_);
      calls_.push_back(message);
      handler = handler_;
    }
    connection.send(handler ? handler(message) : message.createReply());
    return true;
  }

  // Replaces the handler (from any thread).
  void setHandler(Handler handler) {
    std::lock_guard guard(lock_);
    handler_ = std::move(handler);
  }
  std::vector<QDBusMessage> calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }
  // The calls of one method, oldest first.
  std::vector<QDBusMessage> calls(const QString& member) const {
    std::vector<QDBusMessage> found;
    for (const auto& call : calls()) {
      if (call.member() == member) found.push_back(call);
    }
    return found;
  }

 private:
  mutable std::mutex lock_;
  Handler handler_;
  std::vector<QDBusMessage> calls_;
};

// The stand-in services: one connection to the bus and a thread that serves their objects.
class BusServices {
 public:
  explicit BusServices(const std::string& address)
      : address_(QString::fromStdString(address)), name_(QStringLiteral("services-%1").arg(++count())) {
    context_->moveToThread(&thread_);
    thread_.start();
    onThread([this] { QDBusConnection::connectToBus(address_, name_); });
  }

  ~BusServices() {
    onThread([this] {
      for (auto& object : objects_) object.reset();
      QDBusConnection::disconnectFromBus(name_);
    });
    for (const auto& client : clients_) QDBusConnection::disconnectFromBus(client);
    thread_.quit();
    thread_.wait();
    delete context_;
  }
  BusServices(const BusServices&) = delete;
  BusServices& operator=(const BusServices&) = delete;

  bool connected() const { return QDBusConnection(name_).isConnected(); }

  // Serves an object at path under the service name (taken once, on the first object for it);
  // with `subtree`, every path below it too (FakeBusObject's calls tell which).
  FakeBusObject* serve(const QString& service, const QString& path, FakeBusObject::Handler handler,
                       bool subtree = false) {
    FakeBusObject* served = nullptr;
    onThread([&] {
      QDBusConnection connection(name_);
      connection.registerService(service);
      objects_.push_back(std::make_unique<FakeBusObject>(std::move(handler)));
      connection.registerVirtualObject(path, objects_.back().get(),
                                       subtree ? QDBusConnection::SubPath : QDBusConnection::SingleNode);
      served = objects_.back().get();
    });
    return served;
  }

  // Sends a message (a signal of a stand-in) from the services' connection, as the owner of
  // their names.
  bool send(const QDBusMessage& message) {
    bool sent = false;
    onThread([&] { sent = QDBusConnection(name_).send(message); });
    return sent;
  }

  // A connection of its own for the code under test, closed with the services.
  QDBusConnection client(const QString& name) {
    clients_.push_back(name_ + "-" + name);
    return QDBusConnection::connectToBus(address_, clients_.back());
  }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  // Runs job on the services' thread and waits for it.
  void onThread(const std::function<void()>& job) {
    QMetaObject::invokeMethod(context_, job, Qt::BlockingQueuedConnection);
  }

  QString address_;
  QString name_;
  QThread thread_;
  QObject* context_ = new QObject();  // lives on thread_; gone after it
  std::vector<std::unique_ptr<FakeBusObject>> objects_;
  std::vector<QString> clients_;
};

}  // namespace olvani::testing
