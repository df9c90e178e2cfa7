// The calls a caller of the public header uses in place of the platform's own:
// the error state, the names of the codes the platform records, the fixed
// paths of the configuration and its lock, and the mount table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

TEST(ClientErrorState, ReadsWhatAFailedCallLeftAndClears)
{
    Section section;
    EXPECT_EQ(-1, section.initSection(nullptr));
    EXPECT_EQ(ERR_BAD_PARAMETER, zelkLastError());
    EXPECT_STREQ("", zelkLastErrorText());

    zelkClearError();
    EXPECT_EQ(ERR_NONE, zelkLastError());
    EXPECT_STREQ("", zelkLastErrorText());
}

TEST(ClientErrorState, MalformedConfigurationNamesFileAndLine)
{
    TempRoot root;
    root.writeFile("/usr/zelk/etc/mount.conf", "[/a]\nmount point = /a\njust words\n");
    Conf conf;
    zelkClearError();
    EXPECT_EQ(-1, conf.init(root.confPath().c_str()));
    EXPECT_STREQ("MOXI_ERR_BAD_FORMAT", zelkErrName(zelkLastError()));
    EXPECT_NE(std::string::npos, std::string(zelkLastErrorText()).find(root.confPath() + ":3: "))
        << zelkLastErrorText();
    zelkClearError();
    EXPECT_STREQ("", zelkLastErrorText());
}

TEST(ClientErrorState, NamesThePlatformCodesALibraryCallPassesOn)
{
    struct Case {
        unsigned int code;
        const char *name;
    };
    const Case cases[] = {
        {0x0200, "MOXI_ERR_NO_MEMORY"}, {0x0A00, "MOXI_ERR_IO"},          {0x0B00, "MOXI_ERR_BAD_FORMAT"},
        {0x1500, "MOXI_ERR_TIMEOUT"},   {0x1600, "MOXI_ERR_EXEC_FAILED"}, {0x1700, "MOXI_ERR_CRYPT"},
        {ERR_SOURCE_IS_LOCAL, "ERR_SOURCE_IS_LOCAL"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(c.name, zelkErrName(c.code)) << c.code;
        ASSERT_NE(nullptr, zelkErrText(c.code)) << c.code;
        EXPECT_STRNE("", zelkErrText(c.code)) << c.code;
    }
    EXPECT_EQ(nullptr, zelkErrName(0x7777));
    EXPECT_EQ(nullptr, zelkErrText(0x7777));
}

TEST(ClientPaths, ConfigurationAndLockLieBelowTheSystemRoot)
{
    TempRoot root;
    EXPECT_EQ(root.confPath(), Conf::defaultPath());
    EXPECT_EQ(root.sys("/var/lock/zelkmount.lock"), Conf::lockPath());

    std::string saved = root.path();
    unsetenv("ZELKMOUNT_ROOT");
    EXPECT_EQ("/usr/zelk/etc/mount.conf", Conf::defaultPath());
    EXPECT_EQ("/var/lock/zelkmount.lock", Conf::lockPath());
    setenv("ZELKMOUNT_ROOT", saved.c_str(), 1);
}

TEST(ClientMountTable, ListsDecodedDirectoriesInTableOrder)
{
    TempRoot root;
    root.clearMounts();
    root.addMount("/dev/sda1", "/", "ext4");
    root.addMount("//host/share", "/vol1/share/with blank\tand tab", "cifs");
    root.addMount("/dev/loop0", "/vol1/share/disc", "iso9660");
    root.addMount("/dev/loop1", "/vol1/share/disc", "udf");

    std::vector<std::string> dirs{"stale"};
    ASSERT_EQ(0, zelkMountTableDirs(dirs));
    EXPECT_EQ((std::vector<std::string>{"/", "/vol1/share/with blank\tand tab", "/vol1/share/disc",
                                         "/vol1/share/disc"}),
              dirs);
}

TEST(ClientMountTable, UnreadableTableFailsWithNothingListed)
{
    TempRoot root;
    root.removeFile("/proc/mounts");
    std::vector<std::string> dirs{"stale"};
    zelkClearError();
    EXPECT_EQ(-1, zelkMountTableDirs(dirs));
    EXPECT_EQ(ERR_OPEN_FAILED, zelkLastError());
    EXPECT_TRUE(dirs.empty());
}

} // namespace
} // namespace zelk::test
