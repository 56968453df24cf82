/*
 * Checks big-endian encoding, an error type, the product's fixed texts, checked formatting and the
 * lookup of interface texts. Most tests build their own values and compare them with literal
 * results. The lookup tests share one table, which lives outside the fixture: SetUp writes a
 * strings file and loads it, the tests call L, Lcount and Lmark against it, and TearDown clears it
 * before the folder goes. Formatting is tested twice, directly through formatChecked and again
 * through the lookups.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "shared/foundation/Bytes.h"
#include "shared/foundation/CorvelError.h"
#include "shared/foundation/ProductIdentity.h"
#include "shared/foundation/TextLookup.h"

using namespace olvani;

TEST(Data, ReadsExactlyEightBigEndianBytes) {
  struct Case {
    Bytes bytes;
    std::optional<std::uint64_t> value;
  };
  // The first value is 1 * 256 + 2 = 258, since the last byte weighs least. Seven, nine and zero
  // bytes give nullopt, so a short input is not padded and a long one is not cut.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0, 0, 1, 2}, 258},
      {Bytes(8, 0xFF), UINT64_MAX},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, 0x0123456789ABCDEFull},
      {Bytes(7, 0), std::nullopt},
      {Bytes(9, 0), std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Data::uint64(c.bytes), c.value) << c.bytes.size() << " bytes";
}

TEST(Data, ReadsASliceOfALargerBufferFromItsOwnStart) {
  Bytes buffer = {9, 9, 9, 0, 0, 0, 0, 0, 0, 1, 2, 9};
  // The slice covers indexes 3 to 10, which hold 0, 0, 0, 0, 0, 0, 1, 2. The nines on both sides
  // would change the value if the view's offset or length were ignored.
  EXPECT_EQ(Data::uint64(ByteView(buffer).subspan(3, 8)), 258u);
}

TEST(Data, WritesMostSignificantByteFirstAndRoundTrips) {
  EXPECT_EQ(Data::bigEndian(258), (Bytes{0, 0, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(Data::bigEndian(UINT64_MAX), Bytes(8, 0xFF));
  // The shifted value has just its top bit set, which would expose a signed conversion or a shift
  // done in too narrow a type.
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{258}, std::uint64_t{1} << 63, UINT64_MAX})
    EXPECT_EQ(Data::uint64(Data::bigEndian(v)), v);
}

TEST(ByteReader, FailsPastTheEndAndStaysFailed) {
  Bytes bytes = {0x12, 0x34, 0x56, 0x78, 0x9A};
  ByteReader reader(bytes);
  // Four of the five bytes go here, so the u16 that follows needs two bytes and finds one.
  EXPECT_EQ(reader.u32(), 0x12345678u);
  EXPECT_EQ(reader.u16(), std::nullopt);
  EXPECT_TRUE(reader.failed());
  EXPECT_EQ(reader.u8(), std::nullopt);  // a byte is left, but the reader has failed
  ByteWriter writer;
  // The fifteen bytes written are 1 to 15 in order, so a swapped or skipped byte changes at least
  // one value read back.
  writer.u8(1).u16(0x0203).u32(0x04050607).u64(0x08090A0B0C0D0E0Full);
  ByteReader back(writer.data());
  EXPECT_EQ(back.u8(), 1);
  EXPECT_EQ(back.u16(), 0x0203);
  EXPECT_EQ(back.u32(), 0x04050607u);
  EXPECT_EQ(back.u64(), 0x08090A0B0C0D0E0Full);
  EXPECT_TRUE(back.atEnd());
}

TEST(CorvelError, DescriptionIsTheMessageAlone) {
  CorvelError error("Invalid cursor port.", "a cause");
  EXPECT_EQ(error.errorDescription(), "Invalid cursor port.");
  EXPECT_STREQ(error.what(), "Invalid cursor port.");
  EXPECT_EQ(error.cause(), "a cause");
  EXPECT_EQ(CorvelError("x").cause(), std::nullopt);
}

TEST(ProductIdentity, OutsideABundleTheVersionIsDevForTheWholeRun) {
  EXPECT_EQ(ProductIdentity::name, "Olvani");
  EXPECT_EQ(ProductIdentity::tagline, "Your computer. Your next monitor.");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread assigns to an element of its own and the vector
  // is not resized under them. The index is captured by value because the loop goes on changing
  // it.
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = ProductIdentity::version(); });
  for (auto& t : threads) t.join();
  for (const auto& v : seen) EXPECT_EQ(v, "dev");
}

struct FormatCase {
  const char* pattern;
  std::vector<FormatArgument> arguments;
  std::optional<std::string> expected;
};

class Formatter : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Formatter, FormatsOnlyWhenEveryConversionMatchesItsArgument) {
  const auto& c = GetParam();
  EXPECT_EQ(formatChecked(c.pattern, c.arguments), c.expected) << c.pattern;
}

// A null result means the pattern was refused as a whole, with no partial text. 1234.56 to one
// decimal is 1234.6, and 99.5 to none is 100; "%%" prints a percent sign and takes no argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, Formatter,
    ::testing::Values(FormatCase{"Connected to %@", {std::string("en5")}, "Connected to en5"},
                      FormatCase{"%d tiles, %ld bytes, %u frames",
                                 {std::int64_t{-3}, std::int64_t{70000}, std::uint64_t{7}},
                                 "-3 tiles, 70000 bytes, 7 frames"},
                      FormatCase{"%02d:%02d", {std::int64_t{5}, std::int64_t{42}}, "05:42"},
                      FormatCase{"%.1f ms at %.0f%%", {1234.56, 99.5}, "1234.6 ms at 100%"},
                      FormatCase{"100%%", {std::int64_t{1}}, std::nullopt},  // an argument no conversion takes
                      FormatCase{"%@ and %@", {std::string("one")}, std::nullopt},
                      FormatCase{"%d", {std::string("text")}, std::nullopt},
                      FormatCase{"%@", {std::int64_t{3}}, std::nullopt},
                      FormatCase{"%f", {std::int64_t{3}}, std::nullopt},
                      FormatCase{"%s %n %x", {std::string("a"), std::int64_t{1}, std::int64_t{2}}, std::nullopt},
                      FormatCase{"ends with %", {std::int64_t{1}}, std::nullopt},
                      FormatCase{"%999999999d", {std::int64_t{1}}, std::nullopt}));

class TextLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of this process's own: the cases run as processes of their own, side by side.
    folder_ = std::filesystem::path(::testing::TempDir()) / ("text-lookup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    file_ = folder_ / "Localizable.strings";
    std::ofstream out(file_);
    out << "/* interface texts */\n"
           "\"Waiting for a laptop to reconnect.\" = \"Waiting for your Mac.\";\n"
           "\"%d displays\" = \"%d screens\";\n"
           "\"Connected to %@\" = \"Connected via %d\";\n"  // a translation with the wrong conversion
           "\"one %d\" = \"exactly %d thing\";\n"
           "\"Quote \\\"here\\\"\" = \"Line\\nbreak\";\n";
    // Closing flushes the stream; loading earlier could read a file that is still incomplete.
    out.close();
    TextLookup::loadTable(file_);
  }
  void TearDown() override {
    TextLookup::clearTable();
    std::filesystem::remove_all(folder_);
  }
  std::filesystem::path folder_, file_;
};

