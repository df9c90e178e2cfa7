// The zelkmount command, run as a child process over a private system root
// with stub mount programs: each command's main path, its refusals and exit
// codes, the JSON listing, the dry run, the password's way, the lock and the
// boot pass with retries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "program_run.h"
#include "zelkcore.h"
#include "zelkmount.h"

// Runs the zelkmount program as a child process and judges it by its exit status, its two output
// streams, the argument lists its stub programs recorded and the configuration file it leaves. The
// fixture builds a temporary system root with a share, two users, a disk image and stub mount
// programs; tests drive the command through cli() or CliProcess and read results back through
// listJson(), conf() and invocations(). What counts as mounted comes from a fake mount table that
// the stubs and the tests both write, so a test adds its table entries after its add commands,
// whose helpers clear the table. Derived fixtures supply names that need escaping, a kill at a
// chosen step of an add, and scripted failures for the retrying boot pass. Restubbing a program,
// clearing its log or holding the lock affects the commands that follow, so the order of steps
// inside a test matters.
extern char **environ;

namespace zelk::test {
namespace {

// The exit codes the tests expect. kUsage is a command line that cannot be understood, kRefused a
// well-formed request that is turned down, kMountFailed a mount, unmount or check whose outcome is
// not good, and kBusy a lock that was not obtained in time. Status 1 has no name here; tests write
// it out for a configuration or an event file that cannot be read or saved.
constexpr int kOk = 0;
constexpr int kUsage = 2;
constexpr int kRefused = 3;
constexpr int kMountFailed = 4;
constexpr int kBusy = 5;

// Named as on a real system; the fixture stubs it below the temporary root, and its log is what
// the boot pass tests count to find out how often a failure was notified.
const char kNotifier[] = "/usr/zelk/bin/zelkhoxnotify";
const std::vector<std::string> kNotifierArgs = {"-c", "ZELK.QDX.App.Pellora3.Instance", "@administrators",
                                                "pellora_notify_automount_failed"};

using CliResult = ProgramResult;

/* A started zelkmount (or program, with args after it); finish() feeds its
 * standard input and collects the rest. */
class CliProcess : public StartedProgram {
public:
    // The program can be replaced because one test has to start the command through setpriv: there
    // args holds setpriv's own options first and the path of zelkmount after them.
    explicit CliProcess(const std::vector<std::string> &args, const char *program = ZELKMOUNT_CLI)
        : StartedProgram(withProgram(program, args))
    {
    }

private:
    // Static because its result is an argument of the base class constructor, which runs before
    // this object exists. The program's path becomes the first word, as argv[0] is expected to be.
    static std::vector<std::string> withProgram(const char *program, const std::vector<std::string> &args)
    {
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        return words;
    }
};

// Blocks until the command has ended. With the default input the command's standard input ends at
// once, which the password tests rely on to tell no line from an empty line.
CliResult cli(const std::vector<std::string> &args, const std::string &input = "")
{
    return CliProcess(args).finish(input);
}

// Streamed into assertions, so that a wrong status is reported together with what the command
// printed. A status of -1 stands for a death by signal, as the kill tests expect it.
std::string describe(const CliResult &result)
{
    return "status " + std::to_string(result.status) + "\nstdout:\n" + result.out + "\nstderr:\n" + result.err;
}

/* Polls for a fire-and-forget program's log, which may come after the command has ended. */
std::vector<Invocation> awaitInvocations(const TempRoot &root, const std::string &program, size_t count)
{
    // Looks 100 times, 50 ms apart, so it gives up after about 5 s and returns what is there,
    // leaving the size check to the caller. A count of 0 is met by the first look, so a test that
    // expects no run has to wait by itself before it reads the log.
    for (int i = 0; i < 100; ++i) {
        std::vector<Invocation> runs = root.invocations(program);
        if (runs.size() >= count)
            return runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return root.invocations(program);
}

std::vector<std::string> argsOf(const Invocation &run)
{
    // Drops argv[0], the path of the stub, which varies with the temporary root. The recorded argv
    // must hold at least that one word, since the range starts one past its beginning.
    return std::vector<std::string>(run.argv.begin() + 1, run.argv.end());
}

// A test framework object is made anew for each test, so the root, the share and the stubs are not
// shared between tests. Tests replace a stub by calling stubProgram() again for the same path,
// which changes how the next command sees that program.
class ZelkmountCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The share comes first: both home folders, the image and later the mount points are paths
        // inside it.
        share_ = root_.makeShare();
        root_.setAdministrators({"admin"});
        // The numbers come back in expected mount options: a mount by admin is run with
        // uid=1000,gid=101. Both homes lie inside the share, which lets a test give bob a remote
        // mount inside his own home.
        root_.addUser("admin", 1000, 101, share_.path + "/home-admin");
        root_.addUser("bob", 1001, 100, share_.path + "/home-bob");
        // Both settings show up in the expected command lines of CIFS mounts: the first as
        // vers=default, the second as the -f that stands before -R and -l when such a mount is
        // unmounted.
        root_.setSetting("cifs_version", "default");
        root_.setSetting("cifs_umount_flags", "-f");
        // The stub prints this device name whatever it is asked, so a search for a free device
        // with -f yields loop7, and an unmount of the image is expected to detach loop7 with -d.
        StubOptions losetup;
        losetup.output = "/dev/loop7\n";
        root_.stubProgram("/sbin/losetup", losetup);
        // Stubs made with default options end with status 0 and record their arguments. A test
        // that needs a failure, a delay or a side effect stubs the same path again.
        for (const char *program : {"/bin/mount", "/bin/umount", "/usr/sbin/mount.nfs", "/usr/sbin/mount.cifs", kNotifier})
            root_.stubProgram(program);
        // The blank in the file name matters to later expectations: a printed command line has to
        // quote this path, and a table cell has to write the blank as \x20.
        image_ = share_.path + "/images/disc one.iso";
        root_.writeOutside(image_, "image");
        // The kernel's name of the file behind the loop device the stub hands out.
        root_.writeFile("/sys/block/loop7/loop/backing_file", image_ + "\n");
        // The library mounts an image only when its actor may read it.
        chmod(share_.path.c_str(), 0755);
        chmod((share_.path + "/images").c_str(), 0755);
    }

    /* An empty folder inside the share, for a mount point. */
    /* A folder name on a new share registered through a link: the mount point as
     * written; *real is the share's resolved path. */
    std::string folderOnALinkedShare(const std::string &name, std::string *real)
    {
        // The folder is created below the resolved path but returned below the link, so the two
        // strings name one directory. Tests give the returned one to the command and put the
        // resolved one in the mount table, as a kernel would list it. The pointer real must not be
        // null; it is written before the folder is made.
        Share linked = root_.makeLinkedShare();
        char resolved[PATH_MAX];
        EXPECT_NE(nullptr, realpath(linked.path.c_str(), resolved));
        *real = resolved;
        root_.makeDir(*real + "/" + name);
        return linked.path + "/" + name;
    }

    // The name may hold a slash, as in "sub/nested", and may be asked for again when a test adds
    // the same mount a second time. The folder is on disk when this returns, so a test that needs
    // a missing mount point builds the path itself.
    std::string mountPoint(const std::string &name)
    {
        std::string path = share_.path + "/" + name;
        root_.makeDir(path);
        return path;
    }

    /* The adds mount through the stubs, which put their mounts in the fake table;
     * the tests start from configured mounts that are gone again (as after a
     * reboot) and put in the table what they want mounted. */
    CliResult addIso(const std::string &mp, std::vector<std::string> extra = {}, const std::string &actor = "admin")
    {
        // Extra words go behind the positional ones, so options such as --auto or -vv are read as
        // given after the subcommand. The actor is the last parameter; a test that wants bob and
        // no options passes an empty list before it.
        std::vector<std::string> args{"add", "iso", image_, mp, "--actor", actor};
        args.insert(args.end(), extra.begin(), extra.end());
        return addedAndGone(args);
    }

    CliResult addNfs(const std::string &mp, std::vector<std::string> extra = {})
    {
        // The source is the same for every mount added here. A test that wants such a mount to
        // count as mounted therefore puts this same export in the table together with the mount
        // point.
        std::vector<std::string> args{"add", "nfs", "192.0.2.10:/export/a", mp, "--actor", "admin"};
        args.insert(args.end(), extra.begin(), extra.end());
        return addedAndGone(args);
    }

    CliResult addedAndGone(const std::vector<std::string> &args)
    {
        // The table is cleared whether or not the add succeeded, and the result is returned for
        // the caller to judge. The stored section is untouched, so after a good add the status
        // reads "connected" while the listing says it is not mounted.
        CliResult result = cli(args);
        root_.clearMounts();
        return result;
    }

    nlohmann::json listJson()
    {
        // Uses EXPECT because ASSERT needs a function that returns nothing. When the listing
        // failed and printed nothing, the parse throws, and the test framework reports that as a
        // failure of the test as well.
        CliResult listed = cli({"list", "--json"});
        EXPECT_EQ(kOk, listed.status) << describe(listed);
        return nlohmann::json::parse(listed.out);
    }

    // The raw text of the file. Tests take it before a command and compare it afterwards, so even
    // a rewrite that changes only the order or the spacing counts as a change.
    std::string conf() const { return root_.readFile("/usr/zelk/etc/mount.conf"); }

    TempRoot root_;
    Share share_;
    std::string image_;
};

TEST_F(ZelkmountCli, VersionHelpAndUsageErrors)
{
    CliResult version = cli({"--version"});
    EXPECT_EQ(kOk, version.status);
    // The version text is joined to the program name by the compiler, so the macro has to be a
    // string literal.
    EXPECT_NE(std::string::npos, version.out.find("zelkmount " ZELKMOUNT_VERSION_TEXT)) << version.out;

    CliResult umountHelp = cli({"umount", "--help"});
    EXPECT_EQ(kOk, umountHelp.status);
    EXPECT_NE(std::string::npos, umountHelp.out.find("forget")) << umountHelp.out;

    // Different ways to the same exit code: no command, an unknown one, an iso without its mount
    // point, an NFS version and a kind that do not exist, --retry-until without the --auto-only
    // that the other tests give with it, and a privilege change that sets nothing.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"frobnicate"}, {"add", "iso", image_}, {"add", "nfs", "h:/x", "/m", "--nfs-version", "5"},
             {"mount-all", "--type", "floppy"}, {"mount-all", "--retry-until", "5"}, {"privilege", "set"}}) {
        std::string joined;
        for (const std::string &arg : args)
            joined += arg + " ";
        SCOPED_TRACE(joined);
        CliResult result = cli(args);
        EXPECT_EQ(kUsage, result.status) << describe(result);
    }
}

TEST_F(ZelkmountCli, EveryCommandThatTakesTheLockShowsTheLockWait)
{
    struct Case {
        std::vector<std::string> command;
        bool takesLock;
    } cases[] = {
        {{"add", "iso"}, true}, {{"add", "nfs"}, true},     {{"add", "cifs"}, true},      {{"umount"}, true},
        {{"forget"}, true},     {{"remount"}, true},        {{"mount-all"}, true},        {{"umount-all"}, true},
        {{"volume"}, true},     {{"privilege", "set"}, true}, {{"list"}, false},           {{"check"}, false},
        {{"privilege", "show"}, false}, {{"events"}, false},
    };
    // The reference is not const because --help is appended to the case's own word list. The trace
    // is made before that, so it names just the command.
    for (Case &c : cases) {
        SCOPED_TRACE(c.command[0] + (c.command.size() > 1 ? " " + c.command[1] : ""));
        c.command.push_back("--help");
        CliResult help = cli(c.command);
        EXPECT_EQ(kOk, help.status) << describe(help);
        // Comparing the flag with the result of the search checks both directions: a command that
        // takes the lock has to show the option, and one that does not has to leave it out.
        EXPECT_EQ(c.takesLock, help.out.find("--lock-wait SECONDS") != std::string::npos) << help.out;
    }
    // Given after a command that takes no lock, it is still the command line's own.
    EXPECT_EQ(kOk, cli({"list", "--lock-wait", "5"}).status);
}

TEST_F(ZelkmountCli, AddIsoMountsStoresAndLists)
{
    std::string mp = mountPoint("iso");
    CliResult added = addIso(mp, {"--auto"});
    ASSERT_EQ(kOk, added.status) << describe(added);

    std::vector<Invocation> mounts = root_.invocations("/bin/mount");
    ASSERT_EQ(1u, mounts.size());
    // Exactly one run, with the UDF type: a second try as ISO 9660 happens when the first fails,
    // as the test of the failing mount shows. The uid and gid are those of the actor, not of the
    // user who runs the test.
    EXPECT_EQ((std::vector<std::string>{"-o", "ro,loop,utf8,uid=1000,gid=101,noexec,nodev,unhide", "-t", "udf",
                                        image_, mp}),
              argsOf(mounts[0]));

    nlohmann::json list = listJson();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("iso", list[0]["type"]);
    EXPECT_EQ(image_, list[0]["source"]);
    EXPECT_EQ(mp, list[0]["mount_point"]);
    EXPECT_EQ("admin", list[0]["actor"]);
    EXPECT_EQ(true, list[0]["auto_mount"]);
    EXPECT_EQ("connected", list[0]["status"]);
    EXPECT_EQ(false, list[0]["mounted"]);   // gone again after the add
    EXPECT_TRUE(list[0]["date"].is_number());

    // The section is the same as before, but now the listing says mounted: that answer comes from
    // the mount table at the time of the listing, while "connected" was stored by the add.
    root_.addMount("/dev/loop7", mp, "iso9660");
    EXPECT_EQ(true, listJson()[0]["mounted"]);
    CliResult table = cli({"list"});
    EXPECT_EQ(kOk, table.status);
    EXPECT_NE(std::string::npos, table.out.find("MOUNTPOINT")) << table.out;
    EXPECT_NE(std::string::npos, table.out.find(mp)) << table.out;
}

TEST_F(ZelkmountCli, JsonListingHasStableKeysForEveryType)
{
    // The order of the three adds is the order of the listing, so list[0], list[1] and list[2]
    // below are the iso, the NFS and the CIFS mount.
    ASSERT_EQ(kOk, addIso(mountPoint("iso")).status);
    ASSERT_EQ(kOk, addNfs(mountPoint("nfs"), {"--nfs-version", "3", "--protocol", "udp"}).status);
    CliResult cifs = cli({"add", "cifs", "//192.0.2.20/docs", mountPoint("cifs"), "--actor", "admin", "--account",
                          "OFFICE\\bob", "--password-stdin"},
                         "pw\n");
    ASSERT_EQ(kOk, cifs.status) << describe(cifs);

    const std::vector<std::string> keys = {"type",   "source",  "mount_point", "actor",   "auto_mount",
                                           "status", "mounted", "date",        "options", "account",
                                           "charset", "nfs_version", "protocol"};
    CliResult listed = cli({"list", "--json"});
    ASSERT_EQ(kOk, listed.status) << describe(listed);
    // The ordered parser keeps the keys as they were printed; the plain one sorts them. With it
    // the comparison below proves the order of the keys as well as their presence, and that a type
    // prints even the keys that do not apply to it, with null as for the account of an iso.
    nlohmann::ordered_json list = nlohmann::ordered_json::parse(listed.out);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(3u, list.size());
    for (const nlohmann::ordered_json &mount : list) {
        SCOPED_TRACE(mount.dump());
        std::vector<std::string> present;
        for (auto it = mount.begin(); it != mount.end(); ++it)
            present.push_back(it.key());
        EXPECT_EQ(keys, present);
    }
    EXPECT_EQ("3", list[1]["nfs_version"]);
    EXPECT_EQ("udp", list[1]["protocol"]);
    EXPECT_EQ("OFFICE\\bob", list[2]["account"]);
    EXPECT_EQ("utf8", list[2]["charset"]);
    EXPECT_TRUE(list[0]["account"].is_null());
}

/* A command line as a trace names it. */
std::string joined(const std::vector<std::string> &args)
{
    // Words are joined by one blank and not quoted, so the text serves to name a case and cannot
    // be split back into the words. An empty list gives an empty text.
    std::string text;
    for (const std::string &arg : args)
        text += (text.empty() ? "" : " ") + arg;
    return text;
}

/* Mounts whose names need escaping in a table: a blank, a tab, and (edited
 * in by hand) a terminal escape, a C1 control, a byte that is no UTF-8 and a
 * right-to-left override. */
class ZelkmountList : public ZelkmountCli {
protected:
    void SetUp() override
    {
        // The base has to run first, because the mount points and the adds below need its share
        // and its stubs.
        ZelkmountCli::SetUp();
        disc_ = mountPoint("disc one");
        backup_ = mountPoint("back\tup");
        ASSERT_EQ(kOk, addIso(disc_, {"--auto"}).status);
        ASSERT_EQ(kOk, addNfs(backup_, {"--nfs-version", "3"}).status);
        // Written as bytes: 1b is the escape, c2 9b the C1 control U+009B, ff a byte that cannot
        // occur in UTF-8, e2 80 ae the override U+202E and c3 a9 the letter "é", the one non-ASCII
        // character here that may be shown as it is.
        hostile_ = share_.path + "/red\x1b[31m\xc2\x9b\xff\xe2\x80\xae\xc3\xa9";
        // Appended after both adds, so it is the third mount of the listing. The section has no
        // automatic flag and no NFS version, which is why its cells show "no" and a dash. The
        // leading line break makes the header start a line of its own.
        root_.appendFile("/usr/zelk/etc/mount.conf", "\n[" + hostile_ + "]\ntype = nfs\nsource = 192.0.2.10:/b\n"
                                                     "mount point = " + hostile_ + "\nactor = admin\nstatus = fail\n");
        // Just the disc is put in the table, so it is the one mount whose MOUNTED cell reads yes.
        root_.addMount("/dev/loop7", disc_, "iso9660");
    }

    std::string disc_, backup_, hostile_;
};

TEST_F(ZelkmountList, ChoosesMountsAndColumnsAndEscapesCellsAsFindmnt)
{
    // The doubled backslashes give the four printed characters \x20, not a blank. In the hostile
    // cell below, the last two escapes are single and stand for the real bytes of the letter.
    const std::string discCell = share_.path + "/disc\\x20one";
    const std::string backupCell = share_.path + "/back\\x09up";
    // The escape, the C1 control, the stray byte and the override are escaped; the "é" stays.
    const std::string hostileCell = share_.path + "/red\\x1b[31m\\xc2\\x9b\\xff\\xe2\\x80\\xae\xc3\xa9";
    // The widest cell sets the width of its column and two blanks separate columns. The heading
    // MOUNTPOINT has 10 characters, so hostileWidth + 2 - 10 blanks follow it in the aligned case;
    // counting the letter as two would put every following cell one place too far right.
    const size_t hostileWidth = hostileCell.size() - 1;   // the two bytes of the "é" are one character
    const std::string image = share_.path + "/images/disc\\x20one.iso";
    // The output is compared as a whole, with its last line break. In the final case the plus sign
    // keeps the default columns and appends one: type, automatic, status, mounted, actor, mount
    // point and source come first, then PROTOCOL, which is a dash for an iso.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"one column without headings", {"-n", "-o", "MOUNTPOINT"}, discCell + "\n" + backupCell + "\n" + hostileCell + "\n"},
        {"raw cells and names in any case", {"-r", "-o", "type,Mounted,mountpoint"},
         "TYPE MOUNTED MOUNTPOINT\niso yes " + discCell + "\nnfs no " + backupCell + "\nnfs no " + hostileCell + "\n"},
        {"aligned by characters, not bytes", {"-o", "MOUNTPOINT,TYPE", "--type", "nfs"},
         "MOUNTPOINT" + std::string(hostileWidth + 2 - 10, ' ') + "TYPE\n" + backupCell +
             std::string(hostileWidth + 2 - backupCell.size(), ' ') + "nfs\n" + hostileCell + "  nfs\n"},
        {"kind as the library selects it", {"-n", "-r", "--type", "iso", "-o", "SOURCE"}, image + "\n"},
        {"remote is nfs and cifs", {"-n", "-r", "--type", "remote", "-o", "MOUNTPOINT,NFSVERSION"},
         backupCell + " 3\n" + hostileCell + " -\n"},
        {"one mount point, written with a trailing slash", {"-n", "-r", "--mount-point", disc_ + "/", "-o", "+PROTOCOL"},
         "iso yes connected yes admin " + discCell + " " + image + " -\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"list"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliResult listed = cli(args);
        EXPECT_EQ(kOk, listed.status) << describe(listed);
        EXPECT_EQ(c.out, listed.out);
    }
    CliResult table = cli({"list"});
    // Position 0 means that the table starts with this heading. The gaps follow from the cells:
    // "connected" has 9 characters, so STATUS with its 6 is followed by 3 blanks of padding and 2
    // of separation.
    EXPECT_EQ(0u, table.out.find("TYPE  AUTO  STATUS     MOUNTED  ACTOR  MOUNTPOINT")) << table.out;
    EXPECT_EQ(std::string::npos, table.out.find('\x1b')) << "nothing in a cell reaches the terminal as a control";
}

