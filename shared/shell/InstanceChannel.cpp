/*
 * Passes one-word requests between processes of the same user over a local socket whose path is
 * computed from an identifier. Once listen has succeeded, the event loop drives accept, which
 * reads a line, answers "ok" and emits the signal of a request it knows. The sending side, send
 * and askToQuit, needs no instance and works against a deadline. Both sides take the path from
 * socketPath, so an empty path there turns either of them off. The set behind ownSockets keeps
 * askToQuit from addressing its own process.
 */
#include "shared/shell/InstanceChannel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>
#include <QSet>
#include <QStandardPaths>
#include <QTimer>

namespace olvani {

namespace {

// Bounds requests and answers alike: "reopen\n" takes 7 bytes, "quit\n" 5 and "ok\n" 3. A new
// request must fit into 16 with its newline.
constexpr qsizetype longestRequest = 16;

QByteArray requestText(InstanceChannel::Request request) {
  return request == InstanceChannel::Request::reopen ? QByteArrayLiteral("reopen\n") : QByteArrayLiteral("quit\n");
}

// The sockets this process listens on (main thread only).
QSet<QString>& ownSockets() {
  static QSet<QString> sockets;
  return sockets;
}

// The runtime folder when it is a folder of this user's that nobody else may enter or write to.
QString privateRuntimeFolder() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) return {};
  struct stat info {};
  // lstat looks at the path itself, so a symbolic link is refused even when it leads to a good
  // folder. The mask 077 covers group and others: mode 0700 passes, 0750 leaves 050 and is
  // refused.
  if (lstat(QFile::encodeName(folder).constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & 077) != 0) {
    return {};
  }
  return folder;
}

bool someoneListens(const QString& path) {
  if (path.isEmpty()) return false;
  QLocalSocket socket;
  socket.connectToServer(path);
  const bool connected = socket.waitForConnected(1000);
  socket.abort();
  return connected;
}

}  // namespace

InstanceChannel::InstanceChannel(std::string identifier, QObject* parent)
    : QObject(parent), identifier_(std::move(identifier)) {
  // No access options: with them the socket is made elsewhere and renamed into place, which
  // would take the path from a copy that listens. The runtime folder is the user's own.
  server_.setSocketOptions(QLocalServer::NoOptions);
  connect(&server_, &QLocalServer::newConnection, this, &InstanceChannel::accept);
}

InstanceChannel::~InstanceChannel() {
  // The name has to be read before close, which clears it.
  if (server_.isListening()) ownSockets().remove(server_.fullServerName());
  server_.close();
}

QString InstanceChannel::socketPath(const std::string& identifier) {
  QString name;
  for (QChar c : QString::fromStdString(identifier)) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    name.append(plain ? c : QChar('_'));
  }
  // An empty identifier becomes "_", and ".x" becomes "_.x".
  if (name.isEmpty() || name.startsWith('.')) name.prepend('_');
  const QString folder = privateRuntimeFolder();
  if (folder.isEmpty()) return {};
  return folder + "/" + name + ".instance";
}

bool InstanceChannel::send(const std::string& identifier, Request request, std::chrono::milliseconds patience) {
  // One deadline covers connecting, writing and reading together: when connecting takes 1 of 3
  // seconds, 2 remain for the rest.
  QDeadlineTimer deadline(patience);
  const QString path = socketPath(identifier);
  if (path.isEmpty()) return false;
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) return false;
  socket.write(requestText(request));
  if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) return false;
  QByteArray answer;
  // The answer may come in pieces, so reading goes on until a newline, 16 bytes, the deadline or
  // the end of the connection.
  while (!answer.contains('\n') && answer.size() < longestRequest) {
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) break;
    answer += socket.read(longestRequest - answer.size());
  }
  socket.abort();
  return answer == "ok\n";
}

bool InstanceChannel::listen() {
  const QString path = socketPath(identifier_);
  if (path.isEmpty()) return false;
  if (server_.listen(path)) {
    ownSockets().insert(server_.fullServerName());
    return true;
  }
  // The probe tells a live copy from a leftover socket file. Without it the removal below would
  // cut a running copy off from later starts.
  if (server_.serverError() != QAbstractSocket::AddressInUseError || someoneListens(path)) return false;
  // Nobody answers on it: a copy ended without closing it.
  QLocalServer::removeServer(path);
  if (!server_.listen(path)) return false;
  ownSockets().insert(server_.fullServerName());
  return true;
}

void InstanceChannel::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    QPointer<QLocalSocket> guarded(socket);
    // deleteLater waits for the event loop, so the handler below can finish with the socket even
    // when the disconnect is reported while it runs.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, guarded] {
      if (!guarded) return;
      QLocalSocket* socket = guarded.data();
      if (!socket->canReadLine()) {
        // A request is one short line; anything longer is no request of ours.
        if (socket->bytesAvailable() >= longestRequest) socket->abort();
        return;
      }
      const QByteArray line = socket->readLine(longestRequest);
      socket->write("ok\n");
      socket->flush();
      socket->disconnectFromServer();
      // Handled from the event loop, so a handler may quit or open windows freely.
      if (line == requestText(Request::reopen)) {
        QTimer::singleShot(0, this, &InstanceChannel::reopenRequested);
      } else if (line == requestText(Request::quit)) {
        QTimer::singleShot(0, this, &InstanceChannel::quitRequested);
      }
    });
  }
}

void InstanceChannel::askToQuit(const std::vector<std::string>& identifiers, std::chrono::milliseconds patience) {
  QDeadlineTimer deadline(patience);
  QStringList asked;
  for (const auto& identifier : identifiers) {
    const QString path = socketPath(identifier);
    // A request to this process's own socket could not be answered in time: send blocks the very
    // thread whose event loop has to run accept.
    if (asked.contains(path) || ownSockets().contains(path)) continue;
    // Only copies that answered are waited for below. All sends share one patience: of 10 seconds,
    // a first send that took 3 leaves 7 for the next.
    if (send(identifier, Request::quit, std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 0)))) {
      asked << path;
    }
  }
  while (!asked.isEmpty() && !deadline.hasExpired()) {
    // A copy counts as gone once its socket takes no connection.
    asked.removeIf([](const QString& path) { return !someoneListens(path); });
    if (asked.isEmpty()) return;
    QEventLoop loop;
    QTimer::singleShot(100, &loop, &QEventLoop::quit);
    loop.exec();
  }
}

}  // namespace olvani