TEST_F(TextLookupTest, KeyIsItsOwnFallbackAndTextsWithoutArgumentsStayUnformatted) {
  EXPECT_EQ(L("Not in the table"), "Not in the table");
  // With no arguments the text skips formatting, so its percent signs need not form valid
  // conversions.
  EXPECT_EQ(L("50% done %d"), "50% done %d");
  EXPECT_EQ(L("Waiting for a laptop to reconnect."), "Waiting for your Mac.");
  EXPECT_EQ(L("Quote \"here\""), "Line\nbreak");
}

TEST_F(TextLookupTest, EntryWhoseConversionsDifferFallsBackToTheKey) {
  EXPECT_EQ(L("%d displays", 2), "2 screens");
  // The entry asks for %d but the argument is a string, so the entry is passed over and the key,
  // which does fit, is formatted instead.
  EXPECT_EQ(L("Connected to %@", std::string("en5")), "Connected to en5");
  // Neither the entry nor the key fits: the key comes back as it is, and nothing crashes.
  EXPECT_EQ(L("Connected to %@", 1, 2, 3), "Connected to %@");
}

TEST_F(TextLookupTest, CountPicksOneOnlyForOneAndAlwaysSubstitutes) {
  struct Case {
    std::int64_t n;
    std::string expected;
  };
  // For 1 the table's entry for "one %d" is used. The table has no "%d others", so the other
  // counts format that key itself, and -1 counts as other.
  for (const auto& c : std::vector<Case>{{1, "exactly 1 thing"}, {0, "0 others"}, {2, "2 others"}, {-1, "-1 others"}})
    EXPECT_EQ(Lcount(c.n, "one %d", "%d others"), c.expected) << c.n;
  EXPECT_EQ(Lmark("as is %d"), "as is %d");
}
