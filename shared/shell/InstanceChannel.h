// One running copy per application identifier and user. The first copy listens on a local
// socket in the user's runtime folder; a later start hands its request to it ("reopen": the
// user opened the application again) and ends. The same channel carries the polite quit
// request a moving copy sends to the copies it replaces. Without a runtime folder of the user's
// own there is no channel: a socket in a folder others can write to could be taken by another
// user, who would then be handed every start.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <chrono>
#include <string>
#include <vector>

namespace olvani {

class InstanceChannel : public QObject {
  Q_OBJECT

 public:
  enum class Request { reopen, quit };

  // How long a moving copy waits for the copies it asked to quit.
  static constexpr std::chrono::milliseconds quitPatience{10'000};

  explicit InstanceChannel(std::string identifier, QObject* parent = nullptr);
  ~InstanceChannel() override;

  // The socket of an identifier's running copy, in the user's runtime folder; empty when there
  // is no runtime folder that only this user can enter. Characters other than letters, digits,
  // ".", "-" and "_" become "_", so an identifier never leaves the folder.
  static QString socketPath(const std::string& identifier);

  // Hands the request to the copy that listens for the identifier; true when it answered that it
  // took it.
  static bool send(const std::string& identifier, Request request,
                   std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

  // Starts listening; false when a live copy listens already (or the socket cannot be made, or
  // there is no runtime folder of the user's own).
  // A socket left behind by a copy that ended without closing it is replaced.
  bool listen();
  bool isListening() const { return server_.isListening(); }
  // Stops listening and removes the socket, so that a later start finds no copy at once.
  void close() { server_.close(); }

  // Asks the running copies of the identifiers to quit and waits until they are gone or the
  // patience runs out, turning the event loop meanwhile. Sockets this process listens on are
  // left alone.
  static void askToQuit(const std::vector<std::string>& identifiers, std::chrono::milliseconds patience);

 signals:
  void reopenRequested();
  void quitRequested();

 private:
  void accept();

  std::string identifier_;
  QLocalServer server_;
};

}  // namespace olvani
