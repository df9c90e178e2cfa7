// NFS rules of a folder from an exports(5) file.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "zelknfs.h"

namespace zelk::test {
namespace {

// Feeds small exports files to ZELKNFSRuleExtGet and checks the count it returns, the client and
// option text of the records, and the errors it reports. The table test goes through countRules,
// which also checks that the returned pointer fits the count. An array handed out with a positive
// count belongs to the caller and goes back through ZELKNFSRuleExtFree.
const char kExports[] = "/etc/exports_zelk";

struct RuleCase {
    const char *name;
    const char *content;
    const char *folder;
    int count;
};

int countRules(const TempRoot &root, const char *folder)
{
    // Starts as a non-null marker, so a call that returns 0 without clearing the pointer ends in
    // -200. That return comes before the free, which must not see the marker.
    ZELK_NFS_RULE *rules = reinterpret_cast<ZELK_NFS_RULE *>(0x1);
    int count = ZELKNFSRuleExtGet(root.sys(kExports).c_str(), folder, &rules);
    if (count > 0 && rules == nullptr)
        return -100;
    if (count <= 0 && rules != nullptr)
        return -200;
    ZELKNFSRuleExtFree(rules);
    return count;
}

TEST(NFSRules, CountsClientEntriesOfTheFolder)
{
    // Client words are counted, not lines: "two lines" has a, then d and e, which makes 3, and
    // skips /vol1/b. A matching line without a client name still counts as 1, whether it is bare
    // or has only "-ro" or "(rw)".
    const RuleCase cases[] = {
        {"one client", "/vol1/share host1(rw)\n", "/vol1/share", 1},
        {"three clients", "/vol1/share host1(rw) 10.0.0.0/8(ro,sync) *.example.org\n", "/vol1/share", 3},
        {"other folder", "/vol1/other host1(rw)\n", "/vol1/share", 0},
        {"prefix only", "/vol1/share/sub host1(rw)\n/vol1/sharex host(rw)\n", "/vol1/share", 0},
        {"two lines", "/vol1/share a(rw)\n/vol1/b c(rw)\n/vol1/share d(ro) e\n", "/vol1/share", 3},
        {"no client", "/vol1/share\n", "/vol1/share", 1},
        {"default options only", "/vol1/share -ro\n", "/vol1/share", 1},
        {"options without client", "/vol1/share (rw)\n", "/vol1/share", 1},
        {"comment line", "# /vol1/share host(rw)\n", "/vol1/share", 0},
        {"comment after entry", "/vol1/share a(rw) # b(rw)\n", "/vol1/share", 1},
        {"indented comment", "   # /vol1/share a(rw)\n", "/vol1/share", 0},
        {"continuation", "/vol1/share a(rw) \\\n    b(rw) \\\n c\n", "/vol1/share", 3},
        {"continued path line", "/vol1/share \\\n a(rw)\n", "/vol1/share", 1},
        {"quoted path", "\"/vol1/my share\" a(rw) b(ro)\n", "/vol1/my share", 2},
        {"escaped blank", "/vol1/my\\040share a(rw)\n", "/vol1/my share", 1},
        {"quoted path is not the unquoted one", "\"/vol1/my share\" a(rw)\n", "/vol1/my", 0},
        {"trailing slash", "/vol1/share/ a(rw)\n", "/vol1/share", 1},
        {"tabs and blanks", "\t/vol1/share\t\ta(rw)   b(rw)\n", "/vol1/share", 2},
        {"no final line break", "/vol1/share a(rw)", "/vol1/share", 1},
        {"crlf line ends", "/vol1/share a(rw)\r\n", "/vol1/share", 1},
        {"empty file", "", "/vol1/share", 0},
        {"blank lines", "\n\n   \n", "/vol1/share", 0},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        root.setExports(c.content);
        EXPECT_EQ(c.count, countRules(root, c.folder));
    }
}

TEST(NFSRules, RecordsHoldClientAndOptions)
{
    TempRoot root;
    // Options after a dash are defaults for the clients that follow and come before their own: a
    // gets "sync,rw", while b, with none of its own, gets "sync".
    root.setExports("/vol1/share -sync a(rw) b \"c d\"(ro)\n");
    ZELK_NFS_RULE *rules = nullptr;
    ASSERT_EQ(3, ZELKNFSRuleExtGet(root.sys(kExports).c_str(), "/vol1/share", &rules));
    ASSERT_NE(nullptr, rules);
    EXPECT_STREQ("a", rules[0].szClient);
    EXPECT_STREQ("sync,rw", rules[0].szOptions);
    EXPECT_STREQ("b", rules[1].szClient);
    EXPECT_STREQ("sync", rules[1].szOptions);
    EXPECT_STREQ("c d", rules[2].szClient);
    EXPECT_STREQ("sync,ro", rules[2].szOptions);
    ZELKNFSRuleExtFree(rules);
}

TEST(NFSRules, MissingFileHasNoRules)
{
    TempRoot root;
    root.removeFile(kExports);
    // A missing file is an ordinary "no rules", not an error, and the pointer must still be
    // cleared.
    EXPECT_EQ(0, countRules(root, "/vol1/share"));
}

TEST(NFSRules, UnreadableFileAndBadArgumentsAreNegative)
{
    TempRoot root;
    // A folder at the file's path cannot be read as a file, not even by root, whom permission bits
    // would not stop.
    root.makeDir(root.sys(kExports));
    ZELK_NFS_RULE *rules = reinterpret_cast<ZELK_NFS_RULE *>(0x1);
    EXPECT_LT(ZELKNFSRuleExtGet(root.sys(kExports).c_str(), "/vol1/share", &rules), 0);
    EXPECT_EQ(nullptr, rules);
    EXPECT_NE(MOXI_ERR_NONE, MOXICErrGet());
    EXPECT_LT(ZELKNFSRuleExtGet(nullptr, "/vol1/share", &rules), 0);
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
    EXPECT_LT(ZELKNFSRuleExtGet(root.sys(kExports).c_str(), nullptr, &rules), 0);
    EXPECT_LT(ZELKNFSRuleExtGet(root.sys(kExports).c_str(), "/vol1/share", nullptr), 0);
    ZELKNFSRuleExtFree(nullptr);
}

TEST(NFSRules, OverlongClientIsRefusedNotCut)
{
    TempRoot root;
    // A shortened name would grant the rule to a different client, so the whole call fails and
    // hands out no array.
    root.setExports("/vol1/share " + std::string(300, 'h') + "(rw)\n");
    ZELK_NFS_RULE *rules = nullptr;
    EXPECT_LT(ZELKNFSRuleExtGet(root.sys(kExports).c_str(), "/vol1/share", &rules), 0);
    EXPECT_EQ(MOXI_ERR_BUFFER_SMALL, MOXICErrGet());
    EXPECT_EQ(nullptr, rules);
}

} // namespace
} // namespace zelk::test
