// Conf: loading the configuration file, looking sections up, removing them,
// the general section, and replacing the file whole.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "zelkcore.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

// writeFile, readFile and removeFile of the test root take this system path, while Conf, makeDir
// and the libc calls get the real path under the root, from conf(), confPath() or sys(). Passing
// this constant to Conf would reach past the temporary root to the machine's own file.
constexpr const char kConf[] = "/usr/zelk/etc/mount.conf";

// Collects the keys in list order, so comparing two results checks order and length as well as
// content. A section without a mount point stands as "(none)" instead of being left out, which
// keeps the size equal to the number of sections.
std::vector<std::string> mountPoints(const Conf &conf)
{
    std::vector<std::string> keys;
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
        keys.push_back((*it)->getKey() ? (*it)->getKey() : "(none)");
    return keys;
}

// Files that a save left next to the configuration (its temporary files).
std::set<std::string> leftovers(const std::string &folder)
{
    // The prefix ends in a dot, so mount.conf itself does not count, and neither do the saver0 and
    // saver1 files of the TwoSavers tests. A folder that cannot be opened gives the same empty set
    // as one with no such files, so pass a folder that exists.
    std::set<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (dirent *entry = readdir(dir))
        if (strncmp(entry->d_name, "mount.conf.", strlen("mount.conf.")) == 0)
            names.insert(entry->d_name);
    closedir(dir);
    return names;
}

// Returns a heap section that the caller owns until addSection returns 0; after a refusal the
// caller still has to delete it. The checks are EXPECT because ASSERT can only return from a void
// function.
Section *newMount(const std::string &mountPoint, const char *type)
{
    Section *section = new Section;
    // The section's name and its mount point are set separately: initSection alone gives a section
    // that getKey() answers null for. A null type leaves the "type" key absent, which is how tests
    // get a section of unknown type.
    EXPECT_EQ(0, section->initSection(mountPoint.c_str()));
    EXPECT_EQ(0, section->setMountPoint(mountPoint.c_str()));
    if (type != nullptr) {
        EXPECT_EQ(0, section->setAttr("type", type));
    }
    return section;
}

// Runs body as a user that permissions hold back: in a child that drops to
// "nobody" when the tests run as root, who reads and writes past them.
int asUnprivileged(const std::string &root, const std::function<int()> &body)
{
    // Three answers have to stay apart: 0 for a body that succeeded, -1 for one that failed, and
    // 100 when the child could not be set up or did not exit normally. A test expecting -1
    // therefore also fails when the drop of privileges did not work. Without root the body's own
    // value is returned as it is.
    if (geteuid() != 0)
        return body();
    // The child has to pass through the root folder as another user; otherwise the body could fail
    // on the way to the file instead of on the permission under test.
    chmod(root.c_str(), 0755);
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once setuid has given up root, the process may no longer change
        // its group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        // _exit ends the child here, without running the exit handlers inherited from the test
        // program or going on with the remaining tests. The result is folded to 0 or 1 because an
        // exit status keeps only eight bits: -1 would arrive as 255. It also keeps 100 free for
        // the failed set-up.
        _exit(body() == 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 100)
        return 100;
    return WEXITSTATUS(status) == 0 ? 0 : -1;
}

// The usual starting file. Its two general settings differ from each other, whereas the values
// filled in by init are "yes" twice or "no" twice, so loaded settings cannot be mistaken for
// filled-in ones. Many tests compare the file with this text byte for byte after a refused save.
const char kTwoMounts[] =
    "[general]\niso admin only = no\nremote admin only = yes\n\n"
    "[/tmp/share/iso]\nmount point = /tmp/share/iso\ntype = iso\nsource = /tmp/share/a.iso\n\n"
    "[/tmp/share/nfs]\nmount point = /tmp/share/nfs\ntype = nfs\nsource = host:/export\n";

class ConfTest : public ::testing::Test {
public:
    std::string conf() const { return root.confPath(); }
    std::string folder() const { return root.sys("/usr/zelk/etc"); }
    // A failed ASSERT in here returns from load() alone; the calling test carries on with whatever
    // state cfg is in.
    void load(const std::string &content)
    {
        root.writeFile(kConf, content);
        ASSERT_EQ(0, cfg.init(conf().c_str()));
    }
    TempRoot root;
    Conf cfg;
};

// ---- init ----

TEST_F(ConfTest, MissingFileIsTheEmptyConfigurationForAdministrators)
{
    // Writing a neighbour creates the folder, so that mount.conf is the one thing missing when
    // init looks for it.
    root.writeFile("/usr/zelk/etc/other", "");
    ASSERT_EQ(0, cfg.init(conf().c_str()));
    EXPECT_TRUE(mountPoints(cfg).empty());
    EXPECT_STREQ("yes", cfg.getGeneral("iso admin only", nullptr));
    EXPECT_STREQ("yes", cfg.getGeneral("remote admin only", nullptr));
}

// The filled-in settings depend on what was loaded: with no file or an empty one both are "yes",
// but a file that has mounts and no [general] gets "no" for both.
TEST_F(ConfTest, MountsWithoutGeneralLetEveryoneMount)
{
    load("[/tmp/share/iso]\nmount point = /tmp/share/iso\ntype = iso\n");
    EXPECT_EQ(std::vector<std::string>{"/tmp/share/iso"}, mountPoints(cfg));
    EXPECT_STREQ("no", cfg.getGeneral("iso admin only", nullptr));
    EXPECT_STREQ("no", cfg.getGeneral("remote admin only", nullptr));
}

// A [general] section that is present suppresses the filled-in settings even when it lacks both
// keys, so the lookup falls through to the caller's fallback, here null.
TEST_F(ConfTest, GeneralSectionIsUsedUnchanged)
{
    load("[general]\nother = 1\n[/tmp/share/iso]\nmount point = /tmp/share/iso\n");
    EXPECT_EQ(nullptr, cfg.getGeneral("iso admin only", nullptr));
    EXPECT_EQ(nullptr, cfg.getGeneral("remote admin only", nullptr));
    EXPECT_STREQ("1", cfg.getGeneral("other", nullptr));
}

TEST_F(ConfTest, OnlyExactGeneralIsGeneralAndTheLastOneWins)
{
    // The header is matched with its case: [General] is an ordinary mount section and stays in the
    // list, while the two [general] sections do not appear there.
    load("[general]\nx = first\nonly in first = 1\n[General]\nmount point = /tmp/share/G\n"
         "[/tmp/share/a]\nmount point = /tmp/share/a\n[general]\nx = last\n");
    EXPECT_EQ((std::vector<std::string>{"/tmp/share/G", "/tmp/share/a"}), mountPoints(cfg));
    // The last one counts whole: nothing of the first is merged into it.
    EXPECT_STREQ("last", cfg.getGeneral("x", nullptr));
    EXPECT_EQ(nullptr, cfg.getGeneral("only in first", nullptr));

    ASSERT_EQ(0, cfg.dumpToFile(conf().c_str()));
    std::string text = root.readFile(kConf);
    EXPECT_EQ(0u, text.find("[general]\n"));
    // The search starts at offset 1 to step over the header just found at offset 0; a hit would
    // mean that both general sections had been written.
    EXPECT_EQ(std::string::npos, text.find("[general]", 1)) << text;
    Conf again;
    ASSERT_EQ(0, again.init(conf().c_str()));
    EXPECT_STREQ("last", again.getGeneral("x", nullptr));
    EXPECT_EQ(mountPoints(cfg), mountPoints(again));
}

TEST_F(ConfTest, SectionsLoadInFileOrderWithTheirKeys)
{
    load(kTwoMounts);
    EXPECT_EQ((std::vector<std::string>{"/tmp/share/iso", "/tmp/share/nfs"}), mountPoints(cfg));
    Section *nfs = cfg.getSection("/tmp/share/nfs");
    ASSERT_NE(nullptr, nfs);
    EXPECT_STREQ("/tmp/share/nfs", nfs->getSecName());
    EXPECT_STREQ("host:/export", nfs->getAttr("source"));
    EXPECT_EQ(MNT_TYPE_NFS, nfs->getType());
}

