// Each page of the controls window drawn offscreen at 1x and 2x and compared with the checked-in
// pictures under references/ by a tolerant metric. Every picture drawn is also written to the
// build folder (screenshots/) for review. OLVANI_UPDATE_REFERENCES=1 writes the drawn pictures
// over the references instead of comparing.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QLayout>
#include <QScrollArea>
#include <QTest>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "shared/controls/ControlActionStyle.h"
#include "shared/controls/ControlDisclosure.h"
#include "shared/controls/ControlSwitch.h"
#include "shared/foundation/TextLookup.h"
#include "tests/controls/ControlsFakes.h"
#include "viewer/controls/HEVCCheckCard.h"
#include "viewer/controls/ViewerControls.h"

namespace olvani::testing {
namespace {

struct Difference {
  double mean = 0;          // mean of the largest channel difference per pixel (0-255)
  double changedShare = 0;  // share of pixels whose largest channel differs by more than 48
};

Difference compare(const QImage& drawn, const QImage& reference) {
  QImage a = drawn.convertToFormat(QImage::Format_ARGB32);
  QImage b = reference.convertToFormat(QImage::Format_ARGB32);
  Difference d;
  double total = 0;
  long changed = 0;
  for (int y = 0; y < a.height(); ++y) {
    const QRgb* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const QRgb* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      int diff = std::max({std::abs(qRed(ra[x]) - qRed(rb[x])), std::abs(qGreen(ra[x]) - qGreen(rb[x])),
                           std::abs(qBlue(ra[x]) - qBlue(rb[x])), std::abs(qAlpha(ra[x]) - qAlpha(rb[x]))});
      total += diff;
      changed += diff > 48;
    }
  }
  double pixels = static_cast<double>(a.width()) * a.height();
  d.mean = total / pixels;
  d.changedShare = changed / pixels;
  return d;
}

// Font hinting and antialiasing may move a few edge pixels; a changed word, symbol or colour
// moves far more.
bool closeEnough(const Difference& d) {
  return d.mean <= 1.0 && d.changedShare <= 0.001;
}

TEST(ScreenshotMetric, ToleratesEdgeNoiseButNotAChangedWord) {
  QImage base(560, 700, QImage::Format_ARGB32);
  base.fill(QColor(236, 236, 236));
  QImage noisy = base;
  for (int i = 0; i < 300; ++i) noisy.setPixelColor((i * 37) % 560, (i * 53) % 700, QColor(200, 200, 200));
  EXPECT_TRUE(closeEnough(compare(noisy, base)));
  QImage word = base;
  for (int y = 300; y < 315; ++y) {
    for (int x = 100; x < 260; x += 2) word.setPixelColor(x, y, Qt::black);
  }
  EXPECT_FALSE(closeEnough(compare(word, base)));
}

// Writes the drawn picture for review, then compares it with its reference (or replaces the
// reference when asked to).
void matchReference(const QImage& drawn, const std::string& name) {
  QString file = QString::fromStdString(name) + ".png";
  QDir(OLV_CONTROLS_SCREENSHOTS).mkpath(".");
  ASSERT_TRUE(drawn.save(QDir(OLV_CONTROLS_SCREENSHOTS).filePath(file)));
  QString referencePath = QDir(OLV_CONTROLS_REFERENCES).filePath(file);
  if (std::getenv("OLVANI_UPDATE_REFERENCES")) {
    ASSERT_TRUE(drawn.save(referencePath));
    return;
  }
  QImage reference(referencePath);
  ASSERT_FALSE(reference.isNull()) << "no reference " << referencePath.toStdString() << "; the drawn picture is in "
                                   << OLV_CONTROLS_SCREENSHOTS;
  ASSERT_EQ(drawn.size(), reference.size()) << name;
  Difference d = compare(drawn, reference);
  EXPECT_TRUE(closeEnough(d)) << name << ": mean difference " << d.mean << ", " << d.changedShare * 100
                              << " % of pixels changed; see " << OLV_CONTROLS_SCREENSHOTS;
}

// Which control the keyboard has put the focus on, to show its focus ring.
enum class Focus { none, keepAwakeSwitch, reportButton, disclosureRow };

struct Shot {
  const char* name;
  int page;
  bool tools;
  double ratio;
  Focus focus = Focus::none;
};

QWidget* focusTarget(ViewerControls& controls, Focus focus) {
  switch (focus) {
    case Focus::none:
      return nullptr;
    case Focus::keepAwakeSwitch:
      return controls.findChild<ControlSwitch*>();
    case Focus::reportButton:
      for (auto* button : controls.findChildren<ControlActionButton*>()) {
        if (button->accessibleName().contains("report", Qt::CaseInsensitive)) return button;
      }
      return nullptr;
    case Focus::disclosureRow:
      for (auto* disclosure : controls.findChildren<ControlDisclosure*>()) return disclosure->header();
      return nullptr;
  }
  return nullptr;
}

class ControlsScreenshot : public ::testing::TestWithParam<Shot> {
 protected:
  void SetUp() override {
    TextLookup::loadTable(OLV_VIEWER_STRINGS);
    model.ready.set(true);
    model.awake.set(true);
    model.statusText.set("Cable connected. Open Olvani on your Mac; it connects by itself.");
    model.check.set("Display check passed: decoder, large updates, textures.");
    model.discovery.set("Cable interfaces: enp0s31f6 (link-local fe80::1)");
    // As the model publishes it, looked up once the table is there.
    model.power.set(
        L("The iMac stays awake while Olvani runs. Without a signal, the screen goes dark after one minute."));
    support->finish("{}", "/home/person/Diagnostics/Olvani-Viewer-2026-12-15T02-46-55Z-1F0C9A2B.json");
  }

