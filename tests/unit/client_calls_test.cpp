// The calls a caller of the public header uses in place of the platform's own:
// the error state, the names of the codes the platform records, the fixed
// paths of the configuration and its lock, the mount table and what is
// mounted now, the words of the mount checks and a plan's JSON form.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "fixture.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

// A failed call may leave a code and no text, so a caller must not take an empty text to mean
// success. Clearing resets both.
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

// The offending words are on the third line, so the text has to hold the path followed by ":3: ".
// Clearing must remove the text along with the code.
TEST(ClientErrorState, MalformedConfigurationNamesFileAndLine)
{
    TempRoot root;
    root.writeFile("/usr/zelk/etc/mount.conf", "[/a]\nmount point = /a\njust words\n");
    Conf conf;
    // Cleared first so that the code and text read below can only come from this init.
    zelkClearError();
    EXPECT_EQ(-1, conf.init(root.confPath().c_str()));
    EXPECT_STREQ("MOXI_ERR_BAD_FORMAT", zelkErrName(zelkLastError()));
    EXPECT_NE(std::string::npos, std::string(zelkLastErrorText()).find(root.confPath() + ":3: "))
        << zelkLastErrorText();
    zelkClearError();
    EXPECT_STREQ("", zelkLastErrorText());
}

/* The one line a caller prints says why the file could not be read: the
 * reader's own words, with the line for a syntax error, not the code's text. */
TEST(ClientErrorState, TheMessageLineOfAnUnreadableConfigurationSaysWhy)
{
    struct Case {
        const char *name;
        // With null the test puts a folder where the file should be, which fails on opening and
        // not on a line of the content.
        const char *content;   /* null: the path is a folder */
        const char *line;
    } cases[] = {
        {"line of words", "[general]\niso admin only = yes\njust words\n",
         "line 3: neither a section header, a \"key = value\" line nor a comment (MOXI_ERR_BAD_FORMAT)"},
        {"open header", "[general\n", "line 1: section header without a closing \"]\" (MOXI_ERR_BAD_FORMAT)"},
        {"folder", nullptr, "not a regular file (MOXI_ERR_IO)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        if (c.content != nullptr)
            root.writeFile("/usr/zelk/etc/mount.conf", c.content);
        else
            root.makeDir(root.confPath());
        Conf conf;
        zelkClearError();
        EXPECT_EQ(-1, conf.init(root.confPath().c_str()));
        // The line is compared as a whole: it gives the reason and the code's name in brackets,
        // with a line number for syntax errors only.
        EXPECT_EQ(c.line, zelkLastErrorLine());
    }
}

// The numbers are written out because a caller sees them as plain values passed on from a library
// call. A known code has both a name and a text that is not empty.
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
    // An unknown code gives null from both functions, so a caller has to check before printing the
    // result.
    EXPECT_EQ(nullptr, zelkErrName(0x7777));
    EXPECT_EQ(nullptr, zelkErrText(0x7777));
}

// Both paths follow ZELKMOUNT_ROOT at the time of the call, not a value fixed at start, so the
// same process sees them change when the variable is removed.
TEST(ClientPaths, ConfigurationAndLockLieBelowTheSystemRoot)
{
    TempRoot root;
    EXPECT_EQ(root.confPath(), Conf::defaultPath());
    EXPECT_EQ(root.sys("/var/lock/zelkmount.lock"), Conf::lockPath());

    // The path is saved before the variable is removed, and the checks in between are EXPECTs, so
    // the line that restores it is reached even if one of them fails.
    std::string saved = root.path();
    unsetenv("ZELKMOUNT_ROOT");
    EXPECT_EQ("/usr/zelk/etc/mount.conf", Conf::defaultPath());
    EXPECT_EQ("/var/lock/zelkmount.lock", Conf::lockPath());
    setenv("ZELKMOUNT_ROOT", saved.c_str(), 1);
}

// The mount table writes blanks and tabs as escapes, so the directories have to be decoded before
// they can be compared with real paths. Two mounts on one directory appear twice, in table order.
TEST(ClientMountTable, ListsDecodedDirectoriesInTableOrder)
{
    TempRoot root;
    root.clearMounts();
    root.addMount("/dev/sda1", "/", "ext4");
    root.addMount("//host/share", "/vol1/share/with blank\tand tab", "cifs");
    root.addMount("/dev/loop0", "/vol1/share/disc", "iso9660");
    root.addMount("/dev/loop1", "/vol1/share/disc", "udf");

    // The entry "stale" shows that the list is replaced and not added to.
    std::vector<std::string> dirs{"stale"};
    ASSERT_EQ(0, zelkMountTableDirs(dirs));
    EXPECT_EQ((std::vector<std::string>{"/", "/vol1/share/with blank\tand tab", "/vol1/share/disc",
                                         "/vol1/share/disc"}),
              dirs);
}

// An empty list alone does not tell a failure from a table without mounts, so the caller must look
// at the result. Old entries are removed on failure too.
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

