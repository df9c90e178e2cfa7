// Section: attributes, the mount point, type and status texts, auto mount,
// date, copies, the mount-table test and the debug listing.
#include <gtest/gtest.h>
#include <limits.h>
#include <time.h>

#include <string>

#include "fixture.h"
#include "zelkcore.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

// A code planted before a call. If it is still there afterwards, the call did not touch the error
// state.
constexpr unsigned kSentinelCode = 0x7777;

// The error state outlives a call, so without this step the ERR_BAD_PARAMETER of one row would
// satisfy the check of the next. The file name "test" is planted with it and cannot pass for
// "section".
void resetErrorState()
{
    MOXICErrSetEx(kSentinelCode, "test", 1);
}

// Checks the place along with the code, so an error reported by some other source file does not
// count. A failure shows this helper's line, so the trace of the calling loop is what names the
// row.
void expectError(unsigned code, const char *file)
{
    EXPECT_EQ(code, MOXICErrGet());
    EXPECT_STREQ(file, MOXICErrorGetFile());
}

class SectionTest : public ::testing::Test {
protected:
    // Each test starts with a named section that holds no attributes. If that fails, the ASSERT
    // keeps the test body from running.
    void SetUp() override { ASSERT_EQ(0, sec.initSection("/tmp/share/dir")); }
    Section sec;
};