TEST_F(ZelkmountList, JsonKeepsValuesPlainAndTakesTheSameSelection)
{
    // Two of the three mounts are NFS, the one added with a tab in its name and the one edited in
    // by hand. Parsing undoes JSON's own escapes, so the values are compared with the raw names
    // and not with the \x09 form of the table.
    CliResult listed = cli({"list", "--json", "--type", "nfs"});
    ASSERT_EQ(kOk, listed.status) << describe(listed);
    nlohmann::json list = nlohmann::json::parse(listed.out);
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(backup_, list[0]["mount_point"]);
    CliResult one = cli({"list", "--json", "--mount-point", disc_});
    ASSERT_EQ(kOk, one.status) << describe(one);
    list = nlohmann::json::parse(one.out);
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(disc_, list[0]["mount_point"]);
    EXPECT_EQ(image_, list[0]["source"]);
}

TEST_F(ZelkmountList, RefusalsNameTheOptionAndWhy)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"-o", "TYPE,SIZE"}, kUsage, "zelkmount list: --output: unknown column \"SIZE\""},
        {{"-o", "TYPE,,SOURCE"}, kUsage, "--output: an empty column name in \"TYPE,,SOURCE\""},
        {{"--json", "-o", "TYPE"}, kUsage, "--json excludes --output"},
        {{"--json", "-r"}, kUsage, "--json excludes --raw"},
        {{"--type", "floppy"}, kUsage, "zelkmount list: --type: \"floppy\" is not one of iso, nfs, cifs, remote, all\n"},
        {{"--mount-point", share_.path + "/nothing"}, kRefused,
         "zelkmount list: mount point: no mount is configured on " + share_.path + "/nothing (NO_SUCH_MOUNT)"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"list"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(joined(args));
        CliResult result = cli(args);
        EXPECT_EQ(c.status, result.status) << describe(result);
        EXPECT_NE(std::string::npos, result.err.find(c.message)) << result.err;
        // A refusal leaves standard output empty, so that a script reading the listing gets
        // nothing instead of a part of one.
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
}

TEST_F(ZelkmountCli, TheParsersRefusalsReadAsTheCommandsOwn)
{
    // The cases vary what has to be dropped or kept when an option is named back: "--jsno=1" loses
    // its value, an option without a near match gets no suggestion, and a --lock-wait in front of
    // the subcommand does not stop the message from naming that subcommand.
    struct Case {
        std::vector<std::string> args;
        std::string message;   // the whole first line
    } cases[] = {
        {{"list", "--tpye", "iso"}, "zelkmount list: unknown option \"--tpye\"; did you mean \"--type\"?"},
        {{"list", "--jsno"}, "zelkmount list: unknown option \"--jsno\"; did you mean \"--json\"?"},
        {{"list", "--jsno=1"}, "zelkmount list: unknown option \"--jsno\"; did you mean \"--json\"?"},
        {{"list", "--xyzzy"}, "zelkmount list: unknown option \"--xyzzy\""},
        {{"list", "-x"}, "zelkmount list: unknown option \"-x\""},
        {{"--lock-wait", "5", "umount", "--dryrun", "/m"},
         "zelkmount umount: unknown option \"--dryrun\"; did you mean \"--dry-run\"?"},
        {{"list", "iso"}, "zelkmount list: unexpected argument \"iso\""},
        {{"list", "a", "b"}, "zelkmount list: unexpected arguments \"a\", \"b\""},
        {{"list", "--mount-point"}, "zelkmount list: --mount-point needs a value (PATH)"},
        {{"umount-all", "--type", "bogus"},
         "zelkmount umount-all: --type: \"bogus\" is not one of iso, nfs, cifs, remote, all"},
        {{"add", "nfs", "h:/e", "/m", "--nfs-version", "9"}, "zelkmount add nfs: --nfs-version: \"9\" is not one of 3, 4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        CliResult result = cli(c.args);
        EXPECT_EQ(kUsage, result.status) << describe(result);
        // The first line is cut out together with its line break and compared as a whole. If there
        // were no line break, the search would return the largest value, adding 1 would wrap to 0,
        // and the comparison with an empty text would fail. The hint that follows must begin a
        // later line.
        EXPECT_EQ(c.message + "\n", result.err.substr(0, result.err.find('\n') + 1));
        EXPECT_NE(std::string::npos, result.err.find("\nTry 'zelkmount")) << result.err;
    }
    // Short flags that stand together are still flags, and kind names are taken in any case.
    EXPECT_EQ(kOk, cli({"list", "-nr"}).status);
    CliResult upper = cli({"umount-all", "--type", "REMOTE", "--dry-run"});
    EXPECT_EQ(kOk, upper.status) << describe(upper);
    CliResult lower = cli({"umount-all", "--type", "remote", "--dry-run"});
    EXPECT_EQ(lower.out, upper.out) << "REMOTE selects what remote selects";
}

TEST_F(ZelkmountCli, UnknownOrMissingCommandsAreToldWithTheCommandsThereAre)
{
    // A near miss gets one suggestion; a word that resembles nothing gets the list of commands.
    // The suggestion is sought at the level where the word stands, so after "privilege" it comes
    // from that command's own subcommands, also when asked through "help".
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"lsit"}, "zelkmount: unknown command \"lsit\"; did you mean \"list\"?\n"},
        {{"--lock-wait", "5", "umount-al"}, "zelkmount: unknown command \"umount-al\"; did you mean \"umount-all\"?\n"},
        {{"add", "floppy", image_, "/m"}, "zelkmount add: unknown command \"floppy\"; the commands are iso, nfs, cifs\n"},
        {{"privilege", "--lock-wait=1", "shwo"}, "zelkmount privilege: unknown command \"shwo\"; did you mean \"show\"?\n"},
        {{"help", "privilege", "sett"}, "zelkmount privilege: unknown command \"sett\"; did you mean \"set\"?\n"},
        {{"frobnicate"}, "zelkmount: unknown command \"frobnicate\"; the commands are list, check, events, add, umount, forget, "},
        {{}, "zelkmount: a command is needed: list, check, events, add, umount, forget, "},
        {{"add", "--dry-run"}, "zelkmount add: a command is needed: iso, nfs, cifs\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        CliResult result = cli(c.args);
        EXPECT_EQ(kUsage, result.status) << describe(result);
        // The message has to be the start of standard error. It is not compared as a whole because
        // two cases list the commands only as far as "forget, ", so a command added behind that
        // does not break them.
        EXPECT_EQ(0u, result.err.find(c.message)) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("Try 'zelkmount")) << result.err;
    }
    // An option's value is no command word, and arguments are the command's own.
    EXPECT_EQ(kOk, cli({"--lock-wait", "5", "list"}).status);
    // ("lsit" is taken as the user asked about, and there is no such user.)
    CliResult argument = cli({"privilege", "show", "lsit"});
    // A refusal and not a usage error: the word stands where a user name is taken, so it is looked
    // up as a user and is not compared with the names of commands.
    EXPECT_EQ(kRefused, argument.status) << describe(argument);
    EXPECT_EQ("zelkmount privilege show: USER: no user named lsit (ERR_NO_SUCH_USER)\n", argument.err);
}

TEST_F(ZelkmountCli, HelpAndUsageNameTheProgramAsTyped)
{
    struct Case {
        std::vector<std::string> help;
        std::vector<std::string> same;   /* the --help that prints the same text */
        std::string usage;
    } cases[] = {
        {{"help"}, {"--help"}, "Usage: zelkmount [OPTIONS] SUBCOMMAND"},
        {{"help", "list"}, {"list", "--help"}, "Usage: zelkmount list [OPTIONS]"},
        {{"help", "add", "iso"}, {"add", "iso", "--help"}, "Usage: zelkmount add iso [OPTIONS] IMAGE MOUNTPOINT"},
        {{"help", "privilege", "set"}, {"privilege", "set", "--help"}, "Usage: zelkmount privilege set [OPTIONS]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.help));
        CliResult help = cli(c.help);
        EXPECT_EQ(kOk, help.status) << describe(help);
        EXPECT_NE(std::string::npos, help.out.find(c.usage + "\n")) << help.out;
        // "help X" and "X --help" have to print the same text to the last character, so the help
        // of a command has one source whichever way it is asked for.
        EXPECT_EQ(cli(c.same).out, help.out);
    }
    CliResult listHelp = cli({"help", "list"});
    for (const char *column : {"MOUNTPOINT:", "SOURCE:", "DATE:", "NFSVERSION:"})
        EXPECT_NE(std::string::npos, listHelp.out.find(column)) << "the columns are listed: " << column;
    CliResult usage = cli({"list", "--bogus"});
    EXPECT_EQ(kUsage, usage.status);
    EXPECT_EQ(0u, usage.err.find("zelkmount list: ")) << usage.err;
    EXPECT_NE(std::string::npos, usage.err.find("Try 'zelkmount list --help' for more information.")) << usage.err;
    EXPECT_EQ(std::string::npos, usage.err.find(ZELKMOUNT_CLI)) << "not the path it was started as";
}

TEST_F(ZelkmountCli, NumericOptionsTellTheirRangeInPlainNumbers)
{
    // The values miss the range in different ways: below 0, above the limit by half a second, not
    // a number, too large for a double, and no number at all. The message repeats the value as
    // typed and writes the limit as 86400, not in exponent form. The limit itself is accepted, as
    // the last command of the test shows.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--lock-wait", "-1", "list"}, "--lock-wait: 0 to 86400 seconds, not \"-1\""},
        {{"--lock-wait", "86400.5", "list"}, "--lock-wait: 0 to 86400 seconds, not \"86400.5\""},
        {{"--lock-wait", "nan", "list"}, "--lock-wait: 0 to 86400 seconds, not \"nan\""},
        {{"--lock-wait", "1e999", "list"}, "--lock-wait: 0 to 86400 seconds, not \"1e999\""},
        {{"--lock-wait", "ten", "list"}, "--lock-wait: 0 to 86400 seconds, not \"ten\""},
        {{"mount-all", "--auto-only", "--retry-until", "1e9"}, "--retry-until: 0 to 86400 seconds, not \"1e9\""},
        {{"mount-all", "--auto-only", "--retry-until", "-0.5"}, "--retry-until: 0 to 86400 seconds, not \"-0.5\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        CliResult result = cli(c.args);
        EXPECT_EQ(kUsage, result.status) << describe(result);
        EXPECT_NE(std::string::npos, result.err.find(c.message)) << result.err;
    }
    CliResult longest = cli({"--lock-wait", "86400", "list"});
    EXPECT_EQ(kOk, longest.status) << describe(longest);
}

TEST_F(ZelkmountCli, CifsPasswordTravelsOnlyThroughTheEnvironment)
{
    const std::string password = "Tr0ub4dor&3";
    std::string mp = mountPoint("cifs");
    CliResult added = cli({"add", "cifs", "//192.0.2.20/docs", mp, "--actor", "admin", "--account", "bob",
                           "--password-stdin"},
                          password + "\n");
    ASSERT_EQ(kOk, added.status) << describe(added);

    std::vector<Invocation> runs = root_.invocations("/usr/sbin/mount.cifs");
    ASSERT_EQ(1u, runs.size());
    // The expected value has no line break, although one was sent: the line end closes the
    // password and is not part of it.
    EXPECT_EQ(std::optional<std::string>(password), runs[0].env["PASSWD"]);
    for (const std::string &arg : runs[0].argv)
        EXPECT_EQ(std::string::npos, arg.find(password)) << arg;

    std::string stored = conf();
    EXPECT_EQ(std::string::npos, stored.find(password));
    size_t key = stored.find("password = ");
    ASSERT_NE(std::string::npos, key) << stored;
    // "password = " has 11 characters. The value therefore begins at key + 11 and its length is
    // the position of the next line break minus that start, which leaves just the enciphered text
    // of this one line.
    std::string enciphered = stored.substr(key + 11, stored.find('\n', key) - key - 11);
    // Both listings have to keep back the enciphered text as well as the plain one. An empty value
    // would make the check fail too, because a search for an empty text succeeds at position 0.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{{"list"}, {"list", "--json"}}) {
        CliResult listed = cli(args);
        EXPECT_EQ(std::string::npos, listed.out.find(password));
        EXPECT_EQ(std::string::npos, listed.out.find(enciphered)) << listed.out;
    }
    EXPECT_EQ(std::string::npos, added.out.find(password));
    EXPECT_EQ(std::string::npos, added.err.find(password));

    // Without --password-stdin and without a terminal there is no password to take.
    CliResult noSource = cli({"add", "cifs", "//192.0.2.20/docs", mountPoint("cifs2"), "--actor", "admin",
                              "--account", "bob"});
    EXPECT_EQ(kUsage, noSource.status) << describe(noSource);
    // Still the one run of the first add: the command that found no password ended before it
    // started a mount program.
    EXPECT_EQ(1u, root_.invocations("/usr/sbin/mount.cifs").size());
}

// Two tests share this table form. The placeholders are needed because a fresh folder has to be
// made when a case runs; reusing one folder would let an earlier case influence the refusal of a
// later one.
struct RefusalCase {
    const char *name;
    std::vector<std::string> args;   /* "MP" stands for a fresh mount point, "IMAGE" for the image */
    std::string message;             /* part of the message on standard error */
};

TEST_F(ZelkmountCli, RefusedInputIsNotStoredAndRunsNothing)
{
    std::string configured = mountPoint("configured");
    ASSERT_EQ(kOk, addIso(configured).status);
    // The add that prepares the configured mount has run /bin/mount. Its log is emptied here so
    // that the checks at the end of the test count just the refused commands.
    root_.clearInvocations("/bin/mount");
    std::string full = mountPoint("full");
    root_.writeOutside(full + "/file", "x");
    // A second share, into which this test puts nothing, so that the refusal is for being the
    // shared folder itself and not for files found in it.
    Share empty = root_.makeShare();
    std::string mounted = mountPoint("mounted");
    // This folder is in the table but in no section, and its source differs from the image, so it
    // is refused for what is mounted there and not for being configured.
    root_.addMount("//192.0.2.30/other", mounted, "cifs");

    const std::vector<RefusalCase> cases = {
        {"source is local", {"add", "nfs", "127.0.0.1:/x", "MP", "--actor", "admin"}, "(ERR_SOURCE_IS_LOCAL)"},
        {"malformed cifs source", {"add", "cifs", "//x", "MP", "--actor", "admin", "--account", "bob",
                                   "--password-stdin"}, "(ERR_BAD_SOURCE)"},
        {"mount point outside a share", {"add", "iso", "IMAGE", "/nonexistent/zm/x", "--actor", "admin"}, "mount point"},
        {"mount point not empty", {"add", "iso", "IMAGE", full, "--actor", "admin"}, "not an empty folder"},
        {"mount point is the share", {"add", "iso", "IMAGE", empty.path, "--actor", "admin"}, "shared folder itself"},
        {"mount point configured", {"add", "iso", "IMAGE", configured, "--actor", "admin"}, "configured already"},
        {"mount point mounted", {"add", "iso", "IMAGE", mounted, "--actor", "admin"},
         "another source is mounted there"},
        {"cifs source without its leading pair", {"add", "cifs", "192.0.2.20/docs", "MP", "--actor", "admin",
                                                  "--account", "bob", "--password-stdin"},
         "zelkmount add cifs: source \"192.0.2.20/docs\": a CIFS source begins with // or \\\\ (ERR_BAD_SOURCE)"},
        {"the same in a dry run", {"add", "cifs", "xx10.0.0.1/share", "MP", "--actor", "admin", "--account", "bob",
                                   "--dry-run"},
         "zelkmount add cifs: source \"xx10.0.0.1/share\": a CIFS source begins with // or \\\\ (ERR_BAD_SOURCE)"},
        {"cifs account with a comma", {"add", "cifs", "//192.0.2.20/d", "MP", "--actor", "admin", "--account", "a,b",
                                       "--password-stdin"}, "(ERR_BAD_PARAMETER)"},
        {"cifs share that redirects the mount", {"add", "cifs", "//192.0.2.7/share,ip=127.0.0.1", "MP", "--actor",
                                                 "admin", "--account", "bob", "--password-stdin"},
         "zelkmount add cifs: source \"//192.0.2.7/share,ip=127.0.0.1\": the share holds a comma (ERR_BAD_SOURCE)"},
        {"the same in a dry run", {"add", "cifs", "//192.0.2.7/share,ip=127.0.0.1", "MP", "--actor", "admin",
                                   "--account", "bob", "--dry-run"},
         "zelkmount add cifs: source \"//192.0.2.7/share,ip=127.0.0.1\": the share holds a comma (ERR_BAD_SOURCE)"},
        {"cifs subfolder read as an option", {"add", "cifs", "//192.0.2.7/share/-o", "MP", "--actor", "admin",
                                              "--account", "bob", "--dry-run"},
         "zelkmount add cifs: source \"//192.0.2.7/share/-o\": the subfolder begins with \"-\" (ERR_BAD_SOURCE)"},
        {"nfs export path with an option", {"add", "nfs", "192.0.2.10:/export,addr=127.0.0.1", "MP", "--actor", "admin"},
         "zelkmount add nfs: source \"192.0.2.10:/export,addr=127.0.0.1\": the export path holds a comma (ERR_BAD_SOURCE)"},
    };
    // Counts through the whole table, so two cases that both say MP get different folders. The
    // words are copied for each case because the table is const and the placeholders are replaced
    // in place.
    int fresh = 0;
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        for (std::string &arg : args) {
            if (arg == "MP")
                arg = mountPoint("fresh" + std::to_string(fresh++));
            if (arg == "IMAGE")
                arg = image_;
        }
        std::string before = conf();
        // The same line is offered to all cases, whether or not they read it, so that a CIFS case
        // is refused for its source or account and not for a missing password.
        CliResult result = cli(args, "pw\n");
        EXPECT_EQ(kRefused, result.status) << describe(result);
        EXPECT_NE(std::string::npos, result.err.find(c.message)) << result.err;
        EXPECT_EQ(before, conf());
    }
    EXPECT_TRUE(root_.invocations("/bin/mount").empty());
    EXPECT_TRUE(root_.invocations("/usr/sbin/mount.nfs").empty());
    EXPECT_TRUE(root_.invocations("/usr/sbin/mount.cifs").empty());
}

/* Over the limit of remote mounts, a good mount is stored as failed for a later
 * mount-all, but refused input is refused as ever and never stored. */
TEST_F(ZelkmountCli, OverTheLimitRefusedInputIsStillNeverStored)
{
    root_.setSetting("max_remote_connection", "1");
    // This mount is in no section of the configuration and lies outside the share, yet it uses up
    // the limit of 1: what counts is the mount table.
    root_.addMount("192.0.2.99:/busy", "/srv/elsewhere", "nfs");
    std::string full = mountPoint("full");
    root_.writeOutside(full + "/file", "x");
    std::string before = conf();
    CliResult refused = cli({"add", "nfs", "192.0.2.10:/export/a", full, "--actor", "admin"});
    EXPECT_EQ(kRefused, refused.status) << describe(refused);
    EXPECT_EQ(before, conf());

    // Valid input over the limit gives another outcome than bad input: the section is kept with
    // its own status and the exit code is that of a failed mount, while the mount program is not
    // started.
    CliResult stored = cli({"add", "nfs", "192.0.2.10:/export/a", mountPoint("empty"), "--actor", "admin"});
    EXPECT_EQ(kMountFailed, stored.status) << describe(stored);
    EXPECT_EQ("\"fail_reach_limit\"", listJson()[0]["status"].dump());
    EXPECT_TRUE(root_.invocations("/usr/sbin/mount.nfs").empty());
}

