// Whether this computer asks for a password after its display sleeps. When it does not, a dark
// waiting screen may really switch the display off; when it does, or nobody can tell, the
// screen is only dimmed, so that the user is never locked out by the Viewer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QProcess;
class QTimer;

namespace olvani {

class LockProbe {
 public:
  enum class Answer { off, on, unknown };

  virtual ~LockProbe() = default;
  // Asks; `answer` follows on the main thread, unless the question cannot be asked or `stop()`
  // comes first. While a question runs, a new one waits for its answer instead.
  virtual void start(std::function<void(Answer)> answer) = 0;
  // Ends a running question without an answer.
  virtual void stop() = 0;
};

// One way of asking a desktop: a program, found on PATH, and its arguments.
struct LockCommand {
  std::string program;
  std::vector<std::string> arguments;
  bool operator==(const LockCommand&) const = default;
};

// Asks a command: one child process at a time, its output read as it comes, killed when it
// outlasts its time or at `stop()`. A command that cannot start gives way to the next one; when
// none is left, or none was given, or the command was killed for its time, the answer is unknown.
class CommandLockProbe final : public LockProbe {
 public:
  static constexpr std::chrono::milliseconds defaultTimeLimit{3000};

  // The commands that ask the desktop named first in `desktops` (XDG_CURRENT_DESKTOP's
  // colon-separated list) that can be asked, in the order to try; empty when none can.
  // `kdeVersion` (KDE_SESSION_VERSION) puts that version's reader first.
  static std::vector<LockCommand> commandsFor(std::string_view desktops, std::string_view kdeVersion);
  // The running desktop's screen-lock setting: "false" when the screen is not locked.
  static std::unique_ptr<CommandLockProbe> desktop();
  explicit CommandLockProbe(std::vector<LockCommand> commands, std::chrono::milliseconds timeLimit = defaultTimeLimit);
  CommandLockProbe(std::string program, std::vector<std::string> arguments,
                   std::chrono::milliseconds timeLimit = defaultTimeLimit);
  ~CommandLockProbe() override;
  CommandLockProbe(const CommandLockProbe&) = delete;
  CommandLockProbe& operator=(const CommandLockProbe&) = delete;

  void start(std::function<void(Answer)> answer) override;
  void stop() override;
  // A question is under way: a command runs, or the answer that none could be asked is queued.
  bool running() const { return asking_; }
  const std::vector<LockCommand>& commands() const { return commands_; }

  // "false" (the lock is off) and "true" (on), whatever the case and the white space around them;
  // anything else is unknown.
  static Answer parse(std::string_view output);

 private:
  // Starts the command at `next_`, or answers unknown (later, on the main thread) when none is left.
  void launchNext();
  void takeOutput();
  void finish(Answer answer);
  // Kills and drops the process; `later` when called from one of its signals.
  void discardProcess(bool later);

  std::vector<LockCommand> commands_;
  std::chrono::milliseconds timeLimit_;
  std::function<void(Answer)> answer_;
  QProcess* process_ = nullptr;
  QTimer* timer_ = nullptr;
  std::unique_ptr<QTimer> noneAsked_;  // brings the unknown answer when nobody can be asked
  std::size_t next_ = 0;
  bool asking_ = false;
  std::string output_;
  bool timedOut_ = false;
};

}  // namespace olvani
