// The sound playback for real: a PulseAudio daemon of this test program's own with null sinks,
// Qt Multimedia's output into it and libpulse for the sink's volume and mute. A tone goes from
// the sender through the receiver into the playback and is recorded from the sink's monitor.
#include <gtest/gtest.h>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OLV_ADDRESS_SANITIZER 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define OLV_ADDRESS_SANITIZER 1
#endif
#if defined(OLV_ADDRESS_SANITIZER)
// The sanitizer runtime's own count (not every compiler ships its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <malloc.h>

#include <QCoreApplication>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "shared/channels/AudioReceiver.h"
#include "shared/channels/AudioSender.h"
#include "tests/audio/PulseServer.h"
#include "tests/audio/ToneRecording.h"
#include "viewer/audio/AudioPlayback.h"
#include "viewer/audio/PulseAudioDevice.h"
#include "viewer/audio/QtAudioOutput.h"

namespace olvani {
namespace {

using testing::PulseServer;

// Records the default sink's monitor, mono at 48 kHz, into a file.
class MonitorRecording {
 public:
  explicit MonitorRecording(const std::string& file) : file_(file) {
    pid_ = testing::spawn({"parec", "-d", std::string(PulseServer::sink) + ".monitor", "--raw", "--format=s16le",
                           "--rate=48000", "--channels=1", "--latency-msec=20"},
                          file);
    started_ = std::chrono::steady_clock::now();
  }
  ~MonitorRecording() { testing::terminate(pid_); }

  // Whether the recorder is connected to the server.
  bool connected() const {
    const auto out = testing::commandOutput("pactl list short source-outputs");
    return pid_ > 0 && out && !out->empty();
  }
  // Waits until the file holds the sound up to `margin` after now.
  bool recordedUntil(std::chrono::milliseconds margin) const {
    const auto until = std::chrono::steady_clock::now() + margin;
    return holds(std::chrono::duration<double>(until - started_).count());
  }
  // Waits until the file holds this many seconds of sound.
  bool holds(double seconds) const {
    const auto bytes = static_cast<std::uintmax_t>(seconds * 48'000 * 2);
    return testing::pollUntil(
        [&] {
          std::error_code error;
          return std::filesystem::file_size(file_, error) >= bytes;
        },
        std::chrono::seconds(15));
  }
  std::vector<std::int16_t> samples() {
    testing::terminate(pid_);
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
  }

 private:
  std::string file_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point started_;
};

class PulsePlayback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = PulseServer::start(why); }
  static void TearDownTestSuite() { server.reset(); }

  void SetUp() override {
    // CTest runs each test in a process of its own; a whole run in one process needs a new
    // daemon after the test that stops one.
    if (server && !server->running()) server = PulseServer::start(why);
    ASSERT_TRUE(server) << why;
    // The sink's own values, which every session must give back.
    ASSERT_TRUE(PulseServer::set(std::string("set-sink-volume ") + PulseServer::sink + " 70%"));
    ASSERT_TRUE(PulseServer::set(std::string("set-sink-mute ") + PulseServer::sink + " 0"));
    ASSERT_EQ(PulseServer::volumePercent(PulseServer::sink), 70);
  }

  std::shared_ptr<AudioPlayback> make() {
    return AudioPlayback::create(
        {QtAudioOutput::shared(), PulseAudioDevice::shared(), &defaults, platform::systemUptime()});
  }
  std::string file(const std::string& name) const { return server->folder() + "/" + name; }