TEST(ConfInit, FilesThatExistButCannotBeReadFailAndCannotBeSaved)
{
    // Each case is a file that exists but cannot be taken as a configuration. The truncated ones
    // stop inside the last line, one before the closing bracket of a header and one before the "="
    // of a key, as a file cut off while being written would. A Conf that accepted what came before
    // the cut would drop the rest at its next save.
    struct Case {
        const char *name;
        const char *content;   /* null: the path is a folder */
        mode_t mode;
    } cases[] = {
        {"malformed line", "[general]\nthis line is neither\n", 0644},
        {"key before any section", "iso admin only = yes\n[general]\n", 0644},
        {"truncated header", "[general]\niso admin only = yes\n[/tmp/share/is", 0644},
        {"truncated key", "[general]\niso admin only = yes\n[/tmp/a]\nmount po", 0644},
        {"no permission", kTwoMounts, 0000},
        {"folder", nullptr, 0755},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        if (c.content != nullptr)
            root.writeFile(kConf, c.content, c.mode);
        else
            root.makeDir(root.confPath());
        std::string path = root.confPath();
        // The body returns -1 only when init fails and the save after it fails too. If init
        // succeeds, or the refused Conf can still save, the body returns 0 and the check fails, so
        // one value covers both requirements.
        EXPECT_EQ(-1, asUnprivileged(root.path(), [&path] {
            Conf conf;
            if (conf.init(path.c_str()) == 0)
                return 0;
            return conf.dumpToFile(path.c_str()) == -1 ? -1 : 0;
        }));
        if (c.content != nullptr) {
            // The "no permission" file has mode 0000, and a test run without root could not read
            // it back before this.
            chmod(root.confPath().c_str(), 0644);
            EXPECT_EQ(c.content, root.readFile(kConf));
        }
        EXPECT_TRUE(leftovers(root.sys("/usr/zelk/etc")).empty());
    }
}