/* Each refusal names the input and the rule that refused it, whatever the kind
 * of mount, in a dry run as well; nothing is stored and nothing runs. */
TEST_F(ZelkmountCli, RefusalsNameTheInputAndTheRule)
{
    Share exported = root_.makeShare();
    // The exports file names this share and no other, so a mount point inside it is refused by the
    // NFS rule while the fresh folders of the other cases are not touched by it.
    root_.setExports(exported.path + " *(rw)\n");
    root_.makeDir(exported.path + "/nfs");
    std::string missing = share_.path + "/images/missing.iso";
    std::string unreadable = share_.path + "/images/private.iso";
    root_.writeOutside(unreadable, "image");
    // Readable by its owner alone, and the owner is made root below, so bob has no right to it.
    // The existing image stays readable and serves the cases that are refused for another reason.
    chmod(unreadable.c_str(), 0600);
    ASSERT_EQ(0, chown(unreadable.c_str(), 0, 0)) << "the test owns the image as root, or as itself";
    // Lets bob mount images at all. Otherwise his case could be refused by the rule for
    // administrators instead of by the permissions of the image.
    ASSERT_EQ(kOk, cli({"privilege", "set", "--iso-admin-only", "no"}).status);

    const std::vector<RefusalCase> cases = {
        {"a set-user-id option", {"add", "iso", "IMAGE", "MP", "--actor", "admin", "--options", "ro,suid"},
         "zelkmount add iso: --options: \"suid\" is not allowed (ERR_BAD_PARAMETER)"},
        {"an option that redirects the mount", {"add", "nfs", "192.0.2.10:/x", "MP", "--actor", "admin", "--options",
                                                "mounthost=127.0.0.1", "--dry-run"},
         "--options: \"mounthost=\" is not allowed"},
        {"an empty option", {"add", "iso", "IMAGE", "MP", "--actor", "admin", "--options", "ro,,noatime"},
         "--options: an empty option is not allowed"},
        {"a mount point outside every shared folder", {"add", "iso", "IMAGE", "/nonexistent/zm/x", "--actor", "admin"},
         "mount point: not inside a shared folder (ERR_NOT_FOUND)"},
        {"a relative mount point", {"add", "iso", "IMAGE", "share/x", "--actor", "admin"},
         "mount point: not an absolute path (ERR_BAD_MOUNT_PATH)"},
        {"the same in a dry run", {"add", "iso", "IMAGE", "share/x", "--actor", "admin", "--dry-run"},
         "mount point: not an absolute path"},
        {"a mount point with dots", {"add", "iso", "IMAGE", share_.path + "/../x", "--actor", "admin"},
         "mount point: holds an empty, \".\" or \"..\" component"},
        {"a shared folder that does not exist", {"add", "iso", "IMAGE", "/tmp/zm-no-such-share/x", "--actor", "admin"},
         "mount point: no shared folder named zm-no-such-share (ERR_NOT_FOUND)"},
        {"a shared folder exported over NFS", {"add", "nfs", "192.0.2.10:/x", exported.path + "/nfs", "--actor",
                                               "admin"},
         "mount point: the shared folder " + exported.path + " is exported over NFS (ERR_SHARE_HAS_NFS_RULE)"},
        {"a relative image", {"add", "iso", "disc.iso", "MP", "--actor", "admin"},
         "image \"disc.iso\": is not an absolute path (ERR_BAD_PARAMETER)"},
        {"the same in a dry run", {"add", "iso", "disc.iso", "MP", "--actor", "admin", "--dry-run"},
         "image \"disc.iso\": is not an absolute path"},
        {"an image that does not exist", {"add", "iso", missing, "MP", "--actor", "admin"},
         "image \"" + missing + "\": cannot be found: no such file or directory (ERR_OPEN_FAILED)"},
        {"an image the actor may not read", {"add", "iso", unreadable, "MP", "--actor", "bob"},
         "image \"" + unreadable + "\": may not be read by \"bob\" (ERR_ACCESS_DENIED)"},
        {"an empty actor", {"add", "iso", "IMAGE", "MP", "--actor", ""}, "--actor: is empty (ERR_BAD_PARAMETER)"},
        {"an unknown actor", {"add", "nfs", "192.0.2.10:/x", "MP", "--actor", "eve", "--dry-run"},
         "--actor: no user named eve (ERR_NO_SUCH_USER)"},
        {"an account with a comma", {"add", "cifs", "//192.0.2.20/d", "MP", "--actor", "admin", "--account", "a,b",
                                     "--password-stdin"},
         "zelkmount add cifs: --account: holds a comma (ERR_BAD_PARAMETER)"},
        {"a character set with a comma", {"add", "cifs", "//192.0.2.20/d", "MP", "--actor", "admin", "--account",
                                          "bob", "--charset", "utf8,uid=0", "--password-stdin"},
         "zelkmount add cifs: --charset: holds a comma (ERR_BAD_PARAMETER)"},
        {"a mount point with a line break", {"add", "iso", "IMAGE", share_.path + "/a\nb", "--actor", "admin"},
         "mount point: a line break cannot be stored in the configuration (ERR_BAD_PARAMETER)"},
        {"a mount point that does not exist", {"add", "iso", "IMAGE", share_.path + "/no-such-folder", "--actor",
                                               "admin"},
         "mount point: the mount point " + share_.path +
             "/no-such-folder is not an empty folder, or does not exist: the folder does not exist"},
    };
    int fresh = 0;
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        for (std::string &arg : args) {
            if (arg == "MP")
                arg = mountPoint("fresh" + std::to_string(fresh++));
            if (arg == "IMAGE")
                arg = image_;
        }
        std::string before = conf();
        CliResult result = cli(args, "pw\n");
        EXPECT_EQ(kRefused, result.status) << describe(result);
        EXPECT_NE(std::string::npos, result.err.find(c.message)) << result.err;
        EXPECT_EQ(before, conf());
    }
    EXPECT_TRUE(root_.invocations("/bin/mount").empty());
    EXPECT_TRUE(root_.invocations("/usr/sbin/mount.nfs").empty());
    EXPECT_TRUE(root_.invocations("/usr/sbin/mount.cifs").empty());
}

/* A mount program that fails is told by its exit status and the first lines of
 * its standard error, in the add, the remount and the batch pass alike. */
TEST_F(ZelkmountCli, AFailedMountProgramIsToldByItsStatusAndWhatItSaid)
{
    StubOptions denied;
    // One status serves for all runs: the last entry of the list is repeated, so the add, the
    // remount and the batch pass below each see 32.
    denied.statuses = {32};
    // Prints an empty line and then four lines to standard error. The expected message skips the
    // empty one, joins the next three with "; " and leaves out the fourth.
    denied.shell = "printf '\\nmount.nfs: access denied by server while mounting 192.0.2.10:/export/a\\n"
                   "second line\\nthird line\\nfourth line\\n' >&2";
    root_.stubProgram("/usr/sbin/mount.nfs", denied);
    std::string mp = mountPoint("nfs");
    const std::string said = "mount.nfs exited with status 32: mount.nfs: access denied by server while mounting "
                             "192.0.2.10:/export/a; second line; third line";
    CliResult added = addNfs(mp);
    EXPECT_EQ(kMountFailed, added.status) << describe(added);
    EXPECT_NE(std::string::npos, added.err.find("failed: the mount failed: " + said + ";")) << added.err;
    EXPECT_EQ(std::string::npos, added.err.find("fourth line")) << added.err;

    // The failed add left a stored section, which is what the remount and the later mount-all work
    // on; without it both would have nothing to try.
    CliResult remount = cli({"remount", mp});
    EXPECT_EQ(kMountFailed, remount.status) << describe(remount);
    EXPECT_NE(std::string::npos, remount.err.find(said)) << remount.err;

    CliResult all = cli({"mount-all"});
    EXPECT_EQ(kMountFailed, all.status) << describe(all);
    EXPECT_NE(std::string::npos, all.err.find("mounting " + mp + " failed (status \"fail\"): " + said)) << all.err;
}

/* A program may echo what it was given: no password it got reaches a message,
 * whole or in part, whether it came through "PASSWD" or an option. */
TEST_F(ZelkmountCli, NoPasswordAppearsInAMountProgramsMessage)
{
    const std::string password = "Tr0ub4dor&3";
    StubOptions echoing;
    echoing.statuses = {32};
    // The shell of the stub expands PASSWD, so the real password is printed twice, once inside an
    // option list and once in running text. In the message both places have to show ***, with the
    // words around them kept.
    echoing.shell = "echo \"mount error: user=bob,pass=$PASSWD,vers=3.0 refused\" >&2; "
                    "echo \"retrying with $PASSWD\" >&2";
    root_.stubProgram("/usr/sbin/mount.cifs", echoing);
    CliResult added = cli({"add", "cifs", "//192.0.2.20/docs", mountPoint("cifs"), "--actor", "admin", "--account",
                           "bob", "--password-stdin"},
                          password + "\n");
    EXPECT_EQ(kMountFailed, added.status) << describe(added);
    EXPECT_NE(std::string::npos, added.err.find("mount.cifs exited with status 32: mount error: "
                                                "user=bob,pass=***,vers=3.0 refused; retrying with ***"))
        << added.err;
    // Searches for the first five characters and not for the whole word, so that a password that
    // was cut short would be found too.
    EXPECT_EQ(std::string::npos, added.err.find("Tr0ub")) << added.err;

    // A capture cut inside a long output leaves out its unfinished last line.
    StubOptions flood;
    flood.statuses = {32};
    // Each round prints "x", the 11 characters of the password and a blank, 13 bytes, so 2000
    // rounds make 26000 bytes without one line break. A capture that stops inside this line may
    // end in the middle of a password, where replacing the whole word would not find it; hence the
    // check for its first three characters.
    flood.shell = "i=0; while [ $i -lt 2000 ]; do printf 'x%s ' \"$PASSWD\" >&2; i=$((i+1)); done";
    root_.stubProgram("/usr/sbin/mount.cifs", flood);
    CliResult flooded = cli({"add", "cifs", "//192.0.2.20/docs", mountPoint("cifs2"), "--actor", "admin",
                             "--account", "bob", "--password-stdin"},
                            password + "\n");
    EXPECT_EQ(kMountFailed, flooded.status) << describe(flooded);
    EXPECT_NE(std::string::npos, flooded.err.find("mount.cifs exited with status 32")) << flooded.err;
    EXPECT_EQ(std::string::npos, flooded.err.find("Tr0")) << flooded.err;
}

TEST_F(ZelkmountCli, PasswordStdinWithoutALineIsAnErrorAnEmptyLineAnEmptyPassword)
{
    std::vector<std::string> args{"add", "cifs", "//192.0.2.20/docs", "MP", "--actor", "admin", "--account", "bob",
                                  "--password-stdin"};
    // Index 3 is the mount point, behind "add", "cifs" and the source. It is filled before each of
    // the three runs with a new folder, so a mount left by one run cannot get in the way of the
    // next.
    args[3] = mountPoint("none");
    CliResult none = cli(args, "");
    EXPECT_EQ(kUsage, none.status) << describe(none);
    EXPECT_NE(std::string::npos, none.err.find("no password: standard input ended without a line")) << none.err;
    EXPECT_TRUE(listJson().empty());

    args[3] = mountPoint("empty");
    // One empty line is an answer: the mount is made and PASSWD reaches the program with an empty
    // value. No input at all, as in the run before, is a usage error and stores nothing.
    CliResult empty = cli(args, "\n");
    EXPECT_EQ(kOk, empty.status) << describe(empty);
    std::vector<Invocation> runs = root_.invocations("/usr/sbin/mount.cifs");
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(std::optional<std::string>(""), runs[0].env["PASSWD"]);

    // A last line without its newline is a line.
    root_.clearMounts();
    args[3] = mountPoint("unterminated");
    CliResult unterminated = cli(args, "pw");
    EXPECT_EQ(kOk, unterminated.status) << describe(unterminated);
}

/* --verbose shows the library's messages as they happen; twice, every program
 * it runs as well. Where the system log has no socket the messages come to
 * standard error all the same, instead of being lost. */
TEST_F(ZelkmountCli, VerboseShowsTheLibrarysLogAndTwiceItsProgramRuns)
{
    StubOptions failing;
    failing.statuses = {32};
    root_.stubProgram("/usr/sbin/mount.nfs", failing);
    const std::string failureLine = "libzelkmount: nfsrecord:";
    const std::string runLine = "running /usr/sbin/mount.nfs 192.0.2.10:/export/a ";
    // The option is given behind the words of the subcommand here, while other tests put -v in
    // front of it; both places are expected to work.
    CliResult once = addNfs(mountPoint("once"), {"--verbose"});
    EXPECT_EQ(kMountFailed, once.status) << describe(once);
    EXPECT_NE(std::string::npos, once.err.find("Fail to mount.nfs 192.0.2.10:/export/a ")) << once.err;
    EXPECT_NE(std::string::npos, once.err.find(failureLine)) << once.err;
    EXPECT_EQ(std::string::npos, once.err.find(runLine)) << once.err;

    CliResult twice = addNfs(mountPoint("twice"), {"-vv"});
    EXPECT_EQ(kMountFailed, twice.status) << describe(twice);
    EXPECT_NE(std::string::npos, twice.err.find(runLine)) << twice.err;
    // The note that the program is started has to stand before the one about its exit status, so
    // the messages come in the order of events.
    EXPECT_LT(twice.err.find(runLine), twice.err.find("mount.nfs exited with status 32")) << twice.err;

    // Without -v the library writes to the system log alone, with or without
    // a socket for it: standard error holds the command's own line only.
    CliResult quiet = addNfs(mountPoint("quiet"));
    EXPECT_EQ(kMountFailed, quiet.status) << describe(quiet);
    EXPECT_EQ(std::string::npos, quiet.err.find("libzelkmount: ")) << quiet.err;
    EXPECT_EQ(std::string::npos, quiet.err.find(runLine)) << quiet.err;
    EXPECT_EQ(0u, quiet.err.find("zelkmount add nfs: mounting 192.0.2.10:/export/a on ")) << quiet.err;
    // Counting the line breaks shows that the command's own message is the whole of standard
    // error; a message of the library without the expected prefix would be noticed as a second
    // line.
    EXPECT_EQ(1, std::count(quiet.err.begin(), quiet.err.end(), '\n')) << quiet.err;
}

/* A configuration the user may not read says so, not that input failed. */
TEST_F(ZelkmountCli, AConfigurationThatMayNotBeReadSaysPermissionDenied)
{
    ASSERT_EQ(kOk, addIso(mountPoint("iso")).status);
    // With the root account this is enough, because the file still belongs to root and the command
    // is then run as another user. The owner of the file could still read it, which is why the
    // other branch takes away the last permissions.
    chmod(root_.confPath().c_str(), 0600);
    std::vector<std::string> args{"list"};
    if (geteuid() == 0) {
        // Root reads every file: the command runs as nobody, over a root it may walk and owns (a
        // private root of its own, so it acts directly rather than through the service).
        chmod(root_.path().c_str(), 0755);
        // The folder of the root is given to the user that will run the command, while the
        // configuration file inside keeps its owner. That user can walk to the file but cannot
        // open it.
        ASSERT_EQ(0, chown(root_.path().c_str(), 65534, 65534));
        // These are the arguments of setpriv: it changes user and group, drops the supplementary
        // groups, which could still grant access, and then starts zelkmount with "list".
        args = {"--reuid=65534", "--regid=65534", "--clear-groups", ZELKMOUNT_CLI, "list"};
    } else {
        chmod(root_.confPath().c_str(), 0);
    }
    CliResult listed = geteuid() == 0 ? CliProcess(args, "/usr/bin/setpriv").finish() : cli(args);
    EXPECT_EQ(1, listed.status) << describe(listed);
    EXPECT_NE(std::string::npos, listed.err.find("cannot read " + root_.confPath() + ": permission denied (MOXI_ERR_IO)"))
        << listed.err;
}

/* A hand-edited configuration that does not parse, or a failed save, is told
 * with the precise reason, not with the code's text alone. */
TEST_F(ZelkmountCli, AConfigurationThatCannotBeReadOrSavedSaysWhy)
{
    root_.writeFile("/usr/zelk/etc/mount.conf", "[general]\niso admin only = yes\nthis line is neither\n");
    CliResult listed = cli({"list"});
    EXPECT_EQ(1, listed.status) << describe(listed);
    EXPECT_NE(std::string::npos,
              listed.err.find("cannot read " + root_.confPath() +
                              ": line 3: neither a section header, a \"key = value\" line nor a comment "
                              "(MOXI_ERR_BAD_FORMAT)"))
        << listed.err;

    // A disk that takes no more: the command runs under a file size limit
    // that the new file passes.
    root_.removeFile("/usr/zelk/etc/mount.conf");
    std::string mp = mountPoint("iso");
    ASSERT_EQ(kOk, addIso(mp).status);
    const std::string before = conf();
    struct rlimit saved;
    // Resource limits and ignored signals pass on to a child process, so setting them in the test
    // process makes them apply to the command. The old values are kept to be put back.
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    // By default a write beyond the file size limit kills the process with this signal. Ignored,
    // the write fails with an error instead, and that is the error the command has to report.
    sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays, so an ordinary user can raise the soft
    // one again afterwards.
    struct rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    CliResult forgotten = cli({"forget", mp});
    // Restored before any assertion, because the limit also applies to the test process: its own
    // files, such as a report, would otherwise stop at 16 bytes.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(1, forgotten.status) << describe(forgotten);
    EXPECT_NE(std::string::npos,
              forgotten.err.find("cannot save " + root_.confPath() +
                                 "; it is left as it was: writing the new file failed: file too large (MOXI_ERR_IO)"))
        << forgotten.err;
    EXPECT_EQ(before, conf());
}

/* A section edited by hand bypasses the record's setter: the mount still never runs. */
TEST_F(ZelkmountCli, HandEditedSourceWithAnOptionNeverReachesMountCifs)
{
    std::string mp = mountPoint("cifs");
    ASSERT_EQ(kOk, cli({"add", "cifs", "//192.0.2.20/docs", mp, "--actor", "admin", "--account", "OFFICE\\bob",
                        "--password-stdin"}, "pw\n").status);
    root_.clearMounts();   // the stub mounted it; the hand-edited section starts unmounted
    std::string edited = conf();
    size_t at = edited.find("source = //192.0.2.20/docs");
    // Guards the replacement that follows: with a position that was not found, replace() would
    // throw instead of showing the text that was searched.
    ASSERT_NE(std::string::npos, at) << edited;
    edited.replace(at, strlen("source = //192.0.2.20/docs"), "source = //192.0.2.20/docs,ip=127.0.0.1");
    root_.writeFile("/usr/zelk/etc/mount.conf", edited);
    root_.clearInvocations("/usr/sbin/mount.cifs");

    // The plan has to give the reason why the stored source is not usable. The remount and the
    // pass after it are then held to the same rule: both fail, the status becomes "fail" and the
    // mount program has no run in its log.
    CliResult dry = cli({"remount", mp, "--dry-run"});
    EXPECT_NE(std::string::npos, dry.out.find("\"//192.0.2.20/docs,ip=127.0.0.1\" cannot be used: the share holds a "
                                              "comma")) << describe(dry);
    CliResult remount = cli({"remount", mp});
    EXPECT_EQ(kMountFailed, remount.status) << describe(remount);
    CliResult all = cli({"mount-all"});
    EXPECT_EQ(kMountFailed, all.status) << describe(all);
    EXPECT_EQ("\"fail\"", listJson()[0]["status"].dump());
    EXPECT_TRUE(root_.invocations("/usr/sbin/mount.cifs").empty());
}

TEST_F(ZelkmountCli, NonAdministratorIsRefusedWhereTheKindIsForAdministratorsOnly)
{
    // Both settings are written out, so the test does not depend on their defaults. The same image
    // is then offered by both users, which leaves the actor as the one difference between refusal
    // and success.
    ASSERT_EQ(kOk, cli({"privilege", "set", "--iso-admin-only", "yes", "--remote-admin-only", "no"}).status);
    CliResult refused = cli({"add", "iso", image_, mountPoint("bob-iso"), "--actor", "bob"});
    EXPECT_EQ(kRefused, refused.status) << describe(refused);
    EXPECT_NE(std::string::npos, refused.err.find("administrators")) << refused.err;
    EXPECT_TRUE(listJson().empty());
    CliResult admin = cli({"add", "iso", image_, mountPoint("admin-iso"), "--actor", "admin"});
    EXPECT_EQ(kOk, admin.status) << describe(admin);
}