  static inline std::unique_ptr<PulseServer> server;
  static inline std::string why;
  platform::Defaults defaults{server ? server->folder() + "/settings.conf" : "/dev/null"};
};

TEST_F(PulsePlayback, ToneSentThroughTheChannelIsPlayedOnTheDefaultSinkAfterSilence) {
  MonitorRecording recording(file("tone.raw"));
  ASSERT_TRUE(testing::pollUntil([&] { return recording.connected(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(recording.holds(0.2)) << "a stretch of the sink's silence comes first";
  ASSERT_TRUE(PulseServer::set(std::string("set-sink-volume ") + PulseServer::sink + " 100%"));
  // As in a session: the playback first, then the receiver handing it every packet, and the
  // Host's sender on the other end of the channel (here across loopback).
  auto playback = make();
  const Bytes key(32, 0x21);
  auto receiver = AudioReceiver::create(WiredAddress("lo", "127.0.0.1"), "127.0.0.1", key,
                                        [playback](const AudioPacket& packet) { playback->receive(packet); });
  auto sender = AudioSender::create(WiredAddress("lo", "127.0.0.1"), "127.0.0.1", receiver->port(), key);
  std::optional<AudioStatus> playing;
  testing::sendTone(
      [&](const AudioPacket& packet) {
        sender->send(packet);
        if (packet.firstFrame == 48'000 / 2 / 256 * 256) playing = playback->status();
      },
      1.0, 1000.0);
  ASSERT_TRUE(recording.recordedUntil(std::chrono::milliseconds(600)));
  const auto tone = testing::findTone(recording.samples(), 48'000);
  sender->stop();
  receiver->stop();
  receiver->queue()->sync([] {});
  playback->stop();
  playback->flush();

  ASSERT_TRUE(tone) << "nothing was heard";
  std::printf("tone: onset %.3f s, %.3f s long, %.2f Hz, rms %.3f; halfway: %lld ms buffered, %lld ms output\n",
              tone->onset / 48'000.0, static_cast<double>(tone->end - tone->onset) / 48'000, tone->frequency, tone->rms,
              playing ? static_cast<long long>(playing->bufferedMilliseconds) : -1LL,
              playing ? static_cast<long long>(playing->outputMilliseconds) : -1LL);
  EXPECT_GT(tone->onset, 48'000u / 5) << "the recording began before the tone";
  EXPECT_LE(tone->silentPeak, 1) << "the output is silent until it has primed";
  const double seconds = static_cast<double>(tone->end - tone->onset) / 48'000;
  // Nothing lost but, on a busy machine, the start of a tone whose output started late: the
  // jitter buffer drops what is already too late to play (0.92 s was seen with ten busy loops
  // beside the test). A busy machine may also stretch it by a dropout or two.
  EXPECT_GE(seconds, 0.8);
  EXPECT_LE(seconds, 1.5);
  EXPECT_NEAR(tone->frequency, 1000.0, 5.0);
  EXPECT_NEAR(tone->rms, 0.5 / std::sqrt(2.0), 0.05);

  // Half way through, the buffer held no more than the delay asked for, net of the output's
  // latency, and the sink's latency and the output's own buffer were measured.
  ASSERT_TRUE(playing);
  EXPECT_GT(playing->outputMilliseconds, 0);
  EXPECT_LT(playing->outputMilliseconds, 120);
  EXPECT_LT(playing->bufferedMilliseconds, 250);
  EXPECT_EQ(playing->lostFrames, 0);
  const auto after = playback->status();
  ASSERT_TRUE(after);
  EXPECT_GE(after->underruns, 1) << "the buffer ran dry when the tone ended";
}

TEST_F(PulsePlayback, HostVolumeAndMuteAreMirroredOnTheSinkAndGivenBack) {
  auto playback = make();
  std::uint64_t next = testing::sendTone([&](const AudioPacket& p) { playback->receive(p); }, 0.1, 440, 0.4, true);
  playback->flush();
  EXPECT_EQ(PulseServer::volumePercent(PulseServer::sink), 40);
  EXPECT_EQ(PulseServer::muted(PulseServer::sink), true);
  EXPECT_TRUE(defaults.stringValue(AudioDeviceRecord::key)) << "the sink's own values are kept meanwhile";

  testing::sendTone([&](const AudioPacket& p) { playback->receive(p); }, 0.05, 440, 0.9, false, 48'000, next);
  playback->flush();
  EXPECT_EQ(PulseServer::volumePercent(PulseServer::sink), 90);
  EXPECT_EQ(PulseServer::muted(PulseServer::sink), false);
  EXPECT_FALSE(playback->buffer()->softwareVolume()) << "the sink's volume can be set";

  playback->stop();
  playback->flush();
  EXPECT_EQ(PulseServer::volumePercent(PulseServer::sink), 70);
  EXPECT_EQ(PulseServer::muted(PulseServer::sink), false);
  EXPECT_FALSE(defaults.stringValue(AudioDeviceRecord::key));
}

TEST_F(PulsePlayback, NewDefaultSinkTakesTheMirrorAndTheOldOneGetsItsValuesBack) {
  ASSERT_TRUE(PulseServer::set(std::string("set-sink-volume ") + PulseServer::otherSink + " 60%"));
  auto playback = make();
  std::uint64_t next = testing::sendTone([&](const AudioPacket& p) { playback->receive(p); }, 0.1, 440, 0.3, true);
  playback->flush();
  ASSERT_EQ(PulseServer::volumePercent(PulseServer::sink), 30);

  ASSERT_TRUE(PulseServer::set(std::string("set-default-sink ") + PulseServer::otherSink));
  // The server's notice of the new default reaches the playback with a later packet.
  const bool moved = testing::pollUntil(
      [&] {
        next =
            testing::sendTone([&](const AudioPacket& p) { playback->receive(p); }, 0.02, 440, 0.3, true, 48'000, next);
        playback->flush();
        return PulseServer::volumePercent(PulseServer::otherSink) == 30;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(moved);
  EXPECT_EQ(PulseServer::muted(PulseServer::otherSink), true);
  EXPECT_EQ(PulseServer::volumePercent(PulseServer::sink), 70);
  EXPECT_EQ(PulseServer::muted(PulseServer::sink), false);
  // The output follows: it is started again on the new default sink.
  const auto otherIndex = PulseServer::sinkIndex(PulseServer::otherSink);
  EXPECT_TRUE(testing::pollUntil(
      [&] {
        next =
            testing::sendTone([&](const AudioPacket& p) { playback->receive(p); }, 0.02, 440, 0.3, true, 48'000, next);
        return PulseServer::playingOn() == std::vector<std::string>{otherIndex};
      },
      std::chrono::seconds(10)))
      << "streams on sinks " << ::testing::PrintToString(PulseServer::playingOn());

  playback->stop();
  playback->flush();
  EXPECT_EQ(PulseServer::volumePercent(PulseServer::otherSink), 60);
  EXPECT_EQ(PulseServer::muted(PulseServer::otherSink), false);
  PulseServer::set(std::string("set-default-sink ") + PulseServer::sink);
}

TEST_F(PulsePlayback, ServerThatStopsLeavesNoDeviceAndNothingBreaks) {
  auto playback = make();
  std::uint64_t next = testing::sendTone([&](const AudioPacket& p) { playback->receive(p); }, 0.2, 440, 0.4, false);
  playback->flush();
  ASSERT_EQ(PulseServer::volumePercent(PulseServer::sink), 40);

  server->stop();
  // Packets keep coming: the output is lost and tried again at most once a second, the device
  // reads as absent, and the status keeps answering.
  next = testing::sendTone([&](const AudioPacket& p) { playback->receive(p); }, 1.5, 440, 0.5, false, 48'000, next);
  playback->flush();
  EXPECT_FALSE(PulseAudioDevice::shared()->defaultOutput());
  const auto status = playback->status();
  ASSERT_TRUE(status);
  EXPECT_GE(status->bufferedMilliseconds, 0);
  playback->stop();
  playback->flush();
  // The sink's own values could not be given back: they stay in the settings for a later start.
  EXPECT_TRUE(defaults.stringValue(AudioDeviceRecord::key));
}

// Live heap bytes: the sanitizer's own count where it runs, else the allocator's.
std::size_t liveHeapBytes() {
#if defined(OLV_ADDRESS_SANITIZER)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST_F(PulsePlayback, HungServerNeitherPilesUpPacketsNorHoldsUpTheStop) {
  auto playback = make();
  std::uint64_t next = testing::sendTone([&](const AudioPacket& p) { playback->receive(p); }, 0.2, 440, 0.4, false);
  playback->flush();
  ASSERT_EQ(PulseServer::volumePercent(PulseServer::sink), 40);

  server->pause();
  // Ten seconds of sound at its pace, the Host's volume moving with every packet: each volume
  // write waits out its time-out at the hung server.
  const std::size_t heapBefore = liveHeapBytes();
  int count = 0;
  next = testing::sendTone(
      [&](const AudioPacket& p) {
        AudioPacket moved = p;
        moved.volume = ++count % 2 ? 0.3 : 0.5;
        playback->receive(moved);
      },
      10, 440, 0.5, false, 48'000, next);
  const std::size_t heapAfter = liveHeapBytes();
  const auto stopAsked = std::chrono::steady_clock::now();
  playback->stop();
  auto stopped = std::async(std::launch::async, [&] {
    playback->flush();
    return std::chrono::steady_clock::now() - stopAsked;
  });
  // One handling job (a volume and a mute write, a second each) and the stop's own two writes.
  const bool inTime = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  server->resume();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(stopped.get());
  const long long grown = static_cast<long long>(heapAfter) - static_cast<long long>(heapBefore);
  std::printf("hung server, %d packets: heap grew %lld bytes; stop done after %lld ms\n", count, grown,
              static_cast<long long>(took.count()));
  EXPECT_TRUE(inTime) << "the stop waited " << took.count() << " ms";
  // Each waiting packet would hold about 1 KB; 1,875 of them came.
  EXPECT_LT(grown, 512 * 1024);
}

TEST_F(PulsePlayback, SinkValuesComeBackAtTheStartAfterACrash) {
  // A Viewer that dies while the Host's values are on the sink.
  pid_t agent = testing::spawn({OLV_AUDIO_CRASH_AGENT, server->folder() + "/settings.conf"});
  ASSERT_GT(agent, 0);
  int status = 0;
  ASSERT_EQ(waitpid(agent, &status, 0), agent);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(PulseServer::volumePercent(PulseServer::sink), 25);
  EXPECT_EQ(PulseServer::muted(PulseServer::sink), true);

  // The next start reads the settings afresh.
  platform::Defaults settings(server->folder() + "/settings.conf");
  ASSERT_TRUE(settings.stringValue(AudioDeviceRecord::key)) << "the dead Viewer left the sink's own values";
  auto playback =
      AudioPlayback::create({QtAudioOutput::shared(), PulseAudioDevice::shared(), &settings, platform::systemUptime()});
  playback->flush();
  EXPECT_EQ(PulseServer::volumePercent(PulseServer::sink), 70);
  EXPECT_EQ(PulseServer::muted(PulseServer::sink), false);
  EXPECT_FALSE(settings.stringValue(AudioDeviceRecord::key));
}

}  // namespace
}  // namespace olvani
