// Saving the configuration when things go wrong: a call of the save that
// fails, a saver killed at any step, a configuration kept behind a link, and
// the mode and owner of the file a save replaces.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "replace_file.h"
#include "unique_fd.h"
#include "zelkcore.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

using zelk::detail::ReplaceStep;

constexpr const char kConf[] = "/usr/zelk/etc/mount.conf";
constexpr const char kTwoMounts[] =
    "[general]\niso admin only = no\nremote admin only = yes\n\n"
    "[/tmp/share/iso]\nmount point = /tmp/share/iso\ntype = iso\nsource = /tmp/share/a.iso\n\n"
    "[/tmp/share/nfs]\nmount point = /tmp/share/nfs\ntype = nfs\nsource = host:/export\n\n";
constexpr uid_t kOtherUid = 1000;
constexpr gid_t kOtherGid = 1000;

// What the test's hook does: the file system may lack unnamed files, and one
// step fails with an error or kills the saver.
struct Injection {
    bool noUnnamedFiles = false;
    ReplaceStep step = ReplaceStep::OpenFolder;
    bool armed = false;
    int error = 0;
    bool kill = false;
};
Injection g_injection;

int injectAtStep(ReplaceStep step)
{
    if (g_injection.noUnnamedFiles && step == ReplaceStep::MakeUnnamed)
        return EOPNOTSUPP;
    if (!g_injection.armed || step != g_injection.step)
        return 0;
    if (g_injection.kill)
        raise(SIGKILL);
    return g_injection.error;
}

class InjectedSteps {
public:
    explicit InjectedSteps(const Injection &injection)
    {
        g_injection = injection;
        zelk::detail::setReplaceStepHook(injectAtStep);
    }
    ~InjectedSteps()
    {
        zelk::detail::setReplaceStepHook(nullptr);
        g_injection = Injection();
    }
    InjectedSteps(const InjectedSteps &) = delete;
    InjectedSteps &operator=(const InjectedSteps &) = delete;
};

// Every name in folder that begins with "mount.conf".
std::set<std::string> entriesOf(const std::string &folder)
{
    std::set<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (dirent *entry = readdir(dir))
        if (strncmp(entry->d_name, "mount.conf", strlen("mount.conf")) == 0)
            names.insert(entry->d_name);
    closedir(dir);
    return names;
}

Section *newMount(const std::string &mountPoint)
{
    Section *section = new Section;
    EXPECT_EQ(0, section->initSection(mountPoint.c_str()));
    EXPECT_EQ(0, section->setMountPoint(mountPoint.c_str()));
    EXPECT_EQ(0, section->setAttr("type", "iso"));
    return section;
}

// Loads path, adds a mount and saves; the save's result, or -2 when the load or the add failed.
int addAndSave(const std::string &path, const std::string &mountPoint = "/tmp/share/new")
{
    Conf conf;
    if (conf.init(path.c_str()) != 0)
        return -2;
    if (conf.addSection(newMount(mountPoint)) != 0)
        return -2;
    return conf.dumpToFile(path.c_str());
}

std::vector<std::string> mountPointsOf(const std::string &path)
{
    std::vector<std::string> keys;
    Conf conf;
    if (conf.init(path.c_str()) != 0)
        return {"(cannot load)"};
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
        keys.push_back((*it)->getKey() ? (*it)->getKey() : "(none)");
    return keys;
}

const std::vector<std::string> kOldMounts = {"/tmp/share/iso", "/tmp/share/nfs"};
const std::vector<std::string> kNewMounts = {"/tmp/share/iso", "/tmp/share/nfs", "/tmp/share/new"};