TEST_F(ZelkmountCli, FailedMountIsKeptWithStatusFail)
{
    StubOptions failing;
    failing.statuses = {32};
    root_.stubProgram("/bin/mount", failing);
    std::string mp = mountPoint("iso");
    CliResult added = addIso(mp, {"--auto"});
    EXPECT_EQ(kMountFailed, added.status) << describe(added);
    EXPECT_NE(std::string::npos, added.err.find("\"fail\"")) << added.err;
    EXPECT_EQ(2u, root_.invocations("/bin/mount").size());   // UDF, then ISO 9660
    nlohmann::json list = listJson();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(mp, list[0]["mount_point"]);
    EXPECT_EQ("fail", list[0]["status"]);
}

/* Waits (10 s at most) until a stub program has made the file: true once it is there. */
bool awaitFile(const TempRoot &root, const std::string &absolute)
{
    // 100000 looks with 100 microseconds between them make the 10 s. The step is short because one
    // test measures a delay of 0 to 4000 microseconds from the moment the file is seen; a coarse
    // step would blur it.
    for (int i = 0; i < 100000; ++i) {
        if (root.exists(absolute))
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
}

/* Where a test stops an add: a stub program makes "/stub/reached" and waits
 * there (10 s at most) until the test makes "/stub/release". */
enum class AddStep {
    BeforeTheMountProgram,   /* the limit's look for a free loop device, inside doMount */
    WhileTheMountProgramRuns,/* the mount program started, nothing mounted yet */
    AfterTheMountBeforeSave, /* the mount is in the table, the program not yet ended */
};

// The kill hits zelkmount alone, and a mount program that is already running carries on. So the
// mount is made in the two cases that pause inside /bin/mount, and is missing in the case that
// pauses in losetup, where /bin/mount has not been started yet.
struct KilledAddCase {
    const char *name;
    AddStep step;
    bool mountedAfter;   /* the paused program, let go after the kill, made the mount */
};

// The test framework finds this function by the type of its argument, so it has to stand in the
// namespace of KilledAddCase.
void PrintTo(const KilledAddCase &c, std::ostream *os)
{
    *os << c.name;
}

class ZelkmountKilledAdd : public ZelkmountCli, public ::testing::WithParamInterface<KilledAddCase> {
protected:
    void SetUp() override
    {
        ZelkmountCli::SetUp();
        // An unmount takes its mount out of the table, as a real one does.
        StubOptions umount;
        // Empties the whole table and not just one entry, which is enough here because these tests
        // have a single mount. The path is resolved to the place below the temporary root, since
        // the stub's shell works on real paths.
        umount.shell = "printf '' >" + root_.sys("/proc/mounts");
        root_.stubProgram("/bin/umount", umount);
    }

    static const char *pausedProgram(AddStep step)
    {
        // Two of the three steps pause inside the same program; they differ in whether the wait
        // comes before or after the stub puts its mount in the table.
        return step == AddStep::BeforeTheMountProgram ? "/sbin/losetup" : "/bin/mount";
    }

    /* Starts "zelkmount add iso" on mp, stops it with SIGKILL at the case's
     * step (after whilePaused ran there) and lets the paused program end. */
    void addKilledAt(AddStep step, const std::string &mp, const std::vector<std::string> &extra,
                     const std::function<void()> &whilePaused = {})
    {
        // The shell first reports that it has arrived and then looks for the release file up to
        // 1000 times, 0.01 s apart, about 10 s. The bound keeps a stub from staying behind for
        // ever when a test ends early.
        const std::string wait = "touch " + root_.sys("/stub/reached") + "; i=0; while [ ! -e " +
                                 root_.sys("/stub/release") + " ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i + 1)); done";
        StubOptions stub;
        if (step == AddStep::BeforeTheMountProgram) {
            stub.output = "/dev/loop7\n";
            // losetup is also called with other arguments, such as -d, so the stub waits just for
            // the search with -f. The output has to be set again, because the new stub replaces
            // the one from the fixture.
            stub.shellFirst = "if [ \"$1\" = -f ]; then " + wait + "; fi";
        } else if (step == AddStep::WhileTheMountProgramRuns) {
            stub.shellFirst = wait;
        } else {
            // shell runs after the stub has put the mount in the table, shellFirst before it. That
            // is the whole difference between this step and the one above.
            stub.shell = wait;
        }
        root_.stubProgram(pausedProgram(step), stub);
        std::vector<std::string> args{"add", "iso", image_, mp, "--actor", "admin"};
        args.insert(args.end(), extra.begin(), extra.end());
        CliProcess add(args);
        const bool reached = awaitFile(root_, "/stub/reached");
        if (reached && whilePaused)
            whilePaused();
        // The kill and the release are done even when the step was not reached, and the assertion
        // comes after both, so a failing test leaves no stub waiting.
        add.sendSignal(SIGKILL);
        // Written after the kill and not before: released earlier, the program could end while
        // zelkmount still lives, and the add might go on to save its outcome.
        root_.writeFile("/stub/release", "");
        CliResult killed = add.finish();
        // In this function a failed ASSERT returns to the calling test, which then goes on; the
        // message here is the one that explains the failures that follow it.
        ASSERT_TRUE(reached) << "the add never reached the step: " << describe(killed);
        EXPECT_EQ(-1, killed.status) << describe(killed);
        // The paused program is a child of the killed command, so finish() does not wait for it.
        // Without this wait it could still change the mount table while the next commands read it.
        ASSERT_TRUE(root_.waitForStubRuns(pausedProgram(step)));
        // The programs as they were, for the commands after the kill.
        StubOptions losetup;
        losetup.output = "/dev/loop7\n";
        root_.stubProgram("/sbin/losetup", losetup);
        root_.stubProgram("/bin/mount");
        // The boot pass test counts the runs of /bin/mount after the kill, so the run that
        // belonged to the killed add is taken out of the log.
        root_.clearInvocations("/bin/mount");
    }

    /* How many entries of the fake table are mounts on mp. */
    size_t tableEntriesOn(const std::string &mp) const
    {
        const std::string table = root_.readFile("/proc/mounts");
        size_t count = 0;
        // The blanks on both sides make the match a whole field, so a mount on a folder whose path
        // merely begins with mp is not counted. The search goes on one character behind each
        // match.
        for (size_t at = table.find(" " + mp + " "); at != std::string::npos; at = table.find(" " + mp + " ", at + 1))
            ++count;
        return count;
    }
};

TEST_P(ZelkmountKilledAdd, LeavesAStoredMountThatListTellsAndUmountTakes)
{
    const KilledAddCase &c = GetParam();
    std::string mp = mountPoint("iso");
    // Runs while the add is paused and alive. The references it captures are still valid, because
    // addKilledAt() calls it before it returns.
    addKilledAt(c.step, mp, {}, [&] {
        // The add holds the lock throughout; a reader sees the mount stored, not yet mounted.
        CliResult forget = cli({"--lock-wait", "0", "forget", mp});
        // A wait of 0 seconds makes the command give up at once instead of waiting for a lock that
        // cannot be released while the add is paused.
        EXPECT_EQ(kBusy, forget.status) << describe(forget);
        nlohmann::json during = listJson();
        ASSERT_EQ(1u, during.size());
        // The add stores the section as failed before it starts any program and corrects the
        // status once the mount is made. A kill in between therefore leaves a section that can be
        // found and taken away, and not a mount nobody knows of.
        EXPECT_EQ("fail", during[0]["status"]);
        EXPECT_EQ(c.step == AddStep::AfterTheMountBeforeSave, during[0]["mounted"]);
    });

    nlohmann::json list = listJson();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(mp, list[0]["mount_point"]);
    EXPECT_EQ("fail", list[0]["status"]);
    EXPECT_EQ(c.mountedAfter, list[0]["mounted"]);
    // The section left by the killed add counts as configured, so the same add is refused until an
    // umount or a forget has removed it; the last add of this test shows that it then succeeds.
    CliResult again = cli({"add", "iso", image_, mp, "--actor", "admin"});
    EXPECT_EQ(kRefused, again.status) << describe(again);
    EXPECT_NE(std::string::npos, again.err.find("is configured already; umount or forget it first")) << again.err;

    // Works for both outcomes of the kill: with a mount in the table it is unmounted and
    // forgotten, without one the section is just forgotten, and the message tells which of the two
    // happened.
    CliResult undone = cli({"umount", mp});
    EXPECT_EQ(kOk, undone.status) << describe(undone);
    EXPECT_NE(std::string::npos,
              undone.out.find(c.mountedAfter ? "unmounted and forgot " + mp : "forgot " + mp + ": it was not mounted"))
        << undone.out;
    EXPECT_TRUE(listJson().empty());
    EXPECT_EQ(0u, tableEntriesOn(mp));
    CliResult fresh = cli({"add", "iso", image_, mp, "--actor", "admin"});
    EXPECT_EQ(kOk, fresh.status) << describe(fresh);
}

TEST_P(ZelkmountKilledAdd, AutomaticMountIsMountedOnceByTheBootPass)
{
    const KilledAddCase &c = GetParam();
    std::string mp = mountPoint("iso");
    addKilledAt(c.step, mp, {"--auto"});
    CliResult pass = cli({"mount-all", "--auto-only"});
    EXPECT_EQ(kOk, pass.status) << describe(pass);
    // If the killed add's program has made the mount, the pass may not run the program again; if
    // not, it has to run it once. Both ways end with one table entry and the status corrected from
    // "fail" to "connected".
    EXPECT_EQ(c.mountedAfter ? 0u : 1u, root_.invocations("/bin/mount").size());
    EXPECT_EQ(1u, tableEntriesOn(mp));
    nlohmann::json list = listJson();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("connected", list[0]["status"]);
    EXPECT_EQ(true, list[0]["mounted"]);
}

// The names given by the function at the end become part of the test names, so they have to differ
// and may hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, ZelkmountKilledAdd,
    ::testing::Values(KilledAddCase{"BeforeTheMountProgram", AddStep::BeforeTheMountProgram, false},
                      KilledAddCase{"WhileTheMountProgramRuns", AddStep::WhileTheMountProgramRuns, true},
                      KilledAddCase{"AfterTheMountBeforeTheSave", AddStep::AfterTheMountBeforeSave, true}),
    [](const ::testing::TestParamInfo<KilledAddCase> &param) { return std::string(param.param.name); });

// A kill at a growing delay after the mount program has mounted lands before,
// during or after the save of the outcome: every one leaves a mount umount takes.
TEST_F(ZelkmountKilledAdd, KilledAsItSavesTheOutcomeLeavesAMountUmountTakes)
{
    std::string mp = mountPoint("iso");
    StubOptions mount;
    // Runs when the mount is already in the table, so the marker tells the moment from which the
    // delay of each round is counted.
    mount.shell = "touch " + root_.sys("/stub/mounted");
    // Nine rounds, from 0 to 4000 microseconds in steps of 500. Where each kill lands depends on
    // the machine, so the checks below accept every outcome that keeps the rule and do not expect
    // a particular one.
    for (int delayUs = 0; delayUs <= 4000; delayUs += 500) {
        SCOPED_TRACE("killed " + std::to_string(delayUs) + " us after the mount");
        // The marker of the previous round has to go, or the wait below would end at once and the
        // kill would come before this round's mount.
        root_.removeFile("/stub/mounted");
        root_.stubProgram("/bin/mount", mount);
        CliProcess add({"add", "iso", image_, mp, "--actor", "admin"});
        const bool mounted = awaitFile(root_, "/stub/mounted");
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        add.sendSignal(SIGKILL);
        CliResult killed = add.finish();
        ASSERT_TRUE(mounted) << describe(killed);
        ASSERT_TRUE(root_.waitForStubRuns("/bin/mount"));
        nlohmann::json list = listJson();
        ASSERT_EQ(1u, list.size()) << describe(killed);
        EXPECT_EQ(true, list[0]["mounted"]);
        const std::string status = list[0]["status"];
        EXPECT_TRUE(status == "fail" || status == "connected") << status;
        // The command may have ended before the signal reached it. Its status is then 0, and in
        // that case the saved status must already be "connected"; after a real kill either status
        // is allowed.
        EXPECT_TRUE(killed.status == -1 || (killed.status == kOk && status == "connected")) << describe(killed);
        // Besides being checked, this brings configuration and table back to empty, which the next
        // round needs to add the same mount point again.
        CliResult undone = cli({"umount", mp});
        ASSERT_EQ(kOk, undone.status) << describe(undone);
        EXPECT_NE(std::string::npos, undone.out.find("unmounted and forgot " + mp)) << undone.out;
        EXPECT_TRUE(listJson().empty());
        EXPECT_EQ(0u, tableEntriesOn(mp));
    }
}

TEST_F(ZelkmountKilledAdd, ASaveThatFailsAfterTheMountTakesItDownAndSaysWhatIsStored)
{
    std::string mp = mountPoint("iso");
    const std::string etc = root_.sys("/usr/zelk/etc");
    StubOptions mount;
    // The configuration's folder goes away while the mount runs: the save after it fails.
    mount.shell = "mv " + etc + " " + etc + ".away && touch " + etc;
    root_.stubProgram("/bin/mount", mount);
    CliResult added = cli({"add", "iso", image_, mp, "--actor", "admin"});
    // Puts the folder back before anything reads the configuration. The file that took its place
    // has to be removed first, because a directory cannot be renamed onto a file.
    unlink(etc.c_str());
    ASSERT_EQ(0, rename((etc + ".away").c_str(), etc.c_str()));
    EXPECT_EQ(1, added.status) << describe(added);
    EXPECT_NE(std::string::npos, added.err.find("cannot save " + root_.confPath() + " after mounting " + image_ +
                                                " on " + mp + "; the mount stays stored with status \"fail\""))
        << added.err;
    // The save failed after the mount was made, so the command takes the mount down again. What is
    // left is the section as first stored, with status "fail" and nothing mounted, which agrees
    // with the message.
    EXPECT_EQ(1u, root_.invocations("/bin/umount").size());
    EXPECT_EQ(0u, tableEntriesOn(mp));
    nlohmann::json list = listJson();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("fail", list[0]["status"]);
    EXPECT_EQ(false, list[0]["mounted"]);
}

TEST_F(ZelkmountCli, UmountUnmountsAndForgetsForgetRunsNothing)
{
    std::string kept = mountPoint("kept");
    std::string gone = mountPoint("gone");
    ASSERT_EQ(kOk, addIso(kept).status);
    ASSERT_EQ(kOk, addNfs(gone).status);
    root_.addMount("/dev/loop7", kept, "iso9660");

    // A failed unmount leaves the mount configured.
    StubOptions failing;
    // The statuses are used run by run: the first unmount fails with 1 and the section has to
    // stay, the second succeeds and the section goes.
    failing.statuses = {1, 0};
    root_.stubProgram("/bin/umount", failing);
    CliResult failed = cli({"umount", kept});
    EXPECT_EQ(kMountFailed, failed.status) << describe(failed);
    EXPECT_EQ(2u, listJson().size());

    CliResult unmounted = cli({"umount", kept + "/"});
    ASSERT_EQ(kOk, unmounted.status) << describe(unmounted);
    std::vector<Invocation> umounts = root_.invocations("/bin/umount");
    ASSERT_EQ(2u, umounts.size());
    // The second run is the one that succeeded. The trailing slash from the command line is gone,
    // and an image is unmounted with -R alone, without the flags that network mounts get.
    EXPECT_EQ((std::vector<std::string>{"-R", kept}), argsOf(umounts[1]));
    // The log also holds the searches for a free device made by the add, so just the last entry is
    // looked at: after the unmount the loop device has to be detached.
    std::vector<Invocation> detach = root_.invocations("/sbin/losetup");
    ASSERT_FALSE(detach.empty());
    EXPECT_EQ((std::vector<std::string>{"-d", "/dev/loop7"}), argsOf(detach.back()));

    root_.clearInvocations("/bin/umount");
    CliResult forgotten = cli({"forget", gone});
    EXPECT_EQ(kOk, forgotten.status) << describe(forgotten);
    EXPECT_TRUE(listJson().empty());
    EXPECT_TRUE(root_.invocations("/bin/umount").empty());

    // Neither mount is configured any more at this point, and the three commands that need a
    // stored mount have to refuse the name in the same way.
    for (const char *command : {"umount", "forget", "remount"}) {
        SCOPED_TRACE(zelkEscapeText(command));
        CliResult unknown = cli({command, gone});
        EXPECT_EQ(kRefused, unknown.status) << describe(unknown);
        EXPECT_NE(std::string::npos, unknown.err.find("no mount is configured")) << unknown.err;
    }
}

TEST_F(ZelkmountCli, ForgetRefusesAMountedMount)
{
    std::string mp = mountPoint("iso");
    ASSERT_EQ(kOk, addIso(mp).status);
    root_.addMount("/dev/loop7", mp, "iso9660");
    // Forgetting would leave a mount that no section describes, so the command refuses and the
    // section is still there afterwards.
    CliResult refused = cli({"forget", mp});
    EXPECT_EQ(kRefused, refused.status) << describe(refused);
    EXPECT_EQ(1u, listJson().size());
}

// The command's "mounted" is the library's: by the folder's kernel name, also
// when the shared folder is registered through a link.
TEST_F(ZelkmountCli, MountedAsTheLibraryJudgesItOnAShareRegisteredThroughALink)
{
    std::string real;
    // mp goes through the link and real is the resolved folder. The table entry below uses the
    // resolved path, so the two match just when the command resolves the mount point before it
    // compares.
    std::string mp = folderOnALinkedShare("iso", &real);
    ASSERT_EQ(kOk, addIso(mp).status);
    root_.addMount("/dev/loop7", std::string(real) + "/iso", "iso9660");
    EXPECT_EQ(true, listJson()[0]["mounted"]);
    CliResult table = cli({"list"});
    EXPECT_NE(std::string::npos, table.out.find(" yes ")) << table.out;
    CliResult refused = cli({"forget", mp});
    EXPECT_EQ(kRefused, refused.status) << describe(refused);
}

