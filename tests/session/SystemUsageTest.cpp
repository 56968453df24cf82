// The usage record's wire form and the sampler's arithmetic over injected readings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shared/link/SystemUsage.h"
#include "shared/link/SystemUsageSampler.h"

namespace olvani {
namespace {

using Pressure = SystemUsage::Pressure;

// Checks the usage record as bytes and as text, then the sampler that fills one from readings. The
// record tests compare exact bytes and hand altered ones back to the reader. The sampler tests
// mostly build a SystemUsageSampler over a FakeSystem, whose values at construction become the
// baseline; the test then moves them, and sample() reports shares of the time or ticks passed
// since the last successful reading. The parser tests feed in text as /proc would give it, and the
// last test reads the running system.
SystemUsage record(double app, double system, std::uint32_t appMB, std::uint32_t used, std::uint32_t total,
                   Pressure pressure) {
  SystemUsage usage;
  usage.appCPU = app;
  usage.systemCPU = system;
  usage.appMemoryMB = appMB;
  usage.usedMemoryMB = used;
  usage.totalMemoryMB = total;
  usage.pressure = pressure;
  return usage;
}

TEST(SystemUsage, WritesTheSeventeenByteForm) {
  const auto usage = record(0.25, 0.5, 123, 4000, 8192, Pressure::elevated);
  // All numbers are big-endian: 0.25 is 250 or 0x00FA, 0.5 is 500 or 0x01F4, then come three
  // 32-bit megabyte counts (0x7B is 123, 0x0FA0 is 4000, 0x2000 is 8192) and one pressure byte, 2
  // + 2 + 12 + 1 = 17.
  EXPECT_EQ(usage.data(), (Bytes{0x00, 0xFA, 0x01, 0xF4, 0x00, 0x00, 0x00, 0x7B, 0x00, 0x00, 0x0F, 0xA0, 0x00, 0x00,
                                 0x20, 0x00, 0x01}));
  // The round trip is exact because both shares are whole thousandths; a share of 0.0004 would
  // come back as 0.
  EXPECT_EQ(SystemUsage::fromData(usage.data()), usage);
}

TEST(SystemUsage, SharesAreWrittenInPerMille) {
  const double inf = std::numeric_limits<double>::infinity();
  // Finite shares are clamped to 0 through 1 and rounded to the nearest thousandth, so 0.0005
  // gives 1 and 0.0004 gives 0. Infinities and NaN give 0, so positive infinity does not count as
  // a full load the way 1.2 does.
  const struct {
    double share;
    std::uint16_t perMille;
  } cases[] = {{1.2, 1000}, {1.0, 1000}, {-0.1, 0},   {inf, 0},       {-inf, 0},    {std::nan(""), 0},
               {0.0, 0},    {0.0005, 1}, {0.0004, 0}, {0.9995, 1000}, {0.4444, 444}};
  for (const auto& c : cases) {
    // The same share goes into both fields, at offsets 0 and 2, to hold them to one rule.
    const Bytes bytes = record(c.share, c.share, 1, 1, 1, Pressure::normal).data();
    EXPECT_EQ(loadBE16(bytes.data()), c.perMille) << c.share;
    EXPECT_EQ(loadBE16(bytes.data() + 2), c.perMille) << c.share;
  }
}

TEST(SystemUsage, ReaderRefusesInvalidRecords) {
  const Bytes valid = record(0.25, 0.5, 123, 4000, 8192, Pressure::high).data();
  // Copies the valid record and changes one byte, so that a refusal can only come from that byte.
  auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes bytes = valid;
    bytes[at] = value;
    return bytes;
  };
  Bytes appPerMille1001 = valid;
  // 1001 is the first value past a full share. The writer clamps to 1000, but the reader refuses
  // the record instead of clamping it.
  storeBE16(appPerMille1001.data(), 1001);
  Bytes systemPerMille1001 = valid;
  storeBE16(systemPerMille1001.data() + 2, 1001);
  Bytes zeroTotal = valid;
  storeBE32(zeroTotal.data() + 12, 0);
  // 16 and 18 bytes sit on either side of the one accepted length, and pressure 3 is the first
  // value past high, which is 2.
  const struct {
    Bytes bytes;
    const char* what;
  } cases[] = {
      {Bytes(valid.begin(), valid.end() - 1), "16 bytes"},
      {[&] {
         Bytes b = valid;
         b.push_back(0);
         return b;
       }(),
       "18 bytes"},
      {Bytes{}, "empty"},
      {appPerMille1001, "app per mille 1001"},
      {systemPerMille1001, "system per mille 1001"},
      {zeroTotal, "total 0"},
      {changed(16, 3), "pressure 3"},
      {changed(16, 255), "pressure 255"},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemUsage::fromData(c.bytes), std::nullopt) << c.what;
}

TEST(SystemUsage, ReaderClampsUsedMemoryAndScalesShares) {
  ByteWriter writer;
  // Written field by field, because used memory above the total (9000 of 8192) is a case the
  // reader repairs by lowering it to the total, not one it refuses.
  writer.u16(1000).u16(1).u32(9000).u32(9000).u32(8192).u8(0);
  const auto usage = SystemUsage::fromData(writer.data());
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->appCPU, 1.0);
  EXPECT_EQ(usage->systemCPU, 0.001);
  EXPECT_EQ(usage->usedMemoryMB, 8192u);
  EXPECT_EQ(usage->appMemoryMB, 9000u) << "the app's footprint may exceed the total";
  EXPECT_EQ(usage->pressure, Pressure::normal);
}

