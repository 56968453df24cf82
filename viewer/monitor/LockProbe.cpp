#include "viewer/monitor/LockProbe.h"

#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace olvani {

namespace {

// A setting answers in a word at the end of the output; of a longer output only the end is kept.
constexpr std::size_t outputLimit = 64 * 1024;

std::string lowered(std::string_view text) {
  std::string word(text);
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  return word;
}

LockCommand gsettings(const char* schema) {
  return {"gsettings", {"get", schema, "lock-enabled"}};
}

// The screen locker's own setting of one desktop, asked of the tool that desktop ships.
std::vector<LockCommand> askDesktop(const std::string& desktop, std::string_view kdeVersion) {
  if (desktop == "gnome" || desktop == "unity") return {gsettings("org.gnome.desktop.screensaver")};
  if (desktop == "x-cinnamon" || desktop == "cinnamon") return {gsettings("org.cinnamon.desktop.screensaver")};
  if (desktop == "mate") return {gsettings("org.mate.screensaver")};
  if (desktop == "xfce") return {{"xfconf-query", {"-c", "xfce4-screensaver", "-p", "/lock/enabled"}}};
  if (desktop == "kde") {
    // Locking after the idle time is what a sleeping display meets; it is on unless turned off.
    const std::vector<std::string> autolock = {"--file", "kscreenlockerrc", "--group",   "Daemon",
                                               "--key",  "Autolock",        "--default", "true"};
    LockCommand six{"kreadconfig6", autolock};
    LockCommand five{"kreadconfig5", autolock};
    if (kdeVersion == "6") return {six, five};
    return {five, six};
  }
  return {};
}

}  // namespace

std::vector<LockCommand> CommandLockProbe::commandsFor(std::string_view desktops, std::string_view kdeVersion) {
  while (!desktops.empty()) {
    auto colon = desktops.find(':');
    auto commands = askDesktop(lowered(desktops.substr(0, colon)), kdeVersion);
    if (!commands.empty()) return commands;
    if (colon == std::string_view::npos) break;
    desktops.remove_prefix(colon + 1);
  }
  return {};
}

std::unique_ptr<CommandLockProbe> CommandLockProbe::desktop() {
  const char* current = std::getenv("XDG_CURRENT_DESKTOP");
  if (!current || !*current) current = std::getenv("XDG_SESSION_DESKTOP");
  const char* kde = std::getenv("KDE_SESSION_VERSION");
  return std::make_unique<CommandLockProbe>(commandsFor(current ? current : "", kde ? kde : ""));
}

CommandLockProbe::CommandLockProbe(std::vector<LockCommand> commands, std::chrono::milliseconds timeLimit)
    : commands_(std::move(commands)), timeLimit_(timeLimit), noneAsked_(std::make_unique<QTimer>()) {
  noneAsked_->setSingleShot(true);
  noneAsked_->setInterval(0);
  QObject::connect(noneAsked_.get(), &QTimer::timeout, noneAsked_.get(), [this] { finish(Answer::unknown); });
}

CommandLockProbe::CommandLockProbe(std::string program, std::vector<std::string> arguments,
                                   std::chrono::milliseconds timeLimit)
    : CommandLockProbe(std::vector<LockCommand>{{std::move(program), std::move(arguments)}}, timeLimit) {}

CommandLockProbe::~CommandLockProbe() {
  answer_ = nullptr;
  discardProcess(false);
}

LockProbe::Answer CommandLockProbe::parse(std::string_view output) {
  auto begin = std::find_if_not(output.begin(), output.end(), [](unsigned char c) { return std::isspace(c); });
  auto end = std::find_if_not(output.rbegin(), output.rend(), [](unsigned char c) { return std::isspace(c); }).base();
  std::string word = lowered(std::string_view(begin, begin < end ? end : begin));
  if (word == "false") return Answer::off;
  if (word == "true") return Answer::on;
  return Answer::unknown;
}

void CommandLockProbe::start(std::function<void(Answer)> answer) {
  answer_ = std::move(answer);
  if (asking_) return;
  asking_ = true;
  next_ = 0;
  launchNext();
}

void CommandLockProbe::launchNext() {
  if (next_ >= commands_.size()) {
    // Nobody can be asked here: say so as an answer, on the main thread as any answer comes.
    noneAsked_->start();
    return;
  }
  const LockCommand& command = commands_[next_++];
  output_.clear();
  timedOut_ = false;
  process_ = new QProcess();
  process_->setProcessChannelMode(QProcess::MergedChannels);
  process_->setStandardInputFile(QProcess::nullDevice());
  // Reading as the output comes keeps a talkative command from blocking on a full pipe.
  QObject::connect(process_, &QProcess::readyRead, process_, [this] { takeOutput(); });
  QObject::connect(process_, &QProcess::finished, process_, [this] {
    takeOutput();
    finish(timedOut_ ? Answer::unknown : parse(output_));
  });
  QObject::connect(process_, &QProcess::errorOccurred, process_, [this](QProcess::ProcessError error) {
    // A desktop's tool that is not installed gives way to the next way of asking.
    if (error == QProcess::FailedToStart) {
      discardProcess(true);
      launchNext();
    }
  });
  timer_ = new QTimer(process_);
  timer_->setSingleShot(true);
  QObject::connect(timer_, &QTimer::timeout, process_, [this] {
    timedOut_ = true;
    process_->kill();
  });
  timer_->start(timeLimit_);
  QStringList arguments;
  for (const auto& argument : command.arguments) arguments << QString::fromStdString(argument);
  process_->start(QString::fromStdString(command.program), arguments);
}

void CommandLockProbe::takeOutput() {
  QByteArray chunk = process_->readAll();
  output_.append(chunk.constData(), chunk.size());
  if (output_.size() > outputLimit) output_.erase(0, output_.size() - outputLimit);
}

void CommandLockProbe::finish(Answer answer) {
  discardProcess(true);
  asking_ = false;
  auto callback = std::move(answer_);
  answer_ = nullptr;
  if (callback) callback(answer);
}

void CommandLockProbe::discardProcess(bool later) {
  if (!process_) return;
  QProcess* process = process_;
  process_ = nullptr;
  timer_ = nullptr;
  process->disconnect();
  if (process->state() != QProcess::NotRunning) {
    process->kill();
    process->waitForFinished(1000);
  }
  // Inside one of the process's own signals it may only go later.
  if (later) {
    process->deleteLater();
  } else {
    delete process;
  }
}

void CommandLockProbe::stop() {
  answer_ = nullptr;
  asking_ = false;
  noneAsked_->stop();
  discardProcess(true);
}

}  // namespace olvani