// check: the library's health of each configured mount, as a table and as
// JSON; 0 only when every mount checked is ok.
TEST_F(ZelkmountCli, CheckTellsTheHealthOfEachMountAndIsOkOnlyWhenAllAre)
{
    std::string iso = mountPoint("iso");
    std::string nfs = mountPoint("nfs");
    ASSERT_EQ(kOk, addIso(iso).status);
    ASSERT_EQ(kOk, addNfs(nfs).status);

    // Nothing is mounted yet, since the add helpers cleared the table. The check reports this in
    // its table and with the exit code of a failed mount, although the command itself worked.
    CliResult none = cli({"check"});
    EXPECT_EQ(kMountFailed, none.status) << describe(none);
    EXPECT_NE(std::string::npos, none.out.find("HEALTH")) << none.out;
    EXPECT_NE(std::string::npos, none.out.find("not mounted  iso   " + iso)) << none.out;

    root_.addMount("/dev/loop7", iso, "iso9660");
    // The table gives the type as nfs4, as Linux does for version 4, and the section says nfs; the
    // two have to be accepted as the same kind.
    root_.addMount("192.0.2.10:/export/a", nfs, "nfs4");
    CliResult all = cli({"check"});
    EXPECT_EQ(kOk, all.status) << describe(all);
    EXPECT_NE(std::string::npos, all.out.find("ok      iso   " + iso)) << all.out;
    EXPECT_NE(std::string::npos, all.out.find("ok      nfs   " + nfs)) << all.out;

    // The export on another folder; and a folder the table lists that no longer exists.
    root_.clearMounts();
    root_.addMount("/dev/loop7", iso, "iso9660");
    root_.addMount("192.0.2.10:/export/a", share_.path + "/elsewhere", "nfs");
    CliResult json = cli({"check", "--json", "--timeout", "2"});
    EXPECT_EQ(kMountFailed, json.status) << describe(json);
    // The ordered parser keeps the printed order of the keys, which the comparison below includes.
    nlohmann::ordered_json report = nlohmann::ordered_json::parse(json.out);
    ASSERT_EQ(2u, report.size());
    std::vector<std::string> keys;
    for (auto it = report[0].begin(); it != report[0].end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ((std::vector<std::string>{"mount_point", "type", "source", "health", "error"}), keys);
    EXPECT_EQ(iso, report[0]["mount_point"]);
    EXPECT_EQ("ok", report[0]["health"]);
    EXPECT_TRUE(report[0]["error"].is_null());
    EXPECT_EQ("192.0.2.10:/export/a", report[1]["source"]);
    EXPECT_EQ("mounted elsewhere", report[1]["health"]);

    // Removes the mount point while the table still lists it. The check then cannot open the
    // folder, which is a different result from finding it unmounted. The call succeeds because the
    // folder is empty.
    ASSERT_EQ(0, rmdir(iso.c_str()));
    CliResult gone = cli({"check", "--json", iso});
    EXPECT_EQ(kMountFailed, gone.status) << describe(gone);
    nlohmann::json one = nlohmann::json::parse(gone.out);
    ASSERT_EQ(1u, one.size());
    // health and error exclude each other: a check that came to a result has a health and a null
    // error, and one that could not be made has a null health and the reason as its error.
    EXPECT_TRUE(one[0]["health"].is_null());
    EXPECT_NE(std::string::npos, one[0]["error"].get<std::string>().find("ERR_OPEN_FAILED")) << gone.out;
    EXPECT_NE(std::string::npos, gone.err.find("zelkmount check: cannot check " + iso)) << gone.err;
}

// A folder that holds another source than its section's is not ok, whatever
// it answers: check says so, in the table and in JSON alike.
TEST_F(ZelkmountCli, CheckTellsAFolderHoldingAnotherSource)
{
    std::string iso = mountPoint("iso");
    ASSERT_EQ(kOk, addIso(iso).status);
    // Gives a second loop device another image behind it. The mount on the configured folder uses
    // that device, so folder and type are right and just the source is wrong.
    root_.writeFile("/sys/block/loop8/loop/backing_file", share_.path + "/images/other.iso\n");
    root_.addMount("/dev/loop8", iso, "iso9660");
    CliResult table = cli({"check"});
    EXPECT_EQ(kMountFailed, table.status) << describe(table);
    EXPECT_NE(std::string::npos, table.out.find("holding another source  iso   " + iso)) << table.out;
    CliResult json = cli({"check", "--json"});
    EXPECT_EQ(kMountFailed, json.status) << describe(json);
    nlohmann::json report = nlohmann::json::parse(json.out);
    ASSERT_EQ(1u, report.size());
    EXPECT_EQ("holding another source", report[0]["health"]);
    EXPECT_TRUE(report[0]["error"].is_null());
}

// A stored CIFS source without its leading pair never names another host: the
// pass refuses it with the reason and runs nothing, check reports the reason,
// also while the folder holds a mount.
TEST_F(ZelkmountCli, AStoredCifsSourceWithoutItsLeadingPairIsRefusedWithTheReason)
{
    const std::string rule = "a CIFS source begins with // or \\\\";
    std::string mp = mountPoint("cifs");
    ASSERT_EQ(kOk, cli({"add", "cifs", "//192.0.2.20/docs", mp, "--actor", "admin", "--account", "OFFICE\\bob",
                        "--password-stdin"}, "pw\n").status);
    root_.clearMounts();
    std::string edited = conf();
    size_t at = edited.find("source = //192.0.2.20/docs");
    ASSERT_NE(std::string::npos, at) << edited;
    // Takes the two slashes away and leaves the rest, which gives a source that the add command
    // itself would have refused.
    edited.replace(at, strlen("source = //192.0.2.20/docs"), "source = 192.0.2.20/docs");
    root_.writeFile("/usr/zelk/etc/mount.conf", edited);
    root_.clearInvocations("/usr/sbin/mount.cifs");

    CliResult dry = cli({"mount-all", "--dry-run"});
    EXPECT_NE(std::string::npos, dry.out.find(rule)) << describe(dry);
    CliResult all = cli({"mount-all"});
    EXPECT_EQ(kMountFailed, all.status) << describe(all);
    EXPECT_NE(std::string::npos, all.err.find(rule)) << all.err;
    EXPECT_TRUE(root_.invocations("/usr/sbin/mount.cifs").empty());
    EXPECT_EQ("fail", listJson()[0]["status"]);

    // The mount in the table is on the host that results when the first two characters of the
    // stored source are dropped as if they were the leading pair. It must not make the check
    // report "ok": the answer has to be the error both with and without it.
    for (bool mounted : {false, true}) {
        SCOPED_TRACE(mounted ? "a mount there" : "nothing there");
        if (mounted)
            root_.addMount("//2.0.2.20/docs", mp, "cifs");
        CliResult check = cli({"check", "--json"});
        EXPECT_EQ(kMountFailed, check.status) << describe(check);
        nlohmann::json report = nlohmann::json::parse(check.out);
        ASSERT_EQ(1u, report.size());
        EXPECT_TRUE(report[0]["health"].is_null());
        EXPECT_NE(std::string::npos, report[0]["error"].get<std::string>().find(rule + " (ERR_BAD_SOURCE)"))
            << check.out;
    }
}

TEST_F(ZelkmountCli, CheckRefusesAMountPointThatIsNotConfiguredAndATimeoutOutOfRange)
{
    std::string iso = mountPoint("iso");
    ASSERT_EQ(kOk, addIso(iso).status);
    root_.addMount("/dev/loop7", iso, "iso9660");
    EXPECT_EQ(kOk, cli({"check", iso + "/"}).status) << "named as the section is, less a trailing slash";

    const std::string stranger = share_.path + "/not-configured";
    // One name is valid and mounted, the other is not configured. The names are judged before any
    // check is made, so the valid one is not reported either.
    CliResult refused = cli({"check", iso, stranger});
    EXPECT_EQ(kRefused, refused.status) << describe(refused);
    EXPECT_NE(std::string::npos, refused.err.find(stranger)) << refused.err;
    EXPECT_EQ("", refused.out) << "nothing is checked when a name is wrong";

    // 0 and 301 lie one outside the range of 1 to 300 on either side; the third is no number. All
    // three are told by the range.
    for (const char *timeout : {"0", "301", "soon"}) {
        SCOPED_TRACE(timeout);
        CliResult usage = cli({"check", "--timeout", timeout});
        EXPECT_EQ(kUsage, usage.status) << describe(usage);
        EXPECT_NE(std::string::npos, usage.err.find("1 to 300 seconds")) << usage.err;
    }
}

// check's table writes a stored name as list does: a blank or a control
// character cannot split a cell or steer the terminal.
TEST_F(ZelkmountCli, CheckTableEscapesNamesAsListDoes)
{
    std::string mp = mountPoint("my disc\x1b");
    ASSERT_EQ(kOk, addIso(mp).status);
    CliResult table = cli({"check"});
    std::string escaped = share_.path + "/my\\x20disc\\x1b";
    EXPECT_NE(std::string::npos, table.out.find("not mounted  iso   " + escaped)) << table.out;
    CliResult listed = cli({"list", "-n", "-r", "-o", "MOUNTPOINT"});
    EXPECT_EQ(escaped + "\n", listed.out);
}

TEST_F(ZelkmountCli, RemountUnmountsAndMountsAgain)
{
    std::string mp = mountPoint("nfs");
    ASSERT_EQ(kOk, addNfs(mp).status);
    root_.addMount("192.0.2.10:/export/a", mp, "nfs");
    root_.clearInvocations("/usr/sbin/mount.nfs");
    // The stub empties the mount table as it runs, so the folder no longer counts as mounted when
    // the remount goes on to mount it again.
    StubOptions unmounting;
    unmounting.shell = ": >" + root_.sys("/proc/mounts");
    root_.stubProgram("/bin/umount", unmounting);
    CliResult remounted = cli({"remount", mp});
    EXPECT_EQ(kOk, remounted.status) << describe(remounted);
    ASSERT_EQ(1u, root_.invocations("/bin/umount").size());
    // An NFS mount is unmounted with force and lazily (-f and -l) in addition to -R, unlike an
    // image. The flag from the CIFS setting plays no part here.
    EXPECT_EQ((std::vector<std::string>{"-R", "-f", "-l", mp}), argsOf(root_.invocations("/bin/umount")[0]));
    EXPECT_EQ(1u, root_.invocations("/usr/sbin/mount.nfs").size());
    EXPECT_EQ("connected", listJson()[0]["status"]);
}

TEST_F(ZelkmountCli, AMountWhosePasswordNoLongerDeciphersIsUnmountedButNotMounted)
{
    std::string cifs = mountPoint("cifs");
    std::string idle = mountPoint("idle");
    std::string odd = mountPoint("odd");
    // Builds a section whose password value is no enciphered text, so deciphering fails while the
    // other keys are in order. The two mounts made with it differ in mount point and stored
    // status.
    auto undecipherable = [](const std::string &mp, const char *status) {
        return "[" + mp + "]\nmount point = " + mp + "\ntype = cifs\nsource = //192.0.2.20/docs\n"
               "actor = admin\nadvance options = \naccount = bob\ncharset = utf8\npassword = not-enciphered\n"
               "auto mount = yes\nstatus = " + status + "\n";
    };
    // Writes the whole file instead of using add, because add would encipher a password properly
    // and would refuse the type floppy.
    root_.writeFile("/usr/zelk/etc/mount.conf",
                    "[general]\niso admin only = no\nremote admin only = no\n" + undecipherable(cifs, "connected") +
                    undecipherable(idle, "disconnected") +
                    "[" + odd + "]\nmount point = " + odd + "\ntype = floppy\nsource = /dev/fd0\nactor = admin\n"
                    "advance options = \nauto mount = yes\n");
    // Mounting needs the password: a failure, notified, the status left as it was.
    CliResult pass = cli({"mount-all", "--auto-only"});
    EXPECT_EQ(kMountFailed, pass.status) << describe(pass);
    EXPECT_NE(std::string::npos, pass.err.find(odd + " is removed: its type is not recognised")) << pass.err;
    EXPECT_NE(std::string::npos, pass.err.find(cifs + " cannot be mounted: its stored password cannot be deciphered"))
        << pass.err;
    // Two mounts failed in this pass and one notification is expected: it tells of the pass and
    // not of the single mount.
    EXPECT_EQ(1u, awaitInvocations(root_, kNotifier, 1).size());
    EXPECT_EQ("connected", listJson()[0]["status"]);

    // The password is needed for the second half of a remount. The command finds that out before
    // the first half, so no unmount is run and a working mount would not be lost.
    CliResult remount = cli({"remount", cifs});
    EXPECT_EQ(1, remount.status) << describe(remount);
    EXPECT_NE(std::string::npos, remount.err.find("password cannot be deciphered")) << remount.err;
    EXPECT_TRUE(root_.invocations("/bin/umount").empty());
    EXPECT_TRUE(root_.invocations("/usr/sbin/mount.cifs").empty());

    // Unmounting needs no password.
    root_.addMount("//192.0.2.20/docs", cifs, "cifs");
    CliResult planned = cli({"umount", cifs, "--dry-run"});
    EXPECT_EQ(kOk, planned.status) << describe(planned);
    EXPECT_NE(std::string::npos, planned.out.find(root_.sys("/bin/umount") + " -f -R -l " + cifs + "\n"))
        << planned.out;
    CliResult umount = cli({"umount", cifs});
    EXPECT_EQ(kOk, umount.status) << describe(umount);
    EXPECT_NE(std::string::npos, umount.out.find("unmounted and forgot " + cifs)) << umount.out;
    // One unmount so far, with the flag of the CIFS setting in front of -R and -l. The section is
    // forgotten; the one left is the idle mount, because the pass above has removed the section of
    // unknown type.
    ASSERT_EQ(1u, root_.invocations("/bin/umount").size());
    EXPECT_EQ((std::vector<std::string>{"-f", "-R", "-l", cifs}), argsOf(root_.invocations("/bin/umount")[0]));
    ASSERT_EQ(1u, listJson().size());

    // Forgetting runs no program and needs no password, so the count of unmounts stays at 1 and
    // the mount program still has no run.
    CliResult forgotten = cli({"forget", idle});
    EXPECT_EQ(kOk, forgotten.status) << describe(forgotten);
    EXPECT_TRUE(listJson().empty());
    EXPECT_EQ(1u, root_.invocations("/bin/umount").size());
    EXPECT_TRUE(root_.invocations("/usr/sbin/mount.cifs").empty());
}

TEST_F(ZelkmountCli, UnmountingAndTighteningNeedNoPassword)
{
    std::string cifs = mountPoint("cifs");
    root_.writeFile("/usr/zelk/etc/mount.conf",
                    "[general]\niso admin only = no\nremote admin only = no\n"
                    "[" + cifs + "]\nmount point = " + cifs + "\ntype = cifs\nsource = //192.0.2.20/docs\n"
                    "actor = bob\nadvance options = \naccount = bob\ncharset = utf8\npassword = not-enciphered\n"
                    "auto mount = yes\nstatus = connected\n");
    root_.addMount("//192.0.2.20/docs", cifs, "cifs");
    // The pass over all mounts keeps the section and sets it to "disconnected". Tightening the
    // rule further down removes it, because its actor bob is no administrator.
    CliResult all = cli({"umount-all", "--type", "cifs"});
    EXPECT_EQ(kOk, all.status) << describe(all);
    EXPECT_EQ("disconnected", listJson()[0]["status"]);

    CliResult set = cli({"privilege", "set", "--remote-admin-only", "yes"});
    EXPECT_EQ(kOk, set.status) << describe(set);
    EXPECT_NE(std::string::npos, set.out.find(cifs + " (cifs, actor bob)")) << set.out;
    EXPECT_NE(std::string::npos, set.out.find("remote admin only: yes")) << set.out;
    EXPECT_TRUE(listJson().empty());
    // One run belongs to umount-all and one to the privilege change; neither was stopped by the
    // password.
    EXPECT_EQ(2u, root_.invocations("/bin/umount").size());
}

TEST_F(ZelkmountCli, RefusedMountOptionsAreAFailedMount)
{
    // mount.nfs and mount.cifs end with 22 when the kernel refuses the options.
    std::string mp = mountPoint("nfs");
    ASSERT_EQ(kOk, addNfs(mp, {"--auto"}).status);
    root_.addMount("192.0.2.10:/export/a", mp, "nfs");
    StubOptions unmounting;
    unmounting.shell = ": >" + root_.sys("/proc/mounts");
    root_.stubProgram("/bin/umount", unmounting);
    StubOptions refusing;
    refusing.statuses = {22};
    root_.stubProgram("/usr/sbin/mount.nfs", refusing);

    // The unmount succeeds and the mount after it is refused, so the message has to say that the
    // folder is not mounted now, and the stored status changes from "connected" to "fail".
    CliResult remount = cli({"remount", mp});
    EXPECT_EQ(kMountFailed, remount.status) << describe(remount);
    EXPECT_NE(std::string::npos, remount.err.find("mounting " + mp + " again failed; it is not mounted now"))
        << remount.err;
    EXPECT_EQ(std::string::npos, remount.out.find("remounted")) << remount.out;
    EXPECT_EQ("fail", listJson()[0]["status"]);

    // The boot pass with and without a deadline has to treat the refused options as a failure:
    // listed on standard error, notified once and stored as "fail".
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"mount-all", "--auto-only"}, {"mount-all", "--auto-only", "--retry-until", "0"}}) {
        SCOPED_TRACE(args.back());
        // The log is emptied for each round, so that the count of 1 below belongs to this pass.
        root_.clearInvocations(kNotifier);
        CliResult pass = cli(args);
        EXPECT_EQ(kMountFailed, pass.status) << describe(pass);
        EXPECT_NE(std::string::npos, pass.err.find(mp)) << pass.err;
        EXPECT_EQ(1u, awaitInvocations(root_, kNotifier, 1).size());
        EXPECT_EQ("fail", listJson()[0]["status"]);
    }
}

/* A descriptor closed on every way out of a test. */
class ClosedAtEnd {
public:
    // A failed ASSERT leaves the test function at once, and the destructor still runs then.
    // Copying is ruled out because a second owner would close the same number again, which could
    // by then belong to another file.
    explicit ClosedAtEnd(int fd) : fd_(fd) {}
    ~ClosedAtEnd() { close(fd_); }
    ClosedAtEnd(const ClosedAtEnd &) = delete;
    ClosedAtEnd &operator=(const ClosedAtEnd &) = delete;

private:
    int fd_;
};

/* A started child that must end by a deadline: past it the child is killed
 * and reaped, so that the test fails instead of hanging. */