TEST(SystemUsage, SummaryReadsAsOneLine) {
  EXPECT_EQ(record(0.25, 0.5, 123, 4000, 8192, Pressure::elevated).summary(),
            "Olvani CPU 25%, memory 123 MB; whole computer CPU 50%, memory 4000 of 8192 MB in use, pressure elevated");
}

TEST(SystemUsage, MegabytesRoundDownAndCap) {
  // A megabyte is 2^20 bytes here and a part of one is dropped, so one byte short of it counts as
  // 0.
  EXPECT_EQ(SystemUsage::megabytes(1'048'575), 0u);
  EXPECT_EQ(SystemUsage::megabytes(1'048'576), 1u);
  EXPECT_EQ(SystemUsage::megabytes(std::uint64_t{0xFFFFFFFF} << 20), 0xFFFFFFFFu);
  // This is 2^32 megabytes, which would become 0 if merely cut to 32 bits; the cap holds it at the
  // largest count instead.
  EXPECT_EQ(SystemUsage::megabytes((std::uint64_t{0xFFFFFFFF} + 1) << 20), 0xFFFFFFFFu);
  EXPECT_EQ(SystemUsage::megabytes(UINT64_MAX), 0xFFFFFFFFu);
}

TEST(SystemUsage, PressureRawValues) {
  // These raw values are the record's last byte, so changing them changes the wire form.
  EXPECT_EQ(pressureFromRawValue(0), Pressure::normal);
  EXPECT_EQ(pressureFromRawValue(2), Pressure::high);
  EXPECT_EQ(pressureFromRawValue(3), std::nullopt);
  EXPECT_STREQ(pressureName(Pressure::high), "high");
}

// Readings a test moves by hand.
struct FakeSystem {
  std::uint64_t uptime = 1'000'000'000;
  std::uint64_t process = 0;
  // Busy ticks come first, then the total of all ticks. An empty optional here, or in memory and
  // footprint, plays a reading that failed.
  std::optional<SystemUsageSampler::CpuTicks> ticks = SystemUsageSampler::CpuTicks{100, 1000};
  std::optional<SystemUsageSampler::Memory> memory =
      SystemUsageSampler::Memory{std::uint64_t{3} << 30, std::uint64_t{8} << 30};
  std::optional<std::uint64_t> footprint = std::uint64_t{200} << 20;
  Pressure pressure = Pressure::normal;
  double cores = 4;

