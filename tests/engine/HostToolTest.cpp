// The test Host tool: its command line, its figures, and a stream from it into the Viewer's
// engine across the namespaces' cable, checked picture by picture.
#include <gtest/gtest.h>

#include <QImage>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/channels/CursorShape.h"
#include "tests/engine/EngineNetnsSupport.h"
#include "tools/decode/PictureCanvas.h"
#include "tools/host/PictureSource.h"
#include "tools/host/StreamStatistics.h"

namespace olvani {
namespace {

using namespace std::chrono_literals;
using testing::CableNetns;
using testing::RenderedFrame;

// Nearest rank takes the value at position ceil(share × count) of the sorted list, without
// interpolating. Half of {4, 1, 3, 2} is rank 2, so 2 and not 2.5; 0.99 of one value is still rank
// 1; an empty list gives 0.
TEST(StreamStatistics, PercentilesAreNearestRank) {
  const std::vector<double> hundred = [] {
    std::vector<double> values;
    // Filled from 100 down to 1, so a percentile that forgot to sort would return 2 instead of 99
    // for share 0.99.
    for (int i = 100; i >= 1; --i) values.push_back(i);
    return values;
  }();
  struct Case {
    std::vector<double> values;
    double share;
    double expected;
  } cases[] = {{{}, 0.5, 0},           {{7}, 0.99, 7},      {{3, 1, 2}, 0.5, 2},
               {{4, 1, 3, 2}, 0.5, 2}, {hundred, 0.99, 99}, {hundred, 1.0, 100}};
  for (const auto& c : cases) EXPECT_EQ(host::StreamStatistics::percentile(c.values, c.share), c.expected);
}

TEST(StreamStatistics, LineCoversTheIntervalAndSummaryTheRun) {
  host::StreamStatistics statistics;
  // Four frames of 2.5 MB make 10 MB, which over 0.5 s is 20.0 MB/s and 8.0 frames/s. The
  // acknowledgements take 10, 20, 30 and 40 ms: the median is rank 2 (20 ms), and the 99th
  // percentile is rank ceil(3.96) = 4 (40 ms).
  for (std::uint64_t id = 1; id <= 4; ++id) {
    statistics.sent(2'500'000);
    statistics.acknowledged(FrameAcknowledgement(id, 3'000'000, 5'000'000), 0, id * 10'000'000);
  }
  EXPECT_EQ(statistics.line(0.5),
            "8.0 frames/s  20.0 MB/s  ack 20.0 ms median, 40.0 ms p99  decode 3.0 ms  render 5.0 ms");
  // Asking for a line starts a new interval, so a second one with nothing sent in between is all
  // zeros, with no division by an empty count.
  EXPECT_EQ(statistics.line(1.0),
            "0.0 frames/s  0.0 MB/s  ack 0.0 ms median, 0.0 ms p99  decode 0.0 ms  render 0.0 ms");
  // The summary still counts the four frames that the lines have already reported. Only its first
  // 30 characters are compared.
  EXPECT_EQ(statistics.summary(2.0).substr(0, 30), "4 frames in 2 s: 2.0 frames/s ");
}

TEST(SyntheticDesktop, EveryPictureDiffersAndRepeatsExactly) {
  host::SyntheticDesktop desktop(640, 360);
  std::vector<std::uint32_t> a(640 * 360), b(640 * 360), again(640 * 360);
  desktop.render(41, a.data());
  desktop.render(42, b.data());
  // Picture 41 is drawn again after 42 to show that a picture depends on its number alone. The
  // stream test relies on this when it redraws what the tool should have sent.
  desktop.render(41, again.data());
  EXPECT_NE(a, b);
  EXPECT_EQ(a, again);
  EXPECT_THROW(host::SyntheticDesktop(5121, 100), std::invalid_argument);
}

struct ToolRun {
  int status;
  std::string output;
};

// The arguments are taken by value, so putting the program's path in front leaves the caller's
// list as it was. The call blocks until the tool exits or the timeout passes.
ToolRun runTool(const CableNetns& net, std::vector<std::string> arguments, std::chrono::seconds timeout = 120s) {
  arguments.insert(arguments.begin(), OLV_HOST_TOOL);
  auto process = net.spawn(net.host.ns, arguments);
  ToolRun run{};
  run.status = process->wait(run.output, timeout);
  return run;
}

TEST(HostTool, CommandLine) {
  OLV_CABLE_NETNS_OR_SKIP(net, false);
  struct Case {
    std::vector<std::string> arguments;
    // 2 stands for a command line that is refused, 1 for a valid one whose run fails, and 0 for
    // success. The refused numbers lie just outside their ranges, such as 0 and 3601 for 1 to
    // 3600.
    int status;
    std::string says;
  } cases[] = {
      {{"--help"}, 0, "usage: olvani-host"},
      {{"--encoder", "png"}, 2, "Invalid --encoder png: give cpu, block, bc7 or bc1."},
      {{"--size", "5121x100"}, 2, "Invalid --size 5121x100"},
      {{"--frames"}, 2, "--frames needs a value."},
      {{"--record", "0"}, 2, "Invalid --record 0: give whole seconds from 1 to 3600."},
      {{"--record", "3601"}, 2, "Invalid --record 3601: give whole seconds from 1 to 3600."},
      {{"--frozen", "61"}, 2, "Invalid --frozen 61: give whole seconds from 1 to 60."},
      {{"--interface", "en9"}, 1, "No link-local address on en9."},
      // Nothing listens in the Viewer's namespace.
      {{"--interface", "en6", "--timeout", "1"}, 1, "No Viewer answered on en6 fe80::b, en6 169.254.10.2 within 1 s."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const ToolRun run = runTool(*net, c.arguments, 30s);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
}

// One stream from the tool: its encoder, the desktop's size and the frame count.
struct Stream {
  const char* name;
  const char* encoder;
  int width;
  int height;
  int frames;
  bool gpu;      // skipped where the tool finds no GPU
  int pngs = 0;  // streamed from a folder of this many PNG files of the desktop's first pictures
};

// Writes the desktop's first count pictures as PNG files into a fresh folder.
std::string writePictures(host::SyntheticDesktop& desktop, int count) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/olv-host-pictures-XXXXXX";
  if (mkdtemp(folder) == nullptr) return {};
  std::vector<std::uint32_t> pixels(std::size_t(desktop.width()) * desktop.height());
  for (int i = 0; i < count; ++i) {
    desktop.render(static_cast<std::uint64_t>(i), pixels.data());
    // QImage only wraps this memory, without copying it, so each picture must be saved before the
    // next render overwrites the pixels.
    const QImage image(reinterpret_cast<const uchar*>(pixels.data()), desktop.width(), desktop.height(),
                       desktop.width() * 4, QImage::Format_ARGB32);
    image.save(QString::fromStdString(std::string(folder) + "/picture-" + std::to_string(i) + ".png"), "PNG");
  }
  return folder;
}

class HostToolStream : public ::testing::TestWithParam<Stream> {};

TEST_P(HostToolStream, MovingDesktopArrivesDecodedExactly) {
  const Stream& stream = GetParam();
  OLV_CABLE_NETNS_OR_SKIP(net, false);
  testing::EngineUnderTest engine;
  host::SyntheticDesktop desktop(stream.width, stream.height);
  std::vector<std::uint32_t> expected(std::size_t(stream.width) * stream.height);
  tools::PictureCanvas canvas;
  std::vector<std::uint64_t> wrong;  // engine queue only, read after it stopped
  std::atomic<int> exact{0};
  // Set before the engine is made, so that no frame goes unchecked. The canvas carries over from
  // frame to frame, because an update may hold only the changed tiles; each one must be applied,
  // even after a mismatch.
  engine.onFrame = [&](RenderedFrame& frame) {
    // The Host sends picture n as frame n + 1: every picture differs from the one before.
    canvas.apply(frame.update);
    const std::uint64_t picture = frame.update.id() - 1;
    // With a folder the pictures repeat: with 3 files, frame 4 is picture 3, which is file 0
    // again.
    desktop.render(stream.pngs > 0 ? picture % static_cast<std::uint64_t>(stream.pngs) : picture, expected.data());
    if (canvas.pixels() == expected) {
      ++exact;
    } else {
      wrong.push_back(frame.update.id());
    }
    // Reports the frame as drawn without error. Until then it stays unacknowledged, and a third
    // outstanding frame would end the session.
    frame.completion(std::nullopt);
  };
  engine.make(net->viewer.ns);
  engine.listenOn(net->viewer);
  ASSERT_TRUE(engine.saw("Cable connected. Open Olvani on your Mac; it connects by itself."));

  std::vector<std::string> arguments = {"--interface",  "en6",          "--frames", std::to_string(stream.frames),
                                        "--encoder",    stream.encoder, "--rate",   "200",
                                        "--brightness", "0.5"};
  // The files are written before the tool starts, because the frame callback draws with the same
  // desktop on the engine's queue.
  const std::string folder = stream.pngs > 0 ? writePictures(desktop, stream.pngs) : std::string();
  if (stream.pngs > 0) {
    ASSERT_FALSE(folder.empty());
    arguments.insert(arguments.end(), {"--pictures", folder});
  } else {
    arguments.insert(arguments.end(), {"--size", std::to_string(stream.width) + "x" + std::to_string(stream.height)});
  }
  const ToolRun run = runTool(*net, arguments);
  // Removed before the skip and the assertions below, which can leave the test early.
  if (!folder.empty()) std::filesystem::remove_all(folder);
  // Only a missing GPU excuses a GPU stream; another failure goes on to the status check and fails
  // there.
  if (stream.gpu && run.status == 1 &&
      (run.output.find("No usable GPU") != std::string::npos ||
       run.output.find("no GPU encoders") != std::string::npos)) {
    GTEST_SKIP() << run.output;
  }
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Session ready: panel 5120 × 2880, lossless, pieces, mixes."), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find(std::to_string(stream.frames) + " frames in "), std::string::npos) << run.output;
  // Waits until the engine is gone, so that its queue no longer touches the list of wrong pictures
  // when it is read here.
  engine.shutdown();
  // Counts the matching pictures, so a frame that never arrived fails too, with an empty list of
  // wrong ones.
  EXPECT_EQ(exact.load(), stream.frames) << "wrong pictures: " << ::testing::PrintToString(wrong);
  ASSERT_EQ(engine.brightness.size(), 1u);
  EXPECT_EQ(engine.brightness.values()[0].second, 0.5);
  ASSERT_EQ(engine.cursorShapes.size(), 1u);
  EXPECT_TRUE(CursorShape::fromData(engine.cursorShapes.values()[0].second)) << "a pointer image the Viewer can wear";
  // Positions travel as datagrams, which may be lost, so no exact number can be expected.
  EXPECT_GT(engine.cursors.size(), 0u) << "pointer positions over the pointer channel";
  EXPECT_EQ(engine.audioOutput->rates(), std::vector<int>{48'000}) << "the tone reached the playback";
}

// The fields follow the order of Stream. Nine frames from three files run through the folder three
// times. The names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Encoders, HostToolStream,
                         ::testing::Values(Stream{"ExactTiles", "cpu", 1920, 1080, 100, false},
                                           Stream{"GpuBlocks", "block", 640, 360, 20, true},
                                           Stream{"PngFolder", "cpu", 320, 180, 9, false, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace olvani
