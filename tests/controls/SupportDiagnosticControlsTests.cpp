/*
 * Drives the diagnostic report panel through a fake support report: the panel's create callback
 * calls the fake, the test then makes that report finish or fail, and the panel's buttons and
 * message line are read back. Panel and test share the one fake, so calls that the panel makes are
 * found in the fake's lists. Opening a file is caught by a URL handler in place of the desktop,
 * and copying is checked on the application's real clipboard. Lookup tables are cleared first, so
 * the texts compared are the English keys themselves.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <memory>

#include "shared/controls/ControlActionStyle.h"
#include "shared/controls/ControlFootnote.h"
#include "shared/foundation/TextLookup.h"
#include "tests/controls/ControlsFakes.h"
#include "viewer/controls/SupportDiagnosticControls.h"

namespace olvani::testing {
namespace {

// Takes the URLs QDesktopServices is asked to open, in place of the desktop.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  // Qt calls the handler by the slot's name, so "open" must match the slot below and the class
  // needs Q_OBJECT. The registration holds for the whole process while this object lives.
  explicit UrlCatcher(const char* scheme) : scheme_(scheme) { QDesktopServices::setUrlHandler(scheme_, this, "open"); }
  // The handler is withdrawn before the object goes, otherwise QDesktopServices would be left with
  // a receiver that no longer exists.
  ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(scheme_); }
  std::vector<QUrl> opened;

 public slots:
  void open(const QUrl& url) { opened.push_back(url); }

 private:
  QString scheme_;
};

// The panel is declared after the report it works on, so it is destroyed first.
class SupportDiagnosticControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TextLookup::clearTable();
    // Creation is passed in as a callback, so the panel itself does not supply the role or the
    // details. The callback captures the fixture, which outlives the panel.
    panel = std::make_unique<SupportDiagnosticControls>(support, [this] { support->create("Viewer", "details"); });
    panel->resize(500, 300);
    panel->show();
  }

  std::shared_ptr<FakeSupportReport> support = std::make_shared<FakeSupportReport>();
  std::unique_ptr<SupportDiagnosticControls> panel;
};

// The three situations: before any report, while collecting, and after a report (or a failure
// with or without an earlier report).
TEST_F(SupportDiagnosticControlsTest, ShowsTheReportsStates) {
  // One row of what the panel should show. rowShown and rowEnabled are separate because the report
  // buttons can be enabled while their row is hidden, as they are before any report.
  struct Expect {
    const char* createTitle;
    bool createEnabled;
    const char* message;  // null: no message line at all
    bool rowShown;
    bool rowEnabled;
  };
  auto check = [&](const Expect& e) {
    EXPECT_EQ(panel->createButton()->text(), QString::fromUtf8(e.createTitle));
    EXPECT_EQ(panel->createButton()->isEnabled(), e.createEnabled);
    // A null message expects the line to be hidden, and its text is then not compared.
    EXPECT_EQ(panel->messageLine()->isVisibleTo(panel.get()), e.message != nullptr);
    if (e.message) {
      EXPECT_EQ(panel->messageLine()->text(), QString::fromUtf8(e.message));
    }
    EXPECT_EQ(panel->reportActions()->isVisibleTo(panel.get()), e.rowShown);
    // Enabling follows whether a report is being collected, not whether one exists: these are off
    // during both collections and on in the other states.
    for (ControlActionButton* button : {panel->reviewButton(), panel->saveCopyButton(), panel->copyButton()}) {
      EXPECT_EQ(button->isEnabled(), e.rowEnabled);
    }
  };
  {
    SCOPED_TRACE("before any report");
    check({"Create diagnostic report", true, nullptr, false, true});
  }
  ASSERT_TRUE(pressAccessibly(panel->createButton()));
  {
    SCOPED_TRACE("collecting");
    check({"Collecting…", false, "Collecting setup and connection details…", false, false});
    // The disabled button must refuse the press, and the count below stays at 1, so a second
    // collection cannot start over the first.
    EXPECT_FALSE(pressAccessibly(panel->createButton()));
    EXPECT_EQ(support->creates.size(), 1u);
  }
  support->fail("No space left on device");
  {
    SCOPED_TRACE("failed without an earlier report");
    check({"Create diagnostic report", true, "Could not create report: No space left on device", false, true});
  }
  ASSERT_TRUE(pressAccessibly(panel->createButton()));
  support->finish("{\"role\" : \"Viewer\"}", "/home/person/Diagnostics/Olvani-Viewer-1.json");
  {
    SCOPED_TRACE("saved");
    check({"Create diagnostic report", true, "Report saved on this Mac. Nothing was uploaded.", true, true});
  }
  // The report from the previous step is still there, so its row stays visible through the new
  // collection but is disabled until that ends.
  ASSERT_TRUE(pressAccessibly(panel->createButton()));
  {
    SCOPED_TRACE("collecting again over a report");
    check({"Collecting…", false, "Collecting setup and connection details…", true, false});
  }
  // A failure does not take the earlier report away: the row comes back enabled beside the error
  // text.
  support->fail("Permission denied");
  {
    SCOPED_TRACE("failed after an earlier report");
    check({"Create diagnostic report", true, "Could not create report: Permission denied", true, true});
  }
}

TEST_F(SupportDiagnosticControlsTest, ReviewOpensTheSavedFileWithTheDesktop) {
  UrlCatcher catcher("file");
  support->finish("{}", "/home/person/Diagnostics/Olvani-Viewer-1.json");
  ASSERT_TRUE(pressAccessibly(panel->reviewButton()));
  ASSERT_EQ(catcher.opened.size(), 1u);
  EXPECT_EQ(catcher.opened[0], QUrl::fromLocalFile("/home/person/Diagnostics/Olvani-Viewer-1.json"));

  // With no saved file the button can still be pressed but opens nothing, so the count stays at
  // the 1 from before.
  support->saved.set(std::nullopt);
  ASSERT_TRUE(pressAccessibly(panel->reviewButton()));
  EXPECT_EQ(catcher.opened.size(), 1u);
}

// "Save a copy…" offers a modeless save dialog proposing the report's own name; choosing a
// file asks the report to write its copy there.
TEST_F(SupportDiagnosticControlsTest, SaveACopyOffersAModelessDialogWithTheReportsName) {
  support->finish("{}", "/home/person/Diagnostics/Olvani-Viewer-2026-12-15T02-46-55Z-1F0C9A2B.json");
  ASSERT_TRUE(pressAccessibly(panel->saveCopyButton()));
  QFileDialog* dialog = panel->saveDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(dialog->isModal());
  EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
  EXPECT_EQ(dialog->nameFilters(), QStringList{"JSON (*.json)"});
  ASSERT_FALSE(dialog->selectedFiles().isEmpty());
  // Only the end of the path is compared, since the folder the dialog starts in depends on the
  // machine.
  EXPECT_TRUE(dialog->selectedFiles().first().endsWith("/Olvani-Viewer-2026-12-15T02-46-55Z-1F0C9A2B.json"));

  ASSERT_TRUE(pressAccessibly(panel->saveCopyButton()));  // the open dialog is brought forward
  EXPECT_EQ(panel->saveDialog(), dialog);

  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  QString destination = folder.filePath("copy.json");
  dialog->selectFile(destination);
  // accept() is protected in QFileDialog but public in QDialog. The cast makes it callable, and
  // being virtual it still runs the file dialog's own version.
  static_cast<QDialog*>(dialog)->accept();  // as its Save button does
  ASSERT_EQ(support->copies.size(), 1u);
  EXPECT_EQ(support->copies[0], std::filesystem::path(destination.toStdString()));
  EXPECT_EQ(panel->messageLine()->text(), "Report copied to copy.json.");
}

TEST_F(SupportDiagnosticControlsTest, SaveACopyDoesNothingWithoutAReport) {
  // Without a report a fixed name is proposed; with one, the last component of its path is used,
  // so /a/Olvani-Viewer-x.json gives Olvani-Viewer-x.json.
  EXPECT_EQ(SupportDiagnosticControls::proposedCopyName(std::nullopt), "Olvani-diagnostics.json");
  EXPECT_EQ(SupportDiagnosticControls::proposedCopyName(std::filesystem::path("/a/Olvani-Viewer-x.json")),
            "Olvani-Viewer-x.json");
  // click() works on a hidden button as long as it is enabled, so the handler itself has to notice
  // that there is no report.
  panel->saveCopyButton()->click();  // hidden, but pressed anyway
  EXPECT_EQ(panel->saveDialog(), nullptr);
}

// The earlier clipboard text must be gone, and the report must arrive with its line breaks and
// spacing unchanged.
TEST_F(SupportDiagnosticControlsTest, CopyReplacesTheClipboardWithTheReportAlone) {
  QGuiApplication::clipboard()->setText("earlier clipboard");
  support->finish("{\n  \"role\" : \"Viewer\"\n}", "/tmp/r.json");
  ASSERT_TRUE(pressAccessibly(panel->copyButton()));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "{\n  \"role\" : \"Viewer\"\n}");
}

}  // namespace
}  // namespace olvani::testing

#include "SupportDiagnosticControlsTests.moc"