  void TearDown() override { TextLookup::clearTable(); }

  FakeControlsModel model;
  std::shared_ptr<FakeSupportReport> support = std::make_shared<FakeSupportReport>();
};

// The window tall enough to show its whole page, drawn at the shot's pixel ratio.
QImage drawWindow(ViewerControls& controls, double ratio) {
  controls.resize(ViewerControls::contentWidth, 700);
  settleLayouts();
  QScrollArea* scroll = controls.scrollArea();
  QWidget* page = scroll->widget();
  int needed = page->layout()->totalHeightForWidth(scroll->viewport()->width());
  controls.resize(ViewerControls::contentWidth, controls.height() + needed - scroll->viewport()->height());
  return render(&controls, ratio);
}

TEST_P(ControlsScreenshot, MatchesItsReference) {
  const Shot& shot = GetParam();
  ViewerControls controls(model, support, shot.page);
  controls.setLockScreenSettings([] {});
  controls.resize(ViewerControls::contentWidth, 700);
  controls.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&controls));
  if (shot.tools) {
    QTest::keyPress(controls.windowHandle(), Qt::Key_Alt, Qt::AltModifier);
    QTest::keyRelease(controls.windowHandle(), Qt::Key_Alt, Qt::NoModifier);
    for (auto* disclosure : controls.findChildren<ControlDisclosure*>()) {
      if (!disclosure->expanded()) disclosure->header()->click();
    }
  }
  if (shot.focus != Focus::none) {
    QWidget* target = focusTarget(controls, shot.focus);
    ASSERT_NE(target, nullptr);
    target->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(target->hasFocus());
  }
  matchReference(drawWindow(controls, shot.ratio), shot.name);
}

INSTANTIATE_TEST_SUITE_P(Pages, ControlsScreenshot,
                         ::testing::Values(Shot{"display-1x", 0, false, 1.0}, Shot{"display-2x", 0, false, 2.0},
                                           Shot{"help-1x", 1, false, 1.0}, Shot{"help-2x", 1, false, 2.0},
                                           Shot{"help-advanced-1x", 1, true, 1.0},
                                           Shot{"display-focus-1x", 0, false, 1.0, Focus::keepAwakeSwitch},
                                           Shot{"display-focus-2x", 0, false, 2.0, Focus::keepAwakeSwitch},
                                           Shot{"help-focus-1x", 1, false, 1.0, Focus::reportButton},
                                           Shot{"help-advanced-focus-1x", 1, true, 1.0, Focus::disclosureRow}),
                         [](const ::testing::TestParamInfo<Shot>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// The video-decode test card is placed in no page; it is drawn on its own, opened, after a run.
TEST(ControlsScreenshotCard, VideoDecodeCardMatchesItsReference) {
  TextLookup::loadTable(OLV_VIEWER_STRINGS);
  HEVCCheckCard card([](const std::function<void(const std::string&)>&) {
    return std::string("HEVC decoder test — test machine\nVerdict: NO — no hardware HEVC decoder at these sizes.");
  });
  card.resize(504, 300);
  card.show();
  card.disclosure()->header()->click();
  card.runButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !card.model().running.get(); }, 30'000));
  settleLayouts();
  card.resize(504, card.layout()->totalHeightForWidth(504));
  QImage drawn = render(&card);
  TextLookup::clearTable();
  matchReference(drawn, "video-card-1x");
}

}  // namespace
}  // namespace olvani::testing
