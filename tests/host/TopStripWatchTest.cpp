/*
 * Feeds TopStripWatch synthetic strips against a hand-driven clock and checks what it counts,
 * saves and reports. A test describes a frame by its changed tiles and the strip after and before
 * the change; a tile that regains its earlier pixels in under 300 ms is a catch, saved as a before
 * and a flash picture. Saving runs in the background, so the tests flush the watch before they
 * look at the folder or at the reported catches. The last test needs no watch: it changes the
 * process environment to see where the folder is placed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "shared/codec/TopStripWatch.h"

namespace olvani {
namespace {

namespace fs = std::filesystem;
using Strip = std::vector<std::uint8_t>;

constexpr int stripWidth = 200;  // two tile columns, the second 72 pixels wide
constexpr int stripRows = 100;   // two tile rows, the second 36 rows tall
// One millisecond in clock units, so the clock counts nanoseconds.
constexpr std::uint64_t ms = 1'000'000;

// A strip whose every tile holds its own flat colour; `shade` varies one tile.
Strip makeStrip(int shadedTile = -1, std::uint8_t shade = 0) {
  // Four bytes a pixel and no padding between rows: 200 * 100 * 4 = 80,000 bytes.
  Strip strip(std::size_t(stripWidth) * stripRows * 4);
  for (int y = 0; y < stripRows; ++y) {
    for (int x = 0; x < stripWidth; ++x) {
      // Tiles are 128 by 64 pixels and numbered row by row: x = 130, y = 70 gives 1 * 2 + 1 = tile
      // 3.
      const int t = (y / 64) * 2 + x / 128;
      std::uint8_t* p = strip.data() + (std::size_t(y) * stripWidth + x) * 4;
      p[0] = static_cast<std::uint8_t>(40 * t + 10);
      // A shade of 90 would equal the default and leave the strip unchanged, so the tests pass
      // other values.
      p[1] = static_cast<std::uint8_t>(t == shadedTile ? shade : 90);
      // Varies along the row, so a saved picture with shifted columns does not match. The largest
      // x, 199, still fits a byte.
      p[2] = static_cast<std::uint8_t>(x);
      p[3] = static_cast<std::uint8_t>(y);  // alpha must not matter
    }
  }
  return strip;
}

struct TempFolder {
  fs::path path;
  TempFolder() {
    // mkdtemp writes the final name over the X characters, hence a string of its own that may be
    // modified.
    std::string pattern = (fs::temp_directory_path() / "top-strip-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path); }
};

struct WatchFixture : testing::Test {
  // Declared before the watch, which is built from its source, and so destroyed after it.
  platform::ManualClock clock;
  TempFolder temp;
  // Neither this folder nor its parent exists at first; the watch has to make both.
  fs::path folder = temp.path / "data" / "Top strip";
  // Guards `catches` while the callback adds to it. Tests read the list without the lock, after a
  // flush.
  std::mutex lock;
  std::vector<std::pair<int, fs::path>> catches;
  TopStripWatch watch{clock.source()};

  WatchFixture() {
    watch.setSaveFolder(folder);
    watch.setOnCatch([this](int number, const fs::path& flash) {
      std::lock_guard guard(lock);
      catches.emplace_back(number, flash);
    });
  }

  // Queued saves finish before the folder goes.
  void TearDown() override { watch.flush(); }

  // Time moves before the strip is shown, so `after` is the gap since the preceding frame.
  void frame(std::vector<int> tiles, const Strip& current, const Strip& previous, std::uint64_t after = 100 * ms) {
    clock.advance(after);
    watch.observe(tiles, current.data(), previous.data(), stripWidth, stripRows);
  }

  // Flushes first, so that pending saves are on disk. A missing folder gives an empty list.
  // Sorting puts the before picture of a catch ahead of its flash picture.
  std::vector<std::string> files() {
    watch.flush();
    std::vector<std::string> names;
    if (fs::exists(folder))
      for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The strip pixels of a saved PNG, alpha replaced by the strip's own so they compare whole.
void expectPicture(const fs::path& file, const Strip& strip) {
  QImage image(QString::fromStdString(file.string()));
  ASSERT_FALSE(image.isNull()) << file;
  ASSERT_EQ(image.width(), stripWidth);
  ASSERT_EQ(image.height(), stripRows);
  // On a little-endian machine RGB32 lies in memory as blue, green, red and a filler byte, the
  // order in which the strip is compared. The fourth byte is left out.
  image = image.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < stripRows; ++y) {
    const std::uint8_t* line = image.constScanLine(y);
    for (int x = 0; x < stripWidth; ++x) {
      const std::uint8_t* want = strip.data() + (std::size_t(y) * stripWidth + x) * 4;
      ASSERT_EQ(line[x * 4 + 0], want[0]) << x << "," << y;
      ASSERT_EQ(line[x * 4 + 1], want[1]) << x << "," << y;
      ASSERT_EQ(line[x * 4 + 2], want[2]) << x << "," << y;
    }
  }
}

TEST_F(WatchFixture, TileReturningWithinTheWindowIsCaughtAndSaved) {
  const Strip a = makeStrip(), b = makeStrip(1, 200);
  frame({1}, b, a);
  // The tile changed at 100 ms and returns at 300 ms, a gap of 200 ms.
  frame({1}, a, b, 200 * ms);
  EXPECT_EQ(watch.caught(), 1);

  const auto names = files();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].ends_with("Z-1-before.png")) << names[0];
  EXPECT_TRUE(names[1].ends_with("Z-1-flash.png")) << names[1];
  // The first 20 characters are the time, as in 2020-01-01T00-00-00Z; both pictures of a catch
  // must carry the same one.
  EXPECT_EQ(names[0].substr(0, 20), names[1].substr(0, 20));
  EXPECT_EQ(names[0].find(':'), std::string::npos);
  expectPicture(folder / names[0], a);
  expectPicture(folder / names[1], b);
  ASSERT_EQ(catches.size(), 1u);
  EXPECT_EQ(catches[0].first, 1);
  EXPECT_EQ(catches[0].second, folder / names[1]);

  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits. Folder and pictures are open to their owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / names[1]).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(WatchFixture, ReturnAfterTheWindowIsNoCatchButStartsANewWatch) {
  const Strip a = makeStrip(), b = makeStrip(1, 200);
  frame({1}, b, a);
  // A gap of exactly 300 ms is already too long; the test with the empty tile list shows that 299
  // ms is not.
  frame({1}, a, b, 300 * ms);
  EXPECT_EQ(watch.caught(), 0);
  frame({1}, b, a, 100 * ms);  // back to b: the return itself was a change from b
  EXPECT_EQ(watch.caught(), 1);
}

TEST_F(WatchFixture, FlashPictureIsTheLastStripThatDiffered) {
  const Strip a = makeStrip(), b = makeStrip(2, 1), c = makeStrip(2, 2);
  frame({2}, b, a, 50 * ms);
  frame({2}, c, b, 50 * ms);
  // The tile is back at a 100 ms after it left, by way of b. The before picture must be a, and the
  // flash picture c rather than b.
  frame({2}, a, c, 50 * ms);
  EXPECT_EQ(watch.caught(), 1);
  const auto names = files();
  ASSERT_EQ(names.size(), 2u);
  expectPicture(folder / names[0], a);
  expectPicture(folder / names[1], c);
}

TEST_F(WatchFixture, OneCatchPerCallAndTheWholeFrameGroupIsForgotten) {
  const Strip a = makeStrip();
  Strip b = makeStrip(0, 1);
  // Flipping the top bit of the first byte changes each pixel, whatever its tile.
  for (std::size_t i = 0; i < b.size(); i += 4) b[i] ^= 0x80;  // every tile differs from a
  Strip partly = a;                                            // tiles 0 and 1 back to a, tiles 2 and 3 still as in b
  // Bytes in the 64 rows of the upper tiles: 64 * 200 * 4 = 51,200, which is where tiles 2 and 3
  // begin.
  const std::size_t half = std::size_t(64) * stripWidth * 4;
  std::copy(b.begin() + static_cast<std::ptrdiff_t>(half), b.end(), partly.begin() + static_cast<std::ptrdiff_t>(half));
  frame({0, 1, 2, 3}, b, a);
  // Two tiles return in the same call, yet the count rises by one.
  frame({0, 1}, partly, b);
  EXPECT_EQ(watch.caught(), 1);
  // Tiles 2 and 3 return 200 ms after their change, which would be a catch had their entries
  // survived.
  frame({2, 3}, a, partly);  // their entries went with the caught group
  EXPECT_EQ(watch.caught(), 1);
  EXPECT_EQ(files().size(), 2u);
}

TEST_F(WatchFixture, EmptyTileListOnlyExpiresEntries) {
  const Strip a = makeStrip(), b = makeStrip(3, 7);
  frame({3}, b, a);
  // 299 ms pass without a changed tile, and the return that follows at the same instant still
  // counts.
  frame({}, b, b, 299 * ms);
  frame({3}, a, b, 0);
  EXPECT_EQ(watch.caught(), 1);
  // Back to b just 10 ms after the catch, and no second catch: unlike a late return, a return that
  // was caught leaves no entry behind.
  frame({3}, b, a, 10 * ms);
  frame({}, b, b, 300 * ms);
  frame({3}, a, b, 0);
  EXPECT_EQ(watch.caught(), 1);
}

TEST_F(WatchFixture, ResetForgetsWatchedTiles) {
  const Strip a = makeStrip(), b = makeStrip(0, 3);
  frame({0}, b, a);
  watch.reset();
  // Without the reset this return after 100 ms would be a catch.
  frame({0}, a, b);
  EXPECT_EQ(watch.caught(), 0);
}

TEST_F(WatchFixture, TilesOutsideTheStripAreSkipped) {
  const Strip a = makeStrip(), b = makeStrip(0, 3);
  // This strip has tiles 0 to 3. The numbers outside that range must not stop tile 0 from being
  // watched, wherever it stands in the list.
  frame({-1, 4, 1000, 0}, b, a);
  frame({-5, 0, 4}, a, b);
  EXPECT_EQ(watch.caught(), 1);
}

TEST_F(WatchFixture, PruningKeepsTheNewestFortyByTimeNotByText) {
  // Made by hand because an ofstream does not create missing folders.
  fs::create_directories(folder);
  // An older second with eleven catches: by text "-10-" would sort before "-2-".
  for (int n = 1; n <= 11; ++n)
    for (const char* kind : {"-before.png", "-flash.png"})
      std::ofstream(folder / ("2020-01-01T00-00-00Z-" + std::to_string(n) + kind)) << "x";
  for (int n = 1; n <= 9; ++n)
    std::ofstream(folder / ("2021-01-01T00-00-00Z-" + std::to_string(n) + "-flash.png")) << "x";
  std::ofstream(folder / "notes.txt") << "kept";
  // 31 PNG files; the catch adds two more and then 40 stay.
  const Strip a = makeStrip(), b = makeStrip(1, 200);
  frame({1}, b, a);
  frame({1}, a, b);
  const auto names = files();
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".png"); }), 33);

  for (int n = 0; n < 8; ++n) {
    // Half a second is beyond the window, so each round starts afresh and adds one catch. Eight
    // rounds bring 33 pictures to 49, nine too many.
    frame({1}, b, a, 500 * ms);
    frame({1}, a, b);
  }
  const auto after = files();
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const std::string& n) { return n.ends_with(".png"); }), 40);
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  // The nine oldest went: catches 1 to 4 and the first of 5 of the oldest second, never 10 or 11.
  for (int n = 1; n <= 4; ++n)
    EXPECT_FALSE(fs::exists(folder / ("2020-01-01T00-00-00Z-" + std::to_string(n) + "-flash.png")));
  for (int n = 5; n <= 11; ++n)
    EXPECT_TRUE(fs::exists(folder / ("2020-01-01T00-00-00Z-" + std::to_string(n) + "-flash.png")));
}

TEST_F(WatchFixture, SavesStillHappenAfterTheWatchIsGoneButNobodyIsCalled) {
  std::atomic<int> calls{0};
  fs::path target = temp.path / "late";
  {
    platform::ManualClock own;
    TopStripWatch late(own.source());
    late.setSaveFolder(target);
    late.setOnCatch([&](int, const fs::path&) { ++calls; });
    const Strip a = makeStrip(), b = makeStrip(1, 9);
    // The strips are destroyed at the end of this block, possibly before the pictures are written.
    late.observe(std::vector<int>{1}, b.data(), a.data(), stripWidth, stripRows);
    own.advance(10 * ms);
    late.observe(std::vector<int>{1}, a.data(), b.data(), stripWidth, stripRows);
    EXPECT_EQ(late.caught(), 1);
  }
  // With the watch gone there is nothing left to flush, so the folder is polled in real time for
  // up to ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto pngs = [&] {
    int count = 0;
    if (fs::exists(target))
      for (const auto& entry : fs::directory_iterator(target)) count += entry.path().extension() == ".png" ? 1 : 0;
    return count;
  };
  while (pngs() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pngs(), 2);
  // Gives a callback that should not come a moment to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 0);
}

struct FolderCase {
  const char* xdg;  // null: unset
  // Null stands for the default place under the home folder.
  const char* expected;
};

TEST(TopStripWatchFolder, LivesUnderTheDataHome) {
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied because setenv and unsetenv may invalidate the pointer from getenv; from here on
  // `saved` only tells whether the variable was set.
  const std::string savedValue = saved ? saved : "";
  const FolderCase cases[] = {
      {"/srv/data", "/srv/data/Olvani/Diagnostics/Top strip"},
      {nullptr, nullptr},
      {"relative/ignored", nullptr},
  };
  for (const auto& c : cases) {
    if (c.xdg)
      ::setenv("XDG_DATA_HOME", c.xdg, 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    const fs::path expected =
        c.expected ? fs::path(c.expected) : fs::path(home) / ".local/share/Olvani/Diagnostics/Top strip";
    // A mismatch does not end the test, so the environment is still restored below.
    EXPECT_EQ(TopStripWatch::folder(), expected) << (c.xdg ? c.xdg : "unset");
  }
  if (saved)
    ::setenv("XDG_DATA_HOME", savedValue.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace olvani
