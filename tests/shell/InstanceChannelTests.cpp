#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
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

// Where the runtime folder is missing or not the user's own, there is no channel: no socket is
// made in the shared temporary folder, where another user could take the name and be handed
// every start. A folder of the user's own that Qt makes stays usable.
TEST(InstanceChannel, NeverListensInAFolderOthersCanReach) {
  // Short, so the socket's path fits an address.
  char folder[] = "/tmp/olv-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  struct Removal {
    std::filesystem::path path;
    ~Removal() { std::filesystem::remove_all(path); }
  } shared{folder};
  const std::filesystem::path temporary = shared.path / "tmp";
  std::filesystem::create_directories(temporary);
  std::filesystem::permissions(temporary, std::filesystem::perms(01777));
  const std::filesystem::path others = shared.path / "others";
  std::filesystem::create_directories(others);
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  std::filesystem::permissions(others, std::filesystem::perms(0700));
  // Qt's own fallback when there is no runtime folder: "runtime-" and the user's name in the
  // temporary folder, here taken by another user beforehand.
  const passwd* user = getpwuid(geteuid());
  ASSERT_NE(user, nullptr);
  const std::filesystem::path squatted = temporary / (std::string("runtime-") + user->pw_name);

  const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
  const QByteArray savedTemporary = qgetenv("TMPDIR");
  qputenv("TMPDIR", QByteArray::fromStdString(temporary.string()));
  struct Case {
    const char* name;
    std::optional<std::string> runtime;
    bool squat;
  } cases[] = {
      {"NoRuntimeFolderAndTheFallbackTaken", std::nullopt, true},
      {"AnotherUsersRuntimeFolderAndTheFallbackTaken", others.string(), true},
      {"NoRuntimeFolder", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(squatted);
    if (c.squat) {
      std::filesystem::create_directories(squatted);
      ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
      std::filesystem::permissions(squatted, std::filesystem::perms(0777));
    }
    if (c.runtime) {
      qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(*c.runtime));
    } else {
      qunsetenv("XDG_RUNTIME_DIR");
    }
    const std::string identifier = uniqueIdentifier("squatted");
    const QString path = InstanceChannel::socketPath(identifier);
    InstanceChannel channel(identifier);
    const bool listening = channel.listen();
    if (c.squat) {
      EXPECT_TRUE(path.isEmpty()) << path.toStdString();
      EXPECT_FALSE(listening);
      EXPECT_FALSE(InstanceChannel::send(identifier, InstanceChannel::Request::reopen));
    } else {
      // Qt made a folder of this user's own: the channel works there.
      EXPECT_EQ(path.toStdString(), (squatted / (identifier + ".instance")).string());
      EXPECT_TRUE(listening);
    }
    // Nothing of the channel lies directly in the shared folder.
    for (const auto& entry : std::filesystem::directory_iterator(temporary)) {
      EXPECT_EQ(entry.path(), squatted) << entry.path();
    }
  }
  qputenv("XDG_RUNTIME_DIR", savedRuntime);
  if (savedTemporary.isNull()) {
    qunsetenv("TMPDIR");
  } else {
    qputenv("TMPDIR", savedTemporary);
  }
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
