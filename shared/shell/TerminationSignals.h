// SIGTERM, SIGINT and SIGHUP turned into calls on the event loop: the signal handler only writes the
// signal's number into a pipe, and a socket notifier reads it on this object's thread, where the
// handler may do anything (the shell runs its ordinary quit from there).
#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace olvani {

class TerminationSignals : public QObject {
  Q_OBJECT

 public:
  // Catches SIGTERM, SIGINT and SIGHUP for as long as the object lives; one object at a time.
  explicit TerminationSignals(std::function<void(int signal)> handler, QObject* parent = nullptr);
  // Puts back the dispositions the signals had before.
  ~TerminationSignals() override;

 private:
  void drain();

  std::function<void(int)> handler_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace olvani
