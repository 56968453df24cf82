// Hears that the computer woke from sleep: logind's PrepareForSleep signal with false.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <functional>

namespace olvani {

// Cables and their interfaces may come back from sleep with other addresses, and Linux sends the
// link watcher no notice of the wake itself. Only the signal of the bus name logind owns counts.
// Lives on the main thread; the handler runs there.
class SystemWakeWatch : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* service = "org.freedesktop.login1";
  static constexpr const char* path = "/org/freedesktop/login1";
  static constexpr const char* interface = "org.freedesktop.login1.Manager";

  explicit SystemWakeWatch(std::function<void()> onWake, QDBusConnection systemBus = QDBusConnection::systemBus());
  ~SystemWakeWatch() override;

  // False without a system bus: then no wake is ever heard.
  bool watching() const { return watching_; }

 private slots:
  void prepareForSleep(bool sleeping);

 private:
  std::function<void()> onWake_;
  QDBusConnection bus_;
  bool watching_ = false;
};

}  // namespace olvani