// The steps a save takes on either kind of file system, with the words and
// code of a failure of each.
struct StepCase {
    const char *name;
    ReplaceStep step;
    bool unnamed;   // taken where unnamed files exist
    bool named;     // taken where they do not
    const char *reason;
    const char *code;
};
const StepCase kSteps[] = {
    {"open folder", ReplaceStep::OpenFolder, true, true, "opening its folder failed", "ERR_OPEN_FAILED"},
    {"make unnamed", ReplaceStep::MakeUnnamed, true, false, "making the new file failed", "ERR_OPEN_FAILED"},
    {"make named", ReplaceStep::MakeNamed, false, true, "making the new file failed", "ERR_OPEN_FAILED"},
    {"lock", ReplaceStep::Lock, true, true, "locking the new file failed", "MOXI_ERR_IO"},
    {"owner", ReplaceStep::Owner, true, true, "giving the new file the old one's owner failed", "MOXI_ERR_IO"},
    {"mode", ReplaceStep::Mode, true, true, "giving the new file its mode failed", "MOXI_ERR_IO"},
    {"write", ReplaceStep::Write, true, true, "writing the new file failed", "MOXI_ERR_IO"},
    {"fsync file", ReplaceStep::SyncFile, true, true, "fsync of the new file failed", "MOXI_ERR_IO"},
    {"link", ReplaceStep::Link, true, false, "linking the new file into its folder failed", "MOXI_ERR_IO"},
    {"statx", ReplaceStep::Check, true, true, "statx of the new file failed", "MOXI_ERR_IO"},
    {"close", ReplaceStep::CloseFile, true, true, "close of the new file failed", "MOXI_ERR_IO"},
    {"rename", ReplaceStep::Rename, true, true, "rename of the new file onto the old one failed", "MOXI_ERR_IO"},
    {"fsync folder", ReplaceStep::SyncFolder, true, true,
     "the new file is in place, but fsync of its folder failed", "MOXI_ERR_IO"},
};

class ConfSave : public ::testing::Test {
public:
    std::string conf() const { return root.confPath(); }
    std::string folder() const { return root.sys("/usr/zelk/etc"); }
    // The old file, owned by someone else where the test may give it away, so
    // that a save has an owner to keep.
    void writeOld()
    {
        root.writeFile(kConf, kTwoMounts, 0640);
        if (geteuid() == 0) {
            ASSERT_EQ(0, chown(conf().c_str(), kOtherUid, kOtherGid));
        }
    }
    TempRoot root;
};

TEST_F(ConfSave, EveryFailedCallLeavesItsReasonTheOldFileAndNothingElse)
{
    const struct {
        int error;
        const char *words;
    } errors[] = {{ENOSPC, "no space left on device"}, {EIO, "input/output error"}};
    for (bool unnamed : {true, false}) {
        for (const StepCase &c : kSteps) {
            if (!(unnamed ? c.unnamed : c.named) || (c.step == ReplaceStep::Owner && geteuid() != 0))
                continue;
            for (const auto &e : errors) {
                SCOPED_TRACE(std::string(c.name) + (unnamed ? ", unnamed file" : ", named file") + ", " + e.words);
                writeOld();
                zelkClearError();
                int result;
                {
                    Injection injection;
                    injection.noUnnamedFiles = !unnamed;
                    injection.step = c.step;
                    injection.armed = true;
                    injection.error = e.error;
                    InjectedSteps steps(injection);
                    LogCapture quiet;
                    result = addAndSave(conf());
                }
                EXPECT_EQ(-1, result);
                EXPECT_EQ(std::string(c.reason) + ": " + e.words + " (" + c.code + ")", zelkLastErrorLine());
                EXPECT_EQ(std::set<std::string>{"mount.conf"}, entriesOf(folder()));
                // Only a failure after the rename finds the new file in place.
                EXPECT_EQ(c.step == ReplaceStep::SyncFolder ? kNewMounts : kOldMounts, mountPointsOf(conf()));
            }
        }
    }
}