  // The closures hold a pointer to this object, so the sampler sees later changes to the fields,
  // and the object must outlive the sampler and stay where it is. cores is copied instead, so a
  // test has to set it before calling this.
  SystemUsageSampler::Readings readings() {
    SystemUsageSampler::Readings r;
    r.uptimeNanoseconds = [this] { return uptime; };
    r.processNanoseconds = [this] { return process; };
    r.cpuTicks = [this] { return ticks; };
    r.memory = [this] { return memory; };
    r.footprintBytes = [this] { return footprint; };
    r.pressure = [this] { return pressure; };
    r.cores = cores;
    return r;
  }
};

TEST(SystemUsageSampler, MeasuresSharesSinceTheLastReading) {
  FakeSystem fake;
  SystemUsageSampler sampler(fake.readings());
  fake.uptime += 2'000'000'000;
  fake.process += 4'000'000'000;  // two cores' worth of 4
  fake.ticks = SystemUsageSampler::CpuTicks{100 + 300, 1000 + 1200};
  // Pressure and memory are reported as they stand at the sample, not as a change since the last
  // one.
  fake.pressure = Pressure::high;
  const auto usage = sampler.sample();
  ASSERT_TRUE(usage);
  // 4 s of process time over 2 s on 4 cores is 4 / 8.
  EXPECT_DOUBLE_EQ(usage->appCPU, 0.5);
  // 300 more busy ticks out of 1200 more in total.
  EXPECT_DOUBLE_EQ(usage->systemCPU, 0.25);
  EXPECT_EQ(usage->appMemoryMB, 200u);
  EXPECT_EQ(usage->usedMemoryMB, 3072u);
  EXPECT_EQ(usage->totalMemoryMB, 8192u);
  EXPECT_EQ(usage->pressure, Pressure::high);
}

TEST(SystemUsageSampler, NoTimePassedGivesNothingAndKeepsTheReadings) {
  FakeSystem fake;
  SystemUsageSampler sampler(fake.readings());
  fake.uptime += 1'000'000'000;
  fake.process += 1'000'000'000;
  ASSERT_TRUE(sampler.sample());
  fake.process += 4'000'000'000;
  EXPECT_EQ(sampler.sample(), std::nullopt);  // same uptime nanosecond
  fake.uptime += 1'000'000'000;
  const auto usage = sampler.sample();
  ASSERT_TRUE(usage);
  // 4 s of process time over 1 s on 4 cores is 4 / 4. Had the empty sample kept the new process
  // time as its baseline, the share would be 0.
  EXPECT_DOUBLE_EQ(usage->appCPU, 1.0) << "measured from the last successful sample, capped at 1";
}

TEST(SystemUsageSampler, FailedReadingsGiveNothingAndChangeNothing) {
  const struct {
    const char* what;
    void (*breakIt)(FakeSystem&);
  } cases[] = {
      {"ticks", [](FakeSystem& f) { f.ticks.reset(); }},
      {"memory", [](FakeSystem& f) { f.memory.reset(); }},
      {"footprint", [](FakeSystem& f) { f.footprint.reset(); }},
  };
  for (const auto& c : cases) {
    FakeSystem fake;
    SystemUsageSampler sampler(fake.readings());
    fake.uptime += 1'000'000'000;
    fake.process += 1'000'000'000;
    // Despite its name, this copy holds the intact readings, taken before breakIt runs.
    FakeSystem broken = fake;
    c.breakIt(fake);
    EXPECT_EQ(sampler.sample(), std::nullopt) << c.what;
    // Assigned back into the same object, since the sampler's closures point at fake.
    fake = broken;
    fake.uptime += 1'000'000'000;
    const auto usage = sampler.sample();
    ASSERT_TRUE(usage) << c.what;
    // The last good baseline is the one from construction, so this is 1 s of process time over 2 s
    // on 4 cores, 1 / 8. A baseline moved by the failed sample would give 0.
    EXPECT_DOUBLE_EQ(usage->appCPU, 0.125) << c.what << ": readings moved on a failed sample";
  }
}

