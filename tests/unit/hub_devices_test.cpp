// The hub's fleet configuration: --device values and devices-file lines, good and bad, whole files
// (line numbers in the messages, duplicates refused) and the diff a SIGHUP re-read acts on.
#include "devices.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "case_name.h"

namespace {

// Serves both syntaxes: the suite that uses the case decides whether text is read as a --device
// value or as a devices-file line.
struct GoodCase {
    const char* name;
    const char* text;
    HubDevice want;
};

struct BadCase {
    const char* name;
    const char* text;
    const char* messagePart;  // the message names what is wrong
    // Selects the parser in HubDeviceBad, so one test body covers the refusals of both syntaxes.
    bool fileLine = false;    // a devices-file line, else a --device value
};

// Needs nothing of Case but a name member, so the good and the bad tables share it.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return testsupport::case_name(info.param.name);
}

// Left at their defaults, lhost and lport describe a device without a listen address: an empty
// host and port 0, which is also what the parsers leave when the text gives none.
HubDevice dev(const char* name, const char* host, uint16_t port, const char* lhost = "", uint16_t lport = 0) {
    return HubDevice{name, {host, port}, {lhost, lport}};
}

class HubDeviceOption : public ::testing::TestWithParam<GoodCase> {};
class HubDeviceLine : public ::testing::TestWithParam<GoodCase> {};
// Instantiated twice below, as Options and as FileLines; the differing prefixes keep the two sets
// of test names apart.
class HubDeviceBad : public ::testing::TestWithParam<BadCase> {};

// The printed form is parsed again and the devices are compared, not the texts, so the printer may
// choose another spelling as long as it means the same device.
TEST_P(HubDeviceOption, ParsesAndPrintsBack) {
    HubDevice got;
    std::string err;
    ASSERT_TRUE(hubdev_parse_option(GetParam().text, &got, &err)) << err;
    EXPECT_EQ(got, GetParam().want);
    HubDevice again;
    ASSERT_TRUE(hubdev_parse_option(hubdev_option_text(got), &again, &err)) << err;
    EXPECT_EQ(again, got);
}

