// SIGTERM, SIGINT and SIGHUP turned into calls on the event loop: the signal handler only writes the
// signal's number into a pipe, and a thread of this object's reads it and hands it to this
// object's thread, where the handler may do anything (the shell runs its ordinary quit from there).
#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <thread>

namespace olvani {

class TerminationSignals : public QObject {
  Q_OBJECT

 public:
  // Called on the reading thread when the process still lives `patience` after the first
  // signal: the event loop that should have ended it is stuck, so only this thread can.
  using LastResort = std::function<void(int signal)>;

  // Catches SIGTERM, SIGINT and SIGHUP for as long as the object lives; one object at a time.
  explicit TerminationSignals(std::function<void(int signal)> handler, QObject* parent = nullptr);
  TerminationSignals(std::function<void(int signal)> handler, std::chrono::milliseconds patience, LastResort lastResort,
                     QObject* parent = nullptr);
  // Puts back the dispositions the signals had before.
  ~TerminationSignals() override;

 private:
  void read();

  std::function<void(int)> handler_;
  std::chrono::milliseconds patience_;
  LastResort lastResort_;
  int stop_ = -1;  // an eventfd that ends the reading thread
  std::thread reader_;
};

}  // namespace olvani
