// The batch passes side by side: the same outcomes, statuses, saved file and
// notification as one section at a time, the limits exact, and an image that
// lies on a share mounted after the share and unmounted before it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "zelkcore.h"
#include "zelkmount.h"
#include "zelksdk.h"

namespace zelk::test {
namespace {

constexpr const char kMount[] = "/bin/mount";
constexpr const char kUmount[] = "/bin/umount";
constexpr const char kMountNfs[] = "/usr/sbin/mount.nfs";
constexpr const char kMountCifs[] = "/usr/sbin/mount.cifs";
constexpr const char kNotifier[] = "/usr/zelk/bin/zelkhoxnotify";

// What a pass told of one section, as a line to compare.
std::string told(const Section &section, _pass_outcome_ outcome)
{
    std::ostringstream line;
    const char *status = section.getAttr("status");
    line << (section.getKey() ? section.getKey() : "(none)") << " " << outcome << " " << (status ? status : "-")
         << " 0x" << std::hex << MOXICErrGet() << " " << zelkLastErrorDetail();
    return line.str();
}

class ParallelPass : public ::testing::Test {
protected:
    void SetUp() override
    {
        share = root.makeShare();
        ASSERT_EQ(0, chmod(share.path.c_str(), 0755));
        image = share.path + "/disc.iso";
        root.writeOutside(image, "image bytes");
        ASSERT_EQ(0, chmod(image.c_str(), 0644));
        root.addUser("alice", getuid(), getgid(), "/srv/users/alice");
        root.setAdministrators({"alice"});
        root.setSetting("skip_mount_secure_option", "no");
        root.setSetting("cifs_umount_flags", "-f");
        StubOptions losetup;
        losetup.shell = "[ \"$1\" = -f ] && echo /dev/loop0";
        root.stubProgram("/sbin/losetup", losetup);
        root.stubProgram(kNotifier);
        stubMountPrograms("");
    }

    std::string mountPoint(const std::string &name) const { return share.path + "/" + name; }

    /* Each mount program fails for a folder named "...bad..." and the first time
     * for one named "...flaky..."; a share that mounts leaves its image file
     * disc.iso in its folder, as a real share shows its files. Each run logs its
     * start and end to the timeline; `hold` is shell run while it runs. */
    void stubMountPrograms(const std::string &hold)
    {
        const std::string timeline = root.sys("/timeline");
        auto stub = [&](const char *program, const std::string &findDir, bool showsFile) {
            StubOptions options;
            options.shellFirst = findDir + "; name=${dir##*/}\n"
                                 "echo \"start $name\" >>'" + timeline + "'\n" + hold + "\n"
                                 "case $name in *bad*) st=32; echo 'no medium found' >&2;;\n"
                                 "  *flaky*) [ -e \"$dir.tried\" ] || { : >\"$dir.tried\"; st=32; echo 'no answer' >&2; };;\n"
                                 "esac";
            options.shell = std::string(showsFile ? "[ \"$st\" = 0 ] && : >\"$dir/disc.iso\"\n" : "") +
                            "echo \"end $name\" >>'" + timeline + "'";
            root.stubProgram(program, options);
        };
        stub(kMount, "for a; do dir=$a; done", false);
        stub(kMountNfs, "dir=$2", true);
        stub(kMountCifs, "dir=$2", true);
        // An unmount takes the folder's entry out of the table (one at a time) and the share's file with it.
        const std::string table = root.sys("/proc/mounts");
        StubOptions umount;
        umount.shellFirst = "for a; do dir=$a; done; name=${dir##*/}\n"
                            "echo \"start $name\" >>'" + timeline + "'\n" + hold + "\n"
                            "until mkdir '" + table + ".lock' 2>/dev/null; do sleep 0.01; done\n"
                            "grep -v \" $dir \" '" + table + "' >'" + table + ".new'; mv '" + table + ".new' '" +
                            table + "'; rmdir '" + table + ".lock'\n"
                            "rm -f \"$dir/disc.iso\"; echo \"end $name\" >>'" + timeline + "'";
        root.stubProgram(kUmount, umount);
    }

    std::string section(const std::string &name, const std::string &type, const std::string &source,
                        bool autoMount = true)
    {
        root.makeDir(mountPoint(name));
        names.push_back(name);
        std::string text = "[" + mountPoint(name) + "]\nmount point = " + mountPoint(name) + "\ntype = " + type +
                           "\nsource = " + source + "\nactor = alice\nadvance options =\nauto mount = " +
                           (autoMount ? "yes" : "no") + "\n";
        if (type == "cifs")
            text += "account = alice\ncharset = utf8\npassword = " + enciphered("secret") + "\n";
        return text + "\n";
    }