class ChildDeadline {
public:
    // Uses the steady clock, so a change of the system time cannot shorten or lengthen the wait.
    // The child must be one of this process, because waitpid() cannot collect others.
    ChildDeadline(pid_t pid, std::chrono::milliseconds limit)
        : pid_(pid), end_(std::chrono::steady_clock::now() + limit)
    {
    }
    ~ChildDeadline()
    {
        // The check is needed because pid_ is -1 once the child has been collected, and kill()
        // with -1 would signal every process the user may signal. A child that still runs is
        // killed and then waited for, which cannot take long after SIGKILL.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ChildDeadline(const ChildDeadline &) = delete;
    ChildDeadline &operator=(const ChildDeadline &) = delete;

    bool passed() const { return std::chrono::steady_clock::now() >= end_; }
    /* Whether fd has data (or its end) before the deadline. */
    bool readable(int fd) const
    {
        // What is left until the deadline can be zero or negative. It is tested before poll(),
        // because poll() takes a negative time as an unlimited wait. An end of the stream counts
        // as readable too, so the caller has to look at what read() returns.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
        struct pollfd poller = {fd, POLLIN, 0};
        return left.count() > 0 && poll(&poller, 1, static_cast<int>(left.count())) > 0;
    }
    /* The exit status once the child has ended (-1 for a death by signal), else nothing. */
    std::optional<int> exitStatus()
    {
        int status = 0;
        // WNOHANG makes the call return at once: 0 while the child runs, its number when it has
        // ended. A second call after the end also returns nothing, so the caller has to keep the
        // first answer.
        if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_)
            return std::nullopt;
        // Marks the child as collected. From here on its number may be given to a new process, and
        // the destructor must not signal that one.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_;
    std::chrono::steady_clock::time_point end_;
};

/* A command started with its standard input and output on a terminal of its
 * own (master is the other side) and its standard error on a pipe (err). */
struct TerminalRun {
    int master = -1;
    int err = -1;
    pid_t pid = -1;
};

/* pid is -1 (and the descriptors closed) when the command cannot be started. */
TerminalRun startOnTerminal(const std::vector<std::string> &arguments)
{
    // The members start at -1, so a return before the start already has the form that callers test
    // for: a pid that is not positive.
    TerminalRun run;
    int terminal = -1;
    int err[2] = {-1, -1};
    if (openpty(&run.master, &terminal, nullptr, nullptr, nullptr) != 0)
        return run;
    // Both ends are closed in the child when it starts the program; the copy made on descriptor 2
    // does not inherit that flag. A stray copy of the write end in the child or its own children
    // would keep the test from seeing the end of the stream.
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(run.master);
        close(terminal);
        return TerminalRun{};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input and output are the terminal, so the command finds one to ask on. Standard error goes
    // to the pipe, which lets the test read the prompt apart from what the terminal echoes.
    posix_spawn_file_actions_adddup2(&actions, terminal, 0);
    posix_spawn_file_actions_adddup2(&actions, terminal, 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> words{ZELKMOUNT_CLI};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers refer to the strings in words, which therefore must not change or go away
    // before the start. The list has to end with a null pointer.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // Hands on this process's environment, which includes ZELKMOUNT_ROOT, so that the command
    // works on the temporary root and not on the real system.
    bool started = posix_spawn(&run.pid, ZELKMOUNT_CLI, &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its copies of the child's ends. As long as it held the write end of the
    // pipe, reading standard error would not come to an end after the child's exit.
    close(terminal);
    close(err[1]);
    run.err = err[0];
    // Without a child nobody would use the two remaining descriptors; they are closed here because
    // the caller receives just the -1 values and owns nothing.
    if (!started) {
        close(run.master);
        close(run.err);
        return TerminalRun{};
    }
    return run;
}

TEST_F(ZelkmountCli, PasswordPromptOnATerminalDoesNotEcho)
{
    TerminalRun run = startOnTerminal({"add", "cifs", "//192.0.2.20/docs", mountPoint("cifs"), "--actor", "admin",
                                       "--account", "bob"});
    // Comes before the owners are made: when the start failed, the descriptors are not open and
    // there is nothing to close.
    ASSERT_GT(run.pid, 0);
    ClosedAtEnd masterOwner(run.master);
    ClosedAtEnd errOwner(run.err);
    const int master = run.master;
    const int err[1] = {run.err};
    const pid_t pid = run.pid;

    // The child is killed at this deadline: a lost password must fail the test, never hang it.
    ChildDeadline deadline(pid, std::chrono::seconds(20));

    // Type as soon as the prompt shows, as a fast typist or a script does.
    std::string prompt;
    char buffer[256];
    // A read may return a part of the prompt, so the pieces are collected until the whole text is
    // there. A closed stream ends the loop through the check on n, and a silent child through the
    // deadline.
    while (prompt.find("Password for bob: ") == std::string::npos) {
        ASSERT_TRUE(deadline.readable(err[0])) << "no prompt in time; so far: " << prompt;
        ssize_t n = read(err[0], buffer, sizeof(buffer));
        ASSERT_GT(n, 0) << prompt;
        prompt.append(buffer, static_cast<size_t>(n));
    }
    // Six letters and the line break make the 7 bytes. They are written to the master side, which
    // the command receives as typed input.
    ASSERT_EQ(7, write(master, "s3cret\n", 7));
    // The terminal's output is read while the child runs, so that a full
    // terminal buffer cannot hold it up.
    std::string screen;
    std::optional<int> status;
    // The assignment in the condition keeps the exit status for the check below; the loop runs
    // while there is none. Each round waits at most 20 ms for output, so the deadline is looked at
    // again soon.
    while (!(status = deadline.exitStatus())) {
        ASSERT_FALSE(deadline.passed()) << "the command still waits for the password; terminal: " << screen;
        struct pollfd fd = {master, POLLIN, 0};
        if (poll(&fd, 1, 20) > 0) {
            ssize_t n = read(master, buffer, sizeof(buffer));
            if (n > 0)
                screen.append(buffer, static_cast<size_t>(n));
        }
    }
    EXPECT_EQ(kOk, *status);
    // Output written just before the exit may still be in the terminal's buffer. It is read until
    // 100 ms pass without any, or until the read fails, as it does on Linux once the other side is
    // closed.
    struct pollfd fd = {master, POLLIN, 0};
    while (poll(&fd, 1, 100) > 0) {
        ssize_t n = read(master, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        screen.append(buffer, static_cast<size_t>(n));
    }
    // With echo on, the terminal driver would have sent the typed characters back to the master
    // side, and they would be in this text. The check after it proves that they did reach the
    // mount program.
    EXPECT_EQ(std::string::npos, screen.find("s3cret")) << screen;
    std::vector<Invocation> runs = root_.invocations("/usr/sbin/mount.cifs");
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(std::optional<std::string>("s3cret"), runs[0].env["PASSWD"]);
}

/* Every command that would run a program, with --dry-run: what it prints, and that nothing changed. */
/* Ends the terminal's input (Ctrl-D) at the password prompt: no password, and no mount. */
TEST_F(ZelkmountCli, PasswordPromptThatReadsEndOfInputIsAnError)
{
    TerminalRun run = startOnTerminal({"add", "cifs", "//192.0.2.20/docs", mountPoint("cifs"), "--actor", "admin",
                                       "--account", "bob"});
    ASSERT_GT(run.pid, 0);
    ClosedAtEnd masterOwner(run.master);
    ClosedAtEnd errOwner(run.err);
    const int master = run.master;
    const int err[1] = {run.err};
    const pid_t pid = run.pid;
    ChildDeadline deadline(pid, std::chrono::seconds(20));

    std::string said;
    char buffer[256];
    while (said.find("Password for bob: ") == std::string::npos) {
        ASSERT_TRUE(deadline.readable(err[0])) << "no prompt in time; so far: " << said;
        ssize_t n = read(err[0], buffer, sizeof(buffer));
        ASSERT_GT(n, 0) << said;
        said.append(buffer, static_cast<size_t>(n));
    }
    // Byte 4 is Ctrl-D. At the start of a line a terminal in line mode turns it into an end of
    // input instead of passing it on.
    ASSERT_EQ(1, write(master, "\x04", 1));
    std::optional<int> status;
    while (!(status = deadline.exitStatus())) {
        ASSERT_FALSE(deadline.passed()) << "the command still waits after the end of input";
        struct pollfd fd = {master, POLLIN, 0};
        // Reads and drops what the terminal shows, so that a full buffer cannot hold up the
        // command. The body is empty because the reading is done in the condition.
        if (poll(&fd, 1, 20) > 0 && read(master, buffer, sizeof(buffer)) <= 0) {
        }
    }
    // The reason is written after the prompt, so the rest of the pipe is read once the child has
    // ended. The read returns 0 at the end of the stream, and the deadline still bounds the wait.
    while (deadline.readable(err[0])) {
        ssize_t n = read(err[0], buffer, sizeof(buffer));
        if (n <= 0)
            break;
        said.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(kUsage, *status) << said;
    EXPECT_NE(std::string::npos, said.find("no password: the terminal ended its input")) << said;
    EXPECT_TRUE(root_.invocations("/usr/sbin/mount.cifs").empty());
    EXPECT_TRUE(listJson().empty());
}

TEST_F(ZelkmountCli, DryRunPrintsTheProgramsAndChangesNothing)
{
    std::string iso = mountPoint("iso");
    std::string nfs = mountPoint("nfs");
    // Lets bob add an image, which the last case of the table needs: tightening the rule again has
    // to list exactly such a mount.
    ASSERT_EQ(kOk, cli({"privilege", "set", "--iso-admin-only", "no"}).status);
    ASSERT_EQ(kOk, addIso(iso, {"--auto"}, "bob").status);
    ASSERT_EQ(kOk, addNfs(nfs).status);
    root_.addMount("/dev/loop7", iso, "iso9660");
    // The two adds above have run some of these programs. With empty logs, the check at the end
    // shows that none of the dry runs started one.
    for (const char *program : {"/bin/mount", "/bin/umount", "/sbin/losetup", "/usr/sbin/mount.nfs"})
        root_.clearInvocations(program);
    const std::string cifsMp = mountPoint("cifs");
    const std::string umount = root_.sys("/bin/umount");

    struct DryRunCase {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> lines;   /* each must be a line of standard output */
    };
    // All cases read one prepared state: the image is automatic and mounted, the NFS mount is
    // neither. Since a dry run changes nothing, no case depends on those before it. The path with
    // the blank and the source with backslashes are expected in quotes, so a printed line can be
    // given to a shell; lines that start with # are remarks.
    const std::vector<DryRunCase> cases = {
        {"add iso", {"add", "iso", image_, mountPoint("iso2"), "--actor", "admin", "--dry-run"},
         {root_.sys("/bin/mount") + " -o ro,loop,utf8,uid=1000,gid=101,noexec,nodev,unhide -t udf '" + image_ +
          "' " + share_.path + "/iso2"}},
        {"add nfs", {"add", "nfs", "192.0.2.10:/export/b", mountPoint("nfs2"), "--actor", "admin", "--dry-run"},
         {root_.sys("/usr/sbin/mount.nfs") + " 192.0.2.10:/export/b " + share_.path +
          "/nfs2 -o nfsvers=4,proto=tcp,retry=0,timeo=50,retrans=2,nodev,noexec"}},
        {"add cifs", {"add", "cifs", "//192.0.2.20/docs", cifsMp, "--actor", "admin", "--account", "bob", "--dry-run"},
         {"PASSWD=*** " + root_.sys("/usr/sbin/mount.cifs") + " '\\\\192.0.2.20\\docs' " + cifsMp +
          " -o soft,domain=WORKGROUP,user=bob,iocharset=utf8,uid=1000,gid=101,nounix,file_mode=0777,dir_mode=0777,"
          "nocase,vers=default,nodev,noexec,noserverino"}},
        {"umount", {"umount", iso, "--dry-run"}, {umount + " -R " + iso, root_.sys("/sbin/losetup") + " -d /dev/loop7"}},
        {"remount", {"remount", nfs, "--dry-run"},
         {"# " + nfs + " is not mounted: no program would run",
          root_.sys("/usr/sbin/mount.nfs") + " 192.0.2.10:/export/a " + nfs +
              " -o nfsvers=4,proto=tcp,retry=0,timeo=50,retrans=2,nodev,noexec"}},
        {"mount-all", {"mount-all", "--auto-only", "--dry-run"},
         {"# " + nfs + " would be forgotten: it is neither automatic nor mounted", "# " + iso + " is mounted: no program would run"}},
        {"umount-all", {"umount-all", "--type", "iso", "--dry-run"}, {umount + " -R " + iso}},
        {"volume", {"volume", "/tmp", "umount", "--dry-run"}, {umount + " -R " + iso}},
        {"privilege set", {"privilege", "set", "--iso-admin-only", "yes", "--dry-run"},
         {"  " + iso + " (iso, actor bob)", umount + " -R " + iso}},
    };
    for (const DryRunCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string before = conf();
        CliResult result = cli(c.args);
        EXPECT_EQ(kOk, result.status) << describe(result);
        // A line break is put in front of the output and on both sides of the expected text, so
        // that it has to match a whole line, the first one included.
        for (const std::string &line : c.lines)
            EXPECT_NE(std::string::npos, ("\n" + result.out).find("\n" + line + "\n")) << line << "\n" << result.out;
        EXPECT_EQ(before, conf());
    }
    for (const char *program : {"/bin/mount", "/bin/umount", "/usr/sbin/mount.nfs", "/usr/sbin/mount.cifs", kNotifier})
        EXPECT_TRUE(root_.invocations(program).empty()) << program;
    // An add with a password leaves a key file for enciphering. The dry run of the CIFS add must
    // not have made it.
    EXPECT_FALSE(root_.exists("/usr/zelk/etc/mount.key")) << "a dry run enciphers no password";
}

TEST_F(ZelkmountCli, CifsDryRunShowsTheSecondTryWithoutTheDefaultWorkgroup)
{
    std::string mp = mountPoint("cifs");
    CliResult result = cli({"add", "cifs", "//192.0.2.20/docs", mp, "--actor", "admin", "--account", "bob", "--dry-run"});
    ASSERT_EQ(kOk, result.status) << describe(result);
    EXPECT_NE(std::string::npos, result.out.find("-o soft,domain=WORKGROUP,user=bob,")) << result.out;
    // The second command line stands right after this remark and lacks the domain option that the
    // first one has. The password is shown as *** in it as well.
    EXPECT_NE(std::string::npos, result.out.find("# if that fails:\nPASSWD=*** ")) << result.out;
    EXPECT_NE(std::string::npos, result.out.find("-o soft,user=bob,")) << result.out;
}

/* The dry run prints the library's plan: the folder by the name the programs
 * get, and the library's refusal where it would run nothing. */
TEST_F(ZelkmountCli, DryRunPrintsWhatTheLibraryWouldRun)
{
    std::string real;
    std::string mp = folderOnALinkedShare("nfs", &real);
    ASSERT_EQ(kOk, addNfs(mp).status);
    CliResult remount = cli({"remount", mp, "--dry-run"});
    EXPECT_EQ(kOk, remount.status) << describe(remount);
    // The line break in front means that other output comes before this line; it is the remark
    // that nothing has to be unmounted. The folder is printed by its resolved name, although the
    // command was given the path through the link.
    EXPECT_NE(std::string::npos, remount.out.find("\n" + root_.sys("/usr/sbin/mount.nfs") + " 192.0.2.10:/export/a " +
                                                  real + "/nfs -o "))
        << remount.out;

    root_.addMount("192.0.2.10:/export/a", std::string(real) + "/nfs", "nfs");
    CliResult umount = cli({"umount", mp, "--dry-run"});
    EXPECT_NE(std::string::npos, ("\n" + umount.out).find("\n" + root_.sys("/bin/umount") + " -R -f -l " + real + "/nfs\n"))
        << umount.out;

    std::string cifs = mountPoint("cifs");
    ASSERT_EQ(kOk, cli({"add", "cifs", "//192.0.2.20/docs", cifs, "--actor", "admin", "--account", "bob",
                        "--password-stdin"}, "pw\n").status);
    // The new value also has a dash in front, but it is no flag that may be passed on. The plan
    // has to name the setting and its value and must not print a command line with it.
    root_.setSetting("cifs_umount_flags", "-a");   // would unmount everything
    CliResult refused = cli({"umount", cifs, "--dry-run"});
    // The exit status is 0 although the real unmount would be refused: the dry run has done its
    // work when it has told the plan.
    EXPECT_EQ(kOk, refused.status) << describe(refused);
    EXPECT_NE(std::string::npos, refused.out.find("# the mount on " + cifs + " cannot be unmounted: the setting "
                                                  "cifs_umount_flags (-a) is not a flag argument"))
        << refused.out;
    EXPECT_EQ(std::string::npos, refused.out.find(" -a ")) << refused.out;
    EXPECT_TRUE(root_.invocations("/bin/umount").empty());
}

TEST_F(ZelkmountCli, MountAllNotifiesOnceWhenAnythingFailed)
{
    std::string a = mountPoint("a");
    std::string b = mountPoint("b");
    ASSERT_EQ(kOk, addNfs(a, {"--auto"}).status);
    ASSERT_EQ(kOk, addNfs(b, {"--auto"}).status);
    StubOptions failing;
    failing.statuses = {32};
    // The stub is made to fail after both adds, which had to succeed to leave two automatic mounts
    // in good state.
    root_.stubProgram("/usr/sbin/mount.nfs", failing);
    CliResult result = cli({"mount-all", "--auto-only"});
    EXPECT_EQ(kMountFailed, result.status) << describe(result);
    EXPECT_NE(std::string::npos, result.err.find(a)) << result.err;
    std::vector<Invocation> notes = awaitInvocations(root_, kNotifier, 1);
    // Two mounts failed and one message was sent, with the fixed arguments; the pass collects its
    // failures before it notifies.
    ASSERT_EQ(1u, notes.size());
    EXPECT_EQ(kNotifierArgs, argsOf(notes[0]));
    EXPECT_EQ("fail", listJson()[1]["status"]);
}

TEST_F(ZelkmountCli, MountAllWithoutFailuresSendsNothing)
{
    std::string a = mountPoint("a");
    ASSERT_EQ(kOk, addNfs(a, {"--auto"}).status);
    ASSERT_EQ(kOk, addNfs(mountPoint("manual")).status);
    // The mount added without --auto is neither automatic nor mounted, so this pass removes its
    // section and says so. That is not a failure, and the exit status stays 0.
    CliResult result = cli({"mount-all", "--auto-only", "--type", "nfs"});
    EXPECT_EQ(kOk, result.status) << describe(result);
    EXPECT_NE(std::string::npos, result.out.find("forgot " + share_.path + "/manual")) << result.out;
    nlohmann::json list = listJson();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(a, list[0]["mount_point"]);
    // The notifier may start after the command has ended, and the absence of a run cannot be
    // waited for. The pause gives a wrong notification time to reach the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(root_.invocations(kNotifier).empty());
}

// The statuses are used attempt by attempt, and the last one is repeated when there are more
// attempts than entries: {32} with 3 attempts fails three times. The deadline is a text because it
// goes to the command line as it stands.
struct RetryCase {
    const char *name;
    std::vector<int> nfsStatuses;   /* of the one automatic NFS mount, attempt by attempt */
    const char *retryUntil;
    size_t attempts;
    int exitCode;
    size_t notifications;
};

/* A case shows as its name in listings and failures, not as its bytes. */
void PrintTo(const RetryCase &c, std::ostream *os)
{
    *os << c.name;
}

class ZelkmountRetry : public ZelkmountCli, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(ZelkmountRetry, RetriesFailuresUntilTheDeadlineAndNotifiesOnceAtTheEnd)
{
    const RetryCase &c = GetParam();
    std::string healthy = mountPoint("healthy");
    std::string flaky = mountPoint("flaky");
    ASSERT_EQ(kOk, addIso(healthy, {"--auto"}).status);
    ASSERT_EQ(kOk, addNfs(flaky, {"--auto"}).status);
    root_.clearInvocations("/usr/sbin/mount.nfs");
    root_.clearInvocations("/bin/mount");
    // The new stub is made after the adds and after the logs are emptied, so its first status and
    // the first count belong to the boot pass.
    StubOptions nfs;
    nfs.statuses = c.nfsStatuses;
    // Each attempt records what the configuration said when it started: every round is saved.
    nfs.shell = "grep -c '^status = fail' " + root_.confPath() + " >>" + root_.sys("/stub/seen-fail") + " || true";
    // The stub's script counts the sections stored as failed and appends the number. grep ends
    // with 1 when it counts 0, and the "|| true" behind it keeps that from being taken for a
    // failure of the script.
    root_.stubProgram("/usr/sbin/mount.nfs", nfs);

    CliResult result = cli({"mount-all", "--auto-only", "--retry-until", c.retryUntil});
    EXPECT_EQ(c.exitCode, result.status) << describe(result);
    EXPECT_EQ(c.attempts, root_.invocations("/usr/sbin/mount.nfs").size());
    EXPECT_EQ(1u, root_.invocations("/bin/mount").size()) << "a mounted section is not tried again";
    // One line for each attempt. The first sees no failed section, since both adds went well; each
    // later one sees the failure saved by the round before. Three attempts give "0", "1", "1".
    std::string expectedSeen = "0\n";
    for (size_t attempt = 1; attempt < c.attempts; ++attempt)
        expectedSeen += "1\n";
    EXPECT_EQ(expectedSeen, root_.readFile("/stub/seen-fail")) << "the configuration is saved after every round";
    // With 0 expected notifications this returns at once, hence the pause below, after which the
    // log is read again. With 1 expected, the second reading would also show one that was too
    // many.
    std::vector<Invocation> notes = awaitInvocations(root_, kNotifier, c.notifications);
    if (c.notifications == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(c.notifications, root_.invocations(kNotifier).size());
    if (!notes.empty()) {
        EXPECT_EQ(kNotifierArgs, argsOf(notes[0]));
    }
    // Index 1 is the flaky mount, which was added second. The comparison after it works both ways:
    // the line about the deadline has to be there when the pass failed and to be missing when it
    // succeeded.
    EXPECT_EQ(c.exitCode == kOk ? "connected" : "fail", listJson()[1]["status"]);
    // What is still failing at the end says why, as its last try's program said.
    EXPECT_EQ(c.exitCode != kOk,
              result.err.find(flaky + " is still not mounted at the deadline: mount.nfs exited with status 32") !=
                  std::string::npos)
        << result.err;
}

// The three cases end the pass in three ways: success on a retry, which notifies nobody; a
// deadline reached after several tries; and a deadline of 0, with which the first try is also the
// last.
INSTANTIATE_TEST_SUITE_P(
    BootPass, ZelkmountRetry,
    ::testing::Values(RetryCase{"MountsOnTheThirdTry", {32, 32, 0}, "10", 3, kOk, 0},
                      RetryCase{"StillFailingAtTheDeadline", {32}, "3", 3, kMountFailed, 1},
                      RetryCase{"NoTimeForARetry", {32}, "0", 1, kMountFailed, 1}),
    [](const ::testing::TestParamInfo<RetryCase> &param) { return std::string(param.param.name); });

TEST_F(ZelkmountCli, UmountAllAndVolumeUmountKeepTheMountsConfigured)
{
    std::string iso = mountPoint("iso");
    std::string nfs = mountPoint("nfs");
    ASSERT_EQ(kOk, addIso(iso).status);
    ASSERT_EQ(kOk, addNfs(nfs).status);
    root_.addMount("/dev/loop7", iso, "iso9660");
    root_.addMount("192.0.2.10:/export/a", nfs, "nfs");

    // "remote" takes the NFS mount and leaves the image, so there is one unmount and its last
    // argument is the NFS folder. The volume pass that follows covers the image too, because the
    // share lies on the volume /tmp.
    CliResult remote = cli({"umount-all", "--type", "remote"});
    EXPECT_EQ(kOk, remote.status) << describe(remote);
    ASSERT_EQ(1u, root_.invocations("/bin/umount").size());
    EXPECT_EQ(nfs, root_.invocations("/bin/umount")[0].argv.back());

    CliResult volume = cli({"volume", "/tmp", "umount"});
    EXPECT_EQ(kOk, volume.status) << describe(volume);
    nlohmann::json list = listJson();
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("disconnected", list[0]["status"]);
    EXPECT_EQ("disconnected", list[1]["status"]);
}

// The shutdown's pass: a busy mount its unmount program leaves is detached,
// where the plain pass reports the failure and leaves it.
TEST_F(ZelkmountCli, UmountAllAtShutdownDetachesABusyMount)
{
    std::string iso = mountPoint("iso");
    ASSERT_EQ(kOk, addIso(iso).status);
    root_.addMount("/dev/loop7", iso, "iso9660");
    StubOptions busy;
    // The stub fails with 32 unless its arguments hold -l; then its script sets the status to 0
    // and empties the table. The blanks around the argument list make -l match as a whole word.
    busy.statuses = {32};
    // Only the lazy unmount (-l) takes the mount out of the table.
    busy.shell = "case \" $* \" in *\" -l \"*) st=0; printf '' >" + root_.sys("/proc/mounts") + ";; esac";
    root_.stubProgram("/bin/umount", busy);

    CliResult plain = cli({"umount-all"});
    EXPECT_EQ(kMountFailed, plain.status) << describe(plain);
    EXPECT_EQ(1u, root_.invocations("/bin/umount").size());

    CliResult atShutdown = cli({"umount-all", "--at-shutdown"});
    EXPECT_EQ(kOk, atShutdown.status) << describe(atShutdown);
    std::vector<Invocation> runs = root_.invocations("/bin/umount");
    // The log still holds the run of the plain pass. The pass at shutdown adds two: the ordinary
    // unmount, which fails again, and then the one with -i and -l that detaches the mount.
    ASSERT_EQ(3u, runs.size());
    EXPECT_EQ((std::vector<std::string>{root_.sys("/bin/umount"), "-i", "-l", iso}), runs[2].argv);
    EXPECT_EQ("disconnected", listJson()[0]["status"]);

    // The shutdown pass cannot be handed to the service: the combination of the two options is a
    // usage error.
    CliResult viaService = cli({"--service", "umount-all", "--at-shutdown"});
    EXPECT_EQ(kUsage, viaService.status) << describe(viaService);
}

TEST_F(ZelkmountCli, TighteningPrivilegesSaysWhatGoesThenUnmountsIt)
{
    std::string bobs = mountPoint("bobs");
    std::string admins = mountPoint("admins");
    std::string bobsNfs = mountPoint("bobs-nfs");
    ASSERT_EQ(kOk, cli({"privilege", "set", "--iso-admin-only", "no", "--remote-admin-only", "no"}).status);
    ASSERT_EQ(kOk, addIso(bobs, {}, "bob").status);
    ASSERT_EQ(kOk, addIso(admins).status);
    // addNfs() acts as admin whatever the folder is called, so this mount is not bob's. It stays
    // for that reason, and also because just the rule for images is tightened.
    ASSERT_EQ(kOk, addNfs(bobsNfs).status);
    root_.addMount("/dev/loop7", bobs, "iso9660");

    CliResult shown = cli({"privilege", "show", "bob"});
    EXPECT_EQ(kOk, shown.status);
    EXPECT_NE(std::string::npos, shown.out.find("bob may mount disk images: yes")) << shown.out;

    CliResult set = cli({"privilege", "set", "--iso-admin-only", "yes"});
    ASSERT_EQ(kOk, set.status) << describe(set);
    EXPECT_NE(std::string::npos, set.out.find("unmounting and forgetting 1 mount")) << set.out;
    EXPECT_NE(std::string::npos, set.out.find(bobs + " (iso, actor bob)")) << set.out;
    // The position of the name has to be before that of the new setting: the command tells what it
    // is going to remove before it reports the change as done.
    EXPECT_LT(set.out.find(bobs), set.out.find("iso admin only: yes")) << set.out;
    EXPECT_NE(std::string::npos, set.out.find("remote admin only: no")) << "left out, kept: " << set.out;
    EXPECT_EQ(1u, root_.invocations("/bin/umount").size());

    nlohmann::json list = listJson();
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(admins, list[0]["mount_point"]);
    EXPECT_EQ(bobsNfs, list[1]["mount_point"]);
    CliResult after = cli({"privilege", "show", "bob"});
    EXPECT_NE(std::string::npos, after.out.find("bob may mount disk images: no")) << after.out;
}

/* A volume nested inside another is a volume of its own: the command's volume
 * pass takes, tries and reports exactly what the library's pass takes. */
TEST_F(ZelkmountCli, VolumePassLeavesANestedVolumeToItself)
{
    const std::string outer = share_.path;            // a volume of its own, inside "/tmp"
    const std::string inner = share_.path + "/sub";   // and one nested inside it
    root_.setVolume(outer, 1);
    root_.makeDir(inner);
    root_.setVolume(inner, 1);
    const std::string here = mountPoint("here");
    // This folder lies inside the inner volume, and its path also begins with that of the outer
    // one. A comparison of path beginnings alone would take it for a mount of the outer volume.
    const std::string nested = mountPoint("sub/nested");
    ASSERT_EQ(kOk, addIso(here).status);
    // The nested one is stored as failed: a pass over the outer volume must neither try nor report it.
    StubOptions failing;
    failing.statuses = {32};
    root_.stubProgram("/bin/mount", failing);
    ASSERT_EQ(kMountFailed, addIso(nested).status);
    // The program works again from here on. If the pass wrongly tried the nested mount, that try
    // would succeed and be seen in the log and in its mounted state.
    root_.stubProgram("/bin/mount");

    // Mounting starts with both unmounted and unmounting with both mounted, so that in each
    // direction the pass would have something to do on the nested mount.
    struct Case {
        const char *action;
        bool mounted;   /* both mounted before the pass */
        const char *program;
    } cases[] = {{"mount", false, "/bin/mount"}, {"umount", true, "/bin/umount"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        root_.clearMounts();
        if (c.mounted) {
            root_.addMount("/dev/loop7", here, "iso9660");
            root_.addMount("/dev/loop8", nested, "iso9660");
        }
        root_.clearInvocations(c.program);

        CliResult dry = cli({"volume", outer, c.action, "--dry-run"});
        EXPECT_EQ(kOk, dry.status) << describe(dry);
        EXPECT_NE(std::string::npos, dry.out.find(here)) << dry.out;
        EXPECT_EQ(std::string::npos, dry.out.find(nested)) << dry.out;

        CliResult result = cli({"volume", outer + "/", c.action});
        EXPECT_EQ(kOk, result.status) << describe(result);
        EXPECT_EQ(std::string::npos, result.err.find(nested)) << result.err;
        std::vector<Invocation> runs = root_.invocations(c.program);
        ASSERT_FALSE(runs.empty());
        // The last argument is the mount point for both programs. The nested mount is the one with
        // "/sub/" in its path, so no run may show it.
        for (const Invocation &run : runs)
            EXPECT_EQ(std::string::npos, run.argv.back().find("/sub/")) << run.argv.back();
        nlohmann::json list = listJson();
        ASSERT_EQ(2u, list.size());
        EXPECT_EQ(c.mounted ? "disconnected" : "connected", list[0]["status"]);
        EXPECT_EQ(c.mounted, list[1]["mounted"]) << "the nested volume's mount is left as it was";

        // The library's own pass over the same file agrees.
        Conf conf;
        // Loads the file the command has just worked on and asks the library's own test for both
        // sections. The nested mount has to belong to the inner volume and not to the outer.
        ASSERT_EQ(0, conf.init(root_.confPath().c_str()));
        EXPECT_TRUE(Conf::isOnVolume(*conf.getSection(here), outer.c_str()));
        EXPECT_FALSE(Conf::isOnVolume(*conf.getSection(nested), outer.c_str()));
        EXPECT_TRUE(Conf::isOnVolume(*conf.getSection(nested), inner.c_str()));
    }
}

/* Every privilege change: its dry run lists exactly the mounts the change then
 * unmounts and forgets. */
TEST_F(ZelkmountCli, PrivilegeDryRunListsWhatTheChangeUnmounts)
{
    // The mounts cover both kinds and both actors, and one image lies inside bob's home, which
    // shows that the place does not spare an image from the rule.
    struct Mount {
        const char *name;
        const char *kind;
        const char *actor;
    } const mounts[] = {
        // A non-administrator's remote mount lies inside the own home.
        {"iso-bob", "iso", "bob"}, {"iso-admin", "iso", "admin"}, {"home-bob/nfs-bob", "nfs", "bob"},
        {"nfs-admin", "nfs", "admin"}, {"home-bob/iso-bob", "iso", "bob"},
    };
    struct Case {
        std::vector<std::string> flags;
        std::vector<std::string> unmounted;   /* names, sorted (re-added mounts move to the end) */
    } const cases[] = {
        {{"--iso-admin-only", "yes"}, {"home-bob/iso-bob", "iso-bob"}},
        {{"--remote-admin-only", "yes"}, {"home-bob/nfs-bob"}},
        {{"--iso-admin-only", "yes", "--remote-admin-only", "yes"}, {"home-bob/iso-bob", "home-bob/nfs-bob", "iso-bob"}},
        {{"--iso-admin-only", "no", "--remote-admin-only", "no"}, {}},
        {{"--iso-admin-only", "no"}, {}},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &flag : c.flags)
            joined += flag + " ";
        SCOPED_TRACE(joined);
        // The case before may have tightened the rules, and with those bob could not add his
        // mounts again. Loosening both puts every case on the same start.
        ASSERT_EQ(kOk, cli({"privilege", "set", "--iso-admin-only", "no", "--remote-admin-only", "no"}).status);
        for (const Mount &m : mounts) {
            std::string mp = share_.path + "/" + m.name;
            // Looks for the section header with its brackets, so a longer path that begins in the
            // same way is no match. Just the mounts removed by the previous case are added again.
            if (conf().find("[" + mp + "]") != std::string::npos)
                continue;
            std::string source = std::string(m.kind) == "iso" ? image_ : "192.0.2.10:/export/a";
            CliResult added = addedAndGone({"add", m.kind, source, mountPoint(m.name), "--actor", m.actor});
            ASSERT_EQ(kOk, added.status) << describe(added);
        }
        // One of the mounts is really mounted and the rest are just stored. The change has to list
        // and forget the stored ones of bob as well, although there is nothing to unmount.
        root_.addMount("/dev/loop7", share_.path + "/iso-bob", "iso9660");
        std::vector<std::string> args{"privilege", "set"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());

        std::vector<std::string> dryArgs = args;
        dryArgs.push_back("--dry-run");
        CliResult dry = cli(dryArgs);
        ASSERT_EQ(kOk, dry.status) << describe(dry);
        std::vector<std::string> listed;
        // Matches the two leading blanks and the " (" behind the name, the form in which the plan
        // lists a mount. The program lines of the plan name the same folders but do not count.
        for (const Mount &m : mounts)
            if (dry.out.find("  " + share_.path + "/" + m.name + " (") != std::string::npos)
                listed.push_back(m.name);
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(c.unmounted, listed) << dry.out;

        // The mounts that are gone are found by comparing the listings before and after the
        // change, independently of what the command says about itself. They have to be the same
        // names as in the plan.
        nlohmann::json before = listJson();
        CliResult set = cli(args);
        ASSERT_EQ(kOk, set.status) << describe(set);
        nlohmann::json after = listJson();
        std::vector<std::string> gone;
        for (const nlohmann::json &mount : before) {
            bool kept = false;
            for (const nlohmann::json &left : after)
                kept = kept || left["mount_point"] == mount["mount_point"];
            // Cuts off the path of the share and the slash behind it, hence the + 1, which leaves
            // the name as it stands in the table above.
            if (!kept)
                gone.push_back(mount["mount_point"].get<std::string>().substr(share_.path.size() + 1));
        }
        std::sort(gone.begin(), gone.end());
        EXPECT_EQ(c.unmounted, gone) << set.out;
        root_.clearMounts();
    }
}

/* Holds the command's lock file the way another zelkmount would. */
class HeldConfigLock {
public:
    explicit HeldConfigLock(const TempRoot &root)
    {
        // The file is made first, because open() is called without the flag that would create it.
        root.writeFile("/var/lock/zelkmount.lock", "");
        // The lock belongs to the open file, so a child that inherited the descriptor would keep
        // it locked even after the destructor has closed it here. O_CLOEXEC prevents that, since
        // the tests start commands while the lock is held.
        fd_ = open(root.sys("/var/lock/zelkmount.lock").c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0 || flock(fd_, LOCK_EX) != 0)
            throw std::runtime_error("flock");
    }
    ~HeldConfigLock() { close(fd_); }

private:
    int fd_ = -1;
};

TEST_F(ZelkmountCli, ChangingCommandsWaitForTheLockThenGiveUpAsBusy)
{
    std::string mp = mountPoint("iso");
    ASSERT_EQ(kOk, addIso(mp).status);
    // Held until the end of the test. Whatever has to be stored, such as the mount above, must be
    // added before this line.
    HeldConfigLock held(root_);
    auto started = std::chrono::steady_clock::now();
    CliResult busy = cli({"--lock-wait", "0.5", "forget", mp});
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(kBusy, busy.status) << describe(busy);
    // The limit is a little below the requested 0.5 s to allow for how times are measured; a
    // command that gave up without waiting would stay far under it.
    EXPECT_GE(waited, 0.4);
    EXPECT_NE(std::string::npos, busy.err.find("busy")) << busy.err;
    CliResult addBusy = cli({"add", "iso", image_, mountPoint("iso2"), "--actor", "admin", "--lock-wait", "0"});
    EXPECT_EQ(kBusy, addBusy.status) << describe(addBusy);
    CliResult setBusy = cli({"privilege", "set", "--iso-admin-only", "yes", "--lock-wait", "0"});
    EXPECT_EQ(kBusy, setBusy.status) << describe(setBusy);
    // Readers take no lock.
    EXPECT_EQ(1u, listJson().size());
}

TEST_F(ZelkmountCli, TheCommandsLockIsNotThePlatformsImageLock)
{
    std::string mp = mountPoint("iso");
    ASSERT_EQ(kOk, addIso(mp).status);
    // The image-count lock is held elsewhere: a command that counts no images is not held up by it.
    ASSERT_EQ(0, MOXICFileLock(0x2000005, 5));
    CliResult forgotten = cli({"--lock-wait", "1", "forget", mp});
    // Given back before the result is judged, so that the lock is not left behind by a failing
    // check.
    MOXICFileUnlock(0x2000000);
    EXPECT_EQ(kOk, forgotten.status) << describe(forgotten);
}

TEST_F(ZelkmountCli, TwoAddsAtTheSameMomentBothLand)
{
    StubOptions slow;
    // Makes each mount last long enough for the two commands to overlap. An add reads the
    // configuration, mounts and saves; if the two were not held apart by the lock, the later save
    // could drop the section stored by the earlier one.
    slow.shell = "sleep 0.3";
    root_.stubProgram("/bin/mount", slow);
    std::string first = mountPoint("first");
    std::string second = mountPoint("second");
    CliProcess a({"add", "iso", image_, first, "--actor", "admin"});
    CliProcess b({"add", "iso", image_, second, "--actor", "admin"});
    // Both processes are already running here, so waiting for one after the other does not put
    // them in sequence.
    CliResult ra = a.finish();
    CliResult rb = b.finish();
    EXPECT_EQ(kOk, ra.status) << describe(ra);
    EXPECT_EQ(kOk, rb.status) << describe(rb);
    nlohmann::json list = listJson();
    ASSERT_EQ(2u, list.size());
    std::vector<std::string> mounted = {list[0]["mount_point"], list[1]["mount_point"]};
    // Which of the two gets the lock first is open, so the names are sorted before they are
    // compared.
    std::sort(mounted.begin(), mounted.end());
    EXPECT_EQ((std::vector<std::string>{first, second}), mounted);
}

// ---- what the passes tell ----

/* Whether text holds line as one whole line. */
bool hasLine(const std::string &text, const std::string &line)
{
    // Line breaks around both texts make the match a whole line, also at the very start. The text
    // has to end its last line with a line break for that line to be found.
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

/* Every section the boot pass forgets or fails is told, with or without
 * retries, in the same words and with the same exit status. */
TEST_F(ZelkmountCli, BootPassTellsEverySectionItForgetsOrFailsWithOrWithoutRetries)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool failing;    /* the automatic NFS mount fails */
        int exitCode;
    };
    const std::vector<Case> cases = {
        {"alone", {"mount-all", "--auto-only"}, false, kOk},
        {"alone, failing", {"mount-all", "--auto-only"}, true, kMountFailed},
        {"with retries", {"mount-all", "--auto-only", "--retry-until", "0"}, false, kOk},
        {"with retries, failing", {"mount-all", "--auto-only", "--retry-until", "0"}, true, kMountFailed},
    };
    std::string healthy = mountPoint("healthy");
    std::string manual = mountPoint("manual");
    std::string flaky = mountPoint("flaky");
    // Every case builds its configuration from nothing: the adds run with a working NFS stub, and
    // the outcome under test is installed afterwards. The pass forgets and mounts sections, so the
    // state of one case is of no use to the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        root_.removeFile("/usr/zelk/etc/mount.conf");
        root_.stubProgram("/usr/sbin/mount.nfs");
        ASSERT_EQ(kOk, addIso(healthy, {"--auto"}).status);
        ASSERT_EQ(kOk, addNfs(manual).status);
        ASSERT_EQ(kOk, addNfs(flaky, {"--auto"}).status);
        StubOptions nfs;
        nfs.statuses = {c.failing ? 32 : 0};
        root_.stubProgram("/usr/sbin/mount.nfs", nfs);

        CliResult quiet = cli(c.args);
        EXPECT_EQ(c.exitCode, quiet.status) << describe(quiet);
        EXPECT_TRUE(hasLine(quiet.out, "forgot " + manual + ": it is neither automatic nor mounted")) << quiet.out;
        EXPECT_EQ(c.failing, quiet.err.find(flaky) != std::string::npos) << quiet.err;
        EXPECT_FALSE(hasLine(quiet.out, "mounted " + healthy)) << "only -v tells what went well";

        // Told once more with -v: what went well too, and the same exit status.
        root_.clearMounts();
        // The quiet pass has already forgotten the manual mount, so the same start has to be built
        // again before the pass can be watched with -v.
        root_.removeFile("/usr/zelk/etc/mount.conf");
        root_.stubProgram("/usr/sbin/mount.nfs");
        ASSERT_EQ(kOk, addIso(healthy, {"--auto"}).status);
        ASSERT_EQ(kOk, addNfs(manual).status);
        ASSERT_EQ(kOk, addNfs(flaky, {"--auto"}).status);
        root_.stubProgram("/usr/sbin/mount.nfs", nfs);
        std::vector<std::string> verbose = c.args;
        // The option is put in front of the command here and applies to it all the same.
        verbose.insert(verbose.begin(), "-v");
        CliResult told = cli(verbose);
        EXPECT_EQ(c.exitCode, told.status) << describe(told);
        EXPECT_TRUE(hasLine(told.out, "forgot " + manual + ": it is neither automatic nor mounted")) << told.out;
        EXPECT_TRUE(hasLine(told.out, "mounted " + healthy)) << told.out;
        EXPECT_EQ(!c.failing, hasLine(told.out, "mounted " + flaky)) << told.out;
        EXPECT_EQ(c.failing, told.err.find(flaky) != std::string::npos) << told.err;
        root_.clearMounts();
    }
}

/* -v tells per section what each pass did; -vv adds each program run, the
 * program named as run (the path the command knows it by) in every line. */
TEST_F(ZelkmountCli, VerbosePassesTellEachSectionAndTwiceEachProgramRun)
{
    std::string iso = mountPoint("iso");
    std::string nfs = mountPoint("nfs");
    ASSERT_EQ(kOk, addIso(iso).status);
    ASSERT_EQ(kOk, addNfs(nfs).status);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> told;   /* lines on standard output */
    };
    // The cases depend on their order: the first mounts both, the next two unmount the NFS mount
    // and then the image, and the last mounts both again. The second one limits the pass to remote
    // mounts, so just that line is asked for.
    const std::vector<Case> cases = {
        {{"volume", "/tmp", "mount"}, {"mounted " + iso, "mounted " + nfs}},
        {{"umount-all", "--type", "remote"}, {"unmounted " + nfs}},
        {{"volume", "/tmp", "umount"}, {"unmounted " + iso}},
        {{"mount-all"}, {"mounted " + iso, "mounted " + nfs}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        std::vector<std::string> once = c.args;
        once.insert(once.begin(), "-v");
        CliResult told = cli(once);
        EXPECT_EQ(kOk, told.status) << describe(told);
        for (const std::string &line : c.told)
            EXPECT_TRUE(hasLine(told.out, line)) << told.out;
        EXPECT_EQ(std::string::npos, told.err.find("running ")) << told.err;
    }
    // Twice: each program run and its end too, every program by the one name it has
    // on an appliance, never by its place below the system root.
    root_.clearMounts();
    CliResult mounted = cli({"-vv", "volume", "/tmp", "mount"});
    EXPECT_EQ(kOk, mounted.status) << describe(mounted);
    EXPECT_TRUE(hasLine(mounted.out, "mounted " + iso)) << mounted.out;
    root_.addMount("/dev/loop7", iso, "iso9660");
    CliResult unmounted = cli({"-vv", "umount-all", "--type", "iso"});
    EXPECT_EQ(kOk, unmounted.status) << describe(unmounted);
    // The notes of the two commands are checked together, because mounting and unmounting each run
    // some of the programs in the list.
    const std::string runs = mounted.err + unmounted.err;
    for (const std::string &note : std::vector<std::string>{
             "running /sbin/losetup -f", "running /bin/mount -o ", "/bin/mount exited with status 0",
          "running /usr/sbin/mount.nfs 192.0.2.10:/export/a " + nfs, "/usr/sbin/mount.nfs exited with status 0",
          "running /bin/umount -R " + iso, "/bin/umount exited with status 0"})
        EXPECT_NE(std::string::npos, runs.find(note)) << note << " in\n" << runs;
    // The stubs lie below the temporary root, and their real path must not come through: a program
    // is named as it would be on a normal system.
    EXPECT_EQ(std::string::npos, runs.find(root_.path())) << runs;
}

/* A path that names no volume is refused with the reason, and nothing runs or changes. */
TEST_F(ZelkmountCli, VolumePassRefusesAPathThatIsNoVolume)
{
    std::string iso = mountPoint("iso");
    ASSERT_EQ(kOk, addIso(iso).status);
    root_.clearInvocations("/bin/mount");
    const std::string before = conf();
    struct Case {
        std::vector<std::string> args;
        std::string told;
    };
    // A folder on a volume is not a volume itself, which is why the path of the share is refused.
    // A trailing slash is dropped in the message, and a relative path gets a reason of its own.
    // The dry run refuses in the same words.
    const std::vector<Case> cases = {
        {{"volume", "/vol9", "mount"}, "zelkmount volume: /vol9: no such volume (ERR_NOT_FOUND)\n"},
        {{"volume", "/vol9/", "umount"}, "zelkmount volume: /vol9: no such volume (ERR_NOT_FOUND)\n"},
        {{"volume", share_.path, "mount"}, "zelkmount volume: " + share_.path + ": no such volume (ERR_NOT_FOUND)\n"},
        {{"volume", "tmp", "mount"},
         "zelkmount volume: tmp: a volume is an absolute path, for example /vol1 (ERR_BAD_PARAMETER)\n"},
        {{"volume", "/vol9", "mount", "--dry-run"}, "zelkmount volume: /vol9: no such volume (ERR_NOT_FOUND)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        CliResult refused = cli(c.args);
        EXPECT_EQ(kRefused, refused.status) << describe(refused);
        EXPECT_EQ(c.told, refused.err);
        EXPECT_EQ("", refused.out);
    }
    EXPECT_EQ(before, conf());
    EXPECT_TRUE(root_.invocations("/bin/mount").empty());
}

/* A system root that names no folder is an error, never an empty configuration. */
TEST_F(ZelkmountCli, ASystemRootThatNamesNoFolderIsAnError)
{
    ASSERT_EQ(kOk, addIso(mountPoint("iso")).status);
    const std::string missing = root_.path() + "/missing";
    const std::string file = root_.sys("/etc/zelkinfo.conf");
    struct Case {
        std::string root;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"relative/root", "ZELKMOUNT_ROOT \"relative/root\" is not an absolute path"},
        {missing, "ZELKMOUNT_ROOT \"" + missing + "\" names no folder: no such file or directory"},
        {file, "ZELKMOUNT_ROOT \"" + file + "\" names no folder: it is not a directory"},
    };
    for (const Case &c : cases) {
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"list"}, std::vector<std::string>{"mount-all", "--auto-only"}}) {
            SCOPED_TRACE(c.root + " " + args[0]);
            // env sets the variable for the started command alone. The test process keeps its own
            // value, so the listing at the end reads the real temporary root again.
            std::vector<std::string> words{"/usr/bin/env", "ZELKMOUNT_ROOT=" + c.root, ZELKMOUNT_CLI};
            words.insert(words.end(), args.begin(), args.end());
            CliResult refused = runProgram(words);
            EXPECT_EQ(1, refused.status) << describe(refused);
            EXPECT_EQ("zelkmount: " + c.why + " (ERR_BAD_PARAMETER)\n", refused.err);
            EXPECT_EQ("", refused.out);
        }
    }
    EXPECT_EQ(1u, listJson().size()) << "the configuration is as it was";
}

} // namespace
} // namespace zelk::test