TEST(SystemUsageSampler, WithoutTicksAtCreationNeverSamples) {
  FakeSystem fake;
  fake.ticks.reset();
  SystemUsageSampler sampler(fake.readings());
  // The ticks are readable from here on, but the sampler has no baseline from its construction and
  // does not take up a later reading as one, however often it is asked.
  fake.ticks = SystemUsageSampler::CpuTicks{1, 2};
  for (int i = 0; i < 3; ++i) {
    fake.uptime += 1'000'000'000;
    EXPECT_EQ(sampler.sample(), std::nullopt);
  }
}

TEST(SystemUsageSampler, WrappedTickCountersStillGiveTheBusyShare) {
  FakeSystem fake;
  fake.ticks = SystemUsageSampler::CpuTicks{0xFFFFFF00u, 0xFFFFFFF0u};
  SystemUsageSampler sampler(fake.readings());
  fake.uptime += 1'000'000'000;
  // The total runs past 32 bits to 0xF0, yet the unsigned difference is still 0x100. Busy ticks
  // grow by 0x40, so the share is 64 / 256.
  fake.ticks = SystemUsageSampler::CpuTicks{0xFFFFFF00u + 0x40u, 0xFFFFFFF0u + 0x100u};  // both wrap
  const auto usage = sampler.sample();
  ASSERT_TRUE(usage);
  EXPECT_DOUBLE_EQ(usage->systemCPU, 0.25);
  // Unchanged totals give 0 rather than a division by zero.
  fake.uptime += 1'000'000'000;
  EXPECT_EQ(sampler.sample()->systemCPU, 0.0);
}

TEST(SystemUsageSampler, UsedMemoryNeverExceedsPhysical) {
  FakeSystem fake;
  fake.memory = SystemUsageSampler::Memory{std::uint64_t{9} << 30, std::uint64_t{8} << 30};
  // Set before readings() copies it.
  fake.cores = 0;  // counts as one
  SystemUsageSampler sampler(fake.readings());
  fake.uptime += 1'000'000'000;
  fake.process += 500'000'000;
  const auto usage = sampler.sample();
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->usedMemoryMB, usage->totalMemoryMB);
  // 0.5 s of process time over 1 s on a single core; a count of 0 taken literally would leave
  // nothing to divide by.
  EXPECT_DOUBLE_EQ(usage->appCPU, 0.5);
}

TEST(SystemUsageSampler, ReadsProcessorTicksFromProcStat) {
  const auto ticks =
      SystemUsageSampler::parseCpuTicks("cpu  10 20 30 400 50 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 5\n");
  ASSERT_TRUE(ticks);
  // Idle (400) and iowait (50) count in the total alone. The last two columns, 9 and 10, are guest
  // times, which the kernel already includes in the first two, so adding them would count them
  // twice.
  EXPECT_EQ(ticks->busy, 10u + 20 + 30 + 6 + 7 + 8);
  EXPECT_EQ(ticks->total, 10u + 20 + 30 + 6 + 7 + 8 + 400 + 50);
  // Four columns are the fewest accepted.
  EXPECT_TRUE(SystemUsageSampler::parseCpuTicks("cpu  1 2 3 4\n"));
  EXPECT_EQ(SystemUsageSampler::parseCpuTicks("cpu  1 2 3\n"), std::nullopt);
  // Only the line for all processors together will do, not that of a single one.
  EXPECT_EQ(SystemUsageSampler::parseCpuTicks("cpu0 1 2 3 4 5\n"), std::nullopt);
  EXPECT_EQ(SystemUsageSampler::parseCpuTicks("cpu  1 x 3 4\n"), std::nullopt);
  EXPECT_EQ(SystemUsageSampler::parseCpuTicks(""), std::nullopt);
  // Sums past 32 bits wrap rather than trap.
  const auto big = SystemUsageSampler::parseCpuTicks("cpu  4294967295 1 0 4294967295\n");
  ASSERT_TRUE(big);
  // 4294967295 + 1 + 0 is 2^32, which leaves 0 in 32 bits.
  EXPECT_EQ(big->busy, 0u);
}