    static std::string enciphered(const char *plain)
    {
        char text[1025];
        EXPECT_NE(nullptr, MOXICCryptSzEncrypt(plain, text, sizeof(text)));
        return text;
    }

    /* Mixed kinds and failures: an image stored on the share nfs1 (listed before
     * it), 20 images of which one fails (the image limit refuses the last four),
     * NFS and CIFS mounts with a failing, a flaky and an undecipherable one under
     * a remote limit of 7, a forgotten image and a section of unknown type. */
    std::string mixedConfiguration()
    {
        std::string text = "[general]\n\n";
        text += section("onshare", "iso", mountPoint("nfs1") + "/disc.iso");
        for (int i = 0; i < 20; ++i)
            text += section("img" + std::to_string(i) + (i == 3 ? "-bad" : ""), "iso", image);
        text += section("forgot", "iso", image, /*autoMount=*/false);
        for (const char *name : {"nfs0", "nfs1", "nfs2-bad", "nfs3", "nfs4-flaky", "nfs5", "nfs6"})
            text += section(name, "nfs", "192.0.2.7:/export/" + std::string(name));
        text += section("cifs0", "cifs", "//192.0.2.8/share");
        text += section("cifs1-bad", "cifs", "//192.0.2.8/other");
        std::string unreadable = section("cifs2-key", "cifs", "//192.0.2.8/third");
        unreadable.replace(unreadable.find("password = ") + 11, enciphered("secret").size(), "not-enciphered");
        text += unreadable;
        root.makeDir(mountPoint("floppy"));
        text += "[" + mountPoint("floppy") + "]\nmount point = " + mountPoint("floppy") +
                "\ntype = floppy\nauto mount = yes\n\n";
        root.setSetting("max_remote_connection", "7");
        return text;
    }

    // Everything a pass leaves that a caller sees.
    struct Seen {
        std::vector<std::string> told;
        std::vector<std::string> retry;
        bool allMounted = false;
        size_t notices = 0;
        std::string saved;
        bool operator==(const Seen &other) const
        {
            return told == other.told && retry == other.retry && allMounted == other.allMounted &&
                   notices == other.notices && saved == other.saved;
        }
    };

    void reset(const std::string &configuration, const char *parallelism)
    {
        std::string text = configuration;
        text.insert(sizeof("[general]\n") - 1, std::string("mount_parallelism = ") + parallelism + "\n");
        root.writeFile("/usr/zelk/etc/mount.conf", text, 0600);
        root.clearMounts();
        for (const char *program : {kMount, kUmount, kMountNfs, kMountCifs, kNotifier})
            root.clearInvocations(program);
        root.removeFile("/timeline");
        // What the stub shares left in their folders, and the flaky ones' first tries.
        for (const std::string &name : names) {
            unlink((mountPoint(name) + "/disc.iso").c_str());
            unlink((mountPoint(name) + ".tried").c_str());
        }
    }

    // The saved file without the one line that differs on purpose.
    std::string savedText() const
    {
        std::string text = root.readFile("/usr/zelk/etc/mount.conf");
        size_t at = text.find("mount_parallelism = ");
        if (at != std::string::npos)
            text.erase(at, text.find('\n', at) + 1 - at);
        return text;
    }

    /* The automatic pass (two rounds), then umountAll, then the volume's mount
     * walk, each saved, as seen by a caller. */
    std::vector<Seen> runPasses(const std::string &configuration, const char *parallelism)
    {
        reset(configuration, parallelism);
        std::vector<Seen> seen(3);
        {
            Conf conf;
            EXPECT_EQ(0, conf.init(root.confPath().c_str()));
            MountPass pass(/*blAutoOnly=*/true, MNT_TYPE_ALL,
                           [&](const Section &s, _pass_outcome_ outcome) { seen[0].told.push_back(told(s, outcome)); });
            EXPECT_EQ(0, pass.round(conf));
            EXPECT_EQ(0, pass.round(conf));
            seen[0].retry = pass.retryList();
            seen[0].allMounted = pass.finish();
            EXPECT_TRUE(root.waitForStubRuns(kNotifier));
            seen[0].notices = root.invocations(kNotifier).size();
            EXPECT_EQ(0, conf.dumpToFile(root.confPath().c_str()));
            seen[0].saved = savedText();
        }
        {
            Conf conf;
            EXPECT_EQ(0, conf.init(root.confPath().c_str()));
            EXPECT_EQ(0, conf.umountAll(MNT_TYPE_ALL));
            EXPECT_EQ(0, conf.dumpToFile(root.confPath().c_str()));
            seen[1].saved = savedText();
        }
        {
            Conf conf;
            EXPECT_EQ(0, conf.init(root.confPath().c_str()));
            EXPECT_EQ(0, conf.mountUmountOnVolume("/tmp", true, [&](const Section &s, _pass_outcome_ outcome) {
                seen[2].told.push_back(told(s, outcome));
            }));
            EXPECT_EQ(0, conf.dumpToFile(root.confPath().c_str()));
            // The volume walk writes the time of each mount: the file is compared without it.
            std::string text = savedText();
            std::string kept;
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("date = ", 0) != 0)
                    kept += line + "\n";
            seen[2].saved = kept;
        }
        return seen;
    }

