// The self-address rule: every writing of the appliance's own addresses and
// names is refused, other machines are accepted; the numeric address reader.
#include <gtest/gtest.h>
#include <ctype.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "remote_mount.h"
#include "self_address.h"
#include "zelkcore.h"
#include "zelkmount.h"
#include "zelknetsdk.h"
#include "zelksdk.h"

namespace zelk::test {
namespace {

// Checks detail::checkSelfAddress by giving it hosts as text and comparing both its result and the
// error state it leaves. The first tests judge against the machine they run on, with its real
// hostname and interface records. One test skips the rule and hands made-up records to
// detail::isInterfaceAddress, and the last two run inside inPrivateNetwork, where the test itself
// chooses addresses and host names. Callbacks given to inPrivateNetwork return failure lines
// instead of asserting, because the parent does the reporting.
const detail::RemoteKind kTestKind = {
    "nfsrecord", "getIp", MNT_TYPE_NFS, "nfs", "/usr/sbin/mount.nfs", "mount.nfs",
};

std::string hostname()
{
    // EXPECT records a failure without stopping, so the caller still has to check for an empty
    // name.
    char name[64] = {};
    EXPECT_EQ(0, ZELKLnxGetHostname(name));
    return name;
}

std::string upper(std::string text)
{
    // toupper is undefined for negative values other than EOF, and a byte above 127 is negative
    // where char is signed, hence the cast.
    for (char &c : text)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

std::vector<MOXI_NET_INTERFACE> ownInterfaces()
{
    std::vector<MOXI_NET_INTERFACE> records(32);
    int count = MOXINetGetInterfaceInfo(records.data(), 32, 2);
    // A zero or negative count gives an empty vector, so a caller's loop just adds no interface
    // addresses.
    records.resize(count > 0 ? static_cast<size_t>(count) : 0);
    return records;
}

/* The rule's verdict; the state starts dirty to show it is reset. */
Verdict judge(const std::string &host)
{
    MOXICErrSetEx(ERR_OPEN_FAILED, "test", 1);
    int result = detail::checkSelfAddress(kTestKind, host.c_str());
    // The state is read straight after the call, before anything else can overwrite it.
    return {result, MOXICErrGet()};
}

/* ---- the self-address rule ---- */

TEST(SelfAddress, EveryWritingOfTheApplianceIsRefused)
{
    std::string name = hostname();
    ASSERT_FALSE(name.empty());
    std::vector<std::string> refused = {
        "127.0.0.1", "127.8.9.10", "127.1", "0x7f.0.0.1", "0x7f000001", "2130706433", "0177.0.0.1", "017700000001",
        "0.0.0.0", "0", "::1", "::", "0:0:0:0:0:0:0:1", "[::1]", "::ffff:127.0.0.1", "::FFFF:7f00:1",
        "localhost", "LOCALHOST", "localhost.", "localhost.localdomain", "LocalHost.LocalDomain", "nas.localhost",
        "a.b.LOCALHOST", name, upper(name), name + ".local", upper(name) + ".LOCAL", name + ".",
    };
    for (const MOXI_NET_INTERFACE &own : ownInterfaces()) {
        // A record may lack one family; without the test an empty string or a bare "::ffff:" would
        // join the list.
        if (own.szIPv4[0] != '\0') {
            refused.push_back(own.szIPv4);
            refused.push_back(std::string("::ffff:") + own.szIPv4);
        }
        if (own.szIPv6[0] != '\0') {
            refused.push_back(own.szIPv6);
            refused.push_back(upper(own.szIPv6));
            refused.push_back(std::string("[") + own.szIPv6 + "]");
        }
    }
    for (const std::string &host : refused) {
        SCOPED_TRACE(host);
        // A new capture for each host ties any message to that host. The refusal has to be silent
        // and show only in the error code.
        LogCapture log;
        Verdict verdict = judge(host);
        EXPECT_EQ(-1, verdict.result);
        // The result alone is not enough, since missing interfaces also give -1 but with another
        // code.
        EXPECT_EQ(ERR_SOURCE_IS_LOCAL, verdict.code);
        EXPECT_TRUE(log.messages().empty());
    }
}

TEST(SelfAddress, OtherMachinesAreAcceptedWithAClearState)
{
    // The full addresses come from the ranges reserved for documentation, so no interface is
    // expected to carry them. The three-part 198.51.100 is a short writing too: its last number
    // fills 16 bits, giving 198.51.0.100.
    struct {
        const char *host;
        bool clearsState;   /* everything but four dotted numbers */
    } accepted[] = {
        {"198.51.100.7", false}, {"203.0.113.250", false}, {"198.51.100", true}, {"2001:db8::77", true},
        {"[2001:db8::77]", true}, {"::ffff:198.51.100.7", true},
    };
    for (const auto &c : accepted) {
        SCOPED_TRACE(c.host);
        Verdict verdict = judge(c.host);
        EXPECT_EQ(0, verdict.result);
        // For four plain dotted numbers only the result is fixed; the state is left unchecked, as
        // judge() has put ERR_OPEN_FAILED there beforehand.
        if (c.clearsState) {
            EXPECT_EQ(ERR_NONE, verdict.code);
        }
    }
}

TEST(SelfAddress, InterfaceMatchIsByAddress)
{
    // Zeroed records leave the other family as an empty string, so the match also has to cope with
    // half-filled records.
    MOXI_NET_INTERFACE records[3] = {};
    strcpy(records[0].szIPv4, "10.1.2.3");
    // The record carries a zone, yet the host fe80::1 without one must match it.
    strcpy(records[1].szIPv6, "fe80::1%eth0");
    strcpy(records[2].szIPv6, "fd00:99::2");
    struct {
        const char *host;
        bool own;
    } cases[] = {
        {"10.1.2.3", true}, {"::ffff:10.1.2.3", true}, {"10.1.2.4", false}, {"fe80::1", true},
        {"fe80:0::1", true}, {"FD00:99:0::2", true}, {"fd00:99::3", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        std::optional<detail::HostAddress> address = detail::numericAddress(c.host);
        // This has to stop the test, because dereferencing an empty optional below is undefined.
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(c.own, detail::isInterfaceAddress(*address, records, 3));
    }
    EXPECT_FALSE(detail::numericAddress("server").has_value());
    // glibc's inet_aton accepts text after white space, so a reader resting on it alone would take
    // this as an address.
    EXPECT_FALSE(detail::numericAddress("127.0.0.1 x").has_value());
}

/* Collects "host: wanted, got" lines for the parent to report; a null code is not looked at. */
void expectVerdict(std::vector<std::string> &failures, const std::string &host, int result,
                   std::optional<unsigned> code)
{
    // A missing code is printed as 0 in the failure line, so "wanted 0/0" can also mean that any
    // code would do.
    Verdict verdict = judge(host);
    if (verdict.result != result || (code && verdict.code != *code))
        failures.push_back(host + ": wanted " + std::to_string(result) + "/" + std::to_string(code.value_or(0)) + ", got " +
                           std::to_string(verdict.result) + "/" + std::to_string(verdict.code));
}

TEST(SelfAddress, WithoutInterfacesAddressesCannotBeJudged)
{
    // No set-up commands are given, so the private network has no usable interface addresses to
    // compare with.
    inPrivateNetwork("", {}, [] {
        std::vector<std::string> failures;
        // One capture serves both hosts, so the check for silence must come before the second
        // judge() call, which does log.
        LogCapture log;
        // Loopback is refused before the interfaces are asked for.
        expectVerdict(failures, "127.0.0.1", -1, ERR_SOURCE_IS_LOCAL);
        if (!log.messages().empty())
            failures.push_back("a message for 127.0.0.1");
        Verdict verdict = judge("198.51.100.7");
        // An address that cannot be judged is refused, but must not be reported as the appliance's
        // own.
        if (verdict.result != -1 || verdict.code == ERR_SOURCE_IS_LOCAL)
            failures.push_back("198.51.100.7 without interfaces: " + std::to_string(verdict.result));
        // The first fragment is the leading name in kTestKind; the second ends at "[0x", so the
        // number that follows is not fixed.
        if (!log.contains("nfsrecord:") || !log.contains(" No net interface found.[0x"))
            failures.push_back("no \"No net interface found.\" message");
        return failures;
    });
}

TEST(SelfAddress, NamesAreJudgedByWhatTheyResolveTo)
{
    const std::string hosts = "127.0.0.1 localhost\n"
                              "10.9.0.7 own.test\n"
                              "127.0.0.5 loop.test\n"
                              "::1 loop6.test\n"
                              "fd00:9::1 own6.test\n"
                              "198.51.100.9 other.test\n"
                              "2001:db8::9 other6.test\n";
    inPrivateNetwork(hosts,
                     {{"link", "set", "lo", "up"},
                      {"addr", "add", "10.9.0.7/32", "dev", "lo"},
                      {"-6", "addr", "add", "fd00:9::1/128", "dev", "lo"}},
                     [] {
                         std::vector<std::string> failures;
                         // Names and bare addresses share one list, as both must end in the same
                         // refusal; the bare ones need no hosts entry.
                         for (const char *host : {"own.test", "OWN.test", "loop.test", "loop6.test", "own6.test",
                                                  "10.9.0.7", "::ffff:10.9.0.7", "fd00:9::1", "FD00:9:0:0::1"})
                             expectVerdict(failures, host, -1, ERR_SOURCE_IS_LOCAL);
                         // Names that do not resolve keep the answer a name has: another machine.
                         for (const char *host : {"other.test", "other6.test", "2001:db8::9", "nowhere.invalid",
                                                  "nas.invalid.", "localhostx.invalid", "localhost.invalid", "nas7"})
                             expectVerdict(failures, host, 0, ERR_NONE);
                         expectVerdict(failures, "10.9.0.8", 0, std::nullopt);
                         return failures;
                     });
}

} // namespace
} // namespace zelk::test
