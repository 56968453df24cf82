#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <cstring>
#include <future>
#include <string>

#include "shared/shell/InstanceChannel.h"
#include "tests/shell/ShellTestSupport.h"

#ifndef OLVANI_INSTANCE_HELPER
#error "the helper program's path is a build setting"
#endif

namespace olvani {
namespace {

using testing::spinUntil;

std::string uniqueIdentifier(const char* what) {
  return std::string("app.olvani.test.") + what + "." + std::to_string(getpid());
}

// The helper copy, started and waited for until it listens.
std::unique_ptr<QProcess> startCopy(const std::string& identifier, const char* mode) {
  auto process = std::make_unique<QProcess>();
  process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process->start(OLVANI_INSTANCE_HELPER, {QString::fromStdString(identifier), mode});
  if (!process->waitForStarted(30'000)) return nullptr;
  QByteArray output;
  while (!output.contains("\n")) {
    if (!process->waitForReadyRead(30'000)) return nullptr;
    output += process->readAll();
  }
  if (output != "listening\n") return nullptr;
  return process;
}

TEST(InstanceChannel, ASecondStartHandsItsReopenToTheRunningCopy) {
  const std::string identifier = uniqueIdentifier("reopen");
  InstanceChannel running(identifier);
  ASSERT_TRUE(running.listen());
  int reopened = 0;
  QObject::connect(&running, &InstanceChannel::reopenRequested, [&] { ++reopened; });

  // The second copy's part runs beside the event loop, as it would in another process.
  auto taken = std::async(std::launch::async,
                          [&] { return InstanceChannel::send(identifier, InstanceChannel::Request::reopen); });
  ASSERT_TRUE(spinUntil([&] { return taken.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(taken.get());
  ASSERT_TRUE(spinUntil([&] { return reopened == 1; }));

  InstanceChannel second(identifier);
  EXPECT_FALSE(second.listen()) << "a live copy keeps its socket";
}

TEST(InstanceChannel, NobodyListeningMeansNotTaken) {
  EXPECT_FALSE(InstanceChannel::send(uniqueIdentifier("nobody"), InstanceChannel::Request::reopen));
}

TEST(InstanceChannel, ASocketLeftBehindIsReplaced) {
  const std::string identifier = uniqueIdentifier("stale");
  const std::string path = InstanceChannel::socketPath(identifier).toStdString();
  // A socket bound and closed without removal, as a copy that crashed leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
  ::close(fd);

  InstanceChannel channel(identifier);
  EXPECT_TRUE(channel.listen());
}

TEST(InstanceChannel, AStrangeRequestIsIgnored) {
  const std::string identifier = uniqueIdentifier("strange");
  InstanceChannel running(identifier);
  ASSERT_TRUE(running.listen());
  int heard = 0;
  QObject::connect(&running, &InstanceChannel::reopenRequested, [&] { ++heard; });
  QObject::connect(&running, &InstanceChannel::quitRequested, [&] { ++heard; });
  auto sent = std::async(std::launch::async, [&] {
    QLocalSocket socket;
    socket.connectToServer(InstanceChannel::socketPath(identifier));
    if (!socket.waitForConnected(5000)) return false;
    socket.write(QByteArray(64, 'x'));
    socket.waitForBytesWritten(5000);
    // The copy hangs up on it without an answer.
    while (socket.state() == QLocalSocket::ConnectedState) {
      if (!socket.waitForDisconnected(5000)) return false;
    }
    return socket.readAll().isEmpty();
  });
  ASSERT_TRUE(spinUntil([&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(heard, 0);
}

TEST(InstanceChannel, IdentifiersNeverLeaveTheRuntimeFolder) {
  const QString path = InstanceChannel::socketPath("../../etc/x y");
  EXPECT_TRUE(path.endsWith("/.._.._etc_x_y.instance") || path.endsWith("/_.._.._etc_x_y.instance"))
      << path.toStdString();
  EXPECT_FALSE(path.contains("/../"));
}

TEST(InstanceChannel, AskToQuitWaitsForThePoliteCopyToEnd) {
  const std::string identifier = uniqueIdentifier("polite");
  auto copy = startCopy(identifier, "polite");
  ASSERT_TRUE(copy);
  QElapsedTimer clock;
  clock.start();
  InstanceChannel::askToQuit({identifier, identifier}, std::chrono::seconds(60));
  EXPECT_LT(clock.elapsed(), 60'000);
  // Gone already when the wait ended early, as it should have.
  ASSERT_TRUE(copy->state() == QProcess::NotRunning || copy->waitForFinished(30'000));
  EXPECT_EQ(copy->exitCode(), 0);
  EXPECT_EQ(copy->readAll(), "quit\n") << "asked once";
}

TEST(InstanceChannel, AskToQuitGivesUpOnAStubbornCopy) {
  const std::string identifier = uniqueIdentifier("stubborn");
  auto copy = startCopy(identifier, "stubborn");
  ASSERT_TRUE(copy);
  QElapsedTimer clock;
  clock.start();
  InstanceChannel::askToQuit({identifier}, std::chrono::milliseconds(300));
  EXPECT_GE(clock.elapsed(), 300);
  EXPECT_EQ(copy->state(), QProcess::Running);
  copy->kill();
  copy->waitForFinished(30'000);
  QLocalServer::removeServer(InstanceChannel::socketPath(identifier));
}

TEST(InstanceChannel, AskToQuitLeavesThisProcessAlone) {
  const std::string identifier = uniqueIdentifier("own");
  InstanceChannel own(identifier);
  ASSERT_TRUE(own.listen());
  bool asked = false;
  QObject::connect(&own, &InstanceChannel::quitRequested, [&] { asked = true; });
  InstanceChannel::askToQuit({identifier}, std::chrono::seconds(10));
  QCoreApplication::processEvents();
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace olvani
