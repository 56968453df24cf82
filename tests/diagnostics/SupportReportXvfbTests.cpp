/*
 * Exercises the support report end to end: a model runs real commands, writes a JSON file under a
 * temporary home folder, and the tests compare that file with the model's published text, messages
 * and busy state. The fixture builds the environment before the model and waits out a running
 * report before taking things down. Helpers gather the machine's own host name and hardware
 * addresses, so a test can prove they stay out of the file, while a watcher thread records file
 * modes as names appear. The last two tests leave the report aside and check the screen
 * descriptions against the private X server.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/diagnostics/DiagnosticPrivacy.h"
#include "shared/diagnostics/Report.h"
#include "shared/diagnostics/ScreenDescription.h"
#include "shared/diagnostics/ScreenState.h"
#include "shared/diagnostics/SupportDiagnostics.h"
#include "shared/foundation/ProductIdentity.h"
#include "shared/foundation/TextLookup.h"
#include "tests/diagnostics/DiagnosticsTestSupport.h"
#include "viewer/controls/DiagnosticsAdapters.h"
#include "viewer/diagnostics/ViewerScreenState.h"
#include "viewer/monitor/DisplaySleepProbe.h"
#include "viewer/monitor/X11Dpms.h"

namespace olvani::testing {
namespace {

namespace fs = std::filesystem;

// Generous: four commands and a file on a busy machine under the sanitizers.
constexpr int deadlineMs = 60'000;
// The private X server's screen (OLVANI_XVFB_SCREEN in the test's CMakeLists).
constexpr int screenWidth = 1280, screenHeight = 800;

// Binary mode keeps the bytes as written, so the text can be compared exactly with the model's. A
// file that cannot be opened gives an empty string, which fails the comparisons that follow.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mask drops the file type bits and keeps the permissions with the set-id and sticky bits, so
// 0600 must match exactly. A failed stat records a failure and returns 0, as info starts zeroed.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// This machine's host name, which no command of the report may print.
std::string hostName() {
  // The zeroed buffer and the length one short of it keep a terminating null even when the name is
  // cut. An empty result tells the caller to skip its check, as \"localhost\" would identify no
  // machine.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || std::string(host) == "localhost") return {};
  return host;
}

// Every hardware address of this machine's interfaces.
std::vector<std::string> hardwareAddresses() {
  std::vector<std::string> secrets;
  std::error_code error;
  // The error_code forms end the loop quietly where the folder is missing or cannot be read, so
  // the result is then just shorter or empty instead of an exception.
  for (fs::directory_iterator it("/sys/class/net", error), end; !error && it != end; it.increment(error)) {
    std::string address;
    std::ifstream(it->path() / "address") >> address;
    // The loopback interface reports the zero address, which identifies nothing and could appear
    // in a report legitimately.
    if (!address.empty() && address != "00:00:00:00:00:00") secrets.push_back(address);
  }
  return secrets;
}

// Looks for the word as a whole, ignoring case: \"pc\" is found in \"on PC.\" but not in \"pci0\",
// since letters, digits and underscores on either side rule a match out. The word is escaped
// first, so a dot in a host name matches a dot and not just some character.
bool containsWord(const std::string& text, const std::string& word) {
  std::string escaped = std::regex_replace(word, std::regex(R"([.^$|()\[\]{}*+?\\-])"), R"(\$&)");
  return std::regex_search(text, std::regex("(^|[^A-Za-z0-9_])" + escaped + "($|[^A-Za-z0-9_])", std::regex::icase));
}

// Notes the mode of every name that appears in a folder, from a thread of its own that stats
// each name the moment the folder announces it, before the writer can narrow it afterwards.
class FolderWatch {
 public:
  // The watch is in place before the constructor returns, so names created afterwards are queued
  // by the kernel even if the thread has not run yet. The thread starts last because watch() uses
  // all three descriptors.
  explicit FolderWatch(const fs::path& folder)
      : inotify_(inotify_init1(IN_CLOEXEC)),
        stop_(eventfd(0, EFD_CLOEXEC)),
        folder_(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (inotify_ < 0 || stop_ < 0 || folder_ < 0 ||
        inotify_add_watch(inotify_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      throw std::runtime_error("cannot watch " + folder.string());
    }
    thread_ = std::thread([this] { watch(); });
  }
  // The order matters: the write makes stop_ readable and wakes the poll, the join waits for the
  // thread to leave, and just then are the descriptors closed, so none is closed under a running
  // poll. If the write fails the join would hang for good, hence the abort.
  ~FolderWatch() {
    const std::uint64_t one = 1;
    if (write(stop_, &one, sizeof one) != sizeof one) std::abort();
    thread_.join();
    for (int fd : {inotify_, stop_, folder_}) close(fd);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Each name seen with its mode then; a name gone before it could be read is left out.
  std::vector<std::pair<std::string, mode_t>> seen() {
    // The copy is made while the lock is held, so a caller can go through it while the thread
    // keeps appending to the original.
    std::lock_guard guard(lock_);
    return seen_;
  }

 private:
  // Runs on thread_ until stop_ is signalled. It waits on both descriptors without a timeout and
  // handles folder events ahead of the stop signal.
  void watch() {
    // The events are read in place through a cast pointer, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd fds[] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        const ssize_t length = read(inotify_, buffer, sizeof buffer);
        // Events vary in size: a header, then len bytes of padded name. A 16-byte header with a
        // len of 16 puts the next event at offset 32. The offset moves on before the continue
        // below, so a skipped event cannot stall the loop, and a failed read (-1) skips it
        // entirely.
        for (ssize_t at = 0; at < length;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          struct stat info {};
          // The name is looked up relative to the open folder, and a link is examined itself, not
          // its target. Events without a name and files already renamed away are passed over.
          if (event->len == 0 || fstatat(folder_, event->name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
          std::lock_guard guard(lock_);
          seen_.emplace_back(event->name, info.st_mode & 07777);
        }
      }
      // Drained first, so every announced name has been read when the watch ends.
      else if (fds[1].revents & POLLIN) {
        return;
      }
    }
  }

  int inotify_;
  int stop_;
  int folder_;
  std::mutex lock_;
  std::vector<std::pair<std::string, mode_t>> seen_;
  std::thread thread_;
};

// The process's file-creation mask, set for a while.
class ScopedUmask {
 public:
  // umask() returns the mask it replaces, which the destructor puts back. The mask belongs to the
  // whole process, so files made by other threads are affected too.
  explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
  ~ScopedUmask() { umask(previous_); }

 private:
  mode_t previous_;
};

// Each test runs with a home folder of its own, the application named as the Viewer names
// itself, and the Viewer's string table.
class SupportReportTest : public ::testing::Test {
 protected:
  // The names decide the data folder that folder() expects, and the string table is loaded before
  // a model exists. The subscriptions follow this model alone: a test that assigns another to
  // model_ must read its values directly, as busyChanges_ and messages_ will not record them.
  void SetUp() override {
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setApplicationName(QStringLiteral("Olvani"));
    TextLookup::loadTable(OLV_VIEWER_STRINGS);
    model_ = SupportDiagnostics::make();
    busySubscription_ = model_->busy.subscribe([this](bool busy) { busyChanges_.push_back(busy); });
    messageSubscription_ = model_->message.subscribe([this](const std::string& text) { messages_.push_back(text); });
  }
  void TearDown() override {
    // A test that stopped at a failed ASSERT may leave a report running, which still needs the
    // string table and the home folder.
    if (model_->busy.get()) waitForReport();
    TextLookup::clearTable();
  }

  // Qt events are processed during the wait, so work queued for this thread can run. False means
  // the deadline passed with the model still busy.
  bool waitForReport() {
    return QTest::qWaitFor([&] { return !model_->busy.get(); }, deadlineMs);
  }
  fs::path folder() const { return home_ / ".local/share/Olvani/Diagnostics"; }

  // Members are built in this order and destroyed in reverse: home_ takes its path from
  // homeFolder_, the environment is set before SetUp makes the model, and the subscriptions go
  // before the vectors their callbacks write to.
  TemporaryFolder homeFolder_{"olvani-home"};
  const fs::path home_ = homeFolder_.path();
  ScopedEnvironment home{"HOME", home_.string()};
  // A value from the machine's own environment would send reports outside the temporary home;
  // without one, the data folder falls back to .local/share under HOME.
  ScopedEnvironment dataHome{"XDG_DATA_HOME", std::nullopt};
  std::shared_ptr<SupportDiagnostics> model_;
  std::vector<bool> busyChanges_;
  std::vector<std::string> messages_;
  Observable<bool>::Subscription busySubscription_;
  Observable<std::string>::Subscription messageSubscription_;
};

TEST_F(SupportReportTest, WritesTheReportUnderTheHomeFolder) {
  std::vector<std::string> addresses = hardwareAddresses();
  // The details carry a home path, an interface name, an IP address and the machine's real
  // hardware addresses, so redaction of the caller's text is tested as well as that of the command
  // output.
  std::string details = "Cable service: true\nlogs in " + home_.string() + "/x\nlink on enxa483e7123456 at 10.1.2.3";
  for (const auto& address : addresses) details += "\nseen " + address;
  model_->create("Viewer", details);
  // The model must be busy as soon as create() returns, before events are processed;
  // waitForReport() would otherwise succeed at once with nothing collected.
  EXPECT_TRUE(model_->busy.get());
  ASSERT_TRUE(waitForReport());

  EXPECT_EQ(busyChanges_, (std::vector<bool>{true, false}));
  EXPECT_EQ(messages_, (std::vector<std::string>{"Collecting setup and connection details…",
                                                 "Report saved on this computer. Nothing was uploaded."}));
  ASSERT_TRUE(model_->savedURL.get());
  const fs::path file = *model_->savedURL.get();
  EXPECT_EQ(SupportDiagnostics::reportFolder(), folder());
  EXPECT_EQ(file.parent_path(), folder());
  std::smatch name;
  const std::string fileName = file.filename().string();
  ASSERT_TRUE(std::regex_match(fileName, name,
                               std::regex(R"(Olvani-Viewer-(\d{4}-\d\d-\d\dT\d\d)-(\d\d)-(\d\d)Z-[0-9A-F]{8}\.json)")));

  // Readable and writable by the owner only, in folders only the owner can enter.
  EXPECT_EQ(modeOf(file), 0600u);
  // Walks up through Diagnostics, Olvani, share and .local, and stops before the home folder,
  // whose mode is not the report's concern.
  for (fs::path created = folder(); created != home_; created = created.parent_path()) {
    EXPECT_EQ(modeOf(created), 0700u) << created;
  }

  const std::string json = readFile(file);
  EXPECT_EQ(json, model_->reportText.get());
  // Members in ascending key order, in the report and in each command.
  std::vector<std::size_t> at;
  // The newline and four spaces restrict the search to the outermost members. A missing key gives
  // npos, the largest value, which could still sort correctly at the end, so presence is checked
  // separately from order.
  for (const char* key : {"application", "commands", "createdAt", "displays", "graphics", "privacy", "role",
                          "schemaVersion", "version"}) {
    at.push_back(json.find("\n    \"" + std::string(key) + "\": "));
    EXPECT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  std::size_t command = json.find("\"command\": "), status = json.find("\"exitStatus\": "),
              output = json.find("\"output\": ");
  EXPECT_TRUE(command < status && status < output);

  auto report = Report::fromJson(json);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->schemaVersion, 1);
  // The file name has hyphens where the timestamp has colons: 2030-01-02T03-04-05Z in the name
  // must be 2030-01-02T03:04:05Z in the report. The three groups hold date with hour, minutes and
  // seconds.
  EXPECT_EQ(report->createdAt, name[1].str() + ":" + name[2].str() + ":" + name[3].str() + "Z");
  EXPECT_EQ(report->version, ProductIdentity::version());
  EXPECT_EQ(report->role, "Viewer");
  EXPECT_EQ(report->graphics, SupportDiagnostics::graphicsName());
  EXPECT_FALSE(report->graphics.empty());
  // This expectation uses the same redaction function as the report, so the next line pins one
  // literal result independently of it.
  EXPECT_EQ(report->application, DiagnosticPrivacy::redact(details));
  EXPECT_NE(report->application.find("logs in ~/x"), std::string::npos);
  EXPECT_EQ(report->privacy, Report::privacyStatement);
  // The private X server's one screen, then its outputs.
  EXPECT_EQ(report->displays.rfind("Display 1: 1280 × 800 pixels; 1280 × 800 logical; ", 0), 0u) << report->displays;
  EXPECT_NE(report->displays.find("; backing scale 1.0"), std::string::npos);
  EXPECT_EQ(report->displays, ScreenDescription::current());

  ASSERT_EQ(report->commands.size(), 4u);
  EXPECT_EQ(report->commands[0].command, "/usr/bin/uname -s -r -v -m -o");
  EXPECT_EQ(report->commands[1].command, "/usr/bin/lscpu");
  EXPECT_EQ(report->commands[2].command, "/usr/bin/ip -d link show");
  EXPECT_EQ(report->commands[3].command, "/usr/bin/ip addr show");
  for (const auto& entry : report->commands) EXPECT_EQ(entry.exitStatus, 0) << entry.command << entry.output;
  // rfind from position 0 can match just at the start, which makes this a prefix test that leaves
  // the kernel release open.
  EXPECT_EQ(report->commands[0].output.rfind("Linux ", 0), 0u);
  EXPECT_EQ(report->commands[3].output.find("inet6 "), std::string::npos);

  // The search covers the whole file, so an address is caught in the details and in the output of
  // the commands alike.
  for (const auto& address : addresses) EXPECT_FALSE(containsWord(json, address)) << address;
  if (std::string host = hostName(); !host.empty()) {
    EXPECT_FALSE(containsWord(json, host)) << host;
  }
}

TEST_F(SupportReportTest, NarrowsAnExistingFolderAndKeepsTheRoleOutOfThePath) {
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms(0755));
  // The file name keeps the letters of the role and drops its dots, slashes and space, giving
  // \"Viewerx\", so the role cannot steer the file into another folder. The report itself still
  // holds the role unchanged.
  model_->create("../Vi ewer/x", "");
  ASSERT_TRUE(waitForReport());
  ASSERT_TRUE(model_->savedURL.get());
  const fs::path file = *model_->savedURL.get();
  EXPECT_EQ(file.parent_path(), folder());
  EXPECT_EQ(file.filename().string().rfind("Olvani-Viewerx-", 0), 0u) << file;
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(Report::fromJson(readFile(file))->role, "../Vi ewer/x");
}

// With a mask that narrows nothing, no report file (nor the temporary file it is written
// through) is ever readable by others, not even for the moment between its creation and its
// name: every name is checked as the folder announces it, over many reports.
TEST_F(SupportReportTest, NoReportFileIsEverOpenToOthersEvenWithAnEmptyMask) {
  ScopedUmask noMask(0);
  // An empty command list keeps the forty reports quick, as the subject here is how files are
  // created.
  model_ = SupportDiagnostics::make({});
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms(0777));
  std::vector<std::pair<std::string, mode_t>> seen;
  {
    // The inner scope ends the watch, and joins its thread, before the modes are judged.
    FolderWatch watch(folder());
    for (int report = 0; report < 40; ++report) {
      model_->create("Viewer", "");
      // A call made while the model is busy is ignored, so without this wait fewer than forty
      // files would appear.
      ASSERT_TRUE(waitForReport());
      ASSERT_EQ(model_->message.get(), "Report saved on this computer. Nothing was uploaded.");
    }
    const std::size_t files =
        static_cast<std::size_t>(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()));
    ASSERT_EQ(files, 40u);
    // Every report's final name announces itself; the watch reads them all before it ends.
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch.seen().size() >= files; }, deadlineMs));
    seen = watch.seen();
  }
  EXPECT_EQ(modeOf(folder()), 0700u);
  // 077 selects the group and other bits: 0644 leaves 044 and fails, 0600 leaves 0 and passes.
  for (const auto& [name, mode] : seen) EXPECT_EQ(mode & 077, 0u) << name << " had mode " << std::oct << mode;
  for (const auto& entry : fs::directory_iterator(folder())) EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
}

TEST_F(SupportReportTest, SecondCallWhileCollectingChangesNothing) {
  model_->create("Viewer", "first");
  // No events are processed between the two calls, so this one meets a busy model. It must neither
  // replace the first call's details nor add a file or a second busy change.
  model_->create("Viewer", "second");
  ASSERT_TRUE(waitForReport());
  EXPECT_EQ(busyChanges_, (std::vector<bool>{true, false}));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
  EXPECT_EQ(Report::fromJson(model_->reportText.get())->application, "first");
}

TEST_F(SupportReportTest, FolderFailureKeepsThePreviousReport) {
  model_->create("Viewer", "");
  ASSERT_TRUE(waitForReport());
  const std::string text = model_->reportText.get();
  const auto saved = model_->savedURL.get();
  fs::remove_all(folder());
  // A regular file now holds the folder's name, so the folder cannot be created and the system
  // answers \"Not a directory\". The old folder has to be removed first to free the name.
  std::ofstream(folder()) << "in the way";

  model_->create("Viewer", "");
  ASSERT_TRUE(waitForReport());
  EXPECT_EQ(model_->message.get(),
            "Could not create report: The folder “Diagnostics” could not be created (Not a directory).");
  // The text and path of the first report stay published even though its file was deleted above; a
  // failed attempt changes the message and leaves the last result alone.
  EXPECT_EQ(model_->reportText.get(), text);
  EXPECT_EQ(model_->savedURL.get(), saved);
}

TEST_F(SupportReportTest, MissingCommandStillGivesAReport) {
  // A command that cannot be started becomes an entry with status -1 and the error as its output;
  // the command after it still runs and the report is still saved.
  model_ = SupportDiagnostics::make({{"/nonexistent/olvani-missing", {"-x"}}, {"/usr/bin/uname", {"-s"}}});
  model_->create("Viewer", "");
  ASSERT_TRUE(waitForReport());
  auto report = Report::fromJson(model_->reportText.get());
  ASSERT_TRUE(report);
  ASSERT_EQ(report->commands.size(), 2u);
  EXPECT_EQ(report->commands[0],
            (DiagnosticCommand{"/nonexistent/olvani-missing -x", -1,
                               "The command /nonexistent/olvani-missing could not be started: No such file or "
                               "directory."}));
  EXPECT_EQ(report->commands[1], (DiagnosticCommand{"/usr/bin/uname -s", 0, "Linux\n"}));
}

TEST_F(SupportReportTest, SavesACopyOfTheLastReport) {
  const fs::path copy = home_ / "copy.json";
  // With no report made yet, saving a copy is a no-op: no file, and no message either.
  model_->saveCopy(copy);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(model_->message.get(), "");

  model_->create("Viewer", "");
  ASSERT_TRUE(waitForReport());
  const auto saved = model_->savedURL.get();
  model_->saveCopy(copy);
  EXPECT_EQ(model_->message.get(), "Report copied to copy.json.");
  EXPECT_EQ(readFile(copy), model_->reportText.get());
  // A copy does not become the saved report; savedURL keeps naming the original file.
  EXPECT_EQ(model_->savedURL.get(), saved);

  // The missing parent folder is not created, and the message gives the file name without its
  // path.
  model_->saveCopy(home_ / "missing" / "copy.json");
  EXPECT_EQ(model_->message.get(),
            "Could not save report: The file “copy.json” could not be written (No such file or directory).");
}

TEST_F(SupportReportTest, ControlsDriveTheReportThroughTheirView) {
  // The view works on the fixture's own model, so waitForReport() and the comparison with
  // model_->savedURL below apply to reports started through it.
  SupportDiagnosticsReport view(model_);
  SupportReport& report = view;
  report.create("Viewer", "at 192.168.1.20");
  EXPECT_TRUE(report.busy().get());
  ASSERT_TRUE(waitForReport());
  EXPECT_EQ(report.message().get(), "Report saved on this computer. Nothing was uploaded.");
  EXPECT_EQ(Report::fromJson(report.reportText().get())->application, "at [network address omitted]");
  const fs::path copy = home_ / "copy.json";
  report.saveCopy(copy);
  EXPECT_EQ(readFile(copy), report.reportText().get());
  EXPECT_EQ(report.savedURL().get(), model_->savedURL.get());
  EXPECT_EQ(report.redact("ether a4:83:e7:12:34:56 in " + home_.string()), "ether [hardware address omitted] in ~");
}

TEST(ScreenStateXvfb, CountsTheScreenAndListsItsOutput) {
  EXPECT_EQ(ScreenState::summary().rfind("1 screen attached, main awake, ", 0), 0u) << ScreenState::summary();
  auto screens = ScreenDescription::applicationScreens();
  ASSERT_EQ(screens.size(), 1u);
  ASSERT_TRUE(screens[0].mode);
  EXPECT_EQ(screens[0].mode->pixelWidth, screenWidth);
  EXPECT_EQ(screens[0].mode->pixelHeight, screenHeight);
  EXPECT_EQ(screens[0].scale, 1.0);
  auto displays = ScreenDescription::activeDisplays();
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->size(), 1u);
  const auto& output = displays->front();
  EXPECT_NE(output.id, 0u);
  EXPECT_FALSE(output.builtIn);
  EXPECT_EQ(output.mirrors, 0u);
  // The empty first list leaves out the application's screens, so the text holds just the active
  // output, with the line break that precedes it.
  EXPECT_EQ(ScreenDescription::describe({}, displays),
            "\nDisplay ID " + std::to_string(output.id) + ": built-in 0; mirrors 0; bounds (0.0, 0.0, 1280.0, 800.0)");
}

// The Viewer's line asks its display-sleep probe. Where the X server has display power levels, the
// line follows them; where it has none (as Xvfb often), nobody can tell and the main one is awake.
TEST(ScreenStateXvfb, ViewerLineFollowsTheDisplaySleepProbe) {
  auto dpms = std::make_shared<X11Dpms>();
  ASSERT_TRUE(dpms->hasDisplay());
  const auto sources = ViewerScreenState::sources(std::make_shared<DisplaySleepProbe>(dpms));
  ASSERT_TRUE(sources.mainAsleep);
  // Both sides are optional: an empty value means that the server cannot tell, and the source has
  // to pass that on instead of turning it into false.
  EXPECT_EQ(sources.mainAsleep(), dpms->asleep());
  if (dpms->asleep().has_value()) {
    ASSERT_EQ(dpms->forceOff(), 0);
    // A non-fatal check, so that a mismatch here still lets forceOn() run. The X server would
    // otherwise stay asleep for the awake check below.
    EXPECT_EQ(ScreenState::summary(sources).rfind("1 screen attached, main asleep, ", 0), 0u);
    ASSERT_EQ(dpms->forceOn(), 0);
  }
  EXPECT_EQ(ViewerScreenState::summary().rfind("1 screen attached, main awake, ", 0), 0u)
      << ViewerScreenState::summary();
}

}  // namespace
}  // namespace olvani::testing
