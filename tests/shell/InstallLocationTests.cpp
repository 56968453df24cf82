/*
 * Tests the offer to move a bundle from a mounted disk image into Applications, from the decision
 * to ask through the swap, the trash and the launcher entry to the relaunch. The fixture points
 * the home and data folders into a temporary folder, and most tests do real file work there
 * through a System whose callbacks take answers from the fixture and record calls in it. Answers
 * must therefore be queued before offerMove runs, and the records are read afterwards. One test
 * uses the live System on a real read-only mount instead, with a child process standing in for the
 * application that has to end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLocale>
#include <QProcess>
#include <QUrl>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/shell/InstallLocation.h"
#include "tests/shell/ShellTestSupport.h"

namespace olvani {
namespace {

namespace fs = std::filesystem;
using testing::readWhole;
using testing::spinUntil;
using testing::TemporaryFolder;
using testing::writeWhole;

// Answers alerts from a script and keeps what they said.
struct AlertRecorder {
  std::vector<ShellAlert> shown;
  // Button indexes, used up from the front, one for each alert. In these tests 0 accepts the move
  // or dismisses the error alert, and 1 is "Not Now".
  std::vector<int> answers;
  AlertPresenter presenter() {
    // The callback holds a pointer to this recorder, so the recorder must outlive every System
    // that carries it.
    return [this](const ShellAlert& alert) {
      shown.push_back(alert);
      // An alert nobody scripted gets -1, which offerMove takes as a refusal, so a forgotten
      // answer cannot start a move.
      if (answers.empty()) return -1;
      int answer = answers.front();
      answers.erase(answers.begin());
      return answer;
    };
  }
};

// A bundle whose executable notes, beside the Applications folder, that it was started.
void makeBundle(const fs::path& bundle, const std::string& marker) {
  // The nested folder, the executable bit and the symbolic link are there so that the tests can
  // tell a full copy from one that took only plain files.
  fs::create_directories(bundle / "Resources" / "nested");
  writeWhole(bundle / "Info.json", "{\"CFBundleIdentifier\": \"app.olvani.test\"}");
  writeWhole(bundle / "Resources" / "nested" / "marker", marker);
  // Writes its own path, a space and its arguments to relaunched.txt in the folder that holds the
  // bundle. Started from Applications/Olvani.app, it leaves Applications/relaunched.txt.
  writeWhole(bundle / "Olvani", "#!/bin/sh\necho \"$0 $*\" > \"$(dirname \"$0\")/../relaunched.txt\"\n");
  fs::permissions(bundle / "Olvani", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // The target is relative, so the link still resolves inside a copy and does not point back at
  // the source.
  fs::create_symlink("nested/marker", bundle / "Resources" / "link");
}

class InstallLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare whole English sentences, so the default locale must not depend on the
    // machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Both variables are saved before they are overwritten. The tests expect the trash below the
    // data folder, so without the override replaced bundles could end up in the real user's trash.
    saveEnvironment("HOME");
    saveEnvironment("XDG_DATA_HOME");
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home() / ".local" / "share").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // A variable that was not set is removed again, because an empty value is not the same as
      // none.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    QLocale::setDefault(QLocale::c());
  }
  void saveEnvironment(const char* name) {
    // The value is copied at once into a string, since a later setenv may invalidate the pointer
    // getenv returned.
    const char* value = std::getenv(name);
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  fs::path home() const { return folder_.path() / "home"; }
  fs::path applications() const { return home() / "Applications"; }
  fs::path trash() const { return home() / ".local" / "share" / "Trash"; }
  fs::path launchers() const { return home() / ".local" / "share" / "applications"; }
  // The trash entry's record of where an item came from.
  std::string trashedFrom(const std::string& name) const {
    // Without a Path line the whole record is returned, so a failed comparison prints what was
    // there.
    const std::string info = readWhole(trash() / "info" / (name + ".trashinfo"));
    const auto start = info.find("\nPath=");
    if (start == std::string::npos) return info;
    // The search starts one past the newline that was matched, or it would find that one again.
    // For "[Trash Info]\nPath=/a%20b\n", start is 12, the path begins at 18, and the result is "/a
    // b".
    const auto end = info.find('\n', start + 1);
    return QUrl::fromPercentEncoding(QByteArray::fromStdString(info.substr(start + 6, end - start - 6))).toStdString();
  }

  // A system on a writable folder that a fake calls read-only.
  InstallLocation::System fakeSystem(const fs::path& source, bool readOnly = true) {
    // Only the answers about the system are faked: files are still copied and renamed for real in
    // the temporary folder. The callbacks capture the fixture, so the System must not be used
    // after the test.
    InstallLocation::System system;
    system.source = source;
    // Lets a test describe a program that is not in a bundle just by giving a source without the
    // .app extension.
    system.packaged = source.extension() == ".app";
    system.executable = "Olvani";
    system.identifier = "app.olvani.test";
    system.applications = applications();
    system.launchers = launchers();
    system.imageRoots = {folder_.path() / "media", folder_.path() / "mnt"};
    system.readOnly = [readOnly](const fs::path&) { return std::optional<bool>(readOnly); };
    system.alert = alerts_.presenter();
    system.quitOtherCopies = [this](const std::vector<std::string>& identifiers) { askedToQuit_ = identifiers; };
    // Records the relaunch command and reports success without running it, so no process ever
    // waits for the made-up pid below.
    system.startShell = [this](const std::vector<std::string>& arguments) {
      started_ = arguments;
      return true;
    };
    system.rename = [this](const fs::path& from, const fs::path& to, unsigned flags) {
      // Recorded before any refusal, so failed attempts show up in renames_ and count towards
      // failPlainRename_.
      renames_.push_back(flags);
      // Only calls with flags are refused; a plain rename goes on to the next check, as on a file
      // system that lacks the flags.
      if (flags != 0 && refuseFlags_) return EINVAL;
      // The count includes the call just recorded, so it starts at 1 and the default of 0 never
      // matches.
      if (failPlainRename_ == static_cast<int>(renames_.size())) return EIO;
      return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
    };
    system.pid = 4242;
    return system;
  }

  TemporaryFolder folder_;
  AlertRecorder alerts_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  // Empty means the callback was never called, which differs from a call with an empty list.
  std::optional<std::vector<std::string>> askedToQuit_;
  std::optional<std::vector<std::string>> started_;
  // The flags of every rename, in order; whether flags are refused as a network file system
  // does; which rename (counted from 1) fails.
  std::vector<unsigned> renames_;
  bool refuseFlags_ = false;
  int failPlainRename_ = 0;
};

TEST_F(InstallLocationTest, OffersTheMoveOnlyFromAReadOnlyMountUnderAnImageRoot) {
  struct Case {
    const char* what;
    fs::path source;
    std::optional<bool> readOnly;
    bool offered;
  };
  // An offer needs all of these at once: a bundle, below an image root, on a mount known to be
  // read-only, and not already in Applications. Most refused cases break just one condition.
  // "mediaextra" begins with the letters of "media", so it catches a comparison of strings where
  // whole path components are meant.
  const fs::path media = folder_.path() / "media";
  const std::vector<Case> cases = {
      {"read-only image", media / "user" / "Olvani" / "Olvani.app", true, true},
      {"read-only image, second root", folder_.path() / "mnt" / "Olvani.app", true, true},
      {"writable removable disk", media / "user" / "Stick" / "Olvani.app", false, false},
      {"mount not readable", media / "Olvani.app", std::nullopt, false},
      {"already installed", applications() / "Olvani.app", true, false},
      {"read-only elsewhere", folder_.path() / "opt" / "Olvani.app", true, false},
      {"a root's name as a prefix only", folder_.path() / "mediaextra" / "Olvani.app", true, false},
      {"not a bundle", media / "user" / "Olvani" / "build" / "viewer", true, false},
  };
  for (const auto& c : cases) {
    auto system = fakeSystem(c.source);
    const auto readOnly = c.readOnly;
    // Replaces the fixture's callback because it can only say yes or no, while one case needs
    // "unknown".
    system.readOnly = [readOnly](const fs::path&) { return readOnly; };
    const auto offer = InstallLocation::offer(system);
    EXPECT_EQ(offer.has_value(), c.offered) << c.what;
    if (offer) {
      EXPECT_EQ(offer->destination, applications() / "Olvani.app") << c.what;
    }
  }
}

TEST_F(InstallLocationTest, TheQuestionNamesTheRetiredCopiesItReplaces) {
  const fs::path source = folder_.path() / "media" / "Olvani.app";
  const std::string first =
      "It’s running from the disk image. From Applications it can open at login and keep itself up to date.";
  // The offer is made anew after each change to the folder, because it carries the list of retired
  // copies found at that moment.
  auto offer = InstallLocation::offer(fakeSystem(source));
  ASSERT_TRUE(offer);
  EXPECT_TRUE(offer->retiredCopies.empty());
  ShellAlert alert = InstallLocation::question("Olvani", *offer);
  EXPECT_EQ(alert.message, "Move Olvani to Applications?");
  EXPECT_EQ(alert.informative, first);
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Move to Applications", "Not Now"}));

  fs::create_directories(applications() / "Olvani Viewer.app");
  offer = InstallLocation::offer(fakeSystem(source));
  EXPECT_EQ(InstallLocation::question("Olvani", *offer).informative,
            first + " It replaces Olvani Viewer, which goes to the Trash.");

  // Created after the Viewer but named before it in the text, so the order does not come from
  // creation time.
  fs::create_directories(applications() / "Olvani Host.app");
  offer = InstallLocation::offer(fakeSystem(source));
  EXPECT_EQ(InstallLocation::question("Olvani", *offer).informative,
            first + " It replaces Olvani Host and Olvani Viewer, which goes to the Trash.");

  // A retired bundle of the running bundle's own name is the destination, not a retired copy.
  offer = InstallLocation::offer(fakeSystem(folder_.path() / "media" / "Olvani Viewer.app"));
  EXPECT_EQ(InstallLocation::question("Olvani", *offer).informative,
            first + " It replaces Olvani Host, which goes to the Trash.");
  // The destination keeps the running bundle's own file name and is not fixed to Olvani.app.
  EXPECT_EQ(offer->destination, applications() / "Olvani Viewer.app");
}

TEST_F(InstallLocationTest, DecliningChangesNothing) {
  const fs::path source = folder_.path() / "media" / "Olvani.app";
  makeBundle(source, "new");
  // 1 is the "Not Now" button and -1 stands for no button at all; both must count as a refusal.
  for (int answer : {1, -1}) {
    alerts_.answers = {answer};
    EXPECT_FALSE(InstallLocation::offerMove("Olvani", fakeSystem(source)));
  }
  // One question for each round, and no error alert after a refusal.
  EXPECT_EQ(alerts_.shown.size(), 2u);
  // Not even the Applications folder may be created before the user agrees.
  EXPECT_FALSE(fs::exists(applications()));
  EXPECT_FALSE(askedToQuit_);
  EXPECT_FALSE(started_);
}

TEST_F(InstallLocationTest, TheRelaunchScriptGetsItsValuesAsArguments) {
  // With sh -c, the word after the script becomes $0, so "sh" fills that place, 123 becomes $1 and
  // the path $2. The space and the $x in the path reach exec unchanged because the shell never
  // parses them as script.
  EXPECT_EQ(InstallLocation::relaunchArguments(123, "/home/u/Applications/O $x.app/Olvani"),
            (std::vector<std::string>{"-c", InstallLocation::relaunchScript, "sh", "123",
                                      "/home/u/Applications/O $x.app/Olvani"}));
  // kill -0 sends no signal and only tests whether the process can still be signalled, so the loop
  // polls every 0.2 seconds until it is gone. exec then turns the shell itself into the new copy.
  EXPECT_EQ(std::string(InstallLocation::relaunchScript),
            "while kill -0 \"$1\" 2>/dev/null; do /bin/sleep 0.2; done\nexec \"$2\"");
}

TEST_F(InstallLocationTest, AFailedCopyKeepsTheInstalledCopyAndSaysWhy) {
  const fs::path source = folder_.path() / "media" / "Olvani.app";
  makeBundle(source, "new");
  // A pipe cannot be copied, so the copy fails half-way.
  ASSERT_EQ(::mkfifo((source / "Resources" / "pipe").c_str(), 0600), 0);
  makeBundle(applications() / "Olvani.app", "old");
  fs::create_directories(applications() / "Olvani Viewer.app");
  // The first answer accepts the move, the second dismisses the error alert.
  alerts_.answers = {0, 0};

  EXPECT_FALSE(InstallLocation::offerMove("Olvani", fakeSystem(source)));

  ASSERT_EQ(alerts_.shown.size(), 2u);
  EXPECT_EQ(alerts_.shown[1].message, "Couldn’t move Olvani");
  // rfind with position 0 can match only at the start, so this tests for a prefix without
  // searching the rest.
  EXPECT_EQ(alerts_.shown[1].informative.rfind(
                "Drag Olvani to the Applications folder in the disk image window instead.\n\n", 0),
            0u)
      << alerts_.shown[1].informative;
  // The fixed advice is 74 bytes long including its two newlines, so more than 80 means that at
  // least 7 bytes of description follow.
  EXPECT_GT(alerts_.shown[1].informative.size(), 80u) << "the error's description is missing";
  EXPECT_EQ(readWhole(applications() / "Olvani.app" / "Resources" / "nested" / "marker"), "old");
  EXPECT_TRUE(fs::exists(applications() / "Olvani Viewer.app"));
  // The installed copy and the retired Viewer may go to the trash only once the new copy is
  // complete.
  EXPECT_FALSE(fs::exists(trash() / "files"));
  // Only the two bundles are left: no half copy beside them.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(applications())) names.push_back(entry.path().filename());
  // A directory is listed in no particular order. After sorting, "Olvani Viewer.app" comes first
  // because a space sorts before a full stop.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Olvani Viewer.app", "Olvani.app"}));
  EXPECT_FALSE(started_);
  // The other copies are asked to quit even though the copy then fails. The list holds the
  // identifiers of both retired applications and then the bundle's own.
  EXPECT_EQ(askedToQuit_, (std::vector<std::string>{"app.olvani.host", "app.olvani.viewer", "app.olvani.test"}));
}

// A child that stands for the process the relaunch script waits for.
class StandIn {
 public:
  StandIn() {
    pid_ = fork();
    if (pid_ == 0) {
      pause();
      // _exit skips the exit handlers and buffered output inherited from the test process, which
      // must not run twice.
      _exit(0);
    }
  }
  ~StandIn() { end(); }
  pid_t pid() const { return pid_; }
  void end() {
    // Covers a failed fork and a second call. It also keeps kill from getting -1, which would
    // signal every process this user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // The child must be reaped here: a zombie still answers kill -0, so the relaunch script would
    // go on waiting.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(InstallLocationTest, MovesARealBundleFromAReadOnlyMount) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  // A mount namespace of this thread's own, so nothing outlives the test.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "this machine refuses a private mount namespace";
  }
  const fs::path image = folder_.path() / "image";
  const fs::path mountPoint = folder_.path() / "media" / "user" / "Olvani";
  makeBundle(image / "Olvani.app", "new");
  fs::create_directories(mountPoint);
  // Two calls are needed, because Linux ignores the read-only flag on the first bind and applies
  // it only on a remount.
  if (mount(image.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, mountPoint.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    GTEST_SKIP() << "this machine refuses a read-only bind mount";
  }
  // Being local, this unmounts before the fixture removes its temporary folder, which could not be
  // emptied through a read-only mount. MNT_DETACH works even while something still has the mount
  // open.
  struct Unmount {
    fs::path point;
    ~Unmount() { umount2(point.c_str(), MNT_DETACH); }
  } unmount{mountPoint};

  makeBundle(applications() / "Olvani.app", "old");
  makeBundle(applications() / "Olvani Host.app", "retired");
  // Must be alive before offerMove, which hands its pid to the relaunch script.
  StandIn standIn;

  // The real system, but for the test's folders, its answer and the process to wait for.
  auto system = InstallLocation::System::live();
  system.source = mountPoint / "Olvani.app";
  system.packaged = true;
  system.executable = "Olvani";
  system.identifier = "app.olvani.test";
  system.applications = applications();
  system.imageRoots = {folder_.path() / "media"};
  system.alert = alerts_.presenter();
  system.pid = standIn.pid();
  alerts_.answers = {0};
  // Checks the real mount probe by itself first, so a missing offer further down is not mistaken
  // for a fault in the move.
  EXPECT_TRUE(InstallLocation::System::live().readOnly(system.source).value_or(false));

  ASSERT_TRUE(InstallLocation::offerMove("Olvani", system));

  // A second alert would be the error alert, so its text is printed to explain the failure.
  ASSERT_EQ(alerts_.shown.size(), 1u) << alerts_.shown.back().informative;
  EXPECT_EQ(alerts_.shown[0].informative,
            "It’s running from the disk image. From Applications it can open at login and keep itself up to date. "
            "It replaces Olvani Host, which goes to the Trash.");
  const fs::path installed = applications() / "Olvani.app";
  EXPECT_EQ(readWhole(installed / "Resources" / "nested" / "marker"), "new");
  EXPECT_EQ(fs::read_symlink(installed / "Resources" / "link"), "nested/marker");
  // Without the owner's execute bit the script's exec could not start the copy.
  EXPECT_NE(fs::status(installed / "Olvani").permissions() & fs::perms::owner_exec, fs::perms::none);
  // The copy it replaced went to the trash from beside the new one, after the swap.
  EXPECT_EQ(readWhole(trash() / "files" / "Olvani.app" / "Resources" / "nested" / "marker"), "old");
  // Recorded where it was installed, so "Restore" puts it back there, not in the staging folder.
  EXPECT_EQ(trashedFrom("Olvani.app"), installed.string());
  EXPECT_EQ(readWhole(trash() / "files" / "Olvani Host.app" / "Resources" / "nested" / "marker"), "retired");
  EXPECT_FALSE(fs::exists(applications() / "Olvani Host.app"));
  EXPECT_EQ(trashedFrom("Olvani Host.app"), (applications() / "Olvani Host.app").string());
  // Menus list the new copy.
  EXPECT_EQ(readWhole(launchers() / "app.olvani.test.desktop"),
            *InstallLocation::launcherEntry(installed, "Olvani", "app.olvani.test"));

  // The new copy starts only once the process it waits for has ended.
  const fs::path relaunched = applications() / "relaunched.txt";
  EXPECT_FALSE(fs::exists(relaunched));
  standIn.end();
  // The shell creates the file before echo fills it, so its existence alone is not enough to read
  // it.
  ASSERT_TRUE(spinUntil([&] { return fs::exists(relaunched) && !readWhole(relaunched).empty(); }));
  // The space before the newline comes from "$0 $*" with no arguments, which shows that the copy
  // is started without any.
  EXPECT_EQ(readWhole(relaunched), (installed / "Olvani").string() + " \n");
}

// Where the home's file system has no renameat2 flags (network and user-space file systems
// answer EINVAL), the whole new copy still takes the installed copy's place by plain renames;
// the replaced copy's trash entry names the place it was installed at.
TEST_F(InstallLocationTest, AFileSystemWithoutRenameFlagsStillGetsTheWholeCopy) {
  const fs::path source = folder_.path() / "media" / "Olvani.app";
  makeBundle(source, "new");
  refuseFlags_ = true;
  // The first round installs into an empty place, the second replaces an installed copy; each
  // takes a different path through the renames.
  for (bool replacing : {false, true}) {
    SCOPED_TRACE(replacing);
    renames_.clear();
    if (replacing) {
      // Clears the first round's copy, so the marker "old" can only come from the bundle made
      // next.
      fs::remove_all(applications() / "Olvani.app");
      makeBundle(applications() / "Olvani.app", "old");
    }
    alerts_.answers = {0};
    ASSERT_TRUE(InstallLocation::offerMove("Olvani", fakeSystem(source)));
    EXPECT_EQ(readWhole(applications() / "Olvani.app" / "Resources" / "nested" / "marker"), "new");
    // Each list starts with the refused call. A fresh install then needs one plain rename. A
    // replacement needs three, because without an exchange the installed copy has to step aside
    // before the new one can take its name.
    const std::vector<unsigned> expected =
        replacing ? std::vector<unsigned>{RENAME_EXCHANGE, 0, 0, 0} : std::vector<unsigned>{RENAME_NOREPLACE, 0};
    EXPECT_EQ(renames_, expected);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(applications())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, (std::vector<std::string>{"Olvani.app"})) << "the staging folder is left behind";
  }
  // Only the replacing round puts anything in the trash, so this is checked once after the loop.
  EXPECT_EQ(readWhole(trash() / "files" / "Olvani.app" / "Resources" / "nested" / "marker"), "old");
  EXPECT_EQ(trashedFrom("Olvani.app"), (applications() / "Olvani.app").string());
}

// The new copy cannot take the name (the second of the plain renames fails): the installed copy
// is put back and nothing goes to the trash.
TEST_F(InstallLocationTest, WithoutRenameFlagsAFailedSwapPutsTheInstalledCopyBack) {
  const fs::path source = folder_.path() / "media" / "Olvani.app";
  makeBundle(source, "new");
  makeBundle(applications() / "Olvani.app", "old");
  refuseFlags_ = true;
  // Call 1 is the refused exchange, call 2 moves the installed copy aside, and call 3 would put
  // the new one in place. Only that call fails, so the rename that puts the old copy back goes
  // through.
  failPlainRename_ = 3;
  alerts_.answers = {0, 0};
  EXPECT_FALSE(InstallLocation::offerMove("Olvani", fakeSystem(source)));
  ASSERT_EQ(alerts_.shown.size(), 2u);
  // This is the system's text for EIO, so the cause of the failed rename must reach the user.
  EXPECT_NE(alerts_.shown[1].informative.find("Input/output error"), std::string::npos) << alerts_.shown[1].informative;
  EXPECT_EQ(readWhole(applications() / "Olvani.app" / "Resources" / "nested" / "marker"), "old");
  EXPECT_FALSE(fs::exists(trash() / "files"));
  // A failed move must not create even the launcher folder, let alone an entry for a copy that is
  // not there.
  EXPECT_FALSE(fs::exists(launchers()));
  EXPECT_FALSE(started_);
}

// The installed copy gets a launcher entry, quoted as the autostart entry is; the bundles of
// earlier releases that go to the trash take theirs with them.
TEST_F(InstallLocationTest, TheInstalledCopyGetsALauncherEntryAndTrashedOnesLoseTheirs) {
  const fs::path source = folder_.path() / "media" / "Olvani.app";
  makeBundle(source, "new");
  makeBundle(applications() / "Olvani Viewer.app", "retired");
  testing::writeWhole(launchers() / "app.olvani.viewer.desktop", "the former Viewer's entry");
  // Belongs to neither the new copy nor a retired one, so it must survive the clean-up.
  testing::writeWhole(launchers() / "other.desktop", "another application's entry");
  alerts_.answers = {0};
  ASSERT_TRUE(InstallLocation::offerMove("Olvani", fakeSystem(source)));

  const std::string program = (applications() / "Olvani.app" / "Olvani").string();
  // Exec is a command line and therefore quoted, while TryExec is a bare path and is not.
  EXPECT_EQ(readWhole(launchers() / "app.olvani.test.desktop"),
            "[Desktop Entry]\nType=Application\nName=Olvani\nExec=\"" + program + "\"\nTryExec=" + program +
                "\nTerminal=false\nCategories=Utility;\nX-Olvani-Bundle-Identifier=app.olvani.test\n");
  EXPECT_FALSE(fs::exists(launchers() / "app.olvani.viewer.desktop"));
  EXPECT_TRUE(fs::exists(launchers() / "other.desktop"));

  // In Exec, $ becomes \\$ because it is escaped once for the quotes and the backslash again for
  // the file format, and % doubles because a single one starts a field code. Name and TryExec keep
  // the characters as they are. A missing identifier only drops its line, but a newline in the
  // path or the identifier gives no entry at all, since it would add a line of its own, such as a
  // second Exec.
  struct Case {
    fs::path bundle;
    std::optional<std::string> identifier;
    std::optional<std::string> entry;
  } cases[] = {
      {R"(/home/a b/Applications/O $x"y%.app)", std::nullopt,
       "[Desktop Entry]\nType=Application\n"
       R"(Name=O $x"y%)"
       "\n"
       R"(Exec="/home/a b/Applications/O \\$x\\"y%%.app/Olvani")"
       "\n"
       R"(TryExec=/home/a b/Applications/O $x"y%.app/Olvani)"
       "\nTerminal=false\nCategories=Utility;\n"},
      {"/home/u/Applications/O\nExec=evil.app", "app.olvani.test", std::nullopt},
      {"/home/u/Applications/Olvani.app", "app\nExec=evil", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InstallLocation::launcherEntry(c.bundle, "Olvani", c.identifier), c.entry) << c.bundle;
  }
  // Without an identifier the file gets a fixed name, so there is always a path to write to.
  EXPECT_EQ(InstallLocation::launcherFile("/x", std::nullopt), fs::path("/x/local.olvani.desktop"));
}

TEST(InstallLocationProbe, OnlyReadOnlyMountsUnderTheImageRootsCount) {
  // This machine's root file system is no image; the image roots are the removable-media ones.
  EXPECT_FALSE(InstallLocation::onMountedImage(fs::temp_directory_path() / "Olvani.app"));
  // The comparison includes the order, so adding or moving a root means changing this list too.
  EXPECT_EQ(InstallLocation::imageRoots(), (std::vector<fs::path>{"/media", "/run/media", "/mnt"}));
}

}  // namespace
}  // namespace olvani