// The table is read once and the list is then passed to every question, so asking about many
// sections costs one read and all answers describe the same moment.
TEST(ClientMountTable, MountedNowAsksTheTableReadOnce)
{
    TempRoot root;
    Share share = root.makeShare();
    root.clearMounts();
    const std::string disc = share.path + "/disc";
    const std::string idle = share.path + "/idle";
    root.makeDir(disc);
    root.makeDir(idle);
    root.addMount("/dev/loop0", disc, "iso9660");
    auto sectionOn = [](const std::string &mountPoint) {
        auto section = std::make_unique<Section>();
        EXPECT_EQ(0, section->initSection(mountPoint.c_str()));
        EXPECT_EQ(0, section->setMountPoint(mountPoint.c_str()));
        return section;
    };
    std::vector<std::string> dirs;
    ASSERT_EQ(0, zelkMountTableDirs(dirs));
    // zelkMountTableDirs gives table order, so the list is sorted here before it is handed to the
    // lookups.
    std::sort(dirs.begin(), dirs.end());
    EXPECT_TRUE(zelkMountedNow(*sectionOn(disc), dirs));
    EXPECT_FALSE(zelkMountedNow(*sectionOn(idle), dirs));
    EXPECT_FALSE(zelkMountedNow(*sectionOn(disc), {})) << "an empty table: nothing is mounted";
    // This section has a name but no "mount point" attribute, and counts as not mounted instead of
    // failing.
    Section unnamed;
    ASSERT_EQ(0, unnamed.initSection("no mount point"));
    EXPECT_FALSE(zelkMountedNow(unnamed, dirs));
}

// For an invalid path the verdict selects the words: -6, -7 and -8 each have their own, while -1
// gives the one about the shared folder. A null mount point is written as nothing, which leaves
// two blanks in the text. A check that passed gives an empty text.
TEST(ClientMountCheck, EachRefusalHasItsWords)
{
    const struct {
        _mount_check_ check;
        int verdict;
        const char *mountPoint;
        std::string text;
    } cases[] = {
        {MOUNT_CHECK_PASSED, 0, "/vol1/share/disc", ""},
        {MOUNT_CHECK_MOUNTED, 0, "/vol1/share/disc", "something is mounted on /vol1/share/disc already"},
        {MOUNT_CHECK_NOT_READY, -1, "/vol1/share/disc", "a needed value is missing"},
        {MOUNT_CHECK_OVER_LIMIT, -2, "/vol1/share/disc", "the limit on simultaneous mounts is reached"},
        {MOUNT_CHECK_NOT_EMPTY, -1, "/vol1/share/disc",
         "the mount point /vol1/share/disc is not an empty folder, or does not exist"},
        {MOUNT_CHECK_NOT_EMPTY, -1, nullptr, "the mount point  is not an empty folder, or does not exist"},
        {MOUNT_CHECK_INVALID_PATH, -1, "/vol1/share/disc", "its shared folder cannot be found"},
        {MOUNT_CHECK_INVALID_PATH, -6, "/vol1/home",
         "the mount point is a home folder itself or lies above home folders"},
        {MOUNT_CHECK_INVALID_PATH, -7, "/vol1/home/alice/Quillharbour",
         "the mount point is a \"Quillharbour\" folder or lies inside one"},
        {MOUNT_CHECK_INVALID_PATH, -8, "/vol1/share", "the mount point is a shared folder itself"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.check) + " " + std::to_string(c.verdict));
        EXPECT_EQ(c.text, zelkMountCheckText(c.check, c.verdict, c.mountPoint));
    }
}

// The plan carries the name PASSWD but not its value, so the JSON can be shown without giving the
// password away. The path "d i r" stays one argument, with no quoting added.
TEST(ClientPlanJson, WritesEveryRunWordForWordAndNamesVariablesOnly)
{
    MountPlan plan;
    plan.runs.push_back({"/sbin/mount.cifs", {"mount.cifs", "//host/docs", "/vol1/share/d i r", "-o", "ro"},
                         {"PASSWD"}, ""});
    plan.runs.push_back({"/bin/mount", {"mount", "-t", "udf", "/dev/loop0", "/vol1/share/disc"}, {}, "if that fails"});
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    zelkPlanToJson(plan, object);
    // ordered_json keeps the order of its keys and compares it as well, so this also fixes the
    // order in which the fields are written.
    EXPECT_EQ(nlohmann::ordered_json::parse(R"({"runs": [
        {"program": "/sbin/mount.cifs", "argv": ["mount.cifs", "//host/docs", "/vol1/share/d i r", "-o", "ro"],
         "environment": ["PASSWD"], "when": ""},
        {"program": "/bin/mount", "argv": ["mount", "-t", "udf", "/dev/loop0", "/vol1/share/disc"],
         "environment": [], "when": "if that fails"}], "refusal": ""})"),
              object);

    // A refused plan still has both keys, with an empty "runs", so a reader of the JSON need not
    // test whether they exist.
    MountPlan refused;
    refused.refusal = "the source is this appliance";
    nlohmann::ordered_json none = nlohmann::ordered_json::object();
    zelkPlanToJson(refused, none);
    EXPECT_EQ(nlohmann::ordered_json::parse(R"({"runs": [], "refusal": "the source is this appliance"})"), none);
}

} // namespace
} // namespace zelk::test