TEST(SystemUsageSampler, ReadsMemoryFromMeminfo) {
  const auto memory =
      SystemUsageSampler::parseMemory("MemTotal:       8000000 kB\nMemFree:  100 kB\nMemAvailable:   2000000 kB\n");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->physicalBytes, 8'000'000ull * 1024);
  // Used memory is MemTotal less MemAvailable, 8000000 - 2000000 kB, and MemFree plays no part. A
  // kB in this text is 1024 bytes.
  EXPECT_EQ(memory->usedBytes, 6'000'000ull * 1024);
  // Without MemAvailable there is no result, and a total of 0 is refused as well.
  EXPECT_EQ(SystemUsageSampler::parseMemory("MemTotal: 100 kB\n"), std::nullopt);
  EXPECT_EQ(SystemUsageSampler::parseMemory("MemTotal: 0 kB\nMemAvailable: 0 kB\n"), std::nullopt);
  const auto odd = SystemUsageSampler::parseMemory("MemTotal: 100 kB\nMemAvailable: 200 kB\n");
  ASSERT_TRUE(odd);
  // More available than total gives 0 used, where an unsigned subtraction would wrap to a huge
  // number.
  EXPECT_EQ(odd->usedBytes, 0u);
}

TEST(SystemUsageSampler, PressureThresholds) {
  // Only the 10-second averages matter: an avg60 of 50.00 stays normal. A "some" of 9.99 is normal
  // and 10.00 is elevated, so the limit itself counts; the high case has "full" at 10.00. A
  // missing "full" line still allows elevated, and empty or unreadable text reads as normal.
  const struct {
    const char* text;
    Pressure pressure;
  } cases[] = {
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n",
       Pressure::normal},
      {"some avg10=9.99 avg60=50.00 avg300=0.00 total=0\nfull avg10=9.99 avg60=0.00 avg300=0.00 total=0\n",
       Pressure::normal},
      {"some avg10=10.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=1.00 avg60=0.00 avg300=0.00 total=0\n",
       Pressure::elevated},
      {"some avg10=35.10 avg60=0.00 avg300=0.00 total=0\nfull avg10=10.00 avg60=0.00 avg300=0.00 total=0\n",
       Pressure::high},
      {"some avg10=20.00 avg60=0.00 avg300=0.00 total=0\n", Pressure::elevated},
      {"", Pressure::normal},
      {"some avg10=abc\n", Pressure::normal},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemUsageSampler::parsePressure(c.text), c.pressure) << c.text;
}

TEST(SystemUsageSampler, SystemReadingsGiveAPlausibleRecord) {
  SystemUsageSampler sampler;
  // volatile keeps the compiler from dropping the loop, whose work lets time pass between
  // construction and sample(), which returns nothing when the uptime has not moved.
  volatile double sink = 0;
  for (int i = 0; i < 2'000'000; ++i) sink = sink + std::sqrt(static_cast<double>(i));
  const auto usage = sampler.sample();
  ASSERT_TRUE(usage) << "/proc/stat, /proc/meminfo or /proc/self/statm unreadable";
  // Real readings differ from machine to machine, so only bounds are checked from here.
  EXPECT_GT(usage->totalMemoryMB, 0u);
  EXPECT_LE(usage->usedMemoryMB, usage->totalMemoryMB);
  EXPECT_GT(usage->appMemoryMB, 0u);
  EXPECT_GE(usage->appCPU, 0.0);
  EXPECT_LE(usage->appCPU, 1.0);
  EXPECT_LE(usage->systemCPU, 1.0);
}

}  // namespace
}  // namespace olvani
