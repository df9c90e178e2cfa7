// The system root that every fixed path goes below: a root that names no
// folder, or a relative one, is refused and never read as an empty configuration.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

/* Sets ZELKMOUNT_ROOT for one scope and puts the fixture's back. */
class RootSetTo {
public:
    RootSetTo(const TempRoot &root, const std::string &value) : saved_(root.path())
    {
        setenv("ZELKMOUNT_ROOT", value.c_str(), 1);
    }
    ~RootSetTo() { setenv("ZELKMOUNT_ROOT", saved_.c_str(), 1); }
    RootSetTo(const RootSetTo &) = delete;
    RootSetTo &operator=(const RootSetTo &) = delete;

private:
    std::string saved_;
};

TEST(SystemRoot, ARootThatNamesNoFolderIsRefusedWithTheReasonAndNeverRead)
{
    TempRoot root;
    // A stored mount, so that an empty configuration would be a wrong answer.
    root.writeFile("/usr/zelk/etc/mount.conf", "[/tmp/x]\nmount point = /tmp/x\ntype = iso\n");
    const std::string missing = root.path() + "/missing";
    const std::string file = root.confPath();
    struct Case {
        std::string value;
        std::string why;   /* "": usable */
    };
    const std::vector<Case> cases = {
        {root.path(), ""},
        {root.path() + "/", ""},
        {"relative/root", "ZELKMOUNT_ROOT \"relative/root\" is not an absolute path"},
        {".", "ZELKMOUNT_ROOT \".\" is not an absolute path"},
        {missing, "ZELKMOUNT_ROOT \"" + missing + "\" names no folder: no such file or directory"},
        {file, "ZELKMOUNT_ROOT \"" + file + "\" names no folder: it is not a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        RootSetTo set(root, c.value);
        zelkClearError();
        Conf conf;
        if (c.why.empty()) {
            EXPECT_EQ(0, zelkCheckSystemRoot());
            EXPECT_EQ(0, conf.init(Conf::defaultPath().c_str()));
            EXPECT_NE(nullptr, conf.getSection("/tmp/x"));
            continue;
        }
        EXPECT_EQ(-1, zelkCheckSystemRoot());
        EXPECT_EQ(ERR_BAD_PARAMETER, zelkLastError());
        EXPECT_EQ(c.why, zelkLastErrorDetail());
        zelkClearError();
        EXPECT_EQ(-1, conf.init(Conf::defaultPath().c_str())) << "read as an empty configuration";
        EXPECT_EQ(c.why, zelkLastErrorDetail());
        EXPECT_EQ(-1, conf.dumpToFile(Conf::defaultPath().c_str())) << "a failed load cannot be saved";
    }
    // A relative root resolves no fixed path below the working folder.
    RootSetTo relative(root, "relative/root");
    EXPECT_EQ("", Conf::defaultPath());
    EXPECT_EQ("", Conf::lockPath());
}

TEST(SystemRoot, NoRootIsTheSystemItself)
{
    TempRoot root;
    const std::string saved = root.path();
    unsetenv("ZELKMOUNT_ROOT");
    EXPECT_EQ(0, zelkCheckSystemRoot());
    setenv("ZELKMOUNT_ROOT", "", 1);
    EXPECT_EQ(0, zelkCheckSystemRoot());
    setenv("ZELKMOUNT_ROOT", saved.c_str(), 1);
}

} // namespace
} // namespace zelk::test
