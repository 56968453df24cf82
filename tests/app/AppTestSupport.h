// The Viewer as the app tests start it: the bundle's executable (or a script) as a child
// process, in a home, configuration and runtime folder of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "tests/shell/ShellTestSupport.h"

#ifndef OLVANI_BUILD_DIR
#error "the build folder is a build setting"
#endif

namespace olvani::testing {

inline const std::filesystem::path& buildFolder() {
  static const std::filesystem::path folder = OLVANI_BUILD_DIR;
  return folder;
}

inline std::filesystem::path bundleExecutable() {
  return buildFolder() / "Olvani.app" / "Olvani";
}

// The whole text of a file; empty when it cannot be read.
inline std::string fileText(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Turns the event loop until predicate holds or the time is up; a child's start under the
// sanitizers on a busy machine takes its time.
inline bool eventually(const std::function<bool()>& predicate,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  return spinUntil(predicate, timeout);
}

// A child process with its output in a file and its own user folders.
class Child {
 public:
  explicit Child(const std::string& tag) {
    // Short: the Viewer's socket goes in it, and a socket's path holds at most 107 bytes.
    folder_ =
        std::filesystem::path(::testing::TempDir()) / ("app-" + std::to_string(getpid()) + "-" + tag.substr(0, 16));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "home");
    std::filesystem::create_directories(folder_ / "runtime");
    std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all);
    environment_ = QProcessEnvironment::systemEnvironment();
    set("HOME", home());
    set("XDG_CONFIG_HOME", home() / ".config");
    set("XDG_DATA_HOME", home() / ".local" / "share");
    set("XDG_RUNTIME_DIR", runtime());
  }
  ~Child() {
    for (auto& process : processes_) {
      if (process->state() != QProcess::NotRunning) {
        ::kill(-static_cast<pid_t>(process->processId()), SIGKILL);
        process->kill();
        process->waitForFinished(10'000);
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::filesystem::path home() const { return folder_ / "home"; }
  std::filesystem::path runtime() const { return folder_ / "runtime"; }
  void set(const std::string& name, const std::filesystem::path& value) {
    environment_.insert(QString::fromStdString(name), QString::fromStdString(value.string()));
  }
  void unset(const std::string& name) { environment_.remove(QString::fromStdString(name)); }

  // Starts a program; its output (both channels) goes to a file named after index.
  QProcess* start(const std::filesystem::path& program, const QStringList& arguments = {}) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment_);
    const auto log = folder_ / ("output-" + std::to_string(processes_.size()) + ".txt");
    process->setStandardOutputFile(QString::fromStdString(log.string()));
    process->setProcessChannelMode(QProcess::MergedChannels);
    // A test runner in the background hands its children an ignored Ctrl+C, and this process's
    // thread may block signals, which a script's traps and waits would then miss: the child starts
    // with the signals' defaults, as from a terminal.
    process->setChildProcessModifier([] {
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // A group of its own, so whatever it starts ends with it when a test fails.
      setpgid(0, 0);
    });
    process->start(QString::fromStdString(program.string()), arguments);
    logs_.push_back(log);
    processes_.push_back(std::move(process));
    return processes_.back().get();
  }

  std::string output(std::size_t index = 0) const { return fileText(logs_.at(index)); }

  // Waits for the process to end; its exit status, or -1 when it did not end normally in time.
  static int finish(QProcess* process, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (!eventually([&] { return process->state() == QProcess::NotRunning; }, timeout)) return -1;
    return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
  }

  static void signal(QProcess* process, int number) { ::kill(static_cast<pid_t>(process->processId()), number); }

 private:
  std::filesystem::path folder_;
  QProcessEnvironment environment_;
  std::vector<std::unique_ptr<QProcess>> processes_;
  std::vector<std::filesystem::path> logs_;
};

}  // namespace olvani::testing