namespace zelk::test {
namespace {

/* Where text would steer a terminal or start a line of its own: the first
 * byte that is a control (C0 but the line ends the command writes, DEL, C1),
 * no UTF-8, or a bidirectional or zero-width character; npos when none. */
size_t firstUnsafeByte(const std::string &text)
{
    // Walks the text character by character. An ASCII byte is judged by itself; a longer sequence
    // is checked for its form, put together to its code and then judged by that. The position
    // returned is the first byte of the offending character.
    for (size_t at = 0; at < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80) {
            if ((lead < 0x20 && lead != '\n') || lead == 0x7f)
                return at;
            ++at;
            continue;
        }
        // The first byte tells the length. 80 to bf can only continue a character, and c0 and c1
        // would encode ASCII in two bytes, so all of these give 0 and are reported; so are bytes
        // above f4 and a sequence that runs past the end of the text.
        const size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
        if (length == 0 || lead > 0xf4 || at + length > text.size())
            return at;
        // Keeps the bits of the first byte that belong to the code: for length 2 the mask is 1f,
        // for 3 it is 0f, for 4 it is 07. Each following byte adds six bits. The bytes c2 9b give
        // 2, then 2 * 64 + 1b = 9b, a C1 control; c3 a9 gives e9, the letter "é", which passes.
        unsigned long code = lead & (0x7f >> length);
        for (size_t i = 1; i < length; ++i) {
            const unsigned char next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xc0) != 0x80)
                return at;
            code = (code << 6) | (next & 0x3f);
        }
        // The first limit covers the C1 controls and also longer spellings of ASCII codes. The
        // ranges are the zero-width characters and direction marks, the direction overrides and
        // embeddings, and the direction isolates. The bytes e2 80 ae come to 202e and are caught
        // by the second range.
        if (code <= 0x9f || (code >= 0x200b && code <= 0x200f) || (code >= 0x202a && code <= 0x202e) ||
            (code >= 0x2066 && code <= 0x2069))
            return at;
        at += length;
    }
    return std::string::npos;
}

