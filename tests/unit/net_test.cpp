// Address syntax, the machine's own interfaces and host name, and look-ups of
// "localhost" and numeric addresses (nothing that could reach a name server).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>

#include "zelknetsdk.h"

namespace zelk::test {
namespace {

// Runs tables of address texts through cMOXIISepIP and BlMOXIIsv6IpAddrValid, then uses both
// parsers to judge the addresses that MOXINetGetInterfaceInfo reports. Where the system has its
// own answer, that is the yardstick: inet_pton must agree with the IPv4 table, and gethostname
// gives the expected host name. The look-up tests check the returned text, duplicates and the
// limit on records. A refused call leaves a code for MOXICErrGet, so it has to be read before
// another library call.
TEST(SplitIPv4, FourStrictDecimalNumbers)
{
    const struct {
        const char *text;
        int a, b, c, d;  // a < 0: not an address
    } cases[] = {
        {"192.168.1.10", 192, 168, 1, 10}, {"0.0.0.0", 0, 0, 0, 0},
        {"255.255.255.255", 255, 255, 255, 255}, {"127.0.0.1", 127, 0, 0, 1},
        {"256.1.1.1", -1, 0, 0, 0}, {"1.2.3", -1, 0, 0, 0}, {"1.2.3.4.5", -1, 0, 0, 0},
        {"1..3.4", -1, 0, 0, 0}, {".1.2.3", -1, 0, 0, 0}, {"1.2.3.", -1, 0, 0, 0},
        {" 1.2.3.4", -1, 0, 0, 0}, {"1.2.3.4 ", -1, 0, 0, 0}, {"1.2 .3.4", -1, 0, 0, 0},
        {"+1.2.3.4", -1, 0, 0, 0}, {"1.-2.3.4", -1, 0, 0, 0}, {"0x7f.0.0.1", -1, 0, 0, 0},
        {"010.0.0.1", -1, 0, 0, 0}, {"1.2.3.0004", -1, 0, 0, 0}, {"1.2.3.4a", -1, 0, 0, 0},
        {"2130706433", -1, 0, 0, 0}, {"127.1", -1, 0, 0, 0}, {"", -1, 0, 0, 0},
        {"server", -1, 0, 0, 0}, {"::1", -1, 0, 0, 0}, {"::ffff:127.0.0.1", -1, 0, 0, 0},
        {"1.2.3.4/24", -1, 0, 0, 0}, {"1.2.3.4:80", -1, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int parts[4] = {-9, -9, -9, -9};
        int result = cMOXIISepIP(c.text, parts);
        struct in_addr address;
        // the resolver's own strict reading agrees
        EXPECT_EQ(c.a >= 0, inet_pton(AF_INET, c.text, &address) == 1);
        if (c.a < 0) {
            // Malformed text may give any result but 4; only the null pointer below has to give a
            // negative one.
            EXPECT_NE(4, result);
            EXPECT_EQ(-9, parts[0]);
            continue;
        }
        ASSERT_EQ(4, result);
        EXPECT_EQ(c.a, parts[0]);
        EXPECT_EQ(c.b, parts[1]);
        EXPECT_EQ(c.c, parts[2]);
        EXPECT_EQ(c.d, parts[3]);
    }
    int parts[4];
    EXPECT_LT(cMOXIISepIP(nullptr, parts), 0);
}

TEST(IPv6Syntax, InetPtonForms)
{
    const struct {
        const char *text;
        int valid;
    } cases[] = {
        {"::1", 1}, {"::", 1}, {"fe80::1", 1}, {"2001:db8::a:b", 1}, {"::ffff:127.0.0.1", 1},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", 1}, {"fe80::1%eth0", 0}, {"[::1]", 0},
        {"127.0.0.1", 0}, {"server", 0}, {"1:2:3:4:5:6:7:8:9", 0}, {"", 0}, {":::", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Compared with 1 and 0 exactly, so another non-zero "true" would fail. A zone suffix
        // (fe80::1%eth0) and URL brackets do not belong to the address.
        EXPECT_EQ(c.valid, BlMOXIIsv6IpAddrValid(c.text));
    }
    EXPECT_EQ(0, BlMOXIIsv6IpAddrValid(nullptr));
}

TEST(Interfaces, EveryAddressOnceWithLoopback)
{
    MOXI_NET_INTERFACE records[32];
    int count = MOXINetGetInterfaceInfo(records, 32, 2);
    ASSERT_GT(count, 0);
    // Has to stop the test, because the loop below would otherwise read past the 32 records.
    ASSERT_LE(count, 32);
    bool loopback = false;
    for (int i = 0; i < count; ++i) {
        const MOXI_NET_INTERFACE &record = records[i];
        SCOPED_TRACE(std::string(record.szName) + " " + record.szIPv4 + record.szIPv6);
        EXPECT_NE('\0', record.szName[0]);
        EXPECT_NE(record.szIPv4[0] == '\0', record.szIPv6[0] == '\0');  // exactly one of them
        if (record.szIPv4[0] != '\0') {
            int parts[4];
            EXPECT_EQ(4, cMOXIISepIP(record.szIPv4, parts));
        } else {
            EXPECT_EQ(1, BlMOXIIsv6IpAddrValid(record.szIPv6));
            EXPECT_EQ(nullptr, strchr(record.szIPv6, '%'));
        }
        loopback = loopback || std::string(record.szIPv4) == "127.0.0.1";
    }
    EXPECT_TRUE(loopback);
}

TEST(Interfaces, AtMostMaxAndBadArguments)
{
    MOXI_NET_INTERFACE records[2];
    // The fill makes a write into the second record visible when the maximum is 1.
    memset(records, 'X', sizeof(records));
    EXPECT_EQ(1, MOXINetGetInterfaceInfo(records, 1, 2));
    EXPECT_EQ('X', reinterpret_cast<const char *>(&records[1])[0]);
    EXPECT_LT(MOXINetGetInterfaceInfo(records, 0, 2), 0);
    EXPECT_LT(MOXINetGetInterfaceInfo(nullptr, 32, 2), 0);
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
}

TEST(Hostname, TheMachinesOwnName)
{
    char expected[256] = {};
    ASSERT_EQ(0, gethostname(expected, sizeof(expected) - 1));
    char buffer[64];
    // With no zero byte left in the buffer, the comparison below holds only if the call writes its
    // own terminator.
    memset(buffer, 'X', sizeof(buffer));
    ASSERT_EQ(0, ZELKLnxGetHostname(buffer));
    EXPECT_STREQ(expected, buffer);
    EXPECT_LT(ZELKLnxGetHostname(nullptr), 0);
}

TEST(Lookup, NumericAddressesComeBackAsThemselves)
{
    const struct {
        const char *host;
        const char *address;
        int family;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", AF_INET},
        {"192.0.2.7", "192.0.2.7", AF_INET},
        {"::1", "::1", AF_INET6},
        {"2001:db8:0::1", "2001:db8::1", AF_INET6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        ZELK_NET_ADDR records[20] = {};
        // One record is required even though a resolver may list the same address once for each
        // socket type.
        ASSERT_EQ(1, ZELKNetLookupIP(c.host, records, 20));
        EXPECT_STREQ(c.address, records[0].szAddr);
        EXPECT_EQ(c.family, records[0].iFamily);
    }
}

TEST(Lookup, LocalhostHasLoopbackOnceEach)
{
    ZELK_NET_ADDR records[20] = {};
    int count = ZELKNetLookupIP("localhost", records, 20);
    ASSERT_GT(count, 0);
    std::set<std::string> seen;
    for (int i = 0; i < count; ++i)
        EXPECT_TRUE(seen.insert(records[i].szAddr).second) << records[i].szAddr;
    EXPECT_TRUE(seen.count("127.0.0.1") == 1 || seen.count("::1") == 1);

    // With room for one, the call must give the first record of the full list and leave the zeroed
    // second one empty.
    ZELK_NET_ADDR one[2] = {};
    EXPECT_EQ(1, ZELKNetLookupIP("localhost", one, 1));
    EXPECT_STREQ(records[0].szAddr, one[0].szAddr);
    EXPECT_EQ('\0', one[1].szAddr[0]);
}

TEST(Lookup, BadArgumentsAreRefused)
{
    ZELK_NET_ADDR records[20];
    EXPECT_LT(ZELKNetLookupIP(nullptr, records, 20), 0);
    EXPECT_LT(ZELKNetLookupIP("", records, 20), 0);
    EXPECT_LT(ZELKNetLookupIP("localhost", nullptr, 20), 0);
    EXPECT_LT(ZELKNetLookupIP("localhost", records, 0), 0);
    // This reads the code of the call just above, the one with room for 0 records.
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
}

} // namespace
} // namespace zelk::test
