// Feature and limit queries from "/etc/zelkinfo.conf".
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixture.h"
#include "zelksdk.h"

namespace zelk::test {
namespace {

// Checks that settings are read strictly and that anything unusable counts as "no feature" or "no
// limit", both 0. Each case gets its own TempRoot, writes the key only if value is set, and
// compares one query with expected.
struct SettingCase {
    const char *name;
    std::optional<std::string> value;   // nullopt: key absent
    int expected;
};

TEST(Support, UsbVolumeFollowsTheSetting)
{
    const SettingCase cases[] = {
        {"absent", std::nullopt, 0}, {"yes", "yes", 1}, {"no", "no", 0},
        {"empty", "", 0},            {"other case", "YES", 0}, {"longer word", "yesno", 0},
    };
    for (const SettingCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        // An unrelated key set to yes must not switch the feature on.
        root.setSetting("other_key", "yes");
        if (c.value)
            root.setSetting("support_usb_volume", *c.value);
        // Any nonzero answer counts as supported, so it is reduced to 1 before the comparison.
        EXPECT_EQ(c.expected, MOXICSupportGet("support_usb_volume") != 0 ? 1 : 0);
    }
}

TEST(Support, NoSettingsFileMeansNoFeature)
{
    TempRoot root;
    root.removeFile("/etc/zelkinfo.conf");
    EXPECT_EQ(0, MOXICSupportGet("support_usb_volume"));
    EXPECT_EQ(0, MOXICSupportGet(nullptr));
}

TEST(MaxConnection, ReadsADecimalLimit)
{
    // 2147483647 is the largest 32-bit int; one more gives 0 and is not cut down to the maximum.
    const SettingCase cases[] = {
        {"absent", std::nullopt, 0}, {"eight", "8", 8},         {"zero", "0", 0},
        {"large", "2147483647", 2147483647}, {"too large", "2147483648", 0}, {"negative", "-3", 0},
        {"not a number", "many", 0}, {"trailing text", "8x", 0}, {"hex", "0x10", 0},
    };
    for (const SettingCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        if (c.value)
            root.setSetting("max_remote_connection", *c.value);
        EXPECT_EQ(c.expected, MOXICMaxConnectionGet());
    }
}

TEST(MaxConnection, UnreadableSettingsGiveNoLimit)
{
    TempRoot root;
    root.removeFile("/etc/zelkinfo.conf");
    EXPECT_EQ(0, MOXICMaxConnectionGet());
    // The removed file is replaced by a directory, so the path exists but reading it fails.
    root.makeDir(root.sys("/etc/zelkinfo.conf"));
    EXPECT_EQ(0, MOXICMaxConnectionGet());
}

} // namespace
} // namespace zelk::test
