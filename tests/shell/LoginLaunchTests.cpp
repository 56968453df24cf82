/*
 * Exercises LoginLaunch, which keeps a desktop entry in an autostart folder, and the quoting of
 * the Exec value inside that entry. The fixture builds each object over a temporary folder, so the
 * files written by setEnabled can be read back and compared. The tests go from the exact content,
 * through the label taken from a bundle's Info.json, to rewriting, removal of retired entries and
 * refusals. A refusal arrives as a CorvelError, and the folder must then be as it was before the
 * call. The last test needs no files and calls DesktopEntry::execValue directly.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/bundle/AppBundle.h"
#include "shared/foundation/CorvelError.h"
#include "shared/shell/DesktopEntry.h"
#include "shared/shell/LoginLaunch.h"
#include "tests/shell/ShellTestSupport.h"

namespace olvani {
namespace {

namespace fs = std::filesystem;
using testing::readWhole;
using testing::TemporaryFolder;
using testing::writeWhole;

class LoginLaunchTest : public ::testing::Test {
 protected:
  fs::path autostart() const { return folder_.path() / "config" / "autostart"; }

  // Label and identifier part ways when no identifier is given: the label falls back to
  // localIdentifier plus ".login", while the constructor still receives nullopt and so knows there
  // is none. With the default, the label is "app.olvani.Olvani.login" and the file is that name
  // plus ".desktop".
  LoginLaunch make(const fs::path& application, std::optional<std::string> identifier = "app.olvani.Olvani",
                   LoginLaunch::ImageProbe probe = {}) const {
    return LoginLaunch(identifier.value_or(LoginLaunch::localIdentifier) + ".login", application, "Olvani", identifier,
                       autostart(), std::move(probe));
  }

  TemporaryFolder folder_;
};

TEST_F(LoginLaunchTest, WritesTheEntryWithTheExactBytes) {
  const fs::path app = folder_.path() / "Applications" / "Olvani.app";
  make(app).setEnabled(true);
  // The application path is pasted in unescaped, so this comparison relies on the temporary
  // folder's path having no character that Exec quoting changes.
  EXPECT_EQ(readWhole(autostart() / "app.olvani.Olvani.login.desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Olvani\n"
            "Exec=\"" +
                app.string() +
                "/Olvani\"\n"
                "X-GNOME-Autostart-enabled=true\n"
                "X-Olvani-Bundle-Identifier=app.olvani.Olvani\n");
}

TEST_F(LoginLaunchTest, WithoutAnIdentifierTheLocalLabelAndNoIdentifierKey) {
  const fs::path app = folder_.path() / "Olvani.app";
  // The label comes from the bundle: an information list without an identifier.
  fs::create_directories(app);
  writeWhole(app / "Info.json", "{\"CFBundleShortVersionString\": \"1.0\"}");
  LoginLaunch fromBundle(platform::AppBundle::forExecutable(app / "Olvani"));
  EXPECT_EQ(fromBundle.label(), "local.olvani.login");
  EXPECT_EQ(fromBundle.executable(), "Olvani");
  EXPECT_FALSE(fromBundle.bundleIdentifier());

  // The object read from the bundle was only asked for its values. The one that writes comes from
  // make, which directs it to the test's own autostart folder.
  make(app, std::nullopt).setEnabled(true);
  const std::string bytes = readWhole(autostart() / "local.olvani.login.desktop");
  EXPECT_NE(bytes.find("Exec="), std::string::npos);
  EXPECT_EQ(bytes.find("X-Olvani-Bundle-Identifier"), std::string::npos);
}

TEST_F(LoginLaunchTest, TheBundlesIdentifierNamesTheEntry) {
  const fs::path app = folder_.path() / "Olvani.app";
  writeWhole(app / "Info.json", "{\"CFBundleIdentifier\": \"app.olvani.Olvani\"}");
  ::setenv("XDG_CONFIG_HOME", (folder_.path() / "config").c_str(), 1);
  // The variable is set only while the object is constructed. The directory checks come after it
  // is gone, so they hold only if the folder was settled in the constructor.
  LoginLaunch fromBundle(platform::AppBundle::forExecutable(app / "Olvani"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(fromBundle.label(), "app.olvani.Olvani.login");
  EXPECT_EQ(fromBundle.directory(), autostart());
  EXPECT_EQ(fromBundle.file(), autostart() / "app.olvani.Olvani.login.desktop");
}

TEST_F(LoginLaunchTest, AnUnchangedEntryIsNotWrittenAgain) {
  const fs::path app = folder_.path() / "Olvani.app";
  const LoginLaunch login = make(app);
  login.setEnabled(true);
  const fs::path file = login.file();
  // Back-date the file: a second write would give it the present time.
  const auto past = fs::last_write_time(file) - std::chrono::hours(1);
  fs::last_write_time(file, past);
  // The inode shows a replacement that the time alone could miss: a new file renamed over the old
  // one has another inode, even if its time were copied.
  const auto inode = [&] {
    struct stat info {};
    ::stat(file.c_str(), &info);
    return info.st_ino;
  };
  const auto before = inode();
  login.setEnabled(true);
  EXPECT_EQ(fs::last_write_time(file), past);
  EXPECT_EQ(inode(), before);

  // Started from another place, the entry follows the program.
  const fs::path moved = folder_.path() / "elsewhere" / "Olvani.app";
  // The identifier is the same, so the label and the file are too; only the Exec path differs, and
  // that must be enough to cause a write.
  make(moved).setEnabled(true);
  EXPECT_NE(fs::last_write_time(file), past);
  EXPECT_NE(readWhole(file).find(moved.string()), std::string::npos);
}

TEST_F(LoginLaunchTest, RetiredEntriesAreRemovedButNeverTheCurrentOne) {
  ASSERT_FALSE(LoginLaunch::retiredLabels().empty());
  const std::string retired = LoginLaunch::retiredLabels().front();
  writeWhole(autostart() / (retired + ".desktop"), "[Desktop Entry]\n");
  writeWhole(autostart() / "someone.else.desktop", "[Desktop Entry]\n");
  make(folder_.path() / "Olvani.app").setEnabled(true);
  EXPECT_FALSE(fs::exists(autostart() / (retired + ".desktop")));
  EXPECT_TRUE(fs::exists(autostart() / "someone.else.desktop"));

  // An application whose label is the retired one keeps its entry.
  LoginLaunch same(retired, folder_.path() / "Olvani.app", "Olvani", std::nullopt, autostart());
  // The first call creates the entry under a retired label. The second starts with that file
  // already there, and the cleanup must not take it for a leftover.
  same.setEnabled(true);
  same.setEnabled(true);
  EXPECT_TRUE(fs::exists(autostart() / (retired + ".desktop")));
}

TEST_F(LoginLaunchTest, DisablingRemovesTheEntryAndLeavesRetiredOnesAlone) {
  const LoginLaunch login = make(folder_.path() / "Olvani.app");
  EXPECT_NO_THROW(login.setEnabled(false));  // nothing to remove
  login.setEnabled(true);
  const std::string retired = LoginLaunch::retiredLabels().front();
  // Written after enabling, because enabling would have removed it and the last check would prove
  // nothing.
  writeWhole(autostart() / (retired + ".desktop"), "[Desktop Entry]\n");
  login.setEnabled(false);
  EXPECT_FALSE(fs::exists(login.file()));
  EXPECT_TRUE(fs::exists(autostart() / (retired + ".desktop")));
}

TEST_F(LoginLaunchTest, RefusalsChangeNothingOnDisk) {
  struct Case {
    const char* what;
    fs::path application;
    bool onImage;
    std::string message;
  };
  const std::string notPackaged = "Launch at login needs the packaged .app. Open the app from its installed location.";
  const std::string onImage = "Move this app to Applications and reopen it before enabling Launch at Login.";
  const std::string badPath =
      "Launch at login can’t start the app from a path with control characters. Move the app to Applications and "
      "reopen it.";
  // Each row has a single reason to be refused. The mounted image row has an acceptable path, so
  // only the probe's answer can refuse it; in the other rows the probe says false and the path
  // decides. Written out raw, the newline row would put a second Exec line into the entry.
  const std::vector<Case> cases = {
      {"build folder", folder_.path() / "build" / "viewer", false, notPackaged},
      {"upper-case extension", folder_.path() / "Olvani.APP", false, notPackaged},
      {"on a mounted image", folder_.path() / "Olvani.app", true, onImage},
      {"newline in the path", folder_.path() / "a\nExec=/bin/evil" / "Olvani.app", false, badPath},
      {"tab in the path", folder_.path() / "a\tb" / "Olvani.app", false, badPath},
      {"not UTF-8", folder_.path() / "caf\xe9" / "Olvani.app", false, badPath},
  };
  const std::string retired = LoginLaunch::retiredLabels().front();
  writeWhole(autostart() / (retired + ".desktop"), "kept");
  for (const auto& c : cases) {
    const bool onImageAnswer = c.onImage;
    const LoginLaunch login =
        make(c.application, "app.olvani.Olvani", [onImageAnswer](const fs::path&) { return onImageAnswer; });
    try {
      login.setEnabled(true);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const CorvelError& error) {
      EXPECT_EQ(error.message(), c.message) << c.what;
    }
    EXPECT_FALSE(fs::exists(login.file())) << c.what;
    // The retired file must keep its content as well: a refusal has to come before the cleanup of
    // retired entries, not just before the write.
    EXPECT_EQ(readWhole(autostart() / (retired + ".desktop")), "kept") << c.what;
  }
}

// Two layers of escaping are stacked. Inside the quotes, a double quote, dollar sign, backtick or
// backslash gets a backslash, and then the entry's string rule doubles every backslash. So a
// dollar sign ends up behind two backslashes and one backslash becomes four. A percent sign is
// doubled, since a single one starts a field code.
TEST(LoginLaunchExec, QuotesThePathByTheDesktopEntryRules) {
  struct Case {
    std::string path;
    std::optional<std::string> exec;
  };
  // The explicit length 11 keeps the zero byte and what follows it, where a plain literal would
  // end at the zero. The literal with \x7f is split because a hex escape takes in every hex digit
  // after it, and "b" is one.
  const std::vector<Case> cases = {
      {"/opt/Olvani.app/Olvani", "\"/opt/Olvani.app/Olvani\""},
      {"/home/a b/Olvani.app/Olvani", "\"/home/a b/Olvani.app/Olvani\""},
      {"/home/say \"hi\"/O", "\"/home/say \\\\\"hi\\\\\"/O\""},
      {"/home/$HOME/O", "\"/home/\\\\$HOME/O\""},
      {"/home/`id`/O", "\"/home/\\\\`id\\\\`/O\""},
      {"/home/back\\slash/O", "\"/home/back\\\\\\\\slash/O\""},
      {"/home/100%u/O", "\"/home/100%%u/O\""},
      {"/home/'single'/O", "\"/home/'single'/O\""},
      {"/home/caf\xc3\xa9/O", "\"/home/caf\xc3\xa9/O\""},
      {"/home/a\nb/O", std::nullopt},
      {"/home/a\rb/O", std::nullopt},
      {std::string("/home/a\0b/O", 11), std::nullopt},
      {"/home/a\x7f"
       "b/O",
       std::nullopt},
      {"/home/\xff/O", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DesktopEntry::execValue(c.path), c.exec) << c.path;
}

}  // namespace
}  // namespace olvani
