// The sound playback's rules with fake output and device ports: starting and restarting the
// output, the delay net of the output's latency, mirroring the Host's volume and mute onto the
// device and giving the device its own values back, and the status figures.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "tests/audio/FakeAudioPorts.h"
#include "viewer/audio/AudioPlayback.h"

namespace olvani {
namespace {

using testing::FakeAudioDevice;
using testing::FakeAudioOutput;
using Write = FakeAudioDevice::Write;

// Each case feeds packets to an AudioPlayback and reads the result back from two fake ports, the
// buffer's snapshot and a settings file in a temporary folder. receive and stop hand their device
// and output work to the playback's own queue, so a test calls flush before it looks at what they
// did. Time moves only when a test advances the manual clock, which lets the once-a-second limit
// on output starts be tested exactly. The fakes and the settings belong to the fixture, so several
// playbacks made in one case see the same devices and the same saved record.
AudioPacket packet(std::uint64_t first, double volume = 0.5, bool muted = false, int delay = 120, int rate = 48'000) {
  // 512 interleaved stereo samples are 256 frames, which is why the tests advance the first frame
  // number by 256 per packet.
  return AudioPacket(muted, volume, rate, delay, first, std::vector<std::int16_t>(512, 1000));
}

class AudioPlaybackTest : public ::testing::Test {
 protected:
  // With the fake output's 512 frames this device adds up to 32 + 144 + 512 = 688 frames, or 14.3
  // ms at 48 kHz; many of the expected figures below rest on that sum.
  AudioPlaybackTest() {
    FakeAudioDevice::Device speakers;
    speakers.latency = {32, 144, 48'000};
    device->add("speakers", speakers);
    device->setDefault("speakers");
  }
  ~AudioPlaybackTest() override { std::filesystem::remove_all(folder); }

  // The playback is given a pointer to the fixture's settings, so it must be gone before the
  // fixture is. Playbacks held in a test's local variables are.
  std::shared_ptr<AudioPlayback> make() { return AudioPlayback::create({output, device, &defaults, clock.source()}); }
  std::optional<std::string> record() { return defaults.stringValue(AudioDeviceRecord::key); }

  // Declared before the settings because members are initialised in order and the settings path is
  // built from this folder. mkdtemp fills in the name in place, so it needs a writable array.
  std::filesystem::path folder = [] {
    char name[] = "/tmp/olvani-playback-XXXXXX";
    return std::filesystem::path(mkdtemp(name));
  }();
  platform::Defaults defaults{folder / "settings.conf"};
  std::shared_ptr<FakeAudioOutput> output = std::make_shared<FakeAudioOutput>();
  std::shared_ptr<FakeAudioDevice> device = std::make_shared<FakeAudioDevice>();
  platform::ManualClock clock;
};

TEST_F(AudioPlaybackTest, StatusIsAbsentUntilAPacketHasBeenHandled) {
  auto playback = make();
  // Flushing a queue that has had no packet must not produce a status.
  playback->flush();
  EXPECT_FALSE(playback->status());
  playback->receive(packet(0));
  playback->flush();
  ASSERT_TRUE(playback->status());
  // 256 frames held at 48 kHz, the output's latency, nothing lost.
  EXPECT_EQ(*playback->status(), AudioStatus(5, 14, 0, 0));
}

TEST_F(AudioPlaybackTest, FirstPacketStartsTheOutputAndAsksForItsDelayNetOfTheOutputLatency) {
  auto playback = make();
  playback->receive(packet(0, 0.5, false, 120));
  playback->flush();
  EXPECT_EQ(output->rates(), std::vector<int>{48'000});
  EXPECT_EQ(output->running(), 1);
  // 32 + 144 + 512 frames at 48 kHz: 14.3 ms; 120 ms − 14.3 ms is 5,072 frames.
  EXPECT_EQ(playback->buffer()->snapshot().targetFrames, 5'072);
  // 688 frames are 14.33 ms, reported as 14.
  EXPECT_EQ(playback->status()->outputMilliseconds, 14);

  // The same delay again asks nothing of the buffer; another one does.
  playback->buffer()->setDelay(0.2);
  // The 0.2 s set by hand above is 9,600 frames. If an unchanged 120 ms were applied again, the
  // target would fall back to 5,072.
  playback->receive(packet(256, 0.5, false, 120));
  playback->flush();
  EXPECT_EQ(playback->buffer()->snapshot().targetFrames, 9'600);
  // 100 ms is 4,800 frames, less the 688 of latency leaves 4,112. The output is not restarted for
  // a new delay.
  playback->receive(packet(512, 0.5, false, 100));
  playback->flush();
  EXPECT_EQ(playback->buffer()->snapshot().targetFrames, 4'112);
  EXPECT_EQ(output->rates().size(), 1u);
}

// The device's two frame counts and the output's buffer are added and divided by the device's
// rate: (960 + 0 + 960) / 96,000 is 20 ms. The result is rounded to the nearest millisecond, so
// 10.67 becomes 11. Without a device or with a rate of 0 the sum is not used and 15 is reported,
// where 688 frames at 48 kHz would have given 14.
TEST_F(AudioPlaybackTest, OutputLatencyComesFromTheDeviceAndTheOutputsOwnBuffer) {
  struct Case {
    const char* name;
    AudioDevice::Latency latency;
    // Nothing here means the output cannot tell its buffer size; 512 frames are then assumed.
    std::optional<std::uint32_t> outputFrames;
    bool hasDevice;
    std::int64_t milliseconds;
  };
  const Case cases[] = {
      {"every figure", {32, 144, 48'000}, 512, true, 14},
      {"no figures", {}, std::nullopt, true, 11},  // 512 frames at 48 kHz
      {"the output's buffer", {}, 2'400, true, 50},
      {"a device at 96 kHz", {960, 0, 96'000}, 960, true, 20},
      {"a rate of 0", {32, 144, 0.0}, 512, true, 15},
      {"no device", {32, 144, 48'000}, 512, false, 15},
  };
  for (const auto& c : cases) {
    FakeAudioDevice::Device speakers;
    speakers.latency = c.latency;
    device->add("speakers", speakers);
    device->setDefault(c.hasDevice ? std::optional<std::string>("speakers") : std::nullopt);
    output->bufferFrames = c.outputFrames;
    auto playback = make();
    playback->receive(packet(0));
    playback->flush();
    ASSERT_TRUE(playback->status()) << c.name;
    EXPECT_EQ(playback->status()->outputMilliseconds, c.milliseconds) << c.name;
    // Stopping gives the device its values back and clears the record, so the next case starts
    // without traces of this one.
    playback->stop();
    playback->flush();
  }
}

// The step is measured from the last value written, not the last one received. 0.503 is 0.003 away
// from 0.5 and is skipped; 0.505 is only 0.002 from 0.503 but 0.005 from the written 0.5, so it
// goes out. 0.502 is again only 0.003 from 0.505.
TEST_F(AudioPlaybackTest, VolumeIsWrittenOnlyWhenItMovesMoreThanTheStep) {
  auto playback = make();
  std::uint64_t first = 0;
  // Each handled before the next arrives, as when the device answers in time.
  for (double volume : {0.500, 0.503, 0.505, 0.505, 0.502, 0.2}) {
    playback->receive(packet(first, volume));
    playback->flush();
    first += 256;
  }
  std::vector<Write> volumes;
  for (const auto& write : device->writes()) {
    // Mute writes share the same log and would upset the comparison.
    if (write.control == "volume") volumes.push_back(write);
  }
  // Volumes reach the log as floats widened to double, so the expected values need the f suffix:
  // 0.505f and 0.505 are different doubles.
  EXPECT_EQ(volumes, (std::vector<Write>{
                         {"speakers", "volume", 0.5f}, {"speakers", "volume", 0.505f}, {"speakers", "volume", 0.2f}}));
  EXPECT_FALSE(playback->buffer()->softwareVolume());
  EXPECT_FLOAT_EQ(*device->device("speakers").volume, 0.2f);
}

// Software volume is the fallback whenever the device does not clearly say that its volume can be
// set; an unknown answer counts as no. Exactly one side may apply the Host's volume, otherwise it
// would be applied twice or not at all.
TEST_F(AudioPlaybackTest, DeviceWithoutASettableVolumeGetsSoftwareVolume) {
  struct Case {
    const char* name;
    std::optional<float> volume;
    std::optional<bool> settable;
    bool softwareVolume;
  };
  const Case cases[] = {
      {"settable", 0.8f, true, false},
      {"fixed", 0.8f, false, true},
      {"no volume at all", std::nullopt, true, true},
      {"settable unknown", 0.8f, std::nullopt, true},
  };
  for (const auto& c : cases) {
    FakeAudioDevice::Device speakers;
    speakers.volume = c.volume;
    speakers.volumeSettable = c.settable;
    device->add("speakers", speakers);
    // Drops the values written back by the previous case's stop, which would otherwise be counted
    // here.
    device->clearWrites();
    auto playback = make();
    playback->receive(packet(0, 0.3));
    playback->flush();
    EXPECT_EQ(playback->buffer()->softwareVolume(), c.softwareVolume) << c.name;
    int volumeWrites = 0;
    // 0.8f is the device's own volume, so a write that gives it back is not counted as mirroring
    // the Host's 0.3.
    for (const auto& write : device->writes()) volumeWrites += write.control == "volume" && write.value != 0.8f;
    EXPECT_EQ(volumeWrites, c.softwareVolume ? 0 : 1) << c.name;
    playback->stop();
    playback->flush();
  }
}

// Five packets give three writes on a device that can be muted: the first state and each change
// after it. The buffer is muted as well in both cases, so silence does not depend on the device
// accepting the write.
TEST_F(AudioPlaybackTest, MuteIsWrittenOnChangesAndSilencesTheBufferWhateverTheDevice) {
  FakeAudioDevice::Device fixed;
  fixed.muteSettable = false;
  device->add("fixed", fixed);
  for (const char* name : {"speakers", "fixed"}) {
    device->setDefault(name);
    device->clearWrites();
    auto playback = make();
    std::uint64_t first = 0;
    for (bool muted : {true, true, false, false, true}) {
      playback->receive(packet(first, 0.5, muted));
      playback->flush();
      first += 256;
    }
    std::vector<double> mutes;
    for (const auto& write : device->writes()) {
      if (write.control == "mute" && write.device == name) mutes.push_back(write.value);
    }
    // Compared as a string because name is a plain pointer.
    if (std::string(name) == "speakers") {
      EXPECT_EQ(mutes, (std::vector<double>{1, 0, 1}));
    } else {
      EXPECT_TRUE(mutes.empty());
    }
    EXPECT_TRUE(playback->buffer()->snapshot().muted) << name;
    playback->stop();
    playback->flush();
  }
}

TEST_F(AudioPlaybackTest, SwitchingTheDefaultDeviceGivesTheOldOneItsValuesBack) {
  FakeAudioDevice::Device headphones;
  headphones.volume = 0.6f;
  device->add("headphones", headphones);
  auto playback = make();
  // Both packets carry the same volume and mute, so the writes to the headphones show that the
  // last written values are not carried over from one device to the next.
  playback->receive(packet(0, 0.3, true));
  playback->flush();
  EXPECT_FLOAT_EQ(*device->device("speakers").volume, 0.3f);
  EXPECT_EQ(device->device("speakers").muted, true);

  device->setDefault("headphones");
  // The new default device is picked up while a packet is handled.
  playback->receive(packet(256, 0.3, true));
  playback->flush();
  EXPECT_FLOAT_EQ(*device->device("speakers").volume, 0.8f);
  EXPECT_EQ(device->device("speakers").muted, false);
  EXPECT_FLOAT_EQ(*device->device("headphones").volume, 0.3f);
  EXPECT_EQ(device->device("headphones").muted, true);
  ASSERT_TRUE(record());
  EXPECT_NE(record()->find("headphones"), std::string::npos);
  // The record now holds the headphones' own volume. 0.6f is written with nine significant digits,
  // enough to read the identical float back.
  EXPECT_NE(record()->find("0.600000024"), std::string::npos) << *record();

  playback->stop();
  playback->flush();
  EXPECT_FLOAT_EQ(*device->device("headphones").volume, 0.6f);
  EXPECT_EQ(device->device("headphones").muted, false);
}

// The order is what protects the user's levels: if the process died between saving and writing,
// the next start could still restore the device. The hook reads the settings just before each
// write and must already find the own volume 0.8, the own mute state 0 and the device's name.
TEST_F(AudioPlaybackTest, DeviceValuesAreInTheSettingsBeforeTheDeviceChanges) {
  std::vector<std::optional<std::string>> seen;
  device->beforeWrite = [&](const Write&) { seen.push_back(record()); };
  auto playback = make();
  playback->receive(packet(0, 0.3, true));
  playback->flush();
  ASSERT_EQ(seen.size(), 2u);  // volume and mute
  for (const auto& text : seen) {
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("0.800000012\n0\nspeakers"), std::string::npos) << *text;
  }
  // Cleared after the flush, when the queue has no write in progress, so that the writes made by
  // stop are not collected.
  device->beforeWrite = nullptr;
  playback->stop();
  playback->flush();
  EXPECT_FALSE(record()) << "removed once the device has its own values back";
}

TEST_F(AudioPlaybackTest, StopIsFinal) {
  auto playback = make();
  playback->receive(packet(0, 0.3, true));
  playback->flush();
  playback->stop();
  playback->flush();
  EXPECT_EQ(output->running(), 0);
  EXPECT_FLOAT_EQ(*device->device("speakers").volume, 0.8f);
  EXPECT_EQ(device->device("speakers").muted, false);
  EXPECT_EQ(playback->buffer()->snapshot().bufferedFrames, 0);

  // The writes that restored the device are still in the log and must go before checking that the
  // late packet causes none.
  device->clearWrites();
  playback->receive(packet(256, 0.9, false));
  playback->flush();
  EXPECT_EQ(output->rates().size(), 1u) << "no output after stop";
  EXPECT_TRUE(device->writes().empty());
  EXPECT_FLOAT_EQ(*device->device("speakers").volume, 0.8f);
}

// The limit counts from the last attempt, whether or not it succeeded. Attempts happen at 0 s,
// then at 1.1 s after 0.9 s was still too early, and at 2.2 s; 200 packets lead to three starts.
TEST_F(AudioPlaybackTest, FailedStartIsTriedAgainAtMostOnceASecond) {
  output->succeed = false;
  auto playback = make();
  std::uint64_t first = 0;
  // The frame number runs on across calls, so the buffer sees one unbroken stream.
  auto send = [&](int packets) {
    for (int i = 0; i < packets; ++i, first += 256) playback->receive(packet(first));
    playback->flush();
  };
  send(50);
  EXPECT_EQ(output->rates().size(), 1u);
  clock.advanceSeconds(0.9);
  send(50);
  EXPECT_EQ(output->rates().size(), 1u);
  clock.advanceSeconds(0.2);
  send(50);
  EXPECT_EQ(output->rates().size(), 2u);
  // Without an output the status still reports, with the latency of no measurement yet.
  ASSERT_TRUE(playback->status());
  EXPECT_EQ(playback->status()->outputMilliseconds, 0);

  output->succeed = true;
  clock.advanceSeconds(1.1);
  send(50);
  EXPECT_EQ(output->rates().size(), 3u);
  EXPECT_EQ(output->running(), 1);
  EXPECT_EQ(playback->status()->outputMilliseconds, 14);
}

// Two separate conditions are shown. The buffer changes rate once 100 ms of the new rate have
// arrived in a row: 17 packets are 4,352 frames, too few, and 18 are 4,608. The output also waits
// until a second has passed since its last start, so for a while it still runs at the old rate.
TEST_F(AudioPlaybackTest, NewRateRestartsTheOutputAndTheBufferOnceItPersists) {
  auto playback = make();
  playback->receive(packet(0));
  playback->receive(packet(256));
  playback->flush();
  // 100 ms at 44.1 kHz is 4,410 frames: the eighteenth packet of 256 brings the new rate in.
  std::uint64_t first = 512;
  for (int i = 0; i < 17; ++i, first += 256) playback->receive(packet(first, 0.5, false, 120, 44'100));
  playback->flush();
  EXPECT_EQ(output->rates(), (std::vector<int>{48'000}));
  EXPECT_EQ(playback->buffer()->sampleRate(), 48'000);
  playback->receive(packet(first, 0.5, false, 120, 44'100));
  playback->flush();
  EXPECT_EQ(playback->buffer()->sampleRate(), 44'100);
  // The output follows a second after its last start.
  EXPECT_EQ(output->rates(), (std::vector<int>{48'000}));
  clock.advanceSeconds(1.1);
  playback->receive(packet(first + 256, 0.5, false, 120, 44'100));
  playback->flush();
  EXPECT_EQ(output->rates(), (std::vector<int>{48'000, 44'100}));
  EXPECT_EQ(output->running(), 1);
  const auto snapshot = playback->buffer()->snapshot();
  EXPECT_EQ(snapshot.sampleRate, 44'100);
  // The buffer starts over with the packet that completes the change, so it holds that one and the
  // next: 2 × 256 frames. The 17 before it are not kept.
  EXPECT_EQ(snapshot.bufferedFrames, 512);
  // 120 ms less 688 frames at the device's 48 kHz, at 44.1 kHz.
  EXPECT_EQ(snapshot.targetFrames, static_cast<std::int64_t>(44'100 * (0.12 - 688.0 / 48'000)));
}

// A packet at the current rate breaks the run of the new one, so 256 frames at 192 kHz never grow
// into the 100 ms a change needs.
TEST_F(AudioPlaybackTest, RatesThatFlipWithEveryPacketNeitherRestartNorStartOver) {
  auto playback = make();
  std::uint64_t low = 0, high = 0;  // each rate's stream goes on where it left off
  for (int i = 0; i < 2'000; ++i) {
    std::uint64_t& first = i % 2 ? high : low;
    playback->receive(packet(first, 0.5, false, 120, i % 2 ? 192'000 : 8'000));
    first += 256;
    if (i % 100 == 0) clock.advanceSeconds(1.1);  // the restart bound is not what holds them
  }
  playback->flush();
  EXPECT_EQ(output->rates(), (std::vector<int>{8'000}));
  EXPECT_EQ(playback->buffer()->sampleRate(), 8'000);
  // The 8 kHz stream never started over: unread, it fills the one-second ring to its bound.
  const auto snapshot = playback->buffer()->snapshot();
  // 1,000 packets at 8 kHz bring in 256,000 frames. A buffer that had started over on the way
  // would not be this full.
  EXPECT_EQ(snapshot.bufferedFrames, 8'000 - 2);
  EXPECT_EQ(snapshot.lostFrames, 0);
}

// receive and stop must return while the queue is blocked, since this same thread releases it
// later. Packets that arrive meanwhile share one waiting job, so 5,001 of them lead to a single
// volume write and a single mute write.
TEST_F(AudioPlaybackTest, PacketsWhileTheDeviceHangsReplaceEachOtherAndStopComesNext) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  bool first = true;
  device->beforeWrite = [&, released](const Write&) {
    // Only the first write may block and signal; setting the promise a second time would throw.
    if (!std::exchange(first, false)) return;
    entered.set_value();
    released.wait();
  };
  auto playback = make();
  playback->receive(packet(0, 0.3));
  // Without this wait the first packet might still be waiting itself and be replaced by the later
  // ones.
  entered.get_future().wait();  // the queue now waits in the device's first write
  std::uint64_t next = 256;
  for (int i = 0; i < 5'000; ++i, next += 256) playback->receive(packet(next, 0.1 + (i % 80) / 100.0, i % 2 == 0));
  playback->receive(packet(next, 0.25, true));
  playback->stop();
  release.set_value();
  playback->flush();
  std::vector<Write> expected{{"speakers", "volume", 0.3f},
                              {"speakers", "mute", 0},
                              // the one waiting job, with the newest packet's facts
                              {"speakers", "volume", 0.25f},
                              {"speakers", "mute", 1},
                              // the stop that came right after it
                              {"speakers", "volume", 0.8f},
                              {"speakers", "mute", 0}};
  EXPECT_EQ(device->writes(), expected);
}

TEST_F(AudioPlaybackTest, ChangeNoticeOfTheRunningOutputRestartsItAndMirrorsAfresh) {
  auto playback = make();
  playback->receive(packet(0, 0.3));
  playback->flush();
  // The clock has not moved since the first start, so a restart after a change notice is not held
  // back by the once-a-second limit.
  output->onChange(0)();
  playback->flush();
  EXPECT_EQ(output->rates(), (std::vector<int>{48'000, 48'000}));
  EXPECT_EQ(output->running(), 1);
  EXPECT_FLOAT_EQ(*device->device("speakers").volume, 0.8f) << "given back until the next packet";
  // The same 0.3 is written again because the restart forgot what had been mirrored.
  playback->receive(packet(256, 0.3));
  playback->flush();
  EXPECT_FLOAT_EQ(*device->device("speakers").volume, 0.3f);

  // A notice counts only if it comes from the output now running; acting on an old one would tear
  // down its successor.
  output->onChange(0)();  // a late notice of the output that was replaced
  playback->flush();
  EXPECT_EQ(output->rates().size(), 2u);
  playback->stop();
  output->onChange(1)();
  playback->flush();
  EXPECT_EQ(output->rates().size(), 2u);
  EXPECT_EQ(output->running(), 0);
}

TEST_F(AudioPlaybackTest, StatusNeverWaitsForThePlaybackQueue) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  output->onStart = [&, released] {
    entered.set_value();
    released.wait();
  };
  auto playback = make();
  playback->receive(packet(0));
  entered.get_future().wait();  // the queue is now inside a slow output start
  const auto status = playback->status();
  ASSERT_TRUE(status);
  // The packet is already in the buffer while the output is still starting: 256 frames are 5.33
  // ms.
  EXPECT_EQ(status->bufferedMilliseconds, 5);
  release.set_value();
  playback->flush();
  // The hook refers to this test's local promise, so it is removed once the queue is done with it.
  output->onStart = nullptr;
}

TEST_F(AudioPlaybackTest, PlaybacksThatOverlapKeepTheDevicesOwnValues) {
  // The next session's playback may start before the last one has stopped: it must save the
  // device's own values, not the Host's that the first one wrote.
  auto first = make();
  first->receive(packet(0, 0.3, true));
  first->flush();
  auto second = make();
  // The device stands at 0.3 now. The second playback must take 0.8 from the existing record
  // instead of reading the device.
  second->receive(packet(0, 0.4, true));
  second->flush();
  // The record belongs to the second playback by now, so the first one's stop may not remove it.
  first->stop();
  first->flush();
  ASSERT_TRUE(record()) << "the second playback's record stays";
  second->stop();
  second->flush();
  EXPECT_FLOAT_EQ(*device->device("speakers").volume, 0.8f);
  EXPECT_EQ(device->device("speakers").muted, false);
  EXPECT_FALSE(record());
}

// The kernel makes a new value at each boot. getline drops the line break, which would otherwise
// split the owner line of the record.
std::string bootId() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string line;
  std::getline(file, line);
  return line;
}

// _exit skips the test program's exit handlers in the child. waitpid collects the child, because
// until then its number would still look like a living process.
pid_t endedProcess() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// Values are given back only when their owner can no longer do it. The earlier-boot case uses this
// test's own living process number, so the boot has to be compared too; process 1 stands for a
// living stranger.
TEST_F(AudioPlaybackTest, ValuesLeftByAProcessThatEndedAreGivenBackAtTheNextStart) {
  // The record's text: owner (boot/process/playback), volume, mute and device, a line each.
  struct Case {
    const char* name;
    std::string owner;
    bool givenBack;
  };
  const Case cases[] = {
      {"a process that ended", bootId() + "/" + std::to_string(endedProcess()) + "/1", true},
      {"an earlier boot", "00000000-0000-0000-0000-000000000000/" + std::to_string(getpid()) + "/1", true},
      {"a process still running", bootId() + "/1/1", false},
      {"another playback of this process", bootId() + "/" + std::to_string(getpid()) + "/999", false},
  };
  for (const auto& c : cases) {
    FakeAudioDevice::Device speakers;
    speakers.volume = 0.3f;
    speakers.muted = true;
    device->add("speakers", speakers);
    defaults.setString(AudioDeviceRecord::key, c.owner + "\n0.75\n0\nspeakers");
    auto playback = make();
    // No packet is sent: giving back happens when the playback is created.
    playback->flush();
    EXPECT_FLOAT_EQ(*device->device("speakers").volume, c.givenBack ? 0.75f : 0.3f) << c.name;
    // The device starts out muted and the record says 0, so it is unmuted exactly when the values
    // were given back.
    EXPECT_EQ(device->device("speakers").muted, !c.givenBack) << c.name;
    EXPECT_EQ(record().has_value(), !c.givenBack) << c.name;
    defaults.remove(AudioDeviceRecord::key);
  }
}

TEST_F(AudioPlaybackTest, RecordOfADeviceNotPresentIsKeptForLater) {
  const std::string owner = bootId() + "/" + std::to_string(endedProcess()) + "/1";
  // The dash stands for a device without a mute value.
  defaults.setString(AudioDeviceRecord::key, owner + "\n0.75\n-\nusb-headset");
  auto playback = make();
  playback->flush();
  EXPECT_TRUE(record());
  EXPECT_TRUE(device->writes().empty());

  FakeAudioDevice::Device headset;
  // 0.2 differs from the recorded 0.75, so the final check can tell adopted values from freshly
  // read ones.
  headset.volume = 0.2f;
  device->add("usb-headset", headset);
  device->setDefault("usb-headset");
  // The playback of this session adopts the kept values as the headset's own.
  playback->receive(packet(0, 0.5));
  playback->flush();
  EXPECT_FLOAT_EQ(*device->device("usb-headset").volume, 0.5f);
  playback->stop();
  playback->flush();
  EXPECT_FLOAT_EQ(*device->device("usb-headset").volume, 0.75f);
  EXPECT_FALSE(record());
}

// One unreadable field discards the whole record: the text with "yes" as mute has a valid volume
// of 0.5, yet nothing is written to the device.
TEST_F(AudioPlaybackTest, UnreadableRecordIsDropped) {
  for (const char* text :
       {"", "owner-only", "a/1/1\nloud\n0\nspeakers", "a/1/1\n0.5\nyes\nspeakers", "a/1/1\n0.5\n0\n"}) {
    defaults.setString(AudioDeviceRecord::key, text);
    auto playback = make();
    playback->flush();
    EXPECT_FALSE(record()) << text;
    EXPECT_TRUE(device->writes().empty()) << text;
  }
}

}  // namespace
}  // namespace olvani