TEST_F(ConfTest, LinkToAMissingFileIsNotAnEmptyConfiguration)
{
    // The configuration may live where the link points, on storage not there yet:
    // a save must not replace the link with an empty list.
    ASSERT_EQ(0, symlink(root.sys("/elsewhere/mount.conf").c_str(), conf().c_str()));
    EXPECT_EQ(-1, cfg.init(conf().c_str()));
    EXPECT_EQ(-1, cfg.dumpToFile(conf().c_str()));
    struct stat st;
    // lstat describes the link itself; stat would follow it and fail on the absent target.
    ASSERT_EQ(0, lstat(conf().c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(ConfTest, EmptyFileIsAnEmptyConfiguration)
{
    load("");
    EXPECT_TRUE(mountPoints(cfg).empty());
    EXPECT_STREQ("yes", cfg.getGeneral("iso admin only", nullptr));
}

TEST_F(ConfTest, CommentsAndBlankLinesAreNotSections)
{
    // "# x = y" has the shape of a key line inside [general], and the lookup of "# x" below shows
    // that it was dropped as a comment. Both "#" and ";" start one.
    load("# hand edited\n\n; note\n[general]\n\n# x = y\n[/tmp/share/a]\nmount point = /tmp/share/a\n");
    EXPECT_EQ(std::vector<std::string>{"/tmp/share/a"}, mountPoints(cfg));
    EXPECT_EQ(nullptr, cfg.getGeneral("# x", nullptr));
}

TEST(ConfInit, NullPathFails)
{
    Conf conf;
    EXPECT_EQ(-1, conf.init(nullptr));
    EXPECT_EQ(ERR_BAD_PARAMETER, MOXICErrGet());
}

// ---- dumpToFile ----

TEST_F(ConfTest, DumpOfAMissingFileWritesGeneralOnlyAndReadsBack)
{
    ASSERT_EQ(0, cfg.init(conf().c_str()));
    // The settings that init filled in for the missing file are written out like loaded ones, so
    // the second Conf reads them as text instead of deriving them again.
    ASSERT_EQ(0, cfg.dumpToFile(conf().c_str()));
    Conf again;
    ASSERT_EQ(0, again.init(conf().c_str()));
    EXPECT_TRUE(mountPoints(again).empty());
    EXPECT_STREQ("yes", again.getGeneral("iso admin only", nullptr));
    EXPECT_STREQ("yes", again.getGeneral("remote admin only", nullptr));
    struct stat st;
    ASSERT_EQ(0, stat(conf().c_str(), &st));
    // 07777 masks off the file type bits. A file created by the save can be read and written by
    // its owner alone; mount sections may carry a "password" key.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_TRUE(leftovers(folder()).empty());
}

TEST_F(ConfTest, DumpWritesGeneralFirstThenMountsInListOrder)
{
    // [general] stands between two mounts in the input, so its place at offset 0 of the output
    // comes from the writer and not from the order in the file. The mounts themselves keep list
    // order, b before a, and are not sorted; the added c goes last.
    load("[/tmp/share/b]\nmount point = /tmp/share/b\n[general]\nx = 1\n[/tmp/share/a]\nmount point = /tmp/share/a\n");
    ASSERT_EQ(0, cfg.addSection(newMount("/tmp/share/c", "iso")));
    ASSERT_EQ(0, cfg.dumpToFile(conf().c_str()));
    std::string text = root.readFile(kConf);
    size_t general = text.find("[general]");
    size_t b = text.find("[/tmp/share/b]");
    size_t a = text.find("[/tmp/share/a]");
    size_t c = text.find("[/tmp/share/c]");
    EXPECT_EQ(0u, general);
    EXPECT_LT(general, b);
    EXPECT_LT(b, a);
    EXPECT_LT(a, c);
    Conf again;
    ASSERT_EQ(0, again.init(conf().c_str()));
    EXPECT_EQ((std::vector<std::string>{"/tmp/share/b", "/tmp/share/a", "/tmp/share/c"}), mountPoints(again));
}

TEST_F(ConfTest, EveryAcceptedTextReadsBackByteForByte)
{
    ASSERT_EQ(0, cfg.init(conf().c_str()));
    // Names, keys and values are built from the characters the file format itself uses (brackets,
    // "=", "#", ";", quotes, backslashes) and from blanks at the edges, which a plain "key =
    // value" reader would trim or split wrongly. The empty value has to come back as an empty
    // string and not as an absent key, and the 20000 characters have to come back uncut.
    struct Case {
        std::string mountPoint;
        std::string key;
        std::string value;
    } cases[] = {
        {"/tmp/share/a b", "advance options", "a\tb"},
        {"/tmp/share/x]y", " lead", "trail "},
        {"/tmp/share/[z]", "k=v", " = "},
        {"/tmp/share/#c", "#k", "#v ;w"},
        {"/tmp/share/;d", ";k", "\"quoted\" 'single'"},
        {"/tmp/share/e\\f", "source", "\\\\server\\share"},
        {"/tmp/share/g", "account", "OFFICE\\bob"},
        {"/tmp/share/h", "empty", ""},
        {"/tmp/share/ blank ", "x", "  "},
        {"/tmp/share/long", "password", std::string(20000, 'p')},
    };
    for (const Case &c : cases) {
        Section *section = newMount(c.mountPoint, "iso");
        ASSERT_EQ(0, section->setAttr(c.key.c_str(), c.value.c_str()));
        ASSERT_EQ(0, cfg.addSection(section));
    }
    ASSERT_EQ(0, cfg.setGeneral("a = b", "[c]"));
    ASSERT_EQ(0, cfg.dumpToFile(conf().c_str()));

    Conf again;
    ASSERT_EQ(0, again.init(conf().c_str()));
    ASSERT_EQ(mountPoints(cfg), mountPoints(again));
    // The lookup goes by the mount point key and getSecName() by the header, so both spellings of
    // the same text are checked. The null check on the value has to come before the comparison,
    // because comparing a std::string with a null pointer is undefined.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mountPoint);
        Section *section = again.getSection(c.mountPoint);
        ASSERT_NE(nullptr, section);
        EXPECT_EQ(c.mountPoint, section->getSecName());
        ASSERT_NE(nullptr, section->getAttr(c.key.c_str()));
        EXPECT_EQ(c.value, section->getAttr(c.key.c_str()));
    }
    EXPECT_STREQ("[c]", again.getGeneral("a = b", nullptr));
}

TEST_F(ConfTest, SectionWithoutMountPointIsWrittenUnderItsName)
{
    // The first mount has a header but no "mount point" key. It survives the save under its
    // header, yet getSection cannot find it, since lookups compare the key and not the name; it
    // has to be reached through the iterator and still counts as one of the two.
    load("[general]\n[/tmp/share/nokey]\ntype = iso\n[/tmp/share/a]\nmount point = /tmp/share/a\n");
    ASSERT_EQ(0, cfg.dumpToFile(conf().c_str()));
    Conf again;
    ASSERT_EQ(0, again.init(conf().c_str()));
    auto it = again.getSectionBegin();
    ASSERT_NE(again.getSectionEnd(), it);
    EXPECT_STREQ("/tmp/share/nokey", (*it)->getSecName());
    EXPECT_STREQ("iso", (*it)->getAttr("type"));
    EXPECT_EQ(nullptr, again.getSection("/tmp/share/nokey"));
    EXPECT_EQ(2u, mountPoints(again).size());
}

TEST_F(ConfTest, DumpOfNullNameIsRefusedAndLogged)
{
    ASSERT_EQ(0, cfg.init(conf().c_str()));
    // The capture starts after init, so the single message counted below comes from the save.
    LogCapture log;
    EXPECT_EQ(-1, cfg.dumpToFile(nullptr));
    EXPECT_EQ(ERR_BAD_PARAMETER, MOXICErrGet());
    EXPECT_STREQ("mount_conf", MOXICErrorGetFile());
    ASSERT_EQ(1u, log.messages().size());
    const std::string &message = log.messages()[0];
    EXPECT_EQ(0u, message.find("mount_conf:"));
    // The format's own end of line is the sink's to write: the message is one line.
    EXPECT_NE(std::string::npos, message.find(" Invaild Argument (__null != szFilename)=[0]"));
    EXPECT_EQ(std::string::npos, message.find_first_of("\n\r")) << message;
}

// A Conf on which init was not called refuses to save, and does it without logging, unlike the
// refusal of a null name. Writing here would replace the stored mounts with an empty list.
TEST_F(ConfTest, UninitialisedConfWritesNothing)
{
    root.writeFile(kConf, kTwoMounts);
    LogCapture log;
    EXPECT_EQ(-1, cfg.dumpToFile(conf().c_str()));
    EXPECT_EQ(kTwoMounts, root.readFile(kConf));
    EXPECT_TRUE(leftovers(folder()).empty());
    EXPECT_TRUE(log.messages().empty());
}

// Whatever lies beside the configuration under a temporary-looking name (a
// crashed run's file, a link, a folder, another saver's file) is not ours:
// a save neither writes through it, nor is held up by it, nor removes it.
TEST_F(ConfTest, FilesBesideTheConfigurationAreNeitherUsedNorFollowed)
{
    const std::string victim = root.sys("/victim");
    // The two paths are of different kinds: victim is already a real path, as the text of a
    // symlink has to be, while pidName is a system path that still goes through root.sys().
    const std::string pidName = std::string(kConf) + "." + std::to_string(getpid());
    struct Case {
        const char *name;
        std::string leftover;   /* a system path beside the configuration */
        void (*arrange)(ConfTest &, const std::string &path, const std::string &victim);
    } cases[] = {
        {"earlier run's file under the process id", pidName,
         [](ConfTest &t, const std::string &path, const std::string &) {
             t.root.writeFile(path, "[/tmp/evil]\nmount point = /tmp/evil\ntype = iso\n", 0644);
         }},
        {"file under a random-looking name", std::string(kConf) + ".AbC123",
         [](ConfTest &t, const std::string &path, const std::string &) {
             t.root.writeFile(path, "[/tmp/evil]\nmount point = /tmp/evil\ntype = iso\n", 0644);
         }},
        {"link to another file", pidName,
         [](ConfTest &t, const std::string &path, const std::string &target) {
             ASSERT_EQ(0, symlink(target.c_str(), t.root.sys(path).c_str()));
         }},
        {"folder", pidName,
         [](ConfTest &t, const std::string &path, const std::string &) { t.root.makeDir(t.root.sys(path)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The victim and the configuration are written anew for each case, because the save of the
        // case before has replaced the configuration.
        root.writeFile("/victim", "keep me\n");
        root.writeFile(kConf, kTwoMounts, 0600);
        // This local hides the fixture's conf(), hence this->conf() for the path in the rest of
        // the loop.
        Conf conf;
        ASSERT_EQ(0, conf.init(this->conf().c_str()));
        ASSERT_EQ(0, conf.addSection(newMount("/tmp/share/new", "iso")));
        c.arrange(*this, c.leftover, victim);
        const std::string leftoverName = c.leftover.substr(c.leftover.rfind('/') + 1);
        struct stat before;
        // lstat is used before and after so that the link case examines the link and not its
        // target. An unchanged inode and size show that the save neither replaced the neighbour
        // nor wrote to it, and the set compared further down shows that no file of its own was
        // left beside it.
        ASSERT_EQ(0, lstat(root.sys(c.leftover).c_str(), &before));

        EXPECT_EQ(0, conf.dumpToFile(this->conf().c_str()));
        std::string text = root.readFile(kConf);
        EXPECT_NE(std::string::npos, text.find("[/tmp/share/new]"));
        EXPECT_EQ(std::string::npos, text.find("evil"));
        EXPECT_EQ("keep me\n", root.readFile("/victim"));
        struct stat after;
        ASSERT_EQ(0, lstat(root.sys(c.leftover).c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_size, after.st_size);
        EXPECT_EQ(std::set<std::string>{leftoverName}, leftovers(folder()));

        std::string path = root.sys(c.leftover);
        // rmdir succeeds for the folder case and fails for a file or a link, which unlink then
        // removes; for the link that takes the link and leaves its target.
        if (rmdir(path.c_str()) != 0)
            unlink(path.c_str());
    }
}

TEST_F(ConfTest, FailuresBeforeTheRenameLeaveTheFileByteForByte)
{
    struct Case {
        const char *name;
        void (*arrange)(ConfTest &);
    } cases[] = {
        {"read-only folder", [](ConfTest &t) { chmod(t.folder().c_str(), 0555); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        root.writeFile(kConf, kTwoMounts, 0644);
        Conf conf;
        ASSERT_EQ(0, conf.init(this->conf().c_str()));
        ASSERT_EQ(0, conf.addSection(newMount("/tmp/share/new", "iso")));
        c.arrange(*this);
        std::string path = this->conf();
        // The Conf was loaded here with full rights and is inherited by the child, so the save is
        // the one step that meets the read-only folder.
        EXPECT_EQ(-1, asUnprivileged(root.path(), [&] { return conf.dumpToFile(path.c_str()); }));
        chmod(folder().c_str(), 0755);
        EXPECT_EQ(kTwoMounts, root.readFile(kConf));
        EXPECT_TRUE(leftovers(folder()).empty());
    }
}

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // A write past the limit raises SIGXFSZ, which by default ends the process. Ignoring it
        // makes write fail with EFBIG instead, and it has to be ignored before the limit is
        // lowered.
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        // The reverse order of the constructor: the limit is lifted before the old handler
        // returns, so there is no moment when a write could hit the low limit with the default
        // action in force.
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, oldHandler_);
    }

private:
    struct rlimit saved_;
    sighandler_t oldHandler_;
};

TEST_F(ConfTest, FullDiskWhileWritingLeavesTheOldFileAndNoTemporaryFile)
{
    load(kTwoMounts);
    // The save has to outgrow the 600 bytes allowed below. The names and mount points of the added
    // sections alone do: "/tmp/share/m0" is 13 bytes and appears as both, so 50 sections need at
    // least 50 x 26 = 1300 bytes.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(0, cfg.addSection(newMount("/tmp/share/m" + std::to_string(i), "iso")));
    LogCapture log;
    {
        FileSizeLimit limit(600);
        EXPECT_EQ(-1, cfg.dumpToFile(conf().c_str()));
    }
    EXPECT_EQ(kTwoMounts, root.readFile(kConf));
    EXPECT_TRUE(leftovers(folder()).empty());
    ASSERT_EQ(1u, log.messages().size());
    // general, the two loaded mounts and the 50 added, in one call.
    EXPECT_NE(std::string::npos,
              log.messages()[0].find("Fail to MOXICFdWriteSections(" + conf() + ", 53 sections)[0x0A00"))
        << log.messages()[0];
    EXPECT_NE(std::string::npos, log.messages()[0].find("cannot write")) << log.messages()[0];
    EXPECT_EQ("writing the new file failed: file too large (MOXI_ERR_IO)", zelkLastErrorLine());
    // With room again the same Conf saves.
    EXPECT_EQ(0, cfg.dumpToFile(conf().c_str()));
}

TEST_F(ConfTest, SectionTheWriterRefusesLeavesTheOldFile)
{
    load(kTwoMounts);
    // A name that reached the list without setAttr's checks (a section's own name).
    Section *odd = new Section;
    // initSection accepts this name, and so does addSection. If the writer put it out as it
    // stands, its second line would read back as a [general] header, so the writer is where it has
    // to be stopped.
    ASSERT_EQ(0, odd->initSection("/tmp/share/x\n[general]"));
    ASSERT_EQ(0, cfg.addSection(odd));
    LogCapture log;
    EXPECT_EQ(-1, cfg.dumpToFile(conf().c_str()));
    EXPECT_EQ(kTwoMounts, root.readFile(kConf));
    EXPECT_TRUE(leftovers(folder()).empty());
    // Four sections are general, the two loaded mounts and the odd one. The writer's message
    // counts from zero with general as 0, so the odd section is number 3.
    EXPECT_TRUE(log.contains("Fail to MOXICFdWriteSections(" + conf() + ", 4 sections)[0x0D00"));
    // The name is logged as one line: its newline cannot start a forged one.
    EXPECT_TRUE(log.contains("section 3 [/tmp/share/x\\x0a[general]]"));
}

// A CR in a value deep in a large configuration (put into the hash past
// setAttr): the whole save is refused, none of the sections before it written.
TEST_F(ConfTest, CarriageReturnInAValueLeavesTheOldFile)
{
    load(kTwoMounts);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(0, cfg.addSection(newMount("/tmp/share/m" + std::to_string(i), "iso")));
    Section *odd = newMount("/tmp/share/odd", "iso");
    MOXI_SZ_HASH *datas = odd->getDatas();
    // The call gets the address of a local copy of the section's pointer. Were the hash to be
    // reallocated, the local copy would change and the section would not, which is what the next
    // check rules out.
    ASSERT_EQ(0, MOXICSzHashSetValue(&datas, "note", "a\rb"));
    ASSERT_EQ(odd->getDatas(), datas) << "the hash moved: the section would hold a freed one";
    ASSERT_EQ(0, cfg.addSection(odd));
    LogCapture log;
    EXPECT_EQ(-1, cfg.dumpToFile(conf().c_str()));
    EXPECT_EQ(ERR_BAD_PARAMETER, MOXICErrGet());
    EXPECT_EQ(kTwoMounts, root.readFile(kConf));
    EXPECT_TRUE(leftovers(folder()).empty());
    // Counting from zero: general is 0, the loaded mounts are 1 and 2, the 200 added are 3 to 202,
    // and the odd one is 203.
    EXPECT_TRUE(log.contains("section 203 [/tmp/share/odd]"));
}

// Reads one counter of /proc/self/io; the field is given with its colon, as in "syscr:", because
// %31s takes the label up to the blank. It answers -1 when the file cannot be opened or has no
// such field. Reading the counters makes read calls too, which the kernel adds to "syscr:".
long processCalls(const char *field)
{
    FILE *io = fopen("/proc/self/io", "re");
    if (io == nullptr)
        return -1;
    char name[32];
    long value = -1, found = -1;
    while (fscanf(io, "%31s %ld", name, &value) == 2)
        if (strcmp(name, field) == 0)
            found = value;
    fclose(io);
    return found;
}

// A load and a save make as many read and write calls for a thousand sections
// as for ten: neither goes to the file once per section.
TEST_F(ConfTest, LoadAndSaveMakeTheSameCallsForTenAndAThousandSections)
{
    struct Calls {
        long reads, writes;
    };
    std::vector<Calls> measured;
    for (int count : {10, 1000}) {
        SCOPED_TRACE(count);
        {
            // The file to measure is made by a separate Conf that is gone before the measuring
            // starts. It begins from a missing file in both rounds, since the previous one is
            // removed at the end of the loop.
            Conf fresh;
            ASSERT_EQ(0, fresh.init(conf().c_str()));
            for (int i = 0; i < count; ++i)
                ASSERT_EQ(0, fresh.addSection(newMount("/tmp/share/m" + std::to_string(i), "iso")));
            ASSERT_EQ(0, fresh.dumpToFile(conf().c_str()));
        }
        Conf loaded;
        long reads = processCalls("syscr:");
        ASSERT_EQ(0, loaded.init(conf().c_str()));
        // The difference includes read calls made by processCalls itself. They are part of both
        // rounds alike, which is why the reads are compared with each other below and not with a
        // fixed number.
        reads = processCalls("syscr:") - reads;
        EXPECT_EQ(count, static_cast<int>(mountPoints(loaded).size()));
        long writes = processCalls("syscw:");
        ASSERT_EQ(0, loaded.dumpToFile(conf().c_str()));
        writes = processCalls("syscw:") - writes;
        measured.push_back({reads, writes});
        root.removeFile(kConf);
    }
    ASSERT_GE(measured[0].reads, 0);
    EXPECT_EQ(measured[0].reads, measured[1].reads);
    if (kSanitizerWrites)
        GTEST_SKIP() << "write calls counted: " << measured[0].writes << " and " << measured[1].writes
                     << ", the sanitizers' own among them";
    // The whole file goes out in one write call, whether it holds 10 sections or 1000. A change
    // that writes section by section, or through a small stdio buffer, shows up here.
    EXPECT_EQ(1, measured[0].writes);
    EXPECT_EQ(measured[0].writes, measured[1].writes);
}

TEST_F(ConfTest, FailedRenameIsLoggedWithItsReasonAndLeavesNoTemporaryFile)
{
    ASSERT_EQ(0, cfg.init(conf().c_str()));
    // Creating this makes mount.conf itself a folder that is not empty. It comes after init, which
    // would refuse a folder, so the save can write its new file and first fails when renaming it
    // over the folder.
    root.makeDir(conf() + "/inside");
    LogCapture log;
    // Clears the last error, so that the line compared below can only come from this save.
    zelkClearError();
    EXPECT_EQ(-1, cfg.dumpToFile(conf().c_str()));
    EXPECT_EQ("rename of the new file onto the old one failed: is a directory (MOXI_ERR_IO)", zelkLastErrorLine());
    EXPECT_TRUE(log.contains(" " + conf() + " failed: is a directory")) << log.messages().size();
    EXPECT_TRUE(leftovers(folder()).empty());
    struct stat st;
    ASSERT_EQ(0, stat((conf() + "/inside").c_str(), &st));
}

// The new file is made and renamed by descriptor in the file's folder: a path
// as long as a path may be has no temporary name to cut.
TEST(ConfDump, PathAsLongAsAPathMaySaves)
{
    TempRoot root;
    std::string path = root.path();
    // Linux allows 4096 bytes for a path with its terminating zero, and the target here is 4094
    // characters. Each step adds a slash and 200 letters; when the loop stops, at most 200
    // characters remain for the file name, within the 255 a name may have. From a root of 30
    // characters, 20 steps give 4050, and the slash and 43 letters make 4094.
    while (path.size() + 201 < 4094) {
        path += "/" + std::string(200, 'd');
        ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path.size();
    }
    const std::string folder = path;
    path += "/" + std::string(4094 - path.size() - 1, 'f');
    ASSERT_EQ(4094u, path.size());
    FILE *file = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, file);
    fputs(kTwoMounts, file);
    fclose(file);

    Conf conf;
    ASSERT_EQ(0, conf.init(path.c_str()));
    ASSERT_EQ(0, conf.addSection(newMount("/tmp/share/new", "iso")));
    EXPECT_EQ(0, conf.dumpToFile(path.c_str())) << zelkLastErrorLine();
    Conf again;
    ASSERT_EQ(0, again.init(path.c_str()));
    EXPECT_EQ((std::vector<std::string>{"/tmp/share/iso", "/tmp/share/nfs", "/tmp/share/new"}), mountPoints(again));
    DIR *dir = opendir(folder.c_str());
    ASSERT_NE(nullptr, dir);
    int entries = 0;
    // Names that start with a dot are skipped so that "." and ".." do not count.
    while (dirent *entry = readdir(dir))
        entries += entry->d_name[0] != '.';
    closedir(dir);
    EXPECT_EQ(1, entries) << "only the file itself";
}

TEST_F(ConfTest, ManySectionsWithEveryKeyRoundTrip)
{
    ASSERT_EQ(0, cfg.init(conf().c_str()));
    const char *keys[] = {"type", "source", "actor", "auto mount", "use default path", "advance options",
                          "status", "date", "share edit zelkacl", "account", "charset", "password",
                          "protocol", "version"};
    for (int i = 0; i < 500; ++i) {
        Section *section = newMount("/tmp/share/m" + std::to_string(i), nullptr);
        // 14 keys in 500 sections make 7000 values besides the mount points. newMount gets a null
        // type because "type" is among the keys set here. Each value carries the key and the
        // section number, so a value that landed under another key or in another section would
        // differ.
        for (const char *key : keys)
            ASSERT_EQ(0, section->setAttr(key, (std::string(key) + " " + std::to_string(i)).c_str()));
        ASSERT_EQ(0, cfg.addSection(section));
    }
    ASSERT_EQ(0, cfg.dumpToFile(conf().c_str()));
    Conf again;
    ASSERT_EQ(0, again.init(conf().c_str()));
    ASSERT_EQ(mountPoints(cfg), mountPoints(again));
    Section *last = again.getSection("/tmp/share/m499");
    ASSERT_NE(nullptr, last);
    for (const char *key : keys)
        EXPECT_EQ(std::string(key) + " 499", last->getAttr(key));
}

// ---- two savers at once ----

// A Conf that only one saver writes: every section says whose it is, and the
// two savers' files differ in size too.
void fillForSaver(Conf &conf, const std::string &path, const std::string &saver, int count)
{
    // The path need not exist yet: init of a missing file gives an empty Conf to fill. A failed
    // ASSERT leaves this function only, so the caller has to ask HasFatalFailure().
    ASSERT_EQ(0, conf.init(path.c_str()));
    ASSERT_EQ(0, conf.setGeneral("saver", saver.c_str()));
    for (int i = 0; i < count; ++i) {
        Section *section = newMount("/tmp/share/m" + std::to_string(i), "iso");
        ASSERT_EQ(0, section->setAttr("saver", saver.c_str()));
        ASSERT_EQ(0, section->setAttr("source", ("/tmp/share/" + saver + std::to_string(i) + ".iso").c_str()));
        ASSERT_EQ(0, conf.addSection(section));
    }
}

std::string readWhole(const std::string &path)
{
    // All reads go through one descriptor, which stays on the file it opened even when a rename
    // puts another under the name, so a read that overlaps a save by rename still yields one
    // version. The text returned for a failed open equals neither expected file, so a moment
    // without a configuration counts as a mixed read.
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "(cannot open: " + std::string(strerror(errno)) + ")";
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        bytes.append(buffer, static_cast<size_t>(n));
    close(fd);
    return bytes;
}

using Clock = std::chrono::steady_clock;
// Each saver makes this many saves, 300 for the two together, all while the configuration is being
// read. The deadline keeps a saver that is held up from holding up the test run.
constexpr int kSaveRounds = 150;
constexpr auto kSaversDeadline = std::chrono::seconds(30);

// Sets two savers with different contents against one path. SetUp records the exact bytes each
// saver produces; a test then starts the savers, calls readWhile() while they run and
// expectOneWholeFileAndNoLeftovers() once they have stopped. Every read has to equal one of the
// two recorded texts, so a blend of both or a cut file is caught.
class TwoSavers : public ConfTest {
public:
    void SetUp() override
    {
        // What each saver's save is: written once on its own beside the configuration.
        for (int i = 0; i < 2; ++i) {
            std::string alone = folder() + "/saver" + std::to_string(i);
            // 120 sections against 160 make the files differ in length, so a short file written
            // over a long one without truncation would leave a visible tail.
            fillForSaver(savers[i], alone, i == 0 ? "A" : "B", i == 0 ? 120 : 160);
            if (HasFatalFailure())
                return;
            ASSERT_EQ(0, savers[i].dumpToFile(alone.c_str()));
            expected[i] = readWhole(alone);
            ASSERT_EQ(0, unlink(alone.c_str()));
        }
        // If both texts were equal, a file mixed from the two could not be recognised.
        ASSERT_NE(expected[0], expected[1]);
        // The configuration has to exist before the reading starts, or the first reads would fail
        // to open it and count as mixed.
        ASSERT_EQ(0, savers[0].dumpToFile(conf().c_str()));
    }

    // Reads the configuration over and over while stillSaving(): every read
    // must be one saver's whole file.
    template <typename StillSaving>
    void readWhile(StillSaving stillSaving)
    {
        while (stillSaving()) {
            std::string seen = readWhole(conf());
            ++reads;
            // The counter goes up only when both comparisons fail, because && stops earlier
            // otherwise; the text is kept for the first such read alone.
            if (seen != expected[0] && seen != expected[1] && mixed++ == 0)
                firstMixed = seen;
        }
    }

    void expectOneWholeFileAndNoLeftovers()
    {
        // With no reads at all the mixed count would be 0 as well, so this shows that the check
        // below had something to judge.
        EXPECT_GT(reads, 0);
        EXPECT_EQ(0, mixed) << "of " << reads << " reads; the first mixed one:\n" << firstMixed.substr(0, 2000);
        std::string last = readWhole(conf());
        EXPECT_TRUE(last == expected[0] || last == expected[1]) << last.substr(0, 2000);
        EXPECT_TRUE(leftovers(folder()).empty());
        Conf again;
        EXPECT_EQ(0, again.init(conf().c_str()));
    }

    Conf savers[2];
    std::string expected[2];
    int reads = 0;
    int mixed = 0;
    std::string firstMixed;
};

// Saves in turn until the rounds are done or the deadline has passed; the
// number of saves that failed, or -1 when the deadline cut the rounds short.
int saveRounds(Conf &conf, const std::string &path, Clock::time_point deadline)
{
    int failed = 0;
    for (int round = 0; round < kSaveRounds; ++round) {
        // The deadline is looked at between saves, so a save that hangs is not interrupted here;
        // SaverProcess deals with that by killing the child. On -1 the failures counted so far are
        // dropped.
        if (Clock::now() > deadline)
            return -1;
        if (conf.dumpToFile(path.c_str()) != 0)
            ++failed;
    }
    return failed;
}

TEST_F(TwoSavers, TwoThreadsEachWithItsOwnConfLeaveOneWholeFile)
{
    const Clock::time_point deadline = Clock::now() + kSaversDeadline;
    const std::string path = conf();
    // Each thread lowers this once its result is stored, and the main thread reads until it
    // reaches 0. The threads write to separate elements of failed and use no assertions
    // themselves; the results are compared after join(), which makes them visible here.
    std::atomic<int> running{2};
    int failed[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            failed[i] = saveRounds(savers[i], path, deadline);
            --running;
        });
    readWhile([&] { return running > 0; });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(0, failed[0]) << "-1: the deadline passed first";
    EXPECT_EQ(0, failed[1]) << "-1: the deadline passed first";
    expectOneWholeFileAndNoLeftovers();
}

// A forked saver, killed and reaped if it is still there when its owner goes.
class SaverProcess {
public:
    SaverProcess(Conf &conf, const std::string &path, Clock::time_point deadline)
    {
        pid_ = fork();
        if (pid_ == 0) {
            int failed = saveRounds(conf, path, deadline);
            // Exit codes have to be small and positive, so the result of saveRounds is mapped: 0
            // stays 0, the -1 of a passed deadline becomes 2, and a count of failed saves such as
            // 7 becomes 1. _exit leaves the child without running the clean-up of the fixture it
            // inherited.
            _exit(failed == 0 ? 0 : failed < 0 ? 2 : 1);
        }
    }
    ~SaverProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would hold the same process id, and both destructors would kill and wait for it.
    SaverProcess(const SaverProcess &) = delete;
    SaverProcess &operator=(const SaverProcess &) = delete;

    // True also after the child has ended and been reaped, when pid_ is -1 again but status_ holds
    // its result. After a failed fork both are -1.
    bool started() const { return pid_ > 0 || status_ >= 0; }
    bool running()
    {
        int status = 0;
        // WNOHANG makes this a poll that returns at once. On the poll that finds the child
        // finished, its result is stored and pid_ set to -1, so the destructor does not signal a
        // process id the system may have given to another process. A child ended by a signal
        // reports 128 plus its number: 137 for SIGKILL, which is 9.
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
        }
        return pid_ > 0;
    }
    /* 0: every round saved; 1: a save failed; 2: its deadline passed; -1: still running. */
    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

TEST_F(TwoSavers, TwoProcessesLeaveOneWholeFile)
{
    const Clock::time_point deadline = Clock::now() + kSaversDeadline;
    const std::string path = conf();
    SaverProcess first(savers[0], path, deadline);
    SaverProcess second(savers[1], path, deadline);
    ASSERT_TRUE(first.started() && second.started());
    // A little past the savers' own deadline the owners kill what is left.
    readWhile([&] {
        // The single | is deliberate: both objects have to be polled on every pass, since
        // running() is also what reaps a child and stores its status. With || the second would not
        // be asked while the first still runs.
        bool any = first.running() | second.running();
        return any && Clock::now() < deadline + std::chrono::seconds(5);
    });
    EXPECT_EQ(0, first.status()) << "1: a save failed; 2: the deadline passed first; -1: hung";
    EXPECT_EQ(0, second.status()) << "1: a save failed; 2: the deadline passed first; -1: hung";
    expectOneWholeFileAndNoLeftovers();
}

// ---- lookups and removal ----

// A hand-edited file may repeat a mount point: under one header twice, or
// under another header.
const char kRepeatedMountPoint[] =
    "[general]\n"
    "[/tmp/share/iso]\nmount point = /tmp/share/iso\ntype = iso\nsource = /tmp/share/first.iso\n"
    "[/tmp/share/nfs]\nmount point = /tmp/share/nfs\ntype = nfs\n"
    "[/tmp/share/iso]\nmount point = /tmp/share/iso\ntype = nfs\nsource = host:/second\n"
    "[/tmp/share/elsewhere]\nmount point = /tmp/share/iso\ntype = cifs\nsource = //host/third\n";

TEST_F(ConfTest, LookupIsExactAndTheFirstMatchWins)
{
    // The mount point /tmp/share/iso occurs three times, with the sources first.iso, host:/second
    // and //host/third, the last under another header. Each removal takes the first match and
    // uncovers the next in that order.
    load(kRepeatedMountPoint);
    EXPECT_EQ(MNT_TYPE_ISO, cfg.getSection("/tmp/share/iso")->getType());
    EXPECT_EQ(nullptr, cfg.getSection("/tmp/share/ISO"));
    EXPECT_EQ(nullptr, cfg.getSection("/tmp/share/iso/"));
    EXPECT_EQ(nullptr, cfg.getSection(""));
    ASSERT_EQ(0, cfg.rmSection(std::string("/tmp/share/iso")));
    ASSERT_NE(nullptr, cfg.getSection("/tmp/share/iso"));
    EXPECT_STREQ("host:/second", cfg.getSection("/tmp/share/iso")->getAttr("source"));
    ASSERT_EQ(0, cfg.rmSection(std::string("/tmp/share/iso")));
    ASSERT_NE(nullptr, cfg.getSection("/tmp/share/iso"));
    EXPECT_STREQ("//host/third", cfg.getSection("/tmp/share/iso")->getAttr("source"));
}

TEST_F(ConfTest, RepeatedMountPointsOfTheFileKeepTheirOwnKeysThroughASave)
{
    load(kRepeatedMountPoint);
    const std::vector<std::string> sources = {"/tmp/share/first.iso", "", "host:/second", "//host/third"};
    // Uses "" for a section without a source, so the nfs entry keeps its place in the sequence.
    auto sourcesOf = [](const Conf &conf) {
        std::vector<std::string> found;
        for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
            found.push_back((*it)->getAttr("source") ? (*it)->getAttr("source") : "");
        return found;
    };
    EXPECT_EQ(sources, sourcesOf(cfg));
    // Nothing is lost by a save: each comes back with its own keys, in order.
    ASSERT_EQ(0, cfg.dumpToFile(conf().c_str()));
    Conf again;
    ASSERT_EQ(0, again.init(conf().c_str()));
    EXPECT_EQ(sources, sourcesOf(again));
    EXPECT_EQ(mountPoints(cfg), mountPoints(again));
}

TEST_F(ConfTest, AddingASecondSectionWithOneMountPointIsRefused)
{
    load(kTwoMounts);
    const std::vector<std::string> before = mountPoints(cfg);
    Section *unnamed = new Section;
    // This one has a name but no mount point. It is accepted once, since there is no key to
    // collide with; adding the same object again is refused, because the Conf would then hold one
    // pointer twice.
    ASSERT_EQ(0, unnamed->initSection("/tmp/share/unnamed"));
    ASSERT_EQ(0, cfg.addSection(unnamed));
    struct Case {
        const char *name;
        Section *section;
        bool owned;   /* the test deletes it: a refused section stays the caller's */
    } cases[] = {
        {"null", nullptr, false},
        {"mount point of a loaded section", newMount("/tmp/share/iso", "nfs"), true},
        {"mount point of an added section", newMount("/tmp/share/iso", "cifs"), true},
        {"the same section again", unnamed, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the error before each attempt, so that the code and file name checked below come
        // from this call and not from the case before.
        MOXICErrSetEx(0, "", 0);
        EXPECT_EQ(-1, cfg.addSection(c.section));
        EXPECT_EQ(ERR_BAD_PARAMETER, MOXICErrGet());
        EXPECT_STREQ("mount_conf", MOXICErrorGetFile());
        if (c.owned)
            delete c.section;   // a double free under the sanitizers if the Conf had taken it
    }
    std::vector<std::string> expected = before;
    expected.push_back("(none)");
    EXPECT_EQ(expected, mountPoints(cfg));
    EXPECT_EQ(MNT_TYPE_ISO, cfg.getSection("/tmp/share/iso")->getType());

    // Once the first is gone the mount point is free again.
    ASSERT_EQ(0, cfg.rmSection(std::string("/tmp/share/iso")));
    ASSERT_EQ(0, cfg.addSection(newMount("/tmp/share/iso", "nfs")));
    ASSERT_EQ(0, cfg.dumpToFile(conf().c_str()));
    Conf again;
    ASSERT_EQ(0, again.init(conf().c_str()));
    ASSERT_NE(nullptr, again.getSection("/tmp/share/iso"));
    EXPECT_EQ(MNT_TYPE_NFS, again.getSection("/tmp/share/iso")->getType());
}

// A mount section written as [general] would come back as the settings.
TEST_F(ConfTest, MountSectionNamedGeneralIsRefusedWhereLoadedAddedOrSaved)
{
    // The header is harmless here; it is the "mount point = general" key that matters, since a
    // section is written under its mount point when it has one.
    const std::string stored = std::string(kTwoMounts) +
                               "\n[/tmp/share/g]\nmount point = general\niso admin only = no\n";
    root.writeFile(kConf, stored);
    Conf loaded;
    EXPECT_EQ(-1, loaded.init(conf().c_str()));
    EXPECT_EQ(MOXI_ERR_BAD_FORMAT, zelkLastError());
    // The loader counts sections from one: general, iso, nfs, and this as 4. The writer's
    // messages, in contrast, count from zero.
    EXPECT_NE(std::string::npos, std::string(zelkLastErrorDetail()).find("section 4 [/tmp/share/g]"))
        << zelkLastErrorDetail();
    EXPECT_EQ(-1, loaded.dumpToFile(conf().c_str()));
    EXPECT_EQ(stored, root.readFile(kConf));

    load(kTwoMounts);
    auto keyedGeneral = [] {
        Section *section = newMount("/tmp/share/g", "iso");
        EXPECT_EQ(0, section->setAttr("mount point", "general"));
        return section;
    };
    auto unkeyedGeneral = [] {
        Section *section = new Section;
        EXPECT_EQ(0, section->initSection("general"));
        return section;
    };
    // Three ways to end up with the written name "general": name and mount point both, the mount
    // point alone, and the name alone when there is no mount point to take its place.
    struct Case {
        const char *name;
        Section *section;
    } refused[] = {
        {"mount point general", newMount("general", "iso")},
        {"named otherwise, mount point general", keyedGeneral()},
        {"no mount point, named general", unkeyedGeneral()},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        zelkClearError();
        EXPECT_EQ(-1, cfg.addSection(c.section));
        EXPECT_EQ(ERR_BAD_PARAMETER, zelkLastError());
        EXPECT_NE(std::string::npos, std::string(zelkLastErrorDetail()).find("\"general\"")) << zelkLastErrorDetail();
        delete c.section;   // a double free under the sanitizers if the Conf had taken it
    }
    EXPECT_EQ((std::vector<std::string>{"/tmp/share/iso", "/tmp/share/nfs"}), mountPoints(cfg));

    // A stored section changed afterwards: the save refuses and the file stays whole.
    ASSERT_EQ(0, cfg.dumpToFile(conf().c_str()));
    const std::string saved = root.readFile(kConf);
    // setAttr on a section already in the list accepts the value, as addSection is not involved
    // any more. The save therefore has to make the same check again before it replaces the file.
    ASSERT_EQ(0, cfg.getSection("/tmp/share/nfs")->setAttr("mount point", "general"));
    zelkClearError();
    EXPECT_EQ(-1, cfg.dumpToFile(conf().c_str()));
    EXPECT_EQ(ERR_BAD_PARAMETER, zelkLastError());
    EXPECT_NE(std::string::npos, std::string(zelkLastErrorDetail()).find("[/tmp/share/nfs]"))
        << zelkLastErrorDetail();
    EXPECT_EQ(saved, root.readFile(kConf));
    EXPECT_TRUE(leftovers(folder()).empty());
}

// The first section of the list with that mount point, by a walk: what every look-up must answer.
const Section *firstByWalk(const Conf &conf, const std::string &mountPoint)
{
    // The null check comes first because sections without a mount point are in the list too, and
    // comparing a std::string with a null pointer is undefined.
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
        if ((*it)->getKey() != nullptr && mountPoint == (*it)->getKey())
            return *it;
    return nullptr;
}

// Look-ups, removals and the duplicate check of an add agree with the list
// however a stored section's mount point is changed after it was stored.
TEST_F(ConfTest, LookupsFollowEveryChangeOfAStoredMountPoint)
{
    // None of the three has a type, so all count as MNT_TYPE_UNKNOWN and one rmSectionsByType call
    // empties the list. The third has a header but no mount point, which is why a lookup of
    // /tmp/share/none finds nothing at first.
    const char kThree[] = "[/tmp/share/a]\nmount point = /tmp/share/a\nsource = a\n"
                          "[/tmp/share/b]\nmount point = /tmp/share/b\nsource = b\n"
                          "[/tmp/share/none]\nsource = none\n";
    const std::vector<std::string> probes = {"/tmp/share/a", "/tmp/share/b", "/tmp/share/c", "/tmp/share/none"};
    // Fetches the third section by position, as it has no mount point to look it up by.
    auto third = [](Conf &conf) { return *std::next(conf.getSectionBegin(), 2); };
    struct Case {
        const char *name;
        std::function<void(Conf &)> change;
        std::vector<std::string> sources;   /* of getSection(probe) for each probe, "-" for none */
    } cases[] = {
        {"nothing", [](Conf &) {}, {"a", "b", "-", "-"}},
        {"setAttr moves b", [](Conf &c) { ASSERT_EQ(0, c.getSection("/tmp/share/b")->setAttr("mount point", "/tmp/share/c")); },
         {"a", "-", "b", "-"}},
        {"setMountPoint moves b onto a, which comes first",
         [](Conf &c) { ASSERT_EQ(0, c.getSection("/tmp/share/b")->setMountPoint("/tmp/share/a/")); },
         {"a", "-", "-", "-"}},
        {"a moved onto b comes first",
         [](Conf &c) { ASSERT_EQ(0, c.getSection("/tmp/share/a")->setAttr("mount point", "/tmp/share/b")); },
         {"-", "a", "-", "-"}},
        {"a section without one gains one",
         [&](Conf &c) { ASSERT_EQ(0, third(c)->setAttr("mount point", "/tmp/share/c")); }, {"a", "b", "none", "-"}},
        {"copyTo brings one in",
         [](Conf &c) {
             std::unique_ptr<Section> from(newMount("/tmp/share/c", "iso"));
             // copyTo replaces the target's mount point but keeps keys the copied section lacks:
             // the section found under c afterwards still has the source b.
             ASSERT_EQ(0, from->copyTo(*c.getSection("/tmp/share/b")));
         },
         {"a", "-", "b", "-"}},
        {"initSection empties b", [](Conf &c) { ASSERT_EQ(0, c.getSection("/tmp/share/b")->initSection("x")); },
         {"a", "-", "-", "-"}},
        {"a moved onto b, then b removed by mount point",
         [](Conf &c) {
             ASSERT_EQ(0, c.getSection("/tmp/share/a")->setAttr("mount point", "/tmp/share/b"));
             ASSERT_EQ(0, c.rmSection(std::string("/tmp/share/b")));
         },
         {"-", "b", "-", "-"}},
        {"every section of a type removed, then b added again",
         [](Conf &c) {
             ASSERT_EQ(0, c.rmSectionsByType(MNT_TYPE_UNKNOWN));
             // The new section has no source, so the expected entry for b is "" and not "-", which
             // stands for no section at all.
             ASSERT_EQ(0, c.addSection(newMount("/tmp/share/b", "nfs")));
         },
         {"-", "", "-", "-"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        root.writeFile(kConf, kThree);
        for (size_t probe = 0; probe < probes.size(); ++probe) {
            // Every probe starts from a freshly loaded Conf, because the add and the removal at
            // the end of the body change the list. Nine cases with four probes make 36 runs.
            Conf conf;
            ASSERT_EQ(0, conf.init(this->conf().c_str()));
            c.change(conf);
            const std::string &mountPoint = probes[probe];
            SCOPED_TRACE(mountPoint);
            const Section *found = conf.getSection(mountPoint);
            // Comparing pointers with the plain walk shows that the lookup returned the very
            // section that comes first, not just one with an equal mount point.
            EXPECT_EQ(firstByWalk(conf, mountPoint), found);
            const char *source = found == nullptr ? "-" : found->getAttr("source") ? found->getAttr("source") : "";
            EXPECT_EQ(c.sources[probe], source);
            // A second section of a mount point stored already is refused; any other is taken.
            Section *added = newMount(mountPoint, "iso");
            const int result = conf.addSection(added);
            EXPECT_EQ(found != nullptr ? -1 : 0, result);
            if (result != 0)
                delete added;
            else
                EXPECT_EQ(added, conf.getSection(mountPoint));
            // A removal by mount point takes the first; the next one, if any, is found after it.
            ASSERT_EQ(0, conf.rmSection(mountPoint));
            // After the removal the lookup has to agree with the list again: null where the mount
            // point was stored once, or the next section where two shared it. With a moved onto b,
            // removing b takes a's section and leaves the original b to be found.
            EXPECT_EQ(firstByWalk(conf, mountPoint), conf.getSection(mountPoint));
        }
    }

    // A section another Conf holds is refused: two owners would free it twice.
    load(kThree);
    Conf other;
    ASSERT_EQ(0, other.init(conf().c_str()));
    zelkClearError();
    EXPECT_EQ(-1, other.addSection(cfg.getSection("/tmp/share/a")));
    EXPECT_EQ(ERR_BAD_PARAMETER, zelkLastError());
}

TEST_F(ConfTest, RemovingAnAbsentKeyChangesNothing)
{
    load(kTwoMounts);
    EXPECT_EQ(0, cfg.rmSection(std::string("/tmp/share/none")));
    EXPECT_EQ((std::vector<std::string>{"/tmp/share/iso", "/tmp/share/nfs"}), mountPoints(cfg));
    EXPECT_EQ(0, cfg.rmSection(cfg.getSectionBegin()));
    EXPECT_EQ(std::vector<std::string>{"/tmp/share/nfs"}, mountPoints(cfg));
}

TEST_F(ConfTest, RemovingByTypeIsExact)
{
    ASSERT_EQ(0, cfg.init(conf().c_str()));
    // "NFS" in capitals and the null entry both count as unknown type. Removing nfs therefore
    // takes m1 and m3, and removing the unknown type takes m4 and m5.
    const char *types[] = {"iso", "nfs", "cifs", "nfs", "NFS", nullptr, "iso"};
    for (size_t i = 0; i < sizeof(types) / sizeof(types[0]); ++i)
        ASSERT_EQ(0, cfg.addSection(newMount("/tmp/share/m" + std::to_string(i), types[i])));
    const std::vector<std::string> all = mountPoints(cfg);

    // The combined types match no section when removing: nfs and cifs mounts are present here, and
    // the list still stays as it was.
    EXPECT_EQ(0, cfg.rmSectionsByType(MNT_TYPE_REMOTE));
    EXPECT_EQ(0, cfg.rmSectionsByType(MNT_TYPE_ALL));
    EXPECT_EQ(all, mountPoints(cfg));
    EXPECT_EQ(0, cfg.rmSectionsByType(MNT_TYPE_NFS));
    EXPECT_EQ((std::vector<std::string>{"/tmp/share/m0", "/tmp/share/m2", "/tmp/share/m4", "/tmp/share/m5",
                                        "/tmp/share/m6"}),
              mountPoints(cfg));
    EXPECT_EQ(0, cfg.rmSectionsByType(MNT_TYPE_UNKNOWN));
    EXPECT_EQ((std::vector<std::string>{"/tmp/share/m0", "/tmp/share/m2", "/tmp/share/m6"}), mountPoints(cfg));
}

TEST_F(ConfTest, TypeCountCountsMountedSectionsOfExactlyThatType)
{
    ASSERT_EQ(0, cfg.init(conf().c_str()));
    EXPECT_EQ(0, cfg.typeCount(MNT_TYPE_ISO));
    ASSERT_EQ(0, cfg.addSection(newMount("/tmp/share/i1", "iso")));
    ASSERT_EQ(0, cfg.addSection(newMount("/tmp/share/i2", "iso")));
    ASSERT_EQ(0, cfg.addSection(newMount("/tmp/share/i3", "iso")));
    ASSERT_EQ(0, cfg.addSection(newMount("/tmp/share/n1", "nfs")));
    // Three iso sections are configured but only i1 and i3 are mounted, so the count is 2. The
    // mounted file system may be iso9660 or udf; both count as iso, because the type asked for is
    // the section's own.
    root.addMount("/dev/loop0", "/tmp/share/i1", "iso9660");
    root.addMount("/dev/loop1", "/tmp/share/i3", "udf");
    root.addMount("host:/x", "/tmp/share/n1", "nfs");
    EXPECT_EQ(2, cfg.typeCount(MNT_TYPE_ISO));
    EXPECT_EQ(1, cfg.typeCount(MNT_TYPE_NFS));
    EXPECT_EQ(0, cfg.typeCount(MNT_TYPE_CIFS));
    EXPECT_EQ(0, cfg.typeCount(MNT_TYPE_REMOTE));
    EXPECT_EQ(0, cfg.typeCount(MNT_TYPE_ALL));
}

// ---- general ----

TEST_F(ConfTest, GeneralKeys)
{
    ASSERT_EQ(0, cfg.init(conf().c_str()));
    // A named array, because the next check compares pointers: an absent key has to return the
    // very pointer that was passed in, not a copy of its text.
    const char fallback[] = "fallback";
    EXPECT_EQ(fallback, cfg.getGeneral("absent", fallback));
    ASSERT_EQ(0, cfg.setGeneral("absent", "now"));
    EXPECT_STREQ("now", cfg.getGeneral("absent", fallback));

    struct Case {
        const char *name;
        const char *key;
        const char *value;
        // Which source file reports the error shows who refused: Conf rejects null arguments
        // itself, while a line break in the value gets as far as the section's own check.
        const char *file;
    } refused[] = {
        {"null key", nullptr, "x", "mount_conf"},
        {"null value", "k", nullptr, "mount_conf"},
        {"line break", "k", "x\n[/etc]", "section"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        MOXICErrSetEx(0, "", 0);
        EXPECT_EQ(-1, cfg.setGeneral(c.key, c.value));
        EXPECT_EQ(ERR_BAD_PARAMETER, MOXICErrGet());
        EXPECT_STREQ(c.file, MOXICErrorGetFile());
    }
    MOXICErrSetEx(0, "", 0);
    // A null key is an error and not an absent key, so the answer is null even though a fallback
    // was given.
    EXPECT_EQ(nullptr, cfg.getGeneral(nullptr, fallback));
    EXPECT_EQ(ERR_BAD_PARAMETER, MOXICErrGet());
    EXPECT_STREQ("mount_conf", MOXICErrorGetFile());
}

TEST(ConfGeneral, UninitialisedConfHasNoGeneral)
{
    Conf conf;
    const char fallback[] = "f";
    // Reading before init falls back like any absent key, whereas setting fails, as there is no
    // general section yet to hold the value.
    EXPECT_EQ(fallback, conf.getGeneral("iso admin only", fallback));
    EXPECT_EQ(-1, conf.setGeneral("iso admin only", "yes"));
}

TEST_F(ConfTest, DumpListsMountSectionsOnly)
{
    load(kTwoMounts);
    testing::internal::CaptureStderr();
    cfg.dump();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string::npos, out.find("[general]"));
    size_t iso = out.find("[/tmp/share/iso]\n");
    size_t nfs = out.find("[/tmp/share/nfs]\n");
    // Offset 0 means that nothing is printed ahead of the first mount section. The printed form is
    // "key=value" without the blanks the file has around "=", so this output is not the text a
    // save writes.
    EXPECT_EQ(0u, iso);
    EXPECT_LT(iso, nfs);
    EXPECT_NE(std::string::npos, out.find("source=host:/export\n"));
}

} // namespace
} // namespace zelk::test