    size_t linesWith(const std::string &text, const std::string &part) const
    {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }

    TempRoot root;
    Share share;
    std::string image;
    std::vector<std::string> names;   /* of the sections made */
};

TEST_F(ParallelPass, EveryPassTellsAndSavesWhatItDoesOneAtATime)
{
    const std::string configuration = mixedConfiguration();
    const std::vector<Seen> serial = runPasses(configuration, "1");
    const std::vector<Seen> sideBySide = runPasses(configuration, "8");
    const char *passes[] = {"automatic pass", "umountAll", "volume walk"};
    for (size_t i = 0; i < serial.size(); ++i) {
        SCOPED_TRACE(passes[i]);
        EXPECT_EQ(serial[i].told, sideBySide[i].told);
        EXPECT_EQ(serial[i].retry, sideBySide[i].retry);
        EXPECT_EQ(serial[i].allMounted, sideBySide[i].allMounted);
        EXPECT_EQ(serial[i].notices, sideBySide[i].notices);
        EXPECT_EQ(serial[i].saved, sideBySide[i].saved);
    }
    // What the fixture was made to show, so that equal is not equally wrong.
    const Seen &pass = sideBySide[0];
    EXPECT_EQ(1u, pass.notices);
    EXPECT_FALSE(pass.allMounted);
    EXPECT_EQ((std::vector<std::string>{mountPoint("img3-bad"), mountPoint("img16"), mountPoint("img17"),
                                        mountPoint("img18"), mountPoint("img19"), mountPoint("nfs2-bad"),
                                        mountPoint("cifs1-bad")}),
              pass.retry);
    auto toldOf = [&](const std::string &name) {
        for (const std::string &line : pass.told)
            if (line.rfind(mountPoint(name) + " ", 0) == 0)
                return line;
        return std::string("(not told)");
    };
    EXPECT_NE(std::string::npos, toldOf("onshare").find(" 0 connected")) << toldOf("onshare");
    EXPECT_NE(std::string::npos, toldOf("img16").find(" fail_reach_limit")) << toldOf("img16");
    EXPECT_NE(std::string::npos, toldOf("img15").find(" 0 connected")) << toldOf("img15");
    EXPECT_NE(std::string::npos, toldOf("img3-bad").find("no medium found")) << toldOf("img3-bad");
    EXPECT_NE(std::string::npos, toldOf("forgot").find(" 2 ")) << toldOf("forgot");
    EXPECT_NE(std::string::npos, toldOf("floppy").find(" 3 ")) << toldOf("floppy");
    EXPECT_NE(std::string::npos, toldOf("cifs2-key").find(" 4 ")) << toldOf("cifs2-key");
    // img16 to img19, and img3-bad and cifs1-bad at their retries.
    EXPECT_EQ(6u, linesWith(pass.saved, "status = fail_reach_limit")) << pass.saved;
    EXPECT_EQ(std::string::npos, pass.saved.find(mountPoint("floppy")));
    EXPECT_EQ(std::string::npos, pass.saved.find(mountPoint("forgot")));
    EXPECT_EQ(0u, linesWith(sideBySide[1].saved, "status = connected")) << sideBySide[1].saved;
}

TEST_F(ParallelPass, AnImageOnAShareMountsAfterItAndUnmountsBeforeItAndTheRestGoSideBySide)
{
    // Each program holds for a moment, so that runs at once overlap in the timeline.
    stubMountPrograms("sleep 0.2");
    std::string configuration = "[general]\n\n";
    configuration += section("onshare", "iso", mountPoint("nfs1") + "/disc.iso");
    for (const char *name : {"nfs0", "nfs1", "nfs3", "nfs5"})
        configuration += section(name, "nfs", "192.0.2.7:/export/" + std::string(name));
    reset(configuration, "8");

    auto timeline = [&] {
        std::vector<std::string> events;
        std::istringstream lines(root.readFile("/timeline"));
        for (std::string line; std::getline(lines, line);)
            events.push_back(line);
        root.removeFile("/timeline");
        return events;
    };
    auto at = [](const std::vector<std::string> &events, const std::string &event) {
        auto found = std::find(events.begin(), events.end(), event);
        return found == events.end() ? -1 : static_cast<int>(found - events.begin());
    };

    Conf conf;
    ASSERT_EQ(0, conf.init(root.confPath().c_str()));
    ASSERT_EQ(0, conf.mountAll(/*blAutoOnly=*/true, MNT_TYPE_ALL));
    EXPECT_STREQ("connected", conf.getSection(mountPoint("onshare"))->getAttr("status"));
    std::vector<std::string> mounting = timeline();
    ASSERT_EQ(10u, mounting.size());
    EXPECT_LT(at(mounting, "end nfs1"), at(mounting, "start onshare"));
    // The shares went side by side: each started before the first of them ended.
    for (const char *name : {"nfs0", "nfs1", "nfs3", "nfs5"})
        EXPECT_LT(at(mounting, std::string("start ") + name), 4) << name;
    ASSERT_EQ(0, conf.dumpToFile(root.confPath().c_str()));

    ASSERT_EQ(0, conf.umountAll(MNT_TYPE_ALL));
    std::vector<std::string> unmounting = timeline();
    ASSERT_EQ(10u, unmounting.size());
    EXPECT_LT(at(unmounting, "end onshare"), at(unmounting, "start nfs1"));
    EXPECT_LT(at(unmounting, "start nfs0"), 4);
    EXPECT_STREQ("disconnected", conf.getSection(mountPoint("nfs1"))->getAttr("status"));
}

TEST_F(ParallelPass, AnImageTriedAfterItsShareFailedFailsAsOneAtATime)
{
    std::string configuration = "[general]\n\n";
    configuration += section("onshare", "iso", mountPoint("nfs1-bad") + "/disc.iso");
    configuration += section("nfs1-bad", "nfs", "192.0.2.7:/export/one");
    std::vector<std::string> told1, told8;
    for (auto [parallelism, seen] : {std::pair{"1", &told1}, std::pair{"8", &told8}}) {
        reset(configuration, parallelism);
        Conf conf;
        ASSERT_EQ(0, conf.init(root.confPath().c_str()));
        MountPass pass(true, MNT_TYPE_ALL, [seen](const Section &s, _pass_outcome_ o) { seen->push_back(told(s, o)); });
        ASSERT_EQ(0, pass.round(conf));
        EXPECT_EQ((std::vector<std::string>{mountPoint("onshare"), mountPoint("nfs1-bad")}), pass.retryList());
        EXPECT_EQ(1u, root.invocations(kMountNfs).size());
        EXPECT_TRUE(root.invocations(kMount).empty());
    }
    EXPECT_EQ(told1, told8);
}

TEST_F(ParallelPass, TheImageLimitStaysExactWhenImagesMountSideBySide)
{
    // No limit is near for the pass's own count (16 of 16), so the images go side by side;
    // three images mounted by another caller meanwhile must still stop three of them.
    std::string configuration = "[general]\n\n";
    for (int i = 0; i < 16; ++i)
        configuration += section("img" + std::to_string(i), "iso", image);
    configuration += section("other0", "iso", image, false) + section("other1", "iso", image, false) +
                     section("other2", "iso", image, false);
    reset(configuration, "8");
    // The first image's mount program mounts the three others too, while the rest run.
    const std::string table = root.sys("/proc/mounts");
    StubOptions mount;
    mount.shellFirst = "for a; do dir=$a; done; case ${dir##*/} in img0) for o in other0 other1 other2; do "
                       "echo \"/dev/loop9 " + share.path + "/$o iso9660 ro 0 0\" >>'" + table + "'; done;; esac; "
                       "sleep 0.1";
    root.stubProgram(kMount, mount);
    Conf conf;
    ASSERT_EQ(0, conf.init(root.confPath().c_str()));
    // The others are stored, and so counted, but not this pass's to mount.
    for (const char *other : {"other0", "other1", "other2"})
        ASSERT_EQ(0, conf.rmSection(mountPoint(other)));
    ASSERT_EQ(0, conf.mountAll(false, MNT_TYPE_ISO));
    size_t connected = 0, refused = 0;
    for (int i = 0; i < 16; ++i) {
        const char *status = conf.getSection(mountPoint("img" + std::to_string(i)))->getAttr("status");
        connected += std::string(status) == "connected" ? 1 : 0;
        refused += std::string(status) == "fail_reach_limit" ? 1 : 0;
    }
    // Whatever the order, 16 stored images are mounted in the end, never more.
    EXPECT_EQ(13u, connected);
    EXPECT_EQ(3u, refused);
}

} // namespace
} // namespace zelk::test
