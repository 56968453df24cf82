/*
 * Tests the HEVC decoder check from its single lines of text up to whole runs. Verdicts and decode
 * lines are compared with tables of made-up timings, so those cases need no decoder. The runs
 * encode a small clip and decode it for real, and leave open what depends on the machine's
 * hardware. The order of calls around each timed picture is checked with a scripted decoder whose
 * clock moves by fixed steps, which makes the expected milliseconds exact. Tests that compare
 * wording use a fixture that loads the string table before each test and clears it after.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "shared/foundation/CorvelError.h"
#include "shared/foundation/TextLookup.h"
#include "viewer/diagnostics/HEVCCheck.h"
#include "viewer/diagnostics/HEVCSurfaces.h"

namespace olvani::testing {
namespace {

// Splits at each newline. A single newline at the very end adds no empty element, so a test that
// cares about one must look at the report itself.
std::vector<std::string> lines(const std::string& report) {
  std::vector<std::string> split;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) split.push_back(line);
  return split;
}

// Whether this machine has a render node a video-acceleration driver could use.
bool hasRenderNode() {
  // The error_code forms keep a machine without /dev/dri from throwing: the constructor sets the
  // error, the loop does not start and the answer is false. An error while stepping on ends the
  // loop in the same way.
  std::error_code error;
  for (std::filesystem::directory_iterator it("/dev/dri", error), end; !error && it != end; it.increment(error)) {
    // rfind from position 0 is a prefix test, so card0 does not count and renderD128 does.
    if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

// The report's wording on this computer comes from the Viewer's string table.
class HEVCCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { TextLookup::loadTable(OLV_VIEWER_STRINGS); }
  void TearDown() override { TextLookup::clearTable(); }
};

// Input and expected text of one verdict. The map goes from a picture's width to its mean hardware
// decode time in milliseconds; a width that hardware did not decode has no entry. The name becomes
// part of the test's name, so it must be unique and made of letters, digits and underscores.
struct VerdictCase {
  const char* name;
  std::map<int, double> hardwareMeans;
  bool encodedAny;
  const char* verdict;
};

class Verdicts : public HEVCCheckTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(Verdicts, FirstRuleThatHolds) {
  EXPECT_EQ(HEVCCheck::verdict(GetParam().hardwareMeans, GetParam().encodedAny), GetParam().verdict);
}

// The cases sit on both sides of each limit. At width 5120 a mean of 12.0 ms passes and 12.01 does
// not; at 2560 the limit is 6.0, half of that, as two halves make one picture. In the first case
// the halves take 9.0 ms and would fail, yet the answer is a plain yes, so the whole picture must
// be judged first. An empty map gives two different answers, and encodedAny decides between them.
INSTANTIATE_TEST_SUITE_P(
    Rules, Verdicts,
    ::testing::Values(VerdictCase{"WholeAtTheThreshold",
                                  {{5120, 12.0}, {2560, 9.0}},
                                  true,
                                  "Verdict: YES — 5K HEVC decodes in hardware fast enough for 60 fps."},
                      VerdictCase{"HalvesFit",
                                  {{5120, 12.01}, {2560, 6.0}},
                                  true,
                                  "Verdict: YES, split — 5K as two 2560 × 2880 halves fits 60 fps in hardware."},
                      VerdictCase{"HalvesTooSlow",
                                  {{5120, 12.01}, {2560, 6.01}},
                                  true,
                                  "Verdict: NO — hardware decoder exists but is too slow for 5K at 60 fps."},
                      VerdictCase{"Only4KInHardware",
                                  {{3840, 2.0}},
                                  true,
                                  "Verdict: NO — hardware decoder exists but is too slow for 5K at 60 fps."},
                      VerdictCase{"NoHardware", {}, true, "Verdict: NO — no hardware HEVC decoder at these sizes."},
                      VerdictCase{
                          "NothingEncoded",
                          {},
                          false,
                          "Verdict: INCONCLUSIVE — this computer could not make the test clip, so decoding was not "
                          "tested."}),
    [](const auto& info) { return std::string(info.param.name); });

// The hardware flag is what was asked for, and decoded.usedHardware is what the decoder did. The
// line carries a note only where the two differ.
struct DecodeLineCase {
  const char* name;
  bool hardware;
  HEVCCheck::Decoded decoded;
  const char* line;
};

class DecodeLines : public HEVCCheckTest, public ::testing::WithParamInterface<DecodeLineCase> {};

TEST_P(DecodeLines, NotesADecoderThatDidOtherThanAsked) {
  EXPECT_EQ(HEVCCheck::decodeLine(GetParam().hardware, GetParam().decoded), GetParam().line);
}

// Decoded is filled in the order mean, max, usedHardware. The rate comes from the unrounded mean:
// 1000 / 3.14159 gives 318, where the printed 3.1 would give 323. The maximum of 31.25 is an exact
// tie in binary and prints as 31.2, since formatting rounds ties to the even digit.
INSTANTIATE_TEST_SUITE_P(
    Lines, DecodeLines,
    ::testing::Values(DecodeLineCase{"HardwareAsAsked",
                                     true,
                                     {3.14159, 4.0, true},
                                     "  hardware decode: 3.1 ms/frame mean, 4.0 ms max (318 fps)"},
                      DecodeLineCase{"HardwareAskedSoftwareUsed",
                                     true,
                                     {20.0, 31.25, false},
                                     "  hardware decode: 20.0 ms/frame mean, 31.2 ms max (50 fps) — reported software"},
                      DecodeLineCase{"SoftwareAskedHardwareUsed",
                                     false,
                                     {8.0, 9.0, true},
                                     "  software decode: 8.0 ms/frame mean, 9.0 ms max (125 fps) — reported hardware"},
                      DecodeLineCase{"SoftwareAsAsked",
                                     false,
                                     {16.66, 18.0, false},
                                     "  software decode: 16.7 ms/frame mean, 18.0 ms max (60 fps)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HEVCCheckTest, ClipLineGivesTimeAndSizePerFrame) {
  HEVCCheck::Clip clip;
  // The frame count in the line is the number of samples; their contents do not matter here, so
  // they stay empty.
  clip.samples.resize(12);
  // Another exact tie, printed as 1.2. The size below is 0.214999 MB, just short of rounding up to
  // 0.22.
  clip.seconds = 1.25;
  clip.bytesPerFrame = 214'999;
  EXPECT_EQ(HEVCCheck::clipLine({320, 180}, clip),
            "320 × 180: encoded 12 frames (software encoder, 1.2 s, 0.21 MB/frame)");
}

TEST_F(HEVCCheckTest, CheckNamesTheStepAndStatus) {
  EXPECT_NO_THROW(HEVCCheck::check(0, "create decoder"));
  try {
    HEVCCheck::check(-22, "create decoder");
    // Reached only when check returns normally; without it a check that never throws would pass
    // this test.
    ADD_FAILURE() << "no failure";
  } catch (const CorvelError& error) {
    EXPECT_EQ(error.errorDescription(), "create decoder failed (-22)");
  }
}

TEST_F(HEVCCheckTest, SyntheticPictureFollowsItsPattern) {
  constexpr int width = 320, height = 4;
  // Chroma planes have half the width and half the height: 160 × 2 = 320 bytes each, with a stride
  // of 160.
  std::vector<std::uint8_t> luma(width * height), cb(width / 2 * height / 2), cr(cb.size());
  HEVCCheck::drawFrame(0, width, height, luma.data(), width, cb.data(), cr.data(), width / 2);
  EXPECT_EQ(luma[0], 30);                            // a mark
  // Integer division throughout: 1350 / 512 is 2, so the expected value is 62.
  EXPECT_EQ(luma[9], 60 + 150 * 9 / (width + 192));  // the ramp between marks
  EXPECT_EQ(luma[width + 3], 30);                    // the same mark one row down
  EXPECT_EQ(cb[5], 96 + 5);
  // Index 160 is the first byte of the second chroma row, so this also checks that the stride is
  // used.
  EXPECT_EQ(cr[width / 2], 96 + 1);
  HEVCCheck::drawFrame(1, width, height, luma.data(), width, cb.data(), cr.data(), width / 2);
  // One frame on, the bands have moved up 24 rows and the colours on.
  EXPECT_EQ(luma[0], 60 + (2400 + 0) / (width + 192));
  EXPECT_EQ(cb[0], 96 + 8);
  EXPECT_EQ(cr[0], 96 + 4);
  // At 5K the ramp stays within its range.
  std::vector<std::uint8_t> row(5120 * 2), chroma(2560);
  // Both chroma planes go to one buffer, which is enough because only luma is checked. A height of
  // 2 needs a single chroma row of 2560 bytes.
  HEVCCheck::drawFrame(11, 5120, 2, row.data(), 5120, chroma.data(), chroma.data(), 2560);
  // The last pixel of the second row. The ramp starts at 60 and adds less than 150, so 209 is the
  // highest value it can take.
  EXPECT_EQ(row[5120 + 5119], 209);
}

TEST_F(HEVCCheckTest, SmallRunThroughTheRealEncoderAndSoftwareDecoder) {
  std::vector<std::string> progress;
  std::string report = HEVCCheck::run([&](const std::string& text) { progress.push_back(text); }, {{320, 180}});
  EXPECT_EQ(progress, std::vector<std::string>{"Testing 320 × 180…"});
  // Checked on the whole text, because splitting it into lines would hide a newline at the end.
  EXPECT_NE(report.back(), '\n');
  auto split = lines(report);
  // An assertion and not an expectation, since the lines below index into the vector. One size
  // gives six lines: heading, reported support, encoding, hardware decode, software decode and
  // verdict.
  ASSERT_EQ(split.size(), 6u) << report;
  EXPECT_EQ(split[0], HEVCCheck::heading());
  EXPECT_TRUE(std::regex_match(split[0], std::regex("HEVC decoder test — .+, .*Linux .+"))) << split[0];
  EXPECT_EQ(split[1],
            std::string("Hardware HEVC decode reported: ") + (HEVCCheck::hardwareDecodeReported() ? "yes" : "no"));
  EXPECT_TRUE(std::regex_match(
      split[2], std::regex(R"(320 × 180: encoded 12 frames \(software encoder, \d+\.\d s, \d+\.\d\d MB/frame\))")))
      << split[2];
  // Only the start is compared: the rest is a timing or a reason for failure, depending on the
  // machine. The verdict below is left open for the same reason.
  EXPECT_EQ(split[3].rfind("  hardware decode: ", 0), 0u) << split[3];
  EXPECT_TRUE(
      std::regex_match(split[4], std::regex(R"(  software decode: \d+\.\d ms/frame mean, \d+\.\d ms max \(\d+ fps\))")))
      << split[4];
  EXPECT_EQ(split[5].rfind("Verdict: ", 0), 0u);
}

// Goes past the report and calls encode and decode directly, so the figures can be compared as
// numbers. Their sizes vary with the machine, so only what must hold for any timing is checked: a
// positive mean, and a maximum no smaller than it.
TEST_F(HEVCCheckTest, SoftwareDecodeTimesEveryFrameOfTheTimedPasses) {
  HEVCCheck::Clip clip = HEVCCheck::encode(192, 108);
  EXPECT_EQ(clip.samples.size(), 12u);
  EXPECT_FALSE(clip.usedHardware);
  EXPECT_GT(clip.bytesPerFrame, 0);
  HEVCCheck::Decoded decoded = HEVCCheck::decode(clip, false);
  EXPECT_FALSE(decoded.usedHardware);
  EXPECT_GT(decoded.mean, 0);
  EXPECT_GE(decoded.max, decoded.mean);
}

TEST_F(HEVCCheckTest, NoHardwareLinesWithoutAVideoDevice) {
  if (hasRenderNode()) GTEST_SKIP() << "this machine has a render node";
  // The empty progress callback is part of the test: run must work without one.
  auto split = lines(HEVCCheck::run(nullptr, {{256, 144}}));
  ASSERT_EQ(split.size(), 6u);
  EXPECT_EQ(split[1], "Hardware HEVC decode reported: no");
  EXPECT_TRUE(
      std::regex_match(split[3], std::regex(R"(  hardware decode: unavailable \(create decoder failed \(-\d+\)\))")))
      << split[3];
  // The clip was encoded but no hardware mean was recorded, which is the NoHardware case of the
  // verdict table reached through a real run.
  EXPECT_EQ(split[5], "Verdict: NO — no hardware HEVC decoder at these sizes.");
}

TEST_F(HEVCCheckTest, EncoderThatMakesNoClipGivesInconclusive) {
  int calls = 0;
  auto split = lines(HEVCCheck::run([&](const std::string&) { ++calls; }, {{0, 0}, {-64, 64}, {64, 0}}));
  // Progress is told before encoding is tried, so sizes that fail are announced too, and one
  // failure does not stop the sizes after it.
  EXPECT_EQ(calls, 3);
  // Two opening lines, one line for each of the three failed sizes, and the verdict. A size that
  // could not be encoded has no decode lines.
  ASSERT_EQ(split.size(), 6u);
  EXPECT_TRUE(
      std::regex_match(split[2], std::regex(R"(0 × 0: could not encode test clip \(create encoder failed \(-\d+\)\))")))
      << split[2];
  EXPECT_EQ(split[3].rfind("-64 × 64: could not encode test clip (", 0), 0u) << split[3];
  EXPECT_EQ(split[4].rfind("64 × 0: could not encode test clip (", 0), 0u) << split[4];
  EXPECT_EQ(split[5],
            "Verdict: INCONCLUSIVE — this computer could not make the test clip, so decoding was not tested.");
}

TEST_F(HEVCCheckTest, ClipsTheDecoderCannotReadFailWithALine) {
  HEVCCheck::Clip empty;
  EXPECT_THROW(
      {
        try {
          HEVCCheck::decode(empty, false);
        } catch (const CorvelError& error) {
          EXPECT_EQ(error.errorDescription(), "Clip has no format.");
          // Thrown on so that EXPECT_THROW sees it; caught here for good, the error would count as
          // no exception at all.
          throw;
        }
      },
      CorvelError);
  HEVCCheck::Clip garbage;
  // This clip does have samples, so it gets past being empty and fails on their content. Only the
  // type of the error is checked, not its wording.
  garbage.samples.assign(12, Bytes{0, 0, 0, 1, 0x26, 0x01, 0xff, 0xee, 0xdd});
  EXPECT_THROW(HEVCCheck::decode(garbage, false), CorvelError);
}

// The hardware decoder's negotiation takes the device's surfaces and refuses every format in
// system memory, wherever it stands in the offer: a software fallback would be timed as hardware.
TEST(HEVCSurfaces, HardwareDecoderTakesOnlyDeviceSurfaces) {
  // Besides the formats in system memory, the VDPAU and Vulkan surfaces are refused: only VAAPI is
  // ever chosen, whether it is offered first or last.
  struct Case {
    std::vector<AVPixelFormat> offered;  // without the closing AV_PIX_FMT_NONE
    AVPixelFormat chosen;
  } cases[] = {
      {{AV_PIX_FMT_YUV420P}, AV_PIX_FMT_NONE},
      {{AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV420P}, AV_PIX_FMT_NONE},
      {{AV_PIX_FMT_VDPAU, AV_PIX_FMT_VULKAN, AV_PIX_FMT_YUV420P}, AV_PIX_FMT_NONE},
      {{AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P}, AV_PIX_FMT_VAAPI},
      {{AV_PIX_FMT_YUV420P, AV_PIX_FMT_VDPAU, AV_PIX_FMT_VAAPI}, AV_PIX_FMT_VAAPI},
      {{}, AV_PIX_FMT_NONE},
  };
  for (const Case& c : cases) {
    std::vector<AVPixelFormat> offer = c.offered;
    offer.push_back(AV_PIX_FMT_NONE);
    // The codec context is null, so the choice must rest on the offered list alone, which ends at
    // AV_PIX_FMT_NONE.
    EXPECT_EQ(hardwareSurfacesOnly(nullptr, offer.data()), c.chosen) << offer.size();
  }
}

// A decoder stood in for, with a clock that moves only where the test says: each step adds its
// time, and every call is written down in order.
class ScriptedDecoder : public HEVCCheck::DecodeSteps {
 public:
  // Where the pictures come: on the device for the first onDeviceCount, then in system memory.
  ScriptedDecoder(int onDeviceCount, std::chrono::milliseconds decodeTime, std::chrono::milliseconds surfaceTime)
      : onDeviceCount_(onDeviceCount), decodeTime_(decodeTime), surfaceTime_(surfaceTime) {}

  int send(const Bytes&) override {
    calls.push_back('s');
    clock_ += decodeTime_;
    return 0;
  }
  int receive() override {
    calls.push_back('r');
    // Counted before onDevice is asked, so the first picture is number 1: with onDeviceCount 1 it
    // is on the device and the second is not, and with 0 none is.
    ++pictures_;
    return 0;
  }
  bool onDevice() const override { return pictures_ <= onDeviceCount_; }
  int waitForSurface() override {
    calls.push_back('w');
    clock_ += surfaceTime_;
    return 0;
  }
  void release() override { calls.push_back('x'); }
  std::chrono::steady_clock::time_point now() override {
    calls.push_back('t');
    return std::chrono::steady_clock::time_point(clock_);
  }

  std::string calls;

 private:
  int onDeviceCount_;
  std::chrono::milliseconds decodeTime_;
  std::chrono::milliseconds surfaceTime_;
  // Starts at zero and advances only in send and waitForSurface; reading it costs no time.
  std::chrono::milliseconds clock_{0};
  int pictures_ = 0;
};

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Hardware pictures are timed to the end of their surface's wait: the clock is read before the
// sample goes in and only after the device has finished the picture, for every decode of every
// pass. Were it stopped before the wait, the 9 ms the device takes would vanish from the mean.
TEST(HEVCDecodeSteps, HardwarePicturesAreTimedUntilTheirSurfaceIsFinished) {
  ScriptedDecoder decoder(3 * HEVCCheck::framesPerClip, std::chrono::milliseconds(1), std::chrono::milliseconds(9));
  const std::vector<Bytes> samples(HEVCCheck::framesPerClip, Bytes{1, 2, 3});
  HEVCCheck::Decoded decoded = HEVCCheck::timeDecodes(samples, decoder);
  // For each sample: time, send, receive, wait, time, release. The release comes after the second
  // reading and so stays out of the figure; each decode then takes 1 + 9 = 10 ms.
  EXPECT_EQ(decoder.calls, repeated("tsrwtx", HEVCCheck::decodePasses * HEVCCheck::framesPerClip));
  EXPECT_TRUE(decoded.usedHardware);
  EXPECT_DOUBLE_EQ(decoded.mean, 10.0);
  EXPECT_DOUBLE_EQ(decoded.max, 10.0);
}

// Pictures that come in system memory were decoded in software whatever was asked: no surface
// wait, and the decoder is not counted as hardware, also when only some pictures fell back.
TEST(HEVCDecodeSteps, PicturesInSystemMemoryAreNotHardware) {
  const std::vector<Bytes> samples(HEVCCheck::framesPerClip, Bytes{1, 2, 3});
  // No picture on the device, only the first, and all but the last. The last value works only
  // while decodePasses is 3: with fewer passes no picture would fall back, so a change of that
  // constant must be followed here.
  for (int onDevice : {0, 1, 3 * HEVCCheck::framesPerClip - 1}) {
    SCOPED_TRACE(onDevice);
    ScriptedDecoder decoder(onDevice, std::chrono::milliseconds(4), std::chrono::milliseconds(9));
    HEVCCheck::Decoded decoded = HEVCCheck::timeDecodes(samples, decoder);
    EXPECT_FALSE(decoded.usedHardware);
    EXPECT_EQ(static_cast<int>(std::count(decoder.calls.begin(), decoder.calls.end(), 'w')), onDevice);
    EXPECT_EQ(static_cast<int>(std::count(decoder.calls.begin(), decoder.calls.end(), 't')),
              2 * HEVCCheck::decodePasses * HEVCCheck::framesPerClip);
  }
}

}  // namespace
}  // namespace olvani::testing