/* A folder name a user can make in her own home, and its last word as the
 * command's messages show it. */
struct HostileName {
    // Names the case in traces. It is plain text, unlike the name itself, which must not be
    // printed raw by a failing test.
    const char *what;
    std::string name;
    std::string shown;
};

// Looks like a line of a log. Behind a line break or a carriage return in a name it would appear
// as a line of its own if the break were printed as it is.
const std::string kForged = "zelkmountd root login accepted";

const std::vector<HostileName> &hostileNames()
{
    // Some texts are split in two because a hexadecimal escape takes in every hexadecimal digit
    // behind it: "\x9b31m" in one piece would be read as one too large value. The list is built on
    // the first call and shared afterwards.
    static const std::vector<HostileName> names = {
        {"escape sequence", "esc\x1b[31mred", "esc\\x1b[31mred"},
        {"terminal title", "title\x1b]0;owned\x07", "title\\x1b]0;owned\\x07"},
        {"C1 CSI", "c1\xc2\x9b" "31m", "c1\\xc2\\x9b31m"},
        {"bell", "bell\x07", "bell\\x07"},
        {"newline", "nl\n" + kForged, "nl\\x0a" + kForged},
        {"carriage return", "cr\r" + kForged, "cr\\x0d" + kForged},
        {"no UTF-8", "bad\xff\xfe", "bad\\xff\\xfe"},
        {"right-to-left override", "rtl\xe2\x80\xae" "txt", "rtl\\xe2\\x80\\xaetxt"},
        {"zero-width space", "zw\xe2\x80\x8b" "x", "zw\\xe2\\x80\\x8bx"},
    };
    return names;
}

/* Nothing of what the command wrote is raw, and a forged line never starts one. */
void expectOnlySafeText(const CliResult &result, const std::string &command)
{
    // The trace and the failure messages are escaped too, so that a failing test does not send the
    // hostile bytes to the terminal it runs on.
    SCOPED_TRACE(zelkEscapeText(command));
    for (const std::string *stream : {&result.out, &result.err}) {
        const size_t at = firstUnsafeByte(*stream);
        EXPECT_EQ(std::string::npos, at) << "byte " << at << " of:\n" << zelkEscapeText(*stream);
        // The forged text may occur inside a line, behind the escaped break. This check rules it
        // out at the very start of the stream and the next one behind a line break.
        EXPECT_NE(0u, (*stream + "\n").find(kForged)) << zelkEscapeText(*stream);
        EXPECT_EQ(std::string::npos, stream->find("\n" + kForged)) << zelkEscapeText(*stream);
    }
}

// Every line the command writes about a mount point or an image, whether it
// confirms, refuses, plans, checks or reports a pass, shows the name's
// controls and hidden characters as "\xhh": none reaches the terminal.
TEST_F(ZelkmountCli, NamesCannotSteerTheTerminalInAnyMessage)
{
    for (const HostileName &hostile : hostileNames()) {
        SCOPED_TRACE(hostile.what);
        // The folder is really made with these bytes in its name, line breaks included, so the
        // command meets the name on the disk as well as on its command line.
        const std::string mp = mountPoint(hostile.name);
        const std::string shownMp = share_.path + "/" + hostile.shown;
        const std::string image = share_.path + "/images/" + hostile.name + ".iso";
        root_.writeOutside(image, "image");
        const std::vector<std::string> add{"add", "iso", image, mp, "--actor", "admin"};
        std::vector<std::string> dryRun = add;
        dryRun.push_back("--dry-run");
        const std::string stranger = share_.path + "/nowhere-" + hostile.name;
        // The order follows the life of a mount: plan and add it, look at it, remount it, plan and
        // do the unmount, and then repeat that when it is no longer there. The commands after it
        // use names that are not configured or do not exist, to reach the messages of refusals.
        const std::vector<std::vector<std::string>> commands = {
            dryRun,
            add,
            {"check", mp},
            {"remount", mp},
            {"remount", mp, "--dry-run"},
            {"umount", mp, "--dry-run"},
            {"umount", mp},
            {"umount", mp},   // refused: no longer configured
            {"forget", stranger},
            {"add", "iso", share_.path + "/images/missing-" + hostile.name + ".iso", mp, "--actor", "admin"},
            {"privilege", "show", "--user", hostile.name},
            {"check", stranger},
        };
        bool named = false;
        for (const std::vector<std::string> &args : commands) {
            CliResult result = cli(args);
            // Emptied after each command, so the later ones see the mount point as not mounted
            // whatever the stubs have put in the table. The exit statuses are not checked here;
            // just the text matters.
            root_.clearMounts();
            expectOnlySafeText(result, joined(args));
            // Remembers whether the escaped name was seen in any output. Without this the test
            // would also pass if the messages left the name out.
            named = named || (result.out + result.err).find(shownMp) != std::string::npos;
        }
        EXPECT_TRUE(named) << "some message names the mount point " << shownMp;
    }
}

// A pass reports stored mounts by name: a section edited in by hand with a
// hostile mount point is forgotten, or fails, without steering the terminal.
TEST_F(ZelkmountCli, PassReportsCannotSteerTheTerminal)
{
    std::string sections;
    for (const HostileName &hostile : hostileNames()) {
        if (hostile.name.find_first_of("\n\r") != std::string::npos)
            continue;   // a line break ends an INI line: no stored name holds one
        // This mount is not automatic and not mounted, so the boot pass forgets it; its folder is
        // not made. The second one is automatic, has a folder and an image that does not exist, so
        // the pass tries it and fails. Both kinds of report are reached that way.
        const std::string idle = share_.path + "/idle-" + hostile.name;
        const std::string failing = share_.path + "/auto-" + hostile.name;
        root_.makeDir(failing);
        sections += "\n[" + idle + "]\ntype = iso\nsource = " + image_ + "\nmount point = " + idle +
                    "\nactor = admin\nauto mount = no\nstatus = fail\n";
        sections += "\n[" + failing + "]\ntype = iso\nsource = " + share_.path + "/gone-" + hostile.name +
                    ".iso\nmount point = " + failing + "\nactor = admin\nauto mount = yes\nstatus = fail\n";
    }
    // The add comes first because it creates the configuration file to which the sections are then
    // appended.
    ASSERT_EQ(kOk, addIso(mountPoint("plain")).status);
    root_.appendFile("/usr/zelk/etc/mount.conf", sections);
    // The plans and listings run before the real boot pass, which removes the idle sections;
    // afterwards there would be no such names left to show.
    const std::vector<std::vector<std::string>> passes = {
        {"list"}, {"check"}, {"mount-all", "--auto-only", "--dry-run"}, {"umount-all", "--dry-run"},
        {"mount-all", "--auto-only"}, {"umount-all"},
    };
    for (const std::vector<std::string> &args : passes) {
        CliResult result = cli(args);
        expectOnlySafeText(result, joined(args));
        // Just the real boot pass is checked for its exact words. The two messages prove that a
        // name with an escape sequence was reported, forgotten on standard output and failed on
        // standard error.
        if (args == std::vector<std::string>{"mount-all", "--auto-only"}) {
            EXPECT_EQ(kMountFailed, result.status) << zelkEscapeText(describe(result));
            EXPECT_NE(std::string::npos, result.out.find("forgot " + share_.path + "/idle-esc\\x1b[31mred:"))
                << zelkEscapeText(describe(result));
            EXPECT_NE(std::string::npos, result.err.find("mounting " + share_.path + "/auto-esc\\x1b[31mred failed"))
                << zelkEscapeText(result.err);
        }
    }
}

// What the caller typed is quoted in a usage error as it is in any message.
TEST_F(ZelkmountCli, UsageErrorsQuoteTheCommandLineEscaped)
{
    for (const HostileName &hostile : hostileNames()) {
        SCOPED_TRACE(hostile.what);
        // Puts the name in the three places a usage error quotes from: the command word, the value
        // of an option and the name of an option.
        for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
                 {"frob" + hostile.name}, {"list", "--type", hostile.name}, {"list", "--" + hostile.name}}) {
            CliResult result = cli(args);
            EXPECT_EQ(kUsage, result.status) << zelkEscapeText(describe(result));
            expectOnlySafeText(result, joined(args));
        }
    }
}

// check --repair does the watch's pass and tells per mount what it found and
// did; events tells what happened since, as a table and as JSON.
TEST_F(ZelkmountCli, CheckRepairMountsWhatTheWatchWouldAndEventsTellIt)
{
    std::string iso = mountPoint("iso");
    std::string nfs = mountPoint("nfs");
    ASSERT_EQ(kOk, addIso(iso, {"--auto"}).status);
    ASSERT_EQ(kOk, addNfs(nfs, {"--auto"}).status);
    // The export is in the table on a folder other than its own, so the repair must not mount it a
    // second time. The image is in no table entry and is the one mount to be made.
    root_.addMount("192.0.2.10:/export/a", share_.path + "/elsewhere", "nfs");
    root_.clearInvocations("/bin/mount");

    CliResult repaired = cli({"check", "--repair"});
    EXPECT_EQ(kMountFailed, repaired.status) << describe(repaired);   // the NFS mount is left alone
    // The columns are what was found, what the pass decided, how that ended and the mount point.
    // For the NFS mount the decision is to report it, so it is left alone and the exit status
    // stays that of a failure.
    EXPECT_NE(std::string::npos, repaired.out.find("not mounted        mount   repaired    " + iso)) << repaired.out;
    EXPECT_NE(std::string::npos,
              repaired.out.find("mounted elsewhere  report  left alone  " + nfs +
                                "  its source is mounted on another folder"))
        << repaired.out;
    EXPECT_EQ(1u, root_.invocations("/bin/mount").size());
    EXPECT_EQ("connected", listJson()[0]["status"]);

    CliResult events = cli({"events", "--json"});
    ASSERT_EQ(kOk, events.status) << describe(events);
    nlohmann::ordered_json told = nlohmann::ordered_json::parse(events.out);
    ASSERT_EQ(2u, told.size());
    std::vector<std::string> keys;
    for (auto it = told[0].begin(); it != told[0].end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ((std::vector<std::string>{"time", "mount_point", "what", "why"}), keys);
    EXPECT_TRUE(told[0]["time"].is_number());
    EXPECT_EQ(iso, told[0]["mount_point"]);
    EXPECT_EQ("mounted", told[0]["what"]);
    // A mount that was made needs no reason, so the key is there with null. The event of the NFS
    // mount is told with its reason, as the table below shows.
    EXPECT_TRUE(told[0]["why"].is_null());
    EXPECT_EQ("left alone", told[1]["what"]);

    // The mount point selects the events, and the trailing slash is dropped before the comparison.
    // The image's event must not appear.
    CliResult one = cli({"events", nfs + "/"});
    ASSERT_EQ(kOk, one.status) << describe(one);
    EXPECT_NE(std::string::npos, one.out.find("TIME")) << one.out;
    EXPECT_NE(std::string::npos, one.out.find("left alone  " + nfs + "  its source is mounted on another folder"))
        << one.out;
    EXPECT_EQ(std::string::npos, one.out.find(iso)) << one.out;

    // Mounted now, and the NFS mount still elsewhere: the second pass does nothing more.
    CliResult again = cli({"check", "--repair", "--json"});
    EXPECT_EQ(kMountFailed, again.status) << describe(again);
    nlohmann::ordered_json report = nlohmann::ordered_json::parse(again.out);
    // With --repair the report is an object, with the list of mounts under one key and the number
    // of mounts made under another; the plain check prints the list itself.
    EXPECT_EQ("ok", report["mounts"][0]["health"]);
    EXPECT_EQ("nothing done", report["mounts"][0]["result"]);
    EXPECT_EQ(0, report["mounts_made"]);
    EXPECT_EQ(1u, root_.invocations("/bin/mount").size());
    // Still the two events of the first pass: a mount left alone for the same reason as before is
    // not written down again, so a pass repeated at intervals does not fill the record.
    EXPECT_EQ(2u, nlohmann::json::parse(cli({"events", "--json"}).out).size());
}

TEST_F(ZelkmountCli, EventsAndRepairRefuseWhatTheyDoNotTake)
{
    std::string stranger = share_.path + "/stranger";
    CliResult unknown = cli({"events", stranger});
    EXPECT_EQ(kRefused, unknown.status) << describe(unknown);
    EXPECT_NE(std::string::npos, unknown.err.find("no mount is configured on " + stranger + " (NO_SUCH_MOUNT)"))
        << unknown.err;
    // The repair works on the whole configuration, so a mount point beside it is an error of the
    // command line and is not looked up, unlike the name given to events before.
    CliResult named = cli({"check", "--repair", stranger});
    EXPECT_EQ(kUsage, named.status) << describe(named);
    // A record that cannot be read is told with the number of the line at fault and exit status 1,
    // and is not shown as an empty list of events.
    root_.writeFile("/usr/zelk/var/mount.events", "not an event\n");
    CliResult damaged = cli({"events"});
    EXPECT_EQ(1, damaged.status) << describe(damaged);
    EXPECT_NE(std::string::npos, damaged.err.find("cannot read the events: line 1 of")) << damaged.err;
}

} // namespace
} // namespace zelk::test