// A forked saver that kills itself at one step; true when it died there.
bool saverKilledAt(const std::string &path, bool unnamed, ReplaceStep step)
{
    pid_t pid = fork();
    if (pid == 0) {
        Injection injection;
        injection.noUnnamedFiles = !unnamed;
        injection.step = step;
        injection.armed = true;
        injection.kill = true;
        InjectedSteps steps(injection);
        zelkSetLogSink(ZELK_LOG_FUNCTION, false, [](int, const char *, void *) {}, nullptr);
        _exit(addAndSave(path) == 0 ? 0 : 1);
    }
    if (pid < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the saver did not end within 10 s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(ConfSave, ASaverKilledAtAnyStepLeavesNothingTheNextSaveKeeps)
{
    int leftBehind = 0;
    for (bool unnamed : {true, false}) {
        for (const StepCase &c : kSteps) {
            if (!(unnamed ? c.unnamed : c.named) || (c.step == ReplaceStep::Owner && geteuid() != 0))
                continue;
            SCOPED_TRACE(std::string(c.name) + (unnamed ? ", unnamed file" : ", named file"));
            writeOld();
            ASSERT_TRUE(saverKilledAt(conf(), unnamed, c.step));
            std::vector<std::string> afterKill = mountPointsOf(conf());
            EXPECT_TRUE(afterKill == kOldMounts || afterKill == kNewMounts) << afterKill[0];
            leftBehind += static_cast<int>(entriesOf(folder()).size()) - 1;

            LogCapture quiet;
            EXPECT_EQ(0, addAndSave(conf(), "/tmp/share/after")) << zelkLastErrorLine();
            EXPECT_EQ(std::set<std::string>{"mount.conf"}, entriesOf(folder()));
            afterKill.push_back("/tmp/share/after");
            EXPECT_EQ(afterKill, mountPointsOf(conf()));
        }
    }
    // A kill between the name and the rename leaves a name: the cleaning above was tried.
    EXPECT_GT(leftBehind, 0);
}

// A temporary name is removed only when it is one of ours, a regular file
// and no live saver holds its lock.
TEST_F(ConfSave, OnlyTemporaryFilesThatNoSaverLocksAreRemoved)
{
    writeOld();
    root.writeFile("/victim", "keep me\n");
    root.writeFile(std::string(kConf) + ".saving-Abc123", "[/tmp/evil]\n", 0600);   // a killed saver's
    root.writeFile(std::string(kConf) + ".saving-Live42", "[/tmp/live]\n", 0600);   // a live saver's
    root.writeFile(std::string(kConf) + ".saving-longer12", "x\n", 0600);           // not a name of ours
    root.writeFile(std::string(kConf) + ".AbC123", "x\n", 0600);                    // nor this
    ASSERT_EQ(0, symlink(root.sys("/victim").c_str(), (conf() + ".saving-Link01").c_str()));
    UniqueFd live(open((conf() + ".saving-Live42").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(live.valid());
    ASSERT_EQ(0, flock(live.get(), LOCK_EX));

    EXPECT_EQ(0, addAndSave(conf())) << zelkLastErrorLine();
    EXPECT_EQ((std::set<std::string>{"mount.conf", "mount.conf.saving-Live42", "mount.conf.saving-longer12",
                                     "mount.conf.AbC123", "mount.conf.saving-Link01"}),
              entriesOf(folder()));
    EXPECT_EQ("keep me\n", root.readFile("/victim"));
    EXPECT_EQ(kNewMounts, mountPointsOf(conf()));
}

struct FileState {
    mode_t mode;
    uid_t uid;
    gid_t gid;
};

FileState stateOf(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return {0, 0, 0};
    return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

TEST_F(ConfSave, ASaveKeepsTheModeAndOwnerAndAFirstSaveIsPrivate)
{
    {
        SCOPED_TRACE("first save");
        EXPECT_EQ(0, addAndSave(conf())) << zelkLastErrorLine();
        EXPECT_EQ(0600u, stateOf(conf()).mode);
    }
    for (mode_t mode : {0640u, 0644u, 0400u}) {
        SCOPED_TRACE(mode);
        root.writeFile(kConf, kTwoMounts, mode);
        chmod(conf().c_str(), mode);
        const bool giveAway = geteuid() == 0;
        if (giveAway) {
            ASSERT_EQ(0, chown(conf().c_str(), kOtherUid, kOtherGid));
        }
        EXPECT_EQ(0, addAndSave(conf())) << zelkLastErrorLine();
        FileState kept = stateOf(conf());
        EXPECT_EQ(mode, kept.mode);
        EXPECT_EQ(giveAway ? kOtherUid : geteuid(), kept.uid);
        EXPECT_EQ(giveAway ? kOtherGid : getegid(), kept.gid);
        EXPECT_EQ(kNewMounts, mountPointsOf(conf()));
    }
}

// The appliance keeps its configuration on a persistent volume and links it:
// a save replaces the file the link leads to, in that file's folder, and the
// link stays as it was.
TEST_F(ConfSave, ThroughALinkTheTargetIsSavedAndTheLinkStays)
{
    struct Case {
        const char *name;
        std::string linkText;   // what mount.conf holds as its link
        std::string hop;        // a second link on the way, or ""
    } cases[] = {
        {"absolute link", root.sys("/persist/etc/mount.conf"), ""},
        {"relative link", "../../../persist/etc/mount.conf", ""},
        {"link to a link", root.sys("/persist/hop"), root.sys("/persist/hop")},
    };
    const std::string target = root.sys("/persist/etc/mount.conf");
    root.makeDir(root.sys("/persist/etc"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        root.writeFile("/persist/etc/mount.conf", kTwoMounts, 0640);
        chmod(target.c_str(), 0640);
        if (geteuid() == 0) {
            ASSERT_EQ(0, chown(target.c_str(), kOtherUid, kOtherGid));
        }
        if (!c.hop.empty()) {
            ASSERT_EQ(0, symlink(target.c_str(), c.hop.c_str()));
        }
        ASSERT_EQ(0, symlink(c.linkText.c_str(), conf().c_str()));

        EXPECT_EQ(0, addAndSave(conf())) << zelkLastErrorLine();
        char text[4096] = {};
        ASSERT_GT(readlink(conf().c_str(), text, sizeof(text) - 1), 0) << "the link was replaced";
        EXPECT_EQ(c.linkText, text);
        EXPECT_EQ(kNewMounts, mountPointsOf(target));
        EXPECT_EQ(0640u, stateOf(target).mode);
        if (geteuid() == 0) {
            EXPECT_EQ(kOtherUid, stateOf(target).uid);
            EXPECT_EQ(kOtherGid, stateOf(target).gid);
        }
        EXPECT_EQ(std::set<std::string>{"mount.conf"}, entriesOf(folder()));
        EXPECT_EQ(std::set<std::string>{"mount.conf"}, entriesOf(root.sys("/persist/etc")));

        unlink(conf().c_str());
        if (!c.hop.empty())
            unlink(c.hop.c_str());
    }
}

// A link that leads nowhere is not a first save: the stored file is elsewhere.
TEST_F(ConfSave, ThroughADanglingLinkNothingIsWritten)
{
    root.writeFile(kConf, kTwoMounts);
    Conf conf;
    ASSERT_EQ(0, conf.init(this->conf().c_str()));
    unlink(this->conf().c_str());
    ASSERT_EQ(0, symlink(root.sys("/persist/mount.conf").c_str(), this->conf().c_str()));
    LogCapture quiet;
    zelkClearError();
    EXPECT_EQ(-1, conf.dumpToFile(this->conf().c_str()));
    EXPECT_EQ("following the link failed: no such file or directory (ERR_OPEN_FAILED)", zelkLastErrorLine());
    struct stat st;
    ASSERT_EQ(0, lstat(this->conf().c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(root.exists("/persist/mount.conf"));
}

TEST_F(ConfSave, AConfigurationNotLoadedWholeSaysWhyItIsNotSaved)
{
    Conf never;
    zelkClearError();
    EXPECT_EQ(-1, never.dumpToFile(conf().c_str()));
    EXPECT_EQ("the configuration was not loaded whole, so it is not saved (ERR_BAD_PARAMETER)", zelkLastErrorLine());
    EXPECT_FALSE(root.exists(kConf));
}

} // namespace
} // namespace zelk::test
