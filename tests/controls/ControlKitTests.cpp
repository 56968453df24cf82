/*
 * Checks the control kit's widgets and painters by their measured sizes, by single pixels of what
 * they draw and by what they tell assistive technology. A test typically builds a control on the
 * stack, gives it a size, draws it through render() or into an image of its own, and compares
 * sampled pixels with palette colours within a small tolerance. Expected sizes are worked out
 * again from font metrics, so they follow the fonts of the machine. ControlEnvironment is state
 * shared by the whole process, so tests change it through EnvironmentGuard, which puts the old
 * value back.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>
#include <functional>
#include <vector>

#include "shared/controls/ControlActionStyle.h"
#include "shared/controls/ControlBackground.h"
#include "shared/controls/ControlCard.h"
#include "shared/controls/ControlDisclosure.h"
#include "shared/controls/ControlFont.h"
#include "shared/controls/ControlFootnote.h"
#include "shared/controls/ControlGlass.h"
#include "shared/controls/ControlHeader.h"
#include "shared/controls/ControlLabel.h"
#include "shared/controls/ControlPalette.h"
#include "shared/controls/ControlStatus.h"
#include "shared/controls/ControlSwitch.h"
#include "shared/controls/ControlSymbol.h"
#include "shared/controls/ControlTabs.h"
#include "shared/controls/DisplayIllustration.h"
#include "shared/controls/VeskMark.h"
#include "shared/foundation/ProductIdentity.h"
#include "tests/controls/ControlTestSupport.h"

namespace olvani::testing {
namespace {

int ceilInt(double value) {
  return static_cast<int>(std::ceil(value));
}

// How far two colours are apart, in the largest channel (0-255).
int distance(QColor a, QColor b) {
  // Alpha is left out, so transparent black and opaque black are 0 apart; tests that care about
  // coverage check alpha themselves. For example, (10, 20, 30) and (12, 15, 30) are 5 apart, from
  // the green channel.
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// colour at opacity over white.
QColor overWhite(const QColor& colour, double opacity) {
  // White matches the backdrop that render() fills in, so the result can be compared directly with
  // a drawn pixel. A channel of 97 at opacity 0.4 gives 97 * 0.4 + 255 * 0.6 = 191.8, rounded to
  // 192.
  auto mix = [&](int channel) { return static_cast<int>(std::lround(channel * opacity + 255 * (1 - opacity))); };
  return QColor(mix(colour.red()), mix(colour.green()), mix(colour.blue()));
}

// Restores the accessibility settings a test changed.
class EnvironmentGuard {
 public:
  // The initializer copies the current settings before the body replaces them; the other way
  // round, the guard would save its own values.
  explicit EnvironmentGuard(ControlEnvironment environment) : saved_(ControlEnvironment::current()) {
    ControlEnvironment::set(environment);
  }
  // Runs on every way out of the scope, including the early return of a failed ASSERT, so a
  // failing test doesn't pass its settings on to the next one.
  ~EnvironmentGuard() { ControlEnvironment::set(saved_); }

 private:
  ControlEnvironment saved_;
};

TEST(ControlPalette, BrandColoursAreTheirSrgbValues) {
  struct Case {
    const QColor& colour;
    double red, green, blue;
  } cases[] = {{ControlPalette::violet(), 0.6, 0.45, 0.96},
               {ControlPalette::cyan(), 0.22, 0.76, 0.85},
               {ControlPalette::purple(), 0.38, 0.27, 0.78}};
  for (const Case& c : cases) {
    // QColor keeps 16 bits a channel.
    EXPECT_NEAR(c.colour.redF(), c.red, 1e-4);
    EXPECT_NEAR(c.colour.greenF(), c.green, 1e-4);
    EXPECT_NEAR(c.colour.blueF(), c.blue, 1e-4);
    // Full alpha is stored as the largest channel value, so it reads back as exactly 1 and needs
    // no tolerance.
    EXPECT_EQ(c.colour.alphaF(), 1.0f);
  }
}

// The mark on its 128-unit canvas, drawn at scale 1 and at a quarter into a wide space: in
// both the stem, the gradient outline and the corner land on the same canvas points, and
// nothing is drawn outside the top-leading square.
TEST(VeskMark, DrawsInTheTopLeadingSquareAtItsScale) {
  struct Case {
    QSize offered;
    double scale;
  } cases[] = {{QSize(128, 128), 1.0}, {QSize(256, 128), 1.0}, {QSize(64, 32), 0.25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered.width());
    // The shorter side decides the scale: 256 by 128 gives 128 / 128 = 1, and 64 by 32 gives 32 /
    // 128 = 0.25.
    EXPECT_DOUBLE_EQ(VeskMark::scale(c.offered), c.scale);
    // Four device pixels to a unit keep the small case sharp enough to sample: at scale 0.25, one
    // canvas unit still covers 0.25 * 4 = 1 pixel.
    QImage image(c.offered * 4, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(4);
    image.fill(Qt::transparent);
    {
      // The inner scope ends the painter before the image is read.
      QPainter painter(&image);
      VeskMark::paint(painter, QRectF(QPointF(0, 0), c.offered));
    }
    // Takes a point on the 128-unit canvas and reads the device pixel there, because pixelColor
    // ignores the device pixel ratio. Canvas point (84, 100) is pixel (336, 400) at scale 1 and
    // (84, 100) at scale 0.25.
    auto at = [&](double x, double y) {
      return image.pixelColor(QPoint(ceilInt(x * c.scale * 4), ceilInt(y * c.scale * 4)));
    };
    EXPECT_LE(distance(at(84, 100), ControlPalette::cyan()), 8);   // the stem
    EXPECT_LE(distance(at(60, 22), ControlPalette::violet()), 8);  // the corner
    EXPECT_GT(at(34, 65).alpha(), 240);                            // the outline's left side
    EXPECT_EQ(at(72, 65).alpha(), 0);                              // inside the outline
    EXPECT_EQ(at(88, 96).alpha(), 0);                              // the outline's opening
    // The edge of the mark's square in device pixels. In the 256 by 128 case it is 512 of 1024
    // columns, and the columns from 513 on must be empty; in the square case no columns are left
    // and the loop does nothing.
    double side = 128 * c.scale * 4;
    for (int y = 0; y < image.height(); ++y) {
      // ASSERT stops at the first stray pixel, where EXPECT would report each of many thousands.
      for (int x = static_cast<int>(side) + 1; x < image.width(); ++x) ASSERT_EQ(image.pixelColor(x, y).alpha(), 0);
    }
  }
}

TEST(VeskMark, EmptySpaceDrawsNothing) {
  // A space without width or without height gives the mark no square to fit into, so both have to
  // leave the canvas untouched.
  for (QSizeF offered : {QSizeF(0, 40), QSizeF(40, 0)}) {
    QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      VeskMark::paint(painter, QRectF(QPointF(0, 0), offered));
    }
    // Compares against a freshly cleared image, so a single touched pixel anywhere fails the test.
    EXPECT_EQ(image, [] {
      QImage empty(40, 40, QImage::Format_ARGB32_Premultiplied);
      empty.fill(Qt::transparent);
      return empty;
    }());
  }
}

TEST(ControlBackground, GlowsFromTheCornersUnlessTransparencyIsReduced) {
  ControlBackground background;
  background.resize(560, 700);
  QColor window = ControlPalette::windowBackground();
  {
    QImage image = render(&background);
    EXPECT_GT(distance(image.pixelColor(0, 0), window), 10);     // violet at 0.16
    EXPECT_GT(distance(image.pixelColor(559, 699), window), 6);  // cyan at 0.1
    EXPECT_LE(distance(image.pixelColor(559, 0), window), 1);    // beyond both radii
  }
  // The widget that was just drawn with its glow is drawn again under the new setting, so its look
  // can't be fixed when it is built. With no glow, the corners must equal the window colour
  // exactly.
  EnvironmentGuard reduced({.reduceTransparency = true});
  QImage image = render(&background);
  EXPECT_EQ(image.pixelColor(0, 0), window);
  EXPECT_EQ(image.pixelColor(559, 699), window);
}

TEST(ControlGlass, SolidWhenTransparencyIsReducedOrContrastIncreased) {
  struct Case {
    ControlEnvironment environment;
    bool solid;
  } cases[] = {{{}, false}, {{.reduceTransparency = true}, true}, {{.increasedContrast = true}, true}};
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so each case starts from the settings the test began with.
    EnvironmentGuard guard(c.environment);
    EXPECT_EQ(ControlGlass::solid(), c.solid);
    QImage image(100, 60, QImage::Format_ARGB32_Premultiplied);
    // Black adds nothing to a channel, so a see-through fill keeps just its own share: the base
    // red times materialOpacity. A solid fill hides the black and equals the base colour.
    image.fill(Qt::black);
    {
      QPainter painter(&image);
      ControlGlass::paint(painter, QRectF(0.5, 0.5, 99, 59));
    }
    QColor fill = image.pixelColor(50, 30);
    QColor base = ControlPalette::controlBackground();
    if (c.solid) {
      EXPECT_EQ(fill, base);
    } else {
      EXPECT_NEAR(fill.red(), base.red() * ControlGlass::materialOpacity, 2);
    }
  }
}

// The two opacities don't multiply: a disabled button that is also pressed stays at 0.4, not 0.4 *
// 0.7 = 0.28.
TEST(ControlActionStyle, DisabledWinsOverPressed) {
  struct Case {
    bool enabled, pressed;
    double opacity;
  } cases[] = {{true, false, 1.0}, {true, true, 0.7}, {false, false, 0.4}, {false, true, 0.4}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(ControlActionStyle::opacity(c.enabled, c.pressed), c.opacity);
}

// The button's measures and its drawn states: the purple fill is seen through the opacity of
// each state, and the press state is the real one of a held mouse button.
TEST(ControlActionButton, SizeAndDrawnStates) {
  ControlActionButton button(QStringLiteral("Run test"), true);
  QFontMetricsF metrics(ControlActionStyle::font());
  // The padding is added before rounding up: a title 60.3 wide gives 94.3 and so a button 95 wide.
  QSize expected(ceilInt(metrics.horizontalAdvance("Run test") + 34), ceilInt(metrics.height() + 22));
  EXPECT_EQ(button.sizeHint(), expected);
  button.resize(button.sizeHint());
  button.show();

  // Column 6 at mid-height lies in the padding beside the title, so it shows the fill and not a
  // letter. Each call draws the button anew and so sees its present state.
  auto fillAt = [&] { return render(&button).pixelColor(6, button.height() / 2); };
  EXPECT_DOUBLE_EQ(button.drawnOpacity(), 1.0);
  EXPECT_LE(distance(fillAt(), ControlPalette::purple()), 2);

  // The button is held down across the checks and let go afterwards, since the pressed look lasts
  // just as long as the mouse button is down.
  QTest::mousePress(&button, Qt::LeftButton);
  EXPECT_TRUE(button.isDown());
  EXPECT_DOUBLE_EQ(button.drawnOpacity(), 0.7);
  EXPECT_LE(distance(fillAt(), overWhite(ControlPalette::purple(), 0.7)), 2);
  QTest::mouseRelease(&button, Qt::LeftButton);

  button.setEnabled(false);
  EXPECT_DOUBLE_EQ(button.drawnOpacity(), 0.4);
  EXPECT_LE(distance(fillAt(), overWhite(ControlPalette::purple(), 0.4)), 2);
  // A disabled widget takes no mouse presses, so the pressed state is set directly to bring both
  // states together.
  button.setDown(true);
  EXPECT_DOUBLE_EQ(button.drawnOpacity(), 0.4);
}

TEST(ControlActionButton, PlainButtonIsATintNotPurple) {
  ControlActionButton button(QStringLiteral("Copy"), false);
  button.resize(button.sizeHint());
  QColor fill = render(&button).pixelColor(6, button.height() / 2);
  // The tint is the primary colour at 0.07 over the white of render(); a channel of 0 would come
  // out as 255 * 0.93, about 237.
  EXPECT_LE(distance(fill, overWhite(ControlPalette::primary(), 0.07)), 2);
}

TEST(ControlPrimaryAction, IsAProminentButtonWithItsSymbolAndRunsItsAction) {
  // Declared before the action, whose callback holds a reference to it, so the counter outlives
  // the button.
  int calls = 0;
  ControlPrimaryAction action(QStringLiteral("Show display"), "arrow.up.left.and.arrow.down.right", [&] { ++calls; });
  EXPECT_TRUE(action.prominent());
  QFont font = ControlActionStyle::font();
  QFontMetricsF metrics(font);
  // The symbol and the gap after it widen the label, while the 34 of padding stays the same as for
  // a button with a title alone.
  double label = ControlSymbol::side(font) + ControlLabel::spacing + metrics.horizontalAdvance("Show display");
  EXPECT_EQ(action.sizeHint().width(), ceilInt(label + 34));
  ASSERT_TRUE(pressAccessibly(&action));
  EXPECT_EQ(calls, 1);
}

TEST(ControlTabs, TabsShareTheBarAndPressingSelects) {
  ControlTabs tabs({QStringLiteral("Display"), QStringLiteral("Help")}, {"display", "questionmark.circle"});
  // An index outside the bar is accepted and leaves every tab unselected, both in the button's own
  // state and in its accessible state.
  tabs.setSelection(7);  // matches no tab
  tabs.resize(504, tabs.sizeHint().height());
  tabs.show();
  ASSERT_EQ(tabs.tabs().size(), 2u);
  for (ControlTabButton* tab : tabs.tabs()) {
    EXPECT_FALSE(tab->selected());
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(tab)->state().selected);
  }

  QFontMetricsF title(ControlFont::system(12, QFont::DemiBold));
  double label = std::max(title.height(), ControlSymbol::side(ControlFont::system(12, QFont::Medium)));
  // The taller of title and symbol sets the height, so a tab doesn't change with whichever of the
  // two is larger in a given font.
  EXPECT_EQ(tabs.tabs()[0]->height(), ceilInt(label + 22));
  // The bar adds 5 above and 5 below its tabs, as it does at their sides.
  EXPECT_EQ(tabs.height(), tabs.tabs()[0]->height() + 10);
  EXPECT_EQ(tabs.tabs()[0]->width(), tabs.tabs()[1]->width());
  EXPECT_EQ(tabs.tabs()[0]->x(), 5);
  // QRect::right() is the last column inside the rectangle, so + 1 steps to the first free one and
  // + 4 is the gap. At 504 wide, each tab gets (504 - 10 - 4) / 2 = 245, which puts the second at
  // 5 + 245 + 4 = 254.
  EXPECT_EQ(tabs.tabs()[1]->x(), tabs.tabs()[0]->geometry().right() + 1 + 4);

  // Attached after setSelection(7), so it counts nothing but the change that the press brings
  // about.
  QSignalSpy pressed(&tabs, &ControlTabs::selectionChanged);
  ASSERT_TRUE(pressAccessibly(tabs.tabs()[1]));
  ASSERT_EQ(pressed.count(), 1);
  EXPECT_EQ(pressed.at(0).at(0).toInt(), 1);
  EXPECT_EQ(tabs.selection(), 1);
  EXPECT_TRUE(tabs.tabs()[1]->selected());
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(tabs.tabs()[1])->state().selected);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(tabs.tabs()[1])->role(), QAccessible::PageTab);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(tabs.tabs()[1])->text(QAccessible::Name), "Help");
}

TEST(ControlTabs, TitlesWithoutSymbolsShowTheirTitleAlone) {
  // Three titles with two symbols cover both ways of lacking one: the second name is unknown, and
  // the third title has no entry, which reads back as an empty name.
  ControlTabs tabs({QStringLiteral("Display"), QStringLiteral("Help"), QStringLiteral("More")},
                   {"display", "no.such.symbol"});
  ASSERT_EQ(tabs.tabs().size(), 3u);
  EXPECT_EQ(tabs.tabs()[0]->symbol(), "display");
  EXPECT_EQ(tabs.tabs()[2]->symbol(), "");
  QFontMetricsF title(ControlFont::system(12, QFont::DemiBold));
  for (int i : {1, 2}) {
    // Without a drawable symbol, neither its side nor the gap after it is reserved, so the title's
    // width is the whole hint.
    EXPECT_EQ(tabs.tabs()[i]->sizeHint().width(), ceilInt(title.horizontalAdvance(tabs.tabs()[i]->text())));
  }
  tabs.resize(tabs.sizeHint());
  render(&tabs);  // draws without a symbol for the last two
}

TEST(ControlTabs, EmptyBarIsOnlyThePaddedSurface) {
  ControlTabs tabs({}, {});
  // With no tabs, what remains is the padding of 5 on each side, 10 both ways.
  EXPECT_EQ(tabs.sizeHint(), QSize(10, 10));
}

TEST(ControlCard, PaddingSpacingAndSurfaceFollowTheSettings) {
  ControlCard card(QStringLiteral("Card"));
  EXPECT_EQ(card.content()->contentsMargins(), QMargins(20, 20, 20, 20));
  EXPECT_EQ(card.content()->spacing(), 14);
  auto* first = new ControlFootnote(QStringLiteral("One"));
  auto* second = new ControlFootnote(QStringLiteral("Two"));
  card.add(first);
  card.add(second);
  card.resize(300, card.sizeHint().height());
  // Showing the card activates its layout; before that, the positions read below would not be set
  // yet.
  card.show();
  EXPECT_EQ(first->geometry().topLeft(), QPoint(20, 20));
  // QRect::bottom() is the last row inside the rectangle, so + 1 gives the first row below the
  // note and + 14 is the layout's spacing. The card's height adds its lower margin of 20 in the
  // same way.
  EXPECT_EQ(second->y(), first->geometry().bottom() + 1 + 14);
  EXPECT_EQ(card.height(), second->geometry().bottom() + 1 + 20);

  struct Case {
    ControlEnvironment environment;
    double background, outline;
  } cases[] = {{{}, 0.9, 0.07}, {{.reduceTransparency = true}, 1.0, 0.07}, {{.increasedContrast = true}, 0.9, 0.35}};
  for (const Case& c : cases) {
    EnvironmentGuard guard(c.environment);
    EXPECT_DOUBLE_EQ(ControlCard::backgroundOpacity(), c.background);
    EXPECT_DOUBLE_EQ(ControlCard::outlineOpacity(), c.outline);
  }
  QImage image(300, 100, QImage::Format_ARGB32_Premultiplied);
  // Drawn over black, unlike in render(), so that the fill's 0.9 shows as a darker red channel.
  // The guards of the loop are gone by now, so the initial settings apply again.
  image.fill(Qt::black);
  card.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  // Row 10 lies in the top margin of 20, clear of the outline and of the first note.
  EXPECT_NEAR(image.pixelColor(150, 10).red(), ControlPalette::controlBackground().red() * 0.9, 2);
  EXPECT_EQ(image.pixelColor(1, 1), QColor(Qt::black));  // outside the rounded corner
}

TEST(ControlStatus, CapsuleAroundItsLabelGreenWhileActive) {
  ControlStatus status(QStringLiteral("Connected"), "checkmark.circle.fill", true);
  QSizeF label = ControlLabel::measure(ControlFont::system(12, QFont::DemiBold), "Connected", "checkmark.circle.fill");
  // The capsule adds 24 to the label's width and 14 to its height, whatever the text and symbol
  // are.
  EXPECT_EQ(status.sizeHint(), QSize(ceilInt(label.width() + 24), ceilInt(label.height() + 14)));
  EXPECT_EQ(status.foreground(), ControlPalette::systemGreen());
  // One call replaces text, symbol and state together, and the accessible name has to follow the
  // new text.
  status.set(QStringLiteral("No signal"), "display", false);
  EXPECT_EQ(status.foreground(), ControlPalette::secondary());
  EXPECT_EQ(status.accessibleName(), "No signal");
}

TEST(ControlFootnote, WrapsWithThreeBetweenLinesAndIsNeverCut) {
  ControlFootnote note(QStringLiteral("First line\nSecond line\nThird line"));
  QFontMetricsF metrics(ControlFont::system(12));
  // Three lines have two gaps between them, with no spacing added after the last.
  int line = static_cast<int>(std::ceil(3 * metrics.height() + 2 * ControlFootnote::lineSpacing));
  // One pixel of slack covers the different points at which the layout and this sum may round.
  EXPECT_NEAR(note.heightForWidth(400), line, 1);
  ControlFootnote longer(QString(40, QChar('w')) + " " + QString(40, QChar('w')));
  EXPECT_GT(longer.heightForWidth(120), 2 * metrics.height());
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&note)->role(), QAccessible::StaticText);
}

// The disclosure starts collapsed with the right chevron and no content; one press shows the
// down chevron and the content 14 below the header row; a second press hides it again.
TEST(ControlDisclosure, TogglesItsContentAndTellsAssistiveTechnology) {
  auto* content = new ControlFootnote(QStringLiteral("Details"));
  ControlDisclosure disclosure(QStringLiteral("Advanced diagnostics"), content);
  disclosure.resize(400, 200);
  disclosure.show();
  ControlDisclosureHeader* header = disclosure.header();
  // Fetched once and used through all the steps: Qt keeps one interface for an object, so value
  // and state must be read from the header at each call and not remembered.
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(header);
  EXPECT_EQ(accessible->text(QAccessible::Name), "Advanced diagnostics");
  EXPECT_EQ(accessible->role(), QAccessible::Button);

  struct Step {
    bool expanded;
    const char* chevron;
    const char* value;
  } steps[] = {
      {false, "chevron.right", "Collapsed"}, {true, "chevron.down", "Expanded"}, {false, "chevron.right", "Collapsed"}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The first pass checks the state at the start, without a press; each later pass presses once
    // and so flips it.
    if (i > 0) {
      ASSERT_TRUE(pressAccessibly(header));
    }
    EXPECT_EQ(disclosure.expanded(), steps[i].expanded);
    EXPECT_STREQ(header->chevron(), steps[i].chevron);
    // Asks whether the content would show if the disclosure did, so the answer doesn't depend on
    // the window system having shown the window.
    EXPECT_EQ(content->isVisibleTo(&disclosure), steps[i].expanded);
    EXPECT_EQ(accessible->text(QAccessible::Value), steps[i].value);
    EXPECT_EQ(accessible->state().expanded, steps[i].expanded);
    if (steps[i].expanded) {
      // Revealing the content leaves the layout waiting for an event; activating it here makes the
      // position below current.
      disclosure.layout()->activate();
      EXPECT_EQ(content->mapTo(&disclosure, QPoint(0, 0)).y(), header->height() + 14);
    }
  }
  QFontMetricsF title(ControlFont::system(13, QFont::Medium));
  // The taller of title and chevron, plus 16. It is read after the last collapse and matches the
  // header height used for the expanded step.
  EXPECT_EQ(header->height(), ceilInt(std::max(title.height(), ControlSymbol::side(ControlFont::system(11))) + 16));
}

TEST(ControlSwitch, IsACheckBoxThatTogglesOnPress) {
  ControlSwitch toggle(QStringLiteral("Keep iMac awake"), false);
  toggle.resize(400, toggle.sizeHint().height());
  EXPECT_EQ(toggle.height(), 22);
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&toggle);
  EXPECT_EQ(accessible->role(), QAccessible::CheckBox);
  EXPECT_FALSE(accessible->state().checked);
  ASSERT_TRUE(pressAccessibly(&toggle));
  EXPECT_TRUE(toggle.isChecked());
  EXPECT_TRUE(accessible->state().checked);
  QImage image = render(&toggle);
  // The track sits at the trailing end of the row, so the sample is taken 30 from the right, at
  // row 11 of 22. Once on, the track has the accent colour.
  EXPECT_LE(distance(image.pixelColor(400 - 30, 11), ControlPalette::accent()), 2);
}

// Every focusable control but the tab buttons draws the accent ring along its own outline while
// the keyboard has put the focus there; focus that a click gave lights nothing.
TEST(ControlFocusRing, EveryFocusableControlButTheTabsShowsItUnderKeyboardFocus) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* tabs = new ControlTabs({"Display", "Help"}, {"display", "questionmark.circle"}, &window);
  auto* plain = new ControlActionButton("Copy", false, &window);
  auto* prominent = new ControlActionButton("Create diagnostic report", true, &window);
  auto* toggle = new ControlSwitch("Keep awake", false, &window);
  auto* disclosure = new ControlDisclosure("Advanced diagnostics", new QLabel("content"), &window);
  for (QWidget* control : std::initializer_list<QWidget*>{tabs, plain, prominent, toggle, disclosure}) {
    // Left alignment keeps each control at its own width instead of stretching it across the
    // window.
    layout->addWidget(control, 0, Qt::AlignLeft);
  }
  window.show();
  // A window that isn't active has no focus widget, and the Tab steps below would find null.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  const QColor accent = ControlPalette::accent();
  // Where each control's ring lies: just inside its outline, at the middle of its leading edge.
  struct Ringed {
    QWidget* control;
    // A function and not a fixed point, so the position is worked out from the control's size at
    // the moment of sampling.
    std::function<QPoint()> edge;
  };
  const std::vector<Ringed> ringed = {
      {plain, [&] { return QPoint(1, plain->height() / 2); }},
      {prominent, [&] { return QPoint(1, prominent->height() / 2); }},
      {toggle,
       [&] { return QPoint(toggle->width() - static_cast<int>(ControlSwitch::trackWidth) + 1, toggle->height() / 2); }},
      {disclosure->header(), [&] { return QPoint(1, disclosure->header()->height() / 2); }},
  };
  // The wide tolerance of 40 allows for the ring blending with what lies beneath it at the
  // control's edge.
  auto ringShown = [&](const Ringed& r) { return distance(render(r.control).pixelColor(r.edge()), accent) <= 40; };
  for (const Ringed& r : ringed) EXPECT_FALSE(ringShown(r)) << r.control->accessibleName().toStdString();

  // Tab walks the focus through the tab buttons, which stay as they are, then each control.
  std::vector<QWidget*> visited;
  // Six steps are the two tab buttons followed by the four ringed controls.
  for (int step = 0; step < 6; ++step) {
    QTest::keyClick(&window, Qt::Key_Tab);
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    visited.push_back(focused);
    for (const Ringed& r : ringed) {
      // Compares both ways: the focused control must show the ring and the others must not. While
      // a tab button has the focus, none of the four may.
      EXPECT_EQ(ringShown(r), r.control == focused) << r.control->accessibleName().toStdString() << " at step " << step;
    }
  }
  // Confirms that the walk reached all four; otherwise the loop above could pass without ever
  // having seen a ring.
  for (const Ringed& r : ringed) EXPECT_NE(std::find(visited.begin(), visited.end(), r.control), visited.end());
  // A tab button with the focus draws no ring: nothing of the accent on it.
  tabs->tabs()[0]->setFocus(Qt::TabFocusReason);
  const QImage bar = render(tabs);
  int accentPixels = 0;
  for (int y = 0; y < bar.height(); ++y) {
    for (int x = 0; x < bar.width(); ++x) accentPixels += distance(bar.pixelColor(x, y), accent) <= 40;
  }
  EXPECT_EQ(accentPixels, 0);

  // A click moves the focus without the ring.
  QTest::mouseClick(plain, Qt::LeftButton);
  // Without this check, a click that gave no focus at all would also pass the next line.
  EXPECT_TRUE(plain->hasFocus());
  EXPECT_FALSE(ringShown(ringed[0]));
}

TEST(ControlHeader, OneElementReadingNameRoleAndVersion) {
  ControlHeader header(QStringLiteral("ON YOUR IMAC"));
  EXPECT_EQ(header.sizeHint().height(), 40);
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&header);
  EXPECT_EQ(accessible->text(QAccessible::Name),
            "Olvani, ON YOUR IMAC, " + QString::fromStdString(ProductIdentity::version()));
  // No children are exposed, so the header is read out as one name and not piece by piece.
  EXPECT_EQ(accessible->childCount(), 0);
  header.resize(504, 40);
  QImage image = render(&header);
  // The stem point (84, 100) from the mark's canvas, scaled to the 40-high header: 84 * 40 / 128
  // is 26 and 100 * 40 / 128 is 31 in whole numbers.
  EXPECT_LE(distance(image.pixelColor(84 * 40 / 128, 100 * 40 / 128), ControlPalette::cyan()), 12);
}

TEST(DisplayIllustration, LitScreenWhileConnectedAndHiddenFromAssistiveTechnology) {
  DisplayIllustration illustration(false);
  illustration.resize(504, DisplayIllustration::drawingHeight);
  EXPECT_EQ(illustration.height(), 154);
  EXPECT_EQ(illustration.screenBlock().size(), QSizeF(204, 126));
  EXPECT_DOUBLE_EQ(illustration.markOpacity(), 0.6);
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(&illustration)->state().invisible);

  QRectF block = illustration.screenBlock();
  // Ten in from the lower right corner of the block, on the screen but away from the mark in its
  // middle.
  QPoint screenCorner(static_cast<int>(block.right() - 10), static_cast<int>(block.bottom() - 10));
  QColor dark = render(&illustration).pixelColor(screenCorner);
  // The unlit colour is about (20, 28, 48) in 0-255 terms, far from the cyan expected once
  // connected.
  EXPECT_LE(distance(dark, QColor::fromRgbF(0.08f, 0.11f, 0.19f)), 12);

  illustration.setConnected(true);
  EXPECT_DOUBLE_EQ(illustration.markOpacity(), 0.95);
  QColor lit = render(&illustration).pixelColor(screenCorner);
  EXPECT_LE(distance(lit, ControlPalette::cyan()), 20);

  // The halo: violet-tinted below the stand, fading to nothing far to the side.
  QImage image = render(&illustration);
  // The centre of the 504 by 154 drawing is (252, 77), so this samples (152, 120).
  QColor halo = image.pixelColor(252 - 100, 77 + 43);
  // White has equal blue and green. Violet takes away far more green than blue, so a gap between
  // them shows its tint even when it is faint.
  EXPECT_GT(halo.blue() - halo.green(), 3);
  EXPECT_EQ(image.pixelColor(2, 77 + 43), QColor(Qt::white));
}

TEST(ControlAccessibility, KitComponentsHaveTheirRoles) {
  ControlCard card(QStringLiteral("Card"));
  ControlLabel label(QStringLiteral("Everyday use"), "keyboard", ControlFont::headline());
  ControlActionButton button(QStringLiteral("Copy"), false);
  ControlTabs tabs({QStringLiteral("Display")}, {"display"});
  VeskMark mark;
  struct Case {
    QWidget* widget;
    QAccessible::Role role;
    QString name;
  } cases[] = {{&card, QAccessible::Grouping, "Card"},
               {&label, QAccessible::StaticText, "Everyday use"},
               {&button, QAccessible::Button, "Copy"},
               {&tabs, QAccessible::PageTabList, "Tabs"}};
  for (const Case& c : cases) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(c.widget);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), c.role);
    EXPECT_EQ(accessible->text(QAccessible::Name), c.name);
  }
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(&mark)->state().invisible);
  button.setEnabled(false);
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(&button)->state().disabled);
  // A disabled button offers neither a press nor a toggle action, so pressAccessibly() finds
  // nothing to do and returns false.
  EXPECT_FALSE(pressAccessibly(&button));
}

TEST(ControlSymbol, EveryNamedSymbolDraws) {
  for (const char* name : {"display", "questionmark.circle", "arrow.up.left.and.arrow.down.right", "checkmark.circle",
                           "checkmark.circle.fill", "exclamationmark.triangle", "moon", "keyboard", "power",
                           "lock.shield", "hourglass", "chevron.right", "chevron.down"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(ControlSymbol::exists(name));
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      ControlSymbol::paint(painter, name, QRectF(0, 0, 32, 32), Qt::black, QFont::DemiBold);
    }
    int inked = 0;
    for (int y = 0; y < 32; ++y) {
      // Each pixel more than half covered adds 1. The limit of 20 out of 1024 is low enough for
      // thin shapes such as the chevrons, yet an empty drawing fails it.
      for (int x = 0; x < 32; ++x) inked += image.pixelColor(x, y).alpha() > 128;
    }
    EXPECT_GT(inked, 20);
  }
  // Shows that exists() can say no, which gives the checks in the loop their meaning.
  EXPECT_FALSE(ControlSymbol::exists("no.such.symbol"));
}

TEST(SoftScrollEdges, FadesTheLowest26AndHidesScrollBars) {
  QWidget holder;
  holder.resize(100, 200);
  auto* layout = new QVBoxLayout(&holder);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* area = new QScrollArea(&holder);
  area->setFrameShape(QFrame::NoFrame);
  auto* inside = new QWidget;
  // A plain QWidget leaves its palette's window colour unpainted unless it fills its own
  // background, and the fade needs the black to show.
  inside->setAutoFillBackground(true);
  QPalette palette = inside->palette();
  palette.setColor(QPalette::Window, Qt::black);
  inside->setPalette(palette);
  // Twice the height of the holder, so there is content below the visible part and the lower edge
  // cuts through it.
  inside->setMinimumHeight(400);
  area->setWidget(inside);
  area->setWidgetResizable(true);
  layout->addWidget(area);
  softScrollEdges(area);
  holder.show();
  QImage image(holder.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  // Drawing the children alone leaves out the holder's own background, so the white of the image
  // shows through wherever the content fades.
  holder.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_EQ(area->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_LE(image.pixelColor(50, 100).red(), 5);        // fully shown above the fade
  EXPECT_LE(image.pixelColor(50, 200 - 27).red(), 12);  // where the fade begins
  EXPECT_GE(image.pixelColor(50, 199).red(), 230);      // gone at the bottom edge
  // Row 187 is halfway down the fade, which runs from 174 to 200. Black at half strength over
  // white is about 128, and the bounds leave room on both sides.
  int middle = image.pixelColor(50, 200 - 13).red();
  EXPECT_GT(middle, 90);
  EXPECT_LT(middle, 170);
}

}  // namespace
}  // namespace olvani::testing