TEST(SectionInit, NullArgumentsAreRefused)
{
    struct Case {
        const char *name;
        const char *path;
        const char *section;
        // Chooses the overload: false calls the form that takes only a name, true the form that
        // reads a section from a file. A null has to be refused by both.
        bool withPath;
    } cases[] = {
        {"null name", nullptr, nullptr, false},
        {"null path", nullptr, "general", true},
        {"null section name", "/tmp/x.conf", nullptr, true},
        {"both null", nullptr, nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Section sec;
        resetErrorState();
        int result = c.withPath ? sec.initSection(c.path, c.section) : sec.initSection(c.section);
        EXPECT_EQ(-1, result);
        expectError(ERR_BAD_PARAMETER, "section");
        // After a refusal the object looks like one that was not initialised: an empty name and no
        // attributes.
        EXPECT_STREQ("", sec.getSecName());
        EXPECT_EQ(nullptr, sec.getAttr("type"));
    }
}

TEST(SectionInit, FreshSectionHasEmptyNameAndNoAttributes)
{
    // Before initSection the name is an empty text but the key is a null pointer, so a caller must
    // test getKey before using it as a string. Setting an attribute fails as long as there is no
    // section to hold it.
    Section sec;
    EXPECT_STREQ("", sec.getSecName());
    EXPECT_EQ(nullptr, sec.getKey());
    EXPECT_EQ(nullptr, sec.getAttr("mount point"));
    EXPECT_EQ(-1, sec.setAttr("type", "iso"));
    EXPECT_FALSE(sec.isMounted());
    EXPECT_EQ(MNT_TYPE_UNKNOWN, sec.getType());
}

TEST(SectionInit, LoadsOneSectionOfAFile)
{
    TempRoot root;
    // The wanted section stands between two others and has a blank in its name. This shows that
    // reading starts at the right heading, stops at the next one and does not cut the name at the
    // blank.
    root.writeFile("/usr/zelk/etc/mount.conf",
                   "[general]\niso admin only = yes\n\n"
                   "[/tmp/a b/iso]\nmount point = /tmp/a b/iso\ntype = iso\nstatus = connected\n"
                   "[/tmp/other]\nmount point = /tmp/other\ntype = nfs\n");
    Section sec;
    ASSERT_EQ(0, sec.initSection(root.confPath().c_str(), "/tmp/a b/iso"));
    EXPECT_STREQ("/tmp/a b/iso", sec.getSecName());
    EXPECT_STREQ("/tmp/a b/iso", sec.getKey());
    EXPECT_EQ(MNT_TYPE_ISO, sec.getType());
    EXPECT_EQ(MNT_STATUS_CONNECTED, sec.getStatus());
    // The key belongs to "general". Finding it here would mean that a neighbouring section was
    // read as well.
    EXPECT_EQ(nullptr, sec.getAttr("iso admin only"));

    // A section that is not in the file and a file that does not exist both fail. The caller does
    // not get an empty section instead.
    Section missing;
    EXPECT_EQ(-1, missing.initSection(root.confPath().c_str(), "/tmp/none"));
    Section noFile;
    EXPECT_EQ(-1, noFile.initSection(root.sys("/no/such.conf").c_str(), "general"));
}

TEST_F(SectionTest, SetAttrRefusesLineBreaksAndNullsAndKeepsTheOldValue)
{
    // The old value is set first so that each refused call can be shown to leave it in place.
    ASSERT_EQ(0, sec.setAttr("source", "/tmp/old.iso"));
    // Attributes are stored as lines of text. A value such as "/tmp/a.iso\n[/etc]" would end its
    // own line and open a section named "/etc", so both kinds of line break are refused, in keys
    // as well as in values.
    struct Case {
        const char *name;
        const char *key;
        const char *value;
    } cases[] = {
        {"LF in value", "source", "/tmp/a.iso\n[/etc]"},
        {"CR in value", "source", "/tmp/a.iso\rx"},
        {"CRLF in value", "source", "x\r\n"},
        {"LF in key", "source\ntype", "x"},
        {"CR in key", "sou\rrce", "x"},
        {"null key", nullptr, "x"},
        {"null value", "source", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetErrorState();
        EXPECT_EQ(-1, sec.setAttr(c.key, c.value));
        expectError(ERR_BAD_PARAMETER, "section");
        EXPECT_STREQ("/tmp/old.iso", sec.getAttr("source"));
    }
    // The refused key must not have been stored under its full text either.
    EXPECT_EQ(nullptr, sec.getAttr("source\ntype"));
}

TEST_F(SectionTest, SetAttrKeepsOtherTextsAsGiven)
{
    // Lengths far beyond a usual line or path buffer, so that a value or key cut to a fixed size
    // would show in the comparison.
    const std::string longValue(65536, 'v');
    const std::string longKey(4096, 'k');
    // Apart from line breaks and nulls nothing is refused or changed. Blanks at the ends are part
    // of the text, so " account " is a different key from "account", and brackets, quotes and
    // comment signs come back as they went in.
    struct Case {
        const char *name;
        std::string key;
        std::string value;
    } cases[] = {
        {"tab", "advance options", "a\tb"},
        {"blanks around", " account ", "  bob  "},
        {"INI punctuation", "x=y", "[a] = #b ;c \"d\" \\e"},
        {"empty value", "advance options", ""},
        {"backslashes", "source", "\\\\server\\share"},
        {"long value", "password", longValue},
        {"long key", longKey, "v"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, sec.setAttr(c.key.c_str(), c.value.c_str()));
        EXPECT_EQ(c.value, sec.getAttr(c.key.c_str()));
    }
}

TEST_F(SectionTest, SetAttrReplacesAValue)
{
    ASSERT_EQ(0, sec.setAttr("type", "iso"));
    ASSERT_EQ(0, sec.setAttr("type", "nfs"));
    EXPECT_STREQ("nfs", sec.getAttr("type"));
    // An absent key and a null key both give a null pointer, unlike a key with an empty value,
    // which gives an empty text.
    EXPECT_EQ(nullptr, sec.getAttr("absent"));
    EXPECT_EQ(nullptr, sec.getAttr(nullptr));
}

TEST(SectionMountPoint, OneTrailingSlashIsRemoved)
{
    // Exactly one slash is cut, not all of them: "/tmp/share/dir//" keeps one, and "/" becomes an
    // empty text. Callers that need a fully normalised path have to do that themselves.
    struct Case {
        const char *path;
        const char *want;
    } cases[] = {
        {"/tmp/share/dir", "/tmp/share/dir"},
        {"/tmp/share/dir/", "/tmp/share/dir"},
        {"/tmp/share/dir//", "/tmp/share/dir/"},
        {"/", ""},
        {"", ""},
        {"relative/", "relative"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Section sec;
        // The section starts under another name, so the checks show that setMountPoint renames it
        // and sets the key in the same call.
        ASSERT_EQ(0, sec.initSection("old"));
        ASSERT_EQ(0, sec.setMountPoint(c.path));
        EXPECT_STREQ(c.want, sec.getSecName());
        EXPECT_STREQ(c.want, sec.getKey());
    }
}

TEST_F(SectionTest, SetMountPointRefusalsChangeNothing)
{
    ASSERT_EQ(0, sec.setMountPoint("/tmp/share/dir"));
    resetErrorState();
    EXPECT_EQ(-1, sec.setMountPoint(nullptr));
    // The two refusals differ: a null returns -1 and leaves the error code as it was, while a line
    // break sets ERR_BAD_PARAMETER. After a null the code therefore says nothing about this call.
    EXPECT_EQ(kSentinelCode, MOXICErrGet());

    EXPECT_EQ(-1, sec.setMountPoint("/tmp/x\n[general]"));
    expectError(ERR_BAD_PARAMETER, "section");
    // Name and key are checked together because a call that changed one before refusing the other
    // would leave the section at odds with itself.
    EXPECT_STREQ("/tmp/share/dir", sec.getSecName());
    EXPECT_STREQ("/tmp/share/dir", sec.getKey());
}

TEST(SectionType, TextsMapExactly)
{
    // The match is exact: other case or a blank at the end gives the unknown type. "remote" and
    // "all" select groups of types and are not accepted as a stored type.
    struct Case {
        const char *text;
        _mount_type_ want;
    } cases[] = {
        {"iso", MNT_TYPE_ISO}, {"nfs", MNT_TYPE_NFS}, {"cifs", MNT_TYPE_CIFS}, {"ISO", MNT_TYPE_UNKNOWN},
        {"Nfs", MNT_TYPE_UNKNOWN}, {"cifs ", MNT_TYPE_UNKNOWN}, {"", MNT_TYPE_UNKNOWN}, {"remote", MNT_TYPE_UNKNOWN},
        {"all", MNT_TYPE_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.want, Section::type2mntType(c.text));
        Section sec;
        ASSERT_EQ(0, sec.initSection("s"));
        ASSERT_EQ(0, sec.setAttr("type", c.text));
        EXPECT_EQ(c.want, sec.getType());
    }
}

TEST(SectionType, BelongsToSelectors)
{
    struct Case {
        const char *text;  /* null: no "type" key */
        // The expected answer for each selector. An nfs section belongs to NFS, REMOTE and ALL. A
        // text that is not known, or no type at all, belongs to UNKNOWN and still to ALL, so work
        // on "all" sections also meets these.
        bool iso, nfs, cifs, remote, all, unknown;
    } cases[] = {
        {"iso", true, false, false, false, true, false},
        {"nfs", false, true, false, true, true, false},
        {"cifs", false, false, true, true, true, false},
        {"ISO", false, false, false, false, true, true},
        {nullptr, false, false, false, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(absent)");
        Section sec;
        ASSERT_EQ(0, sec.initSection("s"));
        if (c.text) {
            ASSERT_EQ(0, sec.setAttr("type", c.text));
        }
        EXPECT_EQ(c.iso, sec.isBelongType(MNT_TYPE_ISO));
        EXPECT_EQ(c.nfs, sec.isBelongType(MNT_TYPE_NFS));
        EXPECT_EQ(c.cifs, sec.isBelongType(MNT_TYPE_CIFS));
        EXPECT_EQ(c.remote, sec.isBelongType(MNT_TYPE_REMOTE));
        EXPECT_EQ(c.remote, sec.isRemoteType());
        EXPECT_EQ(c.all, sec.isBelongType(MNT_TYPE_ALL));
        EXPECT_EQ(c.unknown, sec.isBelongType(MNT_TYPE_UNKNOWN));
        // The number 3 is cast in as a value that selects nothing: even sections that belong to
        // ALL must answer no.
        EXPECT_FALSE(sec.isBelongType(static_cast<_mount_type_>(3)));
    }
}

TEST(SectionStatus, ReadingMapsOnlyThreeTexts)
{
    // Whatever is not one of the three exact texts reads as FAIL, also "Connected" with a capital.
    // "fail" itself needs no mapping of its own, since it falls to the same result.
    struct Case {
        const char *text;
        _mount_status_ want;
    } cases[] = {
        {"connected", MNT_STATUS_CONNECTED}, {"disconnected", MNT_STATUS_DISCONNECTED},
        {"fail_reach_limit", MNT_STATUS_FAIL_REACH_LIMIT}, {"fail", MNT_STATUS_FAIL},
        {"Connected", MNT_STATUS_FAIL}, {"", MNT_STATUS_FAIL}, {"0", MNT_STATUS_FAIL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.want, Section::status2mntStatus(c.text));
        Section sec;
        ASSERT_EQ(0, sec.initSection("s"));
        ASSERT_EQ(0, sec.setAttr("status", c.text));
        EXPECT_EQ(c.want, sec.getStatus());
    }
    // A section without a status reads as failed too, so FAIL does not prove that a mount was
    // tried.
    Section absent;
    ASSERT_EQ(0, absent.initSection("s"));
    EXPECT_EQ(MNT_STATUS_FAIL, absent.getStatus());
}

TEST_F(SectionTest, SetStatusWritesTextsAndFailForAnythingElse)
{
    struct Case {
        // An int instead of the enum, so that the rows can hold numbers without a status of their
        // own. The 7 goes through the cast, is written as "fail" and reads back as
        // MNT_STATUS_FAIL.
        int status;
        const char *text;
        _mount_status_ readBack;
    } cases[] = {
        {MNT_STATUS_CONNECTED, "connected", MNT_STATUS_CONNECTED},
        {MNT_STATUS_DISCONNECTED, "disconnected", MNT_STATUS_DISCONNECTED},
        {MNT_STATUS_FAIL_REACH_LIMIT, "fail_reach_limit", MNT_STATUS_FAIL_REACH_LIMIT},
        {MNT_STATUS_FAIL, "fail", MNT_STATUS_FAIL},
        {7, "fail", MNT_STATUS_FAIL},
        {3, "fail", MNT_STATUS_FAIL},
        {-2, "fail", MNT_STATUS_FAIL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_EQ(0, sec.setStatus(static_cast<_mount_status_>(c.status)));
        EXPECT_STREQ(c.text, sec.getAttr("status"));
        EXPECT_EQ(c.readBack, sec.getStatus());
        // zelkStatusText must give the same text that setStatus stores, also for the numbers
        // without a status.
        EXPECT_STREQ(c.text, zelkStatusText(static_cast<_mount_status_>(c.status)));
    }
}

TEST(SectionType, TypeTextsAreTheStoredOnesAndEmptyForTheRest)
{
    struct Case {
        int type;
        const char *text;
    } cases[] = {
        {MNT_TYPE_ISO, "iso"}, {MNT_TYPE_NFS, "nfs"}, {MNT_TYPE_CIFS, "cifs"}, {MNT_TYPE_UNKNOWN, ""},
        {MNT_TYPE_REMOTE, ""}, {MNT_TYPE_ALL, ""}, {3, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        const char *text = zelkTypeText(static_cast<_mount_type_>(c.type));
        // Types without a stored text give an empty string and not a null pointer, so callers may
        // print or compare the result directly.
        ASSERT_NE(nullptr, text);
        EXPECT_STREQ(c.text, text);
        // Only texts that are not empty can make the way back. The selectors REMOTE and ALL share
        // the empty text, which type2mntType reads as unknown.
        if (*text != '\0') {
            EXPECT_EQ(c.type, Section::type2mntType(text));
        }
    }
}

// The kinds a caller selects by name, as the command and the service take them.
TEST(SectionType, SelectorsByName)
{
    struct Case {
        const char *name;
        int result;
        _mount_type_ type;
    } cases[] = {
        {"iso", 0, MNT_TYPE_ISO},         {"nfs", 0, MNT_TYPE_NFS},          {"cifs", 0, MNT_TYPE_CIFS},
        {"remote", 0, MNT_TYPE_REMOTE},   {"all", 0, MNT_TYPE_ALL},          {"ISO", -1, MNT_TYPE_UNKNOWN},
        {"", -1, MNT_TYPE_UNKNOWN},       {"smb", -1, MNT_TYPE_UNKNOWN},     {nullptr, -1, MNT_TYPE_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        // Starting from UNKNOWN lets the refused rows pass whether the call leaves the output
        // alone or writes UNKNOWN itself. The result, not the type, tells a refusal.
        _mount_type_ type = MNT_TYPE_UNKNOWN;
        EXPECT_EQ(c.result, zelkTypeSelectorOf(c.name, &type));
        EXPECT_EQ(c.type, type);
    }
}

TEST(SectionAutoMount, OnlyYesInAnyCaseCounts)
{
    // Case is ignored but nothing is trimmed, so "yes " counts as no, and so do "1" and "true".
    struct Case {
        const char *text;
        bool want;
    } cases[] = {
        {"yes", true}, {"Yes", true}, {"YES", true}, {"yEs", true},
        {"no", false}, {"1", false}, {"true", false}, {"", false}, {"yes ", false}, {"y", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Section sec;
        ASSERT_EQ(0, sec.initSection("s"));
        ASSERT_EQ(0, sec.setAttr("auto mount", c.text));
        EXPECT_EQ(c.want, sec.isAutoMount());
    }
    Section absent;
    ASSERT_EQ(0, absent.initSection("s"));
    EXPECT_FALSE(absent.isAutoMount());
}

TEST(SectionDate, ReadingFollowsDecimalConversion)
{
    // The text is read as strtol reads base 10: leading blanks are skipped and reading stops at
    // the first character that does not fit. "  -42x" gives -42, "12 34" gives 12, and "abc" gives
    // 0.
    struct Case {
        const char *text;
        long want;
    } cases[] = {
        {"1700000000", 1700000000L}, {"abc", 0}, {"", 0}, {"  -42x", -42}, {"+7", 7},
        {"12 34", 12}, {"9223372036854775807", LONG_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Section sec;
        ASSERT_EQ(0, sec.initSection("s"));
        ASSERT_EQ(0, sec.setAttr("date", c.text));
        EXPECT_EQ(c.want, sec.getDate());
    }
    Section absent;
    ASSERT_EQ(0, absent.initSection("s"));
    // A missing date gives -1, while an empty or unreadable one gives 0. A stored date of -1 would
    // look the same as a missing one.
    EXPECT_EQ(-1, absent.getDate());
}

TEST_F(SectionTest, SetDateWritesDecimalText)
{
    // The texts for both ends of the range assume a long of 64 bits. Both ends must come back
    // unchanged when read.
    struct Case {
        long value;
        const char *text;
    } cases[] = {
        {0, "0"}, {-5, "-5"}, {1700000000L, "1700000000"},
        {LONG_MAX, "9223372036854775807"}, {LONG_MIN, "-9223372036854775808"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(0, sec.setDate(c.value));
        EXPECT_STREQ(c.text, sec.getAttr("date"));
        EXPECT_EQ(c.value, sec.getDate());
    }
}

TEST_F(SectionTest, TimeStampIsTheClock)
{
    // The clock is read before and after the call, and the stamp must lie between the two. That
    // holds even if the second changes in the middle, where a comparison with one reading would
    // fail now and then.
    long before = static_cast<long>(time(nullptr));
    ASSERT_EQ(0, sec.setTimeStamp());
    long after = static_cast<long>(time(nullptr));
    EXPECT_GE(sec.getDate(), before);
    EXPECT_LE(sec.getDate(), after);
}

TEST(SectionCopy, CommonKeysAreOverwrittenOthersKept)
{
    Section src, dest;
    ASSERT_EQ(0, src.initSection("/tmp/src"));
    ASSERT_EQ(0, dest.initSection("/tmp/dest"));
    ASSERT_EQ(0, src.setAttr("type", "nfs"));
    ASSERT_EQ(0, src.setAttr("source", "host:/export"));
    ASSERT_EQ(0, dest.setAttr("type", "iso"));
    ASSERT_EQ(0, dest.setAttr("password", "kept"));

    // The copy goes from the object into the argument: "type" is overwritten, "source" is added,
    // and "password", which only the target has, is kept. The target's name stays its own, and
    // nothing flows back into the source.
    ASSERT_EQ(0, src.copyTo(dest));
    EXPECT_STREQ("/tmp/dest", dest.getSecName());
    EXPECT_STREQ("nfs", dest.getAttr("type"));
    EXPECT_STREQ("host:/export", dest.getAttr("source"));
    EXPECT_STREQ("kept", dest.getAttr("password"));
    EXPECT_EQ(nullptr, src.getAttr("password"));
}

TEST(SectionCopy, EmptySourceAndSelfCopySucceed)
{
    Section empty, dest;
    ASSERT_EQ(0, empty.initSection("e"));
    ASSERT_EQ(0, dest.initSection("d"));
    ASSERT_EQ(0, dest.setAttr("type", "iso"));
    EXPECT_EQ(0, empty.copyTo(dest));
    EXPECT_STREQ("iso", dest.getAttr("type"));

    // With 201 keys the section is read and written at once when it is copied on to itself, so a
    // copy that disturbed its own walk through the keys would have many chances to show it.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(0, dest.setAttr(("key " + std::to_string(i)).c_str(), std::string(100, 'a' + i % 26).c_str()));
    EXPECT_EQ(0, dest.copyTo(dest));
    // The last key's letter is 'a' + 199 % 26 = 'a' + 17, an r, repeated 100 times.
    EXPECT_EQ(std::string(100, 'a' + 199 % 26), dest.getAttr("key 199"));
}

TEST(SectionMounted, OnlyAnExactMountDirectoryCounts)
{
    TempRoot root;
    root.addMount("/dev/loop0", "/tmp/share/iso", "iso9660");
    // Here the path stands in the device column, not in the directory column. A search of the
    // whole line would wrongly report it as mounted.
    root.addMount("/tmp/share/device-only", "/mnt/elsewhere", "nfs");
    root.addMount("//host/share", "/tmp/share/a b", "cifs");
    struct Case {
        const char *mountPoint;
        bool want;
    } cases[] = {
        {"/tmp/share/iso", true},
        {"/tmp/share/a b", true},
        {"/tmp/share/device-only", false},
        {"/tmp/share/iso/", false},
        {"/tmp/share", false},
        {"/tmp/share/ISO", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mountPoint);
        Section sec;
        ASSERT_EQ(0, sec.initSection(c.mountPoint));
        // The path is set as a plain attribute on purpose of the row with a slash at the end:
        // setMountPoint would cut that slash, and the row would then match the mounted
        // "/tmp/share/iso".
        ASSERT_EQ(0, sec.setAttr("mount point", c.mountPoint));
        EXPECT_EQ(c.want, sec.isMounted());
    }
    // The section is named like a mounted directory but has no "mount point" attribute. The
    // attribute decides, not the name.
    Section noKey;
    ASSERT_EQ(0, noKey.initSection("/tmp/share/iso"));
    EXPECT_FALSE(noKey.isMounted());
}

TEST(SectionMounted, UnreadableMountTableMeansNotMounted)
{
    TempRoot root;
    root.addMount("/dev/loop0", "/tmp/share/iso", "iso9660");
    // The directory was in the table until this step, so the answer "not mounted" comes from the
    // missing table. A caller cannot tell the two cases apart by isMounted.
    root.removeFile("/proc/mounts");
    Section sec;
    ASSERT_EQ(0, sec.initSection("/tmp/share/iso"));
    ASSERT_EQ(0, sec.setMountPoint("/tmp/share/iso"));
    EXPECT_FALSE(sec.isMounted());
}

TEST(SectionMounted, LongEscapedMountDirectoryIsFound)
{
    TempRoot root;
    // The table writes each blank as four bytes: this line is longer than a
    // small line buffer, and a line read in pieces would not match.
    std::string dir = "/tmp/share/" + std::string(3000, ' ') + "end";
    // Device and directory both hold 3000 blanks, about 12000 bytes each once escaped, so the line
    // exceeds 24000 bytes. The directory comes last of the two and is found only if the line was
    // read whole and its blanks were turned back.
    root.addMount(std::string(3000, ' '), dir, "cifs");
    Section sec;
    ASSERT_EQ(0, sec.initSection("x"));
    ASSERT_EQ(0, sec.setMountPoint(dir.c_str()));
    EXPECT_TRUE(sec.isMounted());
}

TEST(SectionDump, ListsNameThenKeys)
{
    Section sec;
    ASSERT_EQ(0, sec.initSection("/tmp/share/dir"));
    ASSERT_EQ(0, sec.setAttr("type", "iso"));
    ASSERT_EQ(0, sec.setAttr("source", "/tmp/a.iso"));
    // The listing goes to the standard error stream, which is captured for the length of the call.
    testing::internal::CaptureStderr();
    sec.dump();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, out.find("[/tmp/share/dir]\n"));
    EXPECT_NE(std::string::npos, out.find("type=iso\n"));
    EXPECT_NE(std::string::npos, out.find("source=/tmp/a.iso\n"));
    // Position 0 puts the name line first. The order of the keys below it is left open by these
    // checks.
    EXPECT_EQ(0u, out.find("[/tmp/share/dir]\n"));

    Section empty;
    ASSERT_EQ(0, empty.initSection("e"));
    testing::internal::CaptureStderr();
    empty.dump();
    // Without attributes the name line is the whole output, with no blank line or other text after
    // it.
    EXPECT_EQ("[e]\n", testing::internal::GetCapturedStderr());
}

} // namespace
} // namespace zelk::test
