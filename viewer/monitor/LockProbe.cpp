#include "viewer/monitor/LockProbe.h"

#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <cctype>

namespace olvani {

namespace {
// A setting answers in a word at the end of the output; of a longer output only the end is kept.
constexpr std::size_t outputLimit = 64 * 1024;
}  // namespace

std::unique_ptr<CommandLockProbe> CommandLockProbe::desktop() {
  return std::make_unique<CommandLockProbe>(
      "gsettings", std::vector<std::string>{"get", "org.gnome.desktop.screensaver", "lock-enabled"});
}

CommandLockProbe::CommandLockProbe(std::string program, std::vector<std::string> arguments,
                                   std::chrono::milliseconds timeLimit)
    : program_(std::move(program)), arguments_(std::move(arguments)), timeLimit_(timeLimit) {}

CommandLockProbe::~CommandLockProbe() {
  answer_ = nullptr;
  discardProcess(false);
}

LockProbe::Answer CommandLockProbe::parse(std::string_view output) {
  auto begin = std::find_if_not(output.begin(), output.end(), [](unsigned char c) { return std::isspace(c); });
  auto end = std::find_if_not(output.rbegin(), output.rend(), [](unsigned char c) { return std::isspace(c); }).base();
  std::string word(begin, begin < end ? end : begin);
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  if (word == "false") return Answer::off;
  if (word == "true") return Answer::on;
  return Answer::unknown;
}

void CommandLockProbe::start(std::function<void(Answer)> answer) {
  answer_ = std::move(answer);
  if (process_) return;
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
    // A command that cannot start gives no answer: the screen stays dimmed.
    if (error == QProcess::FailedToStart) {
      discardProcess(true);
      answer_ = nullptr;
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
  for (const auto& argument : arguments_) arguments << QString::fromStdString(argument);
  process_->start(QString::fromStdString(program_), arguments);
}

void CommandLockProbe::takeOutput() {
  QByteArray chunk = process_->readAll();
  output_.append(chunk.constData(), chunk.size());
  if (output_.size() > outputLimit) output_.erase(0, output_.size() - outputLimit);
}

void CommandLockProbe::finish(Answer answer) {
  discardProcess(true);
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
  discardProcess(true);
}

}  // namespace olvani
