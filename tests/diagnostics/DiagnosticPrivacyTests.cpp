/*
 * These tests pin down what DiagnosticPrivacy::redact replaces in diagnostic text and, just as
 * firmly, what it must leave readable. A table of input and expected pairs covers the home folder,
 * hardware addresses and network addresses against one fixed home path. Separate tests cover the
 * order of the replacements, account names in mount and runtime paths, and a home folder that is
 * the root. The remaining tests set HOME and call redact without an account, so that it has to
 * read the account from the running process.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/diagnostics/DiagnosticPrivacy.h"
#include "tests/diagnostics/DiagnosticsTestSupport.h"

namespace olvani::testing {
namespace {

// Passed explicitly to redact, so the results of the table don't depend on the HOME of whoever
// runs the tests.
constexpr const char* home = "/home/alice";

struct RedactionCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string input;
  // Equal to the input in the rows that guard against redacting too much.
  std::string expected;
};

// Held as std::string so that the table can join the markers to literals with +, and follows the
// constants if their wording changes.
const std::string hw{DiagnosticPrivacy::hardwareAddressOmitted};
const std::string net{DiagnosticPrivacy::networkAddressOmitted};

class RedactionTable : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(RedactionTable, Redacts) {
  EXPECT_EQ(DiagnosticPrivacy::redact(GetParam().input, home), GetParam().expected);
}

// Many rows come in pairs that mark a boundary. Six octets are replaced, while the five in
// a4:83:e7:12:34 stay; enx followed by twelve hex digits is replaced, while four or fourteen stay.
// Octets may have one digit, so 2:42:ac:11:0:2 after "8000." is replaced, but 1:2:3:4:5:6:abcd
// stays because its run goes on into a longer group. Link-local and loopback addresses stay, other
// network addresses lose only the address and keep the /24 or the port, and an inet6 line goes
// together with its line break.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedactionTable,
    ::testing::Values(
        RedactionCase{"HomeFolder", "log at /home/alice/.local/share/x.log", "log at ~/.local/share/x.log"},
        RedactionCase{"EveryHomeOccurrence", "/home/alice and /home/alice/b", "~ and ~/b"},
        RedactionCase{"OtherHomeStays", "/home/bob/x", "/home/bob/x"},
        RedactionCase{"Inet6LinesDropWhole",
                      "2: eth0: <UP>\n    inet 169.254.3.4/16 scope link\n    inet6 fe80::1/64 scope link\n"
                      "       valid_lft forever\n",
                      "2: eth0: <UP>\n    inet 169.254.3.4/16 scope link\n       valid_lft forever\n"},
        RedactionCase{"HardwareAddressLowerCase", "link/ether a4:83:e7:12:34:56 brd ff:ff:ff:ff:ff:ff",
                      "link/ether " + hw + " brd " + hw},
        RedactionCase{"HardwareAddressUpperCase", "ether A4:83:E7:12:34:56 txqueuelen", "ether " + hw + " txqueuelen"},
        RedactionCase{"HardwareAddressDashForm", "permaddr A4-83-E7-12-34-56.", "permaddr " + hw + "."},
        RedactionCase{"LongHardwareAddressWhole",
                      "link/infiniband 80:00:00:48:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:bb:cc brd x",
                      "link/infiniband " + hw + " brd x"},
        RedactionCase{"EightOctets", "guid 00-11-22-33-44-55-66-77 end", "guid " + hw + " end"},
        RedactionCase{"FiveOctetsAndTimesStay", "at 12:34:56 and a4:83:e7:12:34", "at 12:34:56 and a4:83:e7:12:34"},
        RedactionCase{"MixedSeparatorsStay", "a4:83-e7:12-34:56", "a4:83-e7:12-34:56"},
        RedactionCase{"AddressNamedInterface", "3: enxa483e7123456: <BROADCAST> link on enxA483E7123456, enp3s0",
                      "3: enx" + hw + ": <BROADCAST> link on enx" + hw + ", enp3s0"},
        RedactionCase{"AddressNamedWirelessInterface", "wlx001122aabbcc up", "wlx" + hw + " up"},
        RedactionCase{"ShortEnxNameStays", "enx1234 enxa483e7123456ff", "enx1234 enxa483e7123456ff"},
        RedactionCase{"NonCableIPv4", "inet 192.168.1.20/24 brd 192.168.1.255 via 10.0.0.1",
                      "inet " + net + "/24 brd " + net + " via " + net},
        RedactionCase{"CableAndLoopbackIPv4Stay", "169.254.12.7 and 127.0.0.1", "169.254.12.7 and 127.0.0.1"},
        RedactionCase{"GlobalIPv6", "Peer 2001:db8::5 refused", "Peer " + net + " refused"},
        RedactionCase{"UniqueLocalIPv6WithPrefix", "route fd12:3456:789a::1/64 up", "route " + net + "/64 up"},
        RedactionCase{"BracketedIPv6WithPort", "[2001:db8:0:1::7]:51985", "[" + net + "]:51985"},
        RedactionCase{"MappedIPv4InIPv6", "from ::ffff:192.168.1.20.", "from " + net + "."},
        RedactionCase{"IPv6AtSentenceEnd", "Listening on 2001:db8::1: refused", "Listening on " + net + ": refused"},
        RedactionCase{"LinkLocalIPv6Stays", "a Mac at fe80::1c2d:3e4f:5a6b:7c8d%enp3s0 is connecting",
                      "a Mac at fe80::1c2d:3e4f:5a6b:7c8d%enp3s0 is connecting"},
        RedactionCase{"LoopbackIPv6Stays", "bound to ::1 and ::", "bound to ::1 and ::"},
        RedactionCase{"ScopeOperatorsStay", "std::string a::b::c", "std::string a::b::c"},
        RedactionCase{"OrdinaryLinesStay",
                      "Display 1: 2560 × 1440 pixels; 2560 × 1440 logical; 60.0 Hz; backing scale 1.0\n"
                      "Model name: Intel(R) Xeon(R) CPU @ 2.20GHz\nLinux 6.1.0-18-amd64 x86_64\n",
                      "Display 1: 2560 × 1440 pixels; 2560 × 1440 logical; 60.0 Hz; backing scale 1.0\n"
                      "Model name: Intel(R) Xeon(R) CPU @ 2.20GHz\nLinux 6.1.0-18-amd64 x86_64\n"},
        RedactionCase{"BridgeIdentifiersWithoutLeadingZeros",
                      "    bridge_id 8000.2:42:ac:11:0:2 designated_root 8000.0:16:3e:a:b:c root_port 0",
                      "    bridge_id 8000." + hw + " designated_root 8000." + hw + " root_port 0"},
        RedactionCase{"OneDigitOctetsDashForm", "permaddr 2-42-ac-11-0-2 up", "permaddr " + hw + " up"},
        RedactionCase{"WrittenOutIPv6Stays", "fe80:0:0:0:a:b:c:d%br0 and 2001:db8:0:0:0:0:0:1",
                      "fe80:0:0:0:a:b:c:d%br0 and " + net},
        RedactionCase{"OneDigitRunWithLongerGroupStays", "x 1:2:3:4:5:6:abcd y", "x 1:2:3:4:5:6:abcd y"},
        RedactionCase{"EmptyText", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The last folder of this home path is itself a hardware address, so both rules match the same
// text and the result shows which one ran first.
TEST(DiagnosticPrivacy, HomeBecomesTildeBeforeTheAddressPatternsRun) {
  // Were the hardware address replaced first, the home folder would no longer be found.
  EXPECT_EQ(DiagnosticPrivacy::redact("at /srv/a4:83:e7:12:34:56/logs", "/srv/a4:83:e7:12:34:56"), "at ~/logs");
}

// The account's name in paths outside the home folder: where mounted images live, and the
// runtime folder by the account's number.
TEST(DiagnosticPrivacy, AccountLeavesNoTraceInMountAndRuntimePaths) {
  const DiagnosticPrivacy::Account account{home, "alice"};
  const std::string omitted{DiagnosticPrivacy::accountOmitted};
  // The account's name counts only as a whole path component: it is replaced before a slash or at
  // the end of the text, but alice2 and alice.b stay. Under /run/user the component must be all
  // digits, whatever the number, so 1000 and 0 are both replaced while 12ab stays.
  struct Case {
    const char* input;
    std::string expected;
  } cases[] = {
      {"GPU library /media/alice/Olvani/Olvani.app/Resources/default.metallib",
       "GPU library /media/" + omitted + "/Olvani/Olvani.app/Resources/default.metallib"},
      {"from /run/media/alice/Olvani 1.2/Olvani.app", "from /run/media/" + omitted + "/Olvani 1.2/Olvani.app"},
      {"mounted at /media/alice", "mounted at /media/" + omitted},
      {"socket /run/user/1000/app.olvani.Olvani.instance",
       "socket /run/user/" + omitted + "/app.olvani.Olvani.instance"},
      {"XDG_RUNTIME_DIR=/run/user/0", "XDG_RUNTIME_DIR=/run/user/" + omitted},
      {"/media/alice2/x and /media/alice.b and /media/cdrom stay",
       "/media/alice2/x and /media/alice.b and /media/cdrom stay"},
      {"/run/user/ and /run/user/12ab stay", "/run/user/ and /run/user/12ab stay"},
      {"/home/alice/Applications/Olvani.app", "~/Applications/Olvani.app"},
  };
  // The cases share one test, so the input is printed to tell which of them failed.
  for (const Case& c : cases) EXPECT_EQ(DiagnosticPrivacy::redact(c.input, account), c.expected) << c.input;
  EXPECT_EQ(DiagnosticPrivacy::redact("/media/alice/x", DiagnosticPrivacy::Account{home, ""}), "/media/alice/x");
}

// Only HOME is set here; the name depends on the machine, so the path below is built from whatever
// current() returns.
TEST(DiagnosticPrivacy, ReadsTheAccountOfTheProcess) {
  ScopedEnvironment home("HOME", "/home/carol");
  const auto account = DiagnosticPrivacy::current();
  EXPECT_EQ(account.home, "/home/carol");
  // Ends the test at once, since without a name the path below would have no component to replace.
  ASSERT_FALSE(account.name.empty());
  // Passing no account makes redact find the same name by itself.
  EXPECT_EQ(DiagnosticPrivacy::redact("/media/" + account.name + "/Olvani"),
            "/media/" + std::string(DiagnosticPrivacy::accountOmitted) + "/Olvani");
}

// Taken literally, a home of "/" would match each separator and turn /usr/bin/ip into ~usr~bin~ip.
TEST(DiagnosticPrivacy, RootHomeReplacesNothing) {
  EXPECT_EQ(DiagnosticPrivacy::redact("/usr/bin/ip", "/"), "/usr/bin/ip");
  EXPECT_EQ(DiagnosticPrivacy::redact("/usr/bin/ip", ""), "/usr/bin/ip");
}

TEST(DiagnosticPrivacy, ReadsTheHomeFolderFromTheEnvironment) {
  // The object needs a name: an unnamed temporary would be destroyed at the end of this line,
  // before redact reads HOME.
  ScopedEnvironment home("HOME", "/home/carol");
  EXPECT_EQ(DiagnosticPrivacy::redact("/home/carol/x"), "~/x");
}

}  // namespace
}  // namespace olvani::testing