// Brackets around an IPv6 address belong to the syntax only: the stored host is fd00::5, not
// [fd00::5]. Port 65535 is the highest accepted; the table of refusals holds 65536.
INSTANTIATE_TEST_SUITE_P(Table, HubDeviceOption, ::testing::Values(
    GoodCase{"Plain", "cam1=10.0.0.5:2002", dev("cam1", "10.0.0.5", 2002)},
    GoodCase{"DnsName", "line-3.left=cam3.lab.example:2002", dev("line-3.left", "cam3.lab.example", 2002)},
    GoodCase{"WithListen", "a_b=host:1,listen=127.0.0.1:2004", dev("a_b", "host", 1, "127.0.0.1", 2004)},
    GoodCase{"Ipv6Both", "x=[fd00::5]:65535,listen=[::1]:2010", dev("x", "fd00::5", 65535, "::1", 2010)},
    GoodCase{"LongestName", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=h:9",
             dev("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "h", 9)}),
    caseName<GoodCase>);

TEST_P(HubDeviceBad, IsRefusedWithAReason) {
    const BadCase& c = GetParam();
    // A recognisable starting value, so that a parser which fills in some fields before it fails
    // is caught by the last check.
    HubDevice got = dev("untouched", "h", 1);
    std::string err;
    // The two parsers report refusal differently. The line parser has three results, 1 for a
    // device, 0 for a line without one and -1 for an error, so the comparison must be with -1: a
    // bad line taken for a blank one would otherwise pass.
    const bool refused = c.fileLine ? hubdev_parse_line(c.text, &got, &err) == -1 : !hubdev_parse_option(c.text, &got, &err);
    EXPECT_TRUE(refused);
    EXPECT_NE(err.find(c.messagePart), std::string::npos) << err;
    EXPECT_EQ(got, dev("untouched", "h", 1)) << "a refused value leaves the result alone";
}

// Each expected part is specific enough to show which rule refused the value. PortLong would be
// 2002 as a number, so it is the form of the port that is refused, and BareIpv6 is refused because
// without brackets the last colon could belong to the address or precede the port.
INSTANTIATE_TEST_SUITE_P(Options, HubDeviceBad, ::testing::Values(
    BadCase{"NoEquals", "cam1:2002", "NAME=HOST:PORT"},
    BadCase{"EmptyName", "=h:2002", "needs a name"},
    BadCase{"SlashInName", "a/b=h:2002", "'a/b'"},
    BadCase{"DotDot", "..=h:2002", "'..'"},
    BadCase{"LeadingDash", "-x=h:2002", "'-x'"},
    BadCase{"PercentInName", "a%2f=h:2002", "'a%2f'"},
    BadCase{"NameTooLong", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=h:9", "1 to 64"},
    BadCase{"NoPort", "cam=host", "HOST:PORT"},
    BadCase{"EmptyPort", "cam=host:", "port ''"},
    BadCase{"PortZero", "cam=host:0", "port '0'"},
    BadCase{"PortTooBig", "cam=host:65536", "port '65536'"},
    BadCase{"PortLong", "cam=host:0000002002", "port '0000002002'"},
    BadCase{"SignedPort", "cam=host:+2002", "port '+2002'"},
    BadCase{"EmptyHost", "cam=:2002", "host name"},
    BadCase{"BadHostChar", "cam=ho_st:2002", "'ho_st'"},
    BadCase{"EmptyLabel", "cam=a..b:2002", "'a..b'"},
    BadCase{"BareIpv6", "cam=fd00::5:2002", "brackets"},
    BadCase{"UnclosedIpv6", "cam=[fd00::5:2002", "[IPV6]:PORT"},
    BadCase{"NotIpv6", "cam=[host]:2002", "IPv6"},
    BadCase{"UnknownExtra", "cam=h:1,bind=127.0.0.1:3", "listen=ADDR:PORT"},
    BadCase{"BadListen", "cam=h:1,listen=127.0.0.1", "listen"}),
    caseName<BadCase>);

TEST_P(HubDeviceLine, Parses) {
    HubDevice got;
    std::string err;
    ASSERT_EQ(hubdev_parse_line(GetParam().text, &got, &err), 1) << err;
    EXPECT_EQ(got, GetParam().want);
}

// A file line separates its fields by blanks and spells the listen address as a separate
// native-listen word, yet it yields the same HubDevice as the option syntax. The carriage return
// case lets files with CRLF line ends be read.
INSTANTIATE_TEST_SUITE_P(Table, HubDeviceLine, ::testing::Values(
    GoodCase{"Plain", "cam1 10.0.0.5:2002", dev("cam1", "10.0.0.5", 2002)},
    GoodCase{"TabsAndSpaces", " \tcam1\t 10.0.0.5:2002  \t", dev("cam1", "10.0.0.5", 2002)},
    GoodCase{"CarriageReturn", "cam1 10.0.0.5:2002\r", dev("cam1", "10.0.0.5", 2002)},
    GoodCase{"TrailingComment", "cam1 h:7 # the left one", dev("cam1", "h", 7)},
    GoodCase{"NativeListen", "cam1 h:7 native-listen 0.0.0.0:2101", dev("cam1", "h", 7, "0.0.0.0", 2101)},
    GoodCase{"NativeListenIpv6", "cam1 [fe80::1]:7 native-listen [::]:2101", dev("cam1", "fe80::1", 7, "::", 2101)}),
    caseName<GoodCase>);

// A plain TEST can share the name HubDeviceLine because the parameterised suite is registered as
// Table/HubDeviceLine. Result 0 lets a caller skip the line without taking it for an error; "#cam1
// h:7" would be a device but for its first character.
TEST(HubDeviceLine, BlankAndCommentLinesHoldNoDevice) {
    for (const char* line : {"", "   ", "\t\r", "# a comment", "   # indented comment", "#cam1 h:7"}) {
        HubDevice got;
        std::string err;
        EXPECT_EQ(hubdev_parse_line(line, &got, &err), 0) << "'" << line << "': " << err;
    }
}

// The word count is checked as well as the words: native-listen without its address gives three
// words and is refused, as is anything after the address. Once the name is known, the message for
// a bad server carries it.
INSTANTIATE_TEST_SUITE_P(FileLines, HubDeviceBad, ::testing::Values(
    BadCase{"NameOnly", "cam1", "got 1 word", true},
    BadCase{"ThreeWords", "cam1 h:7 native-listen", "got 3 words", true},
    BadCase{"FiveWords", "cam1 h:7 native-listen a:1 extra", "got 5 words", true},
    BadCase{"OptionSyntax", "cam1=h:7", "got 1 word", true},
    BadCase{"BadName", "cam?1 h:7", "'cam?1'", true},
    BadCase{"BadServer", "cam1 h:99999", "device 'cam1': port '99999'", true},
    BadCase{"UnknownWord", "cam1 h:7 listen a:1", "unknown word 'listen'", true},
    BadCase{"BadListen", "cam1 h:7 native-listen a", "native-listen 'a' is not HOST:PORT", true}),
    caseName<BadCase>);

TEST(HubDeviceFile, ReadsEveryDeviceInOrder) {
    const char* text =
        "# the lab\n"
        "\n"
        "cam1 10.0.0.1:2002\n"
        "cam2 10.0.0.2:2002 native-listen 127.0.0.1:2102   # for grab\n"
        "cam3 10.0.0.3:2002";  // no newline at the end
    HubDeviceList got;
    std::string err;
    ASSERT_TRUE(hubdev_parse_text(text, "lab.conf", &got, &err)) << err;
    EXPECT_EQ(got, (HubDeviceList{dev("cam1", "10.0.0.1", 2002), dev("cam2", "10.0.0.2", 2002, "127.0.0.1", 2102),
                                  dev("cam3", "10.0.0.3", 2002)}));
}

TEST(HubDeviceFile, AnEmptyFileIsAnEmptyFleet) {
    // Starts with an old entry to show that a successful read replaces the list instead of adding
    // to it. A file with only comments is therefore a valid way to remove all devices.
    HubDeviceList got{dev("old", "h", 1)};
    std::string err;
    ASSERT_TRUE(hubdev_parse_text("# nothing yet\n", "f", &got, &err)) << err;
    EXPECT_TRUE(got.empty());
}

TEST(HubDeviceFile, MessagesNameTheFileAndLine) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"cam1 h:1\n\ncam2 h:2 extra\n", "f.conf:3: expected NAME"},
        {"cam1 h:1\n# c\ncam1 h:2\n", "f.conf:3: device 'cam1' is named twice"},
        {"Cam1 h:1\ncam1 h:2\n", "f.conf:2: device 'cam1' is named twice (as 'Cam1')"},
        {"a h:1\nb h:1\n", "f.conf:2: devices 'a' and 'b' name the same server h:1"},
        {"a h:1 native-listen [::1]:5\nb h:2 native-listen [::1]:5\n",
         "f.conf:2: devices 'a' and 'b' listen on the same address [::1]:5"},
        {"a h:1\r\nb/c h:2\r\n", "f.conf:2: device name 'b/c'"},
    };
    for (const auto& c : cases) {
        HubDeviceList got{dev("kept", "h", 1)};
        std::string err;
        EXPECT_FALSE(hubdev_parse_text(c.text, "f.conf", &got, &err)) << c.text;
        // rfind with position 0 can match only at the start, so this tests for a prefix; the rest
        // of the message is free to change.
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << "got: " << err;
        EXPECT_EQ(got, HubDeviceList{dev("kept", "h", 1)}) << "a failed read leaves the list as it was";
    }
}

TEST(HubDeviceFile, DuplicatesAmongOptionsAreRefusedToo) {
    HubDeviceList list;
    std::string err;
    ASSERT_TRUE(hubdev_add(&list, dev("a", "h", 1, "127.0.0.1", 9), &err)) << err;
    ASSERT_TRUE(hubdev_add(&list, dev("b", "h", 2), &err)) << err;
    ASSERT_TRUE(hubdev_add(&list, dev("c", "h", 3), &err)) << "two devices without a listen port do not collide";
    EXPECT_FALSE(hubdev_add(&list, dev("A", "h", 4), &err));
    EXPECT_FALSE(hubdev_add(&list, dev("d", "h", 2), &err));
    EXPECT_FALSE(hubdev_add(&list, dev("e", "h", 5, "127.0.0.1", 9), &err));
    EXPECT_EQ(list.size(), 3u);
}

TEST(HubDeviceFile, ReadsFromDiskAndRefusesWhatIsNoList) {
    std::string dir = ::testing::TempDir();
    std::string path = dir + "/hub_devices_test.conf";
    {
        std::ofstream(path) << "cam1 h:1\n";
    }
    HubDeviceList got;
    std::string err;
    ASSERT_TRUE(hubdev_read_file(path, &got, &err)) << err;
    EXPECT_EQ(got, HubDeviceList{dev("cam1", "h", 1)});

    EXPECT_FALSE(hubdev_read_file(dir + "/no-such-devices-file", &got, &err));
    EXPECT_NE(err.find("No such file"), std::string::npos) << err;

    {
        // One byte over the limit, and all of it a comment, so nothing but the size can be the
        // reason for refusal.
        std::ofstream(path) << std::string(kHubDevicesFileMax + 1, '#');
    }
    EXPECT_FALSE(hubdev_read_file(path, &got, &err));
    EXPECT_NE(err.find("larger than"), std::string::npos) << err;

    {
        // The named stream must go out of scope before the read, since closing it is what flushes
        // the bytes to disk.
        std::ofstream out(path, std::ios::binary);
        // The explicit length of 10 covers eight characters, the newline and the NUL; writing the
        // literal as a C string would stop before the NUL. The line ahead of it is valid, so the
        // NUL alone makes the file unacceptable.
        out.write("cam1 h:1\n\0", 10);
    }
    EXPECT_FALSE(hubdev_read_file(path, &got, &err));
    EXPECT_NE(err.find("not a text file"), std::string::npos) << err;
    // Still the list from the first read, after three failed ones.
    EXPECT_EQ(got, HubDeviceList{dev("cam1", "h", 1)});
    std::remove(path.c_str());
}

TEST(HubDeviceDiff, SortsAddedRemovedAndChanged) {
    HubDeviceList before{dev("a", "h", 1), dev("b", "h", 2), dev("c", "h", 3), dev("d", "h", 4, "0.0.0.0", 9)};
    // Devices are matched by name, not position: a has moved but is unchanged and appears in no
    // list. d has lost its listen address and c has a new host, so both count as changed.
    HubDeviceList after{dev("e", "h", 5), dev("d", "h", 4), dev("a", "h", 1), dev("c", "h2", 3), dev("f", "h", 6)};
    HubDeviceDiff diff = hubdev_diff(before, after);
    EXPECT_EQ(diff.added, (HubDeviceList{dev("e", "h", 5), dev("f", "h", 6)}));
    EXPECT_EQ(diff.removed, (HubDeviceList{dev("b", "h", 2)}));
    // Changed entries carry the new settings and follow the order of the new list, d before c,
    // although the old list had c first.
    EXPECT_EQ(diff.changed, (HubDeviceList{dev("d", "h", 4), dev("c", "h2", 3)}));
    EXPECT_FALSE(diff.empty());
    EXPECT_TRUE(hubdev_diff(after, after).empty());
    EXPECT_EQ(hubdev_diff({}, after).added, after);
    EXPECT_EQ(hubdev_diff(before, {}).removed, before);
}

}  // namespace
