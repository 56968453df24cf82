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

// Asks a command: one child process at a time, its output read as it comes, killed when it
// outlasts its time or at `stop()`. A command killed for its time answers unknown.
class CommandLockProbe final : public LockProbe {
 public:
  static constexpr std::chrono::milliseconds defaultTimeLimit{3000};

  // The desktop's screen-lock setting: "false" when the screen is not locked.
  static std::unique_ptr<CommandLockProbe> desktop();
  CommandLockProbe(std::string program, std::vector<std::string> arguments,
                   std::chrono::milliseconds timeLimit = defaultTimeLimit);
  ~CommandLockProbe() override;
  CommandLockProbe(const CommandLockProbe&) = delete;
  CommandLockProbe& operator=(const CommandLockProbe&) = delete;

  void start(std::function<void(Answer)> answer) override;
  void stop() override;
  bool running() const { return process_ != nullptr; }

  // "false" (the lock is off) and "true" (on), whatever the case and the white space around them;
  // anything else is unknown.
  static Answer parse(std::string_view output);

 private:
  void takeOutput();
  void finish(Answer answer);
  // Kills and drops the process; `later` when called from one of its signals.
  void discardProcess(bool later);

  std::string program_;
  std::vector<std::string> arguments_;
  std::chrono::milliseconds timeLimit_;
  std::function<void(Answer)> answer_;
  QProcess* process_ = nullptr;
  QTimer* timer_ = nullptr;
  std::string output_;
  bool timedOut_ = false;
};

}  // namespace olvani
