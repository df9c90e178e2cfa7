// zelkmount export and apply, run as child processes over a private system
// root with stub mount programs: the state file's rules, a second apply that
// changes nothing, the round trip through export, the dry run that changes
// nothing, and a password that is never written anywhere.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "program_run.h"

namespace zelk::test {
namespace {

// Exit statuses the child program is expected to return. In the tests below, 3 stands for a state
// file or entry turned down before anything is changed, 1 for a state file that could not be read
// at all, and 4 for an apply in which a mount failed.
constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kRefused = 3;
constexpr int kMountFailed = 4;

// Each path serves twice: SetUp installs a stub under it in the private root, and the same string
// is the key for reading or clearing that stub's recorded invocations.
constexpr const char kMount[] = "/bin/mount";
constexpr const char kUmount[] = "/bin/umount";
constexpr const char kMountNfs[] = "/usr/sbin/mount.nfs";
constexpr const char kMountCifs[] = "/usr/sbin/mount.cifs";
constexpr const char kLosetup[] = "/sbin/losetup";
// Searched for as a literal string in outputs and written files, so it must stay distinctive
// enough not to turn up there by chance.
constexpr const char kPassword[] = "Tr0ub4dor&3-plain";

using Json = nlohmann::json;

// The input becomes the child's standard input, which matters for "apply -", where the state is
// read from there instead of from a file.
ProgramResult cli(const std::vector<std::string> &args, const std::string &input = "")
{
    std::vector<std::string> words{ZELKMOUNT_CLI};
    words.insert(words.end(), args.begin(), args.end());
    return runProgram(words, input);
}

std::string describe(const ProgramResult &result)
{
    return "status " + std::to_string(result.status) + "\nstdout:\n" + result.out + "\nstderr:\n" + result.err;
}

/* Every regular file below path, for a search of what was written. */
void filesBelow(const std::string &path, std::vector<std::string> *files)
{
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return;
    while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Following "." or ".." would send the recursion back into the same or the parent
        // directory without end.
        if (name == "." || name == "..")
            continue;
        const std::string child = path + "/" + name;
        struct stat status;
        // lstat judges a symbolic link itself, not its target. A link is therefore neither a
        // directory nor a regular file here, so it is not followed, a loop of links cannot trap
        // the walk, and targets outside the tree stay out of the list.
        if (lstat(child.c_str(), &status) != 0)
            continue;
        if (S_ISDIR(status.st_mode))
            filesBelow(child, files);
        else if (S_ISREG(status.st_mode))
            files->push_back(child);
    }
    closedir(dir);
}

std::string contentOf(const std::string &path)
{
    // Binary mode keeps the bytes as they are on disk. An empty file, or one that cannot be
    // opened, gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives each test a fresh private root with stub mount programs, a share holding the disc image
// and password file, and a path for the state file. A test typically writes a state, runs apply as
// a child process, then compares three things: the command's report, the recorded stub invocations
// and the stored mount.conf.
class ZelkmountState : public ::testing::Test {
protected:
    void SetUp() override
    {
        share_ = root_.makeShare();
        // An explicit chmod is not subject to the umask, so the modes of the share and the image
        // are the same wherever the tests run.
        ASSERT_EQ(0, chmod(share_.path.c_str(), 0755));
        image_ = share_.path + "/disc.iso";
        root_.writeOutside(image_, "image bytes");
        ASSERT_EQ(0, chmod(image_.c_str(), 0644));
        // The account gets the test process's own ids, which are also the ids that own the files
        // created here. The entries of baseState name it as their actor.
        root_.addUser("admin", getuid(), getgid(), "/srv/users/admin");
        root_.setAdministrators({"admin"});
        root_.setSetting("cifs_version", "default");
        root_.setSetting("cifs_umount_flags", "-f");
        // No stub logs the password: every file written is searched for it.
        StubOptions quiet;
        quiet.env = {};
        for (const char *program : {kMount, kMountNfs, kMountCifs})
            root_.stubProgram(program, quiet);
        const std::string table = root_.sys("/proc/mounts");
        StubOptions umount = quiet;
        // The loop leaves the last argument, the mount point, in "last". awk then keeps the table
        // lines whose second field differs, so unmounting /s/nfs drops the line "host:/a /s/nfs
        // nfs ..." and keeps the others. The result goes to a .new file first, because redirecting
        // straight onto the table would empty it before awk had read it.
        umount.shell = "for last; do :; done; awk -v d=\"$last\" '$2 != d' '" + table + "' >'" + table +
                       ".new' && mv '" + table + ".new' '" + table + "'";
        root_.stubProgram(kUmount, umount);
        StubOptions losetup = quiet;
        // This device name and the sysfs entry written below must agree: the stub reports loop7,
        // and loop7's backing_file names the image. Change one and the other has to follow.
        losetup.output = "/dev/loop7\n";
        root_.stubProgram(kLosetup, losetup);
        root_.writeFile("/sys/block/loop7/loop/backing_file", image_ + "\n");
        for (const char *name : {"iso", "nfs", "cifs"})
            root_.makeDir(mountPoint(name));
        passwordFile_ = share_.path + "/office.password";
        // The file ends in a newline that is not part of the password. The variable test relies on
        // this: it supplies the same password without a newline and expects no change.
        root_.writeOutside(passwordFile_, std::string(kPassword) + "\n");
        // Just the path is set here; the file does not exist until a test calls writeState or
        // writeStateText.
        stateFile_ = share_.path + "/state.json";
    }

    std::string mountPoint(const std::string &name) const { return share_.path + "/" + name; }

    // A valid state with one mount of each kind. Tests address the entries by position, so the
    // order is fixed: 0 is iso, 1 is nfs, 2 is cifs.
    Json baseState() const
    {
        // nlohmann reads a braced list as an object when each element is a pair starting with a
        // string, and as an array otherwise. The entries thus become objects, and the list of
        // three entries becomes an array.
        return Json{{"version", 1},
                    {"mounts",
                     {{{"type", "iso"}, {"mount_point", mountPoint("iso")}, {"source", image_}, {"actor", "admin"},
                       {"auto_mount", true}},
                      {{"type", "nfs"},
                       {"mount_point", mountPoint("nfs")},
                       {"source", "192.0.2.10:/export/a"},
                       {"actor", "admin"},
                       {"nfs_version", "4"}},
                      {{"type", "cifs"},
                       {"mount_point", mountPoint("cifs")},
                       {"source", "//192.0.2.7/share"},
                       {"actor", "admin"},
                       {"account", "OFFICE\\bob"},
                       {"password_file", passwordFile_}}}}};
    }

    void writeState(const Json &state) const { root_.writeOutside(stateFile_, state.dump(2)); }
    // Takes raw text so that a test can write what a Json value cannot hold, such as a truncated
    // document or a key given twice, and can feed exported output back byte for byte.
    void writeStateText(const std::string &text) const { root_.writeOutside(stateFile_, text); }

    ProgramResult apply(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"apply", stateFile_};
        args.insert(args.end(), extra.begin(), extra.end());
        return cli(args);
    }

    // Runs apply with --json added and checks the exit status without stopping the test, so a
    // report that comes with a failure status can still be examined.
    Json applyJson(std::vector<std::string> extra = {}, int expectedStatus = kOk)
    {
        extra.push_back("--json");
        ProgramResult result = apply(extra);
        EXPECT_EQ(expectedStatus, result.status) << describe(result);
        // With exceptions switched off, unparsable output yields a discarded value rather than a
        // throw from the parser.
        return Json::parse(result.out, nullptr, false);
    }

    // Sums the recorded invocations of the five stubs, so zero means none of them was started. A
    // stub added to SetUp must also be added here and in clearRuns, or its runs go unnoticed.
    size_t runCount() const
    {
        size_t runs = 0;
        for (const char *program : {kMount, kUmount, kMountNfs, kMountCifs, kLosetup})
            runs += root_.invocations(program).size();
        return runs;
    }

    // Called after a preparing apply, so that later counts cover just the step under test.
    void clearRuns() const
    {
        for (const char *program : {kMount, kUmount, kMountNfs, kMountCifs, kLosetup})
            root_.clearInvocations(program);
    }

    // A configuration that does not exist yet reads as empty, so it can be compared like any
    // other.
    std::string conf() const { return root_.exists("/usr/zelk/etc/mount.conf") ? root_.readFile("/usr/zelk/etc/mount.conf") : ""; }

    // Declared before share_, which SetUp obtains from it, and therefore destroyed after it.
    TempRoot root_;
    Share share_;
    std::string image_;
    std::string passwordFile_;
    std::string stateFile_;
};

TEST_F(ZelkmountState, ApplyAddsEverythingAndASecondApplyChangesNothing)
{
    writeState(baseState());
    Json first = applyJson();
    EXPECT_EQ(true, first["changed"]);
    ASSERT_EQ(3u, first["mounts"].size());
    for (const Json &mount : first["mounts"]) {
        EXPECT_EQ("add", mount["action"]) << mount.dump();
        EXPECT_EQ(true, mount["changed"]);
        EXPECT_EQ(true, mount["done"]);
    }
    EXPECT_EQ(1u, root_.invocations(kMountNfs).size());
    EXPECT_EQ(1u, root_.invocations(kMountCifs).size());
    clearRuns();
    // Kept to compare byte for byte: an apply that rewrote the file with other text would be
    // caught even if it reported no change.
    const std::string stored = conf();

    ProgramResult again = apply();
    EXPECT_EQ(kOk, again.status) << describe(again);
    EXPECT_NE(std::string::npos, again.out.find("nothing to change")) << again.out;
    Json second = applyJson();
    EXPECT_EQ(false, second["changed"]);
    for (const Json &mount : second["mounts"]) {
        EXPECT_EQ("unchanged", mount["action"]);
        EXPECT_EQ(false, mount["changed"]);
    }
    // Covers both repeated applies, the text one and the JSON one, since the runs were cleared
    // before them.
    EXPECT_EQ(0u, runCount());
    EXPECT_EQ(stored, conf());
}

TEST_F(ZelkmountState, AChangedSourceIsUnmountedReplacedAndMountedAndSaysWhatDiffered)
{
    writeState(baseState());
    ASSERT_EQ(kOk, apply().status);
    clearRuns();
    Json changed = baseState();
    // Entry 1 is the nfs mount. Its mount point stays the same, which is why the outcome is
    // "change" and not an "add" beside the old entry.
    changed["mounts"][1]["source"] = "192.0.2.11:/export/b";
    writeState(changed);

    Json result = applyJson();
    EXPECT_EQ(true, result["changed"]);
    EXPECT_EQ("change", result["mounts"][1]["action"]);
    EXPECT_EQ(Json::array({"source"}), result["mounts"][1]["differences"]);
    EXPECT_EQ(false, result["mounts"][0]["changed"]);
    // One unmount and one nfs mount in total: the replaced mount is taken down once and its
    // neighbours are left alone.
    ASSERT_EQ(1u, root_.invocations(kUmount).size());
    ASSERT_EQ(1u, root_.invocations(kMountNfs).size());
    EXPECT_EQ("192.0.2.11:/export/b", root_.invocations(kMountNfs)[0].argv[1]);
    EXPECT_NE(std::string::npos, conf().find("source = 192.0.2.11:/export/b"));
}

TEST_F(ZelkmountState, PruneForgetsWhatTheStateDoesNotList)
{
    writeState(baseState());
    ASSERT_EQ(kOk, apply().status);
    Json fewer = baseState();
    // Removes the array element at index 1, the nfs mount, so the cifs entry moves up to index 1.
    fewer["mounts"].erase(1);
    writeState(fewer);

    // The same file is applied twice, first without --prune. The unlisted mount must survive that
    // run, which shows that the option, and not the shorter file, makes apply forget it.
    ASSERT_EQ(kOk, apply().status);
    EXPECT_NE(std::string::npos, conf().find(mountPoint("nfs")));
    ProgramResult pruned = apply({"--prune"});
    EXPECT_EQ(kOk, pruned.status) << describe(pruned);
    EXPECT_NE(std::string::npos, pruned.out.find("unmounted and forgot " + mountPoint("nfs"))) << pruned.out;
    EXPECT_EQ(std::string::npos, conf().find(mountPoint("nfs")));
}

TEST_F(ZelkmountState, DryRunPrintsTheLibrarysPlanAndChangesNothing)
{
    writeState(baseState());
    ASSERT_EQ(kOk, apply().status);
    Json changed = baseState();
    changed["mounts"][1]["source"] = "192.0.2.11:/export/b";
    // A fourth entry with a mount point not yet configured, so that one plan holds an add, a
    // change and unchanged mounts together.
    changed["mounts"].push_back({{"type", "nfs"},
                                 {"mount_point", mountPoint("extra")},
                                 {"source", "192.0.2.12:/x"},
                                 {"actor", "admin"}});
    root_.makeDir(mountPoint("extra"));
    writeState(changed);
    clearRuns();
    // The snapshots are taken after the new directory and state file are in place, so any later
    // difference comes from the dry runs themselves.
    const std::string before = conf();
    const std::string table = root_.readFile("/proc/mounts");

    ProgramResult text = apply({"--dry-run"});
    EXPECT_EQ(kOk, text.status) << describe(text);
    EXPECT_NE(std::string::npos, text.out.find("# change " + mountPoint("nfs") + " (source)")) << text.out;
    EXPECT_NE(std::string::npos, text.out.find("192.0.2.11:/export/b")) << text.out;
    EXPECT_NE(std::string::npos, text.out.find("# add " + mountPoint("extra"))) << text.out;
    Json plan = applyJson({"--dry-run"});
    EXPECT_EQ(true, plan["dry_run"]);
    ASSERT_EQ(2u, plan["mounts"][1]["runs"].size());   // the unmount, then the mount
    EXPECT_TRUE(plan["mounts"][1]["runs"][1].contains("plan")) << plan.dump();

    // Counts both dry runs. The table is compared as well, because the umount stub would have
    // rewritten it.
    EXPECT_EQ(0u, runCount());
    EXPECT_EQ(before, conf());
    EXPECT_EQ(table, root_.readFile("/proc/mounts"));
}

TEST_F(ZelkmountState, ExportThenApplyChangesNothingAndNoPasswordIsEverWritten)
{
    writeState(baseState());
    ASSERT_EQ(kOk, apply().status);
    clearRuns();
    ProgramResult exported = cli({"export"});
    ASSERT_EQ(kOk, exported.status) << describe(exported);
    Json state = Json::parse(exported.out, nullptr, false);
    ASSERT_TRUE(state.is_object()) << exported.out;
    EXPECT_EQ(1, state["version"]);
    ASSERT_EQ(3u, state["mounts"].size());
    EXPECT_EQ("OFFICE\\bob", state["mounts"][2]["account"]);
    EXPECT_FALSE(state["mounts"][2].contains("password"));
    // The remote selector takes in nfs and cifs but not iso, which leaves two of the three mounts.
    ProgramResult json = cli({"export", "--json", "--type", "remote"});
    ASSERT_EQ(kOk, json.status) << describe(json);
    EXPECT_EQ(2u, Json::parse(json.out)["mounts"].size());

    // The exported standard output is used unaltered as the next state file, so it must be a
    // complete, valid state by itself.
    writeStateText(exported.out);
    const std::string before = conf();
    // With --prune, a mount that export had left out would be forgotten here and show up as a
    // change. Without it, an incomplete export could pass unnoticed.
    ProgramResult again = apply({"--prune"});
    EXPECT_EQ(kOk, again.status) << describe(again);
    EXPECT_NE(std::string::npos, again.out.find("nothing to change")) << again.out;
    EXPECT_EQ(0u, runCount());
    EXPECT_EQ(before, conf());

    // Neither the plain password nor its stored form leaves the configuration.
    const size_t at = before.find("password = ");
    // Must stop the test here, because the arithmetic below would make no sense with npos.
    ASSERT_NE(std::string::npos, at);
    const std::string enciphered = before.substr(at + 11, before.find('\n', at) - at - 11);
    // The stored form is looked for in the command's output but not in the files, since mount.conf
    // is where it belongs.
    for (const std::string &output : {exported.out, exported.err, json.out, again.out, again.err}) {
        EXPECT_EQ(std::string::npos, output.find(kPassword));
        EXPECT_EQ(std::string::npos, output.find(enciphered));
    }
    std::vector<std::string> files;
    filesBelow(root_.path(), &files);
    filesBelow(share_.path, &files);
    for (const std::string &file : files) {
        // The one file in which the test itself put the plain password. The comparison works
        // because filesBelow joins directory and name with "/" just as SetUp built this path.
        if (file == passwordFile_)
            continue;
        EXPECT_EQ(std::string::npos, contentOf(file).find(kPassword)) << file;
    }
}

TEST_F(ZelkmountState, APasswordComesFromTheNamedVariableAndAChangedOneRemounts)
{
    writeState(baseState());
    ASSERT_EQ(kOk, apply().status);
    clearRuns();
    Json fromEnv = baseState();
    fromEnv["mounts"][2].erase("password_file");
    fromEnv["mounts"][2]["password_env"] = "ZELK_TEST_SHARE_PASSWORD";
    writeState(fromEnv);

    ASSERT_EQ(0, setenv("ZELK_TEST_SHARE_PASSWORD", kPassword, 1));
    // The password now comes from another source but has the same value, so nothing differs: the
    // value is compared, not where it was read.
    Json same = applyJson();
    EXPECT_EQ(false, same["changed"]) << same.dump();
    ASSERT_EQ(0, setenv("ZELK_TEST_SHARE_PASSWORD", "another one", 1));
    Json other = applyJson();
    EXPECT_EQ("change", other["mounts"][2]["action"]);
    EXPECT_EQ(Json::array({"password"}), other["mounts"][2]["differences"]);
    // The count spans both applies since clearRuns, so it also confirms that the first one did not
    // remount.
    EXPECT_EQ(1u, root_.invocations(kMountCifs).size());
    unsetenv("ZELK_TEST_SHARE_PASSWORD");
    // An unset variable is a refusal, status 3, and not an empty password.
    ProgramResult unset = apply();
    EXPECT_EQ(kRefused, unset.status) << describe(unset);
    EXPECT_NE(std::string::npos, unset.err.find("password_env: the variable \"ZELK_TEST_SHARE_PASSWORD\" is not set"))
        << unset.err;
}

TEST_F(ZelkmountState, AFailedMountIsExitFourAndToldPerEntry)
{
    StubOptions refusing;
    refusing.statuses = {32};
    refusing.env = {};
    // Replaces the succeeding stub from SetUp under the same path; the iso and cifs programs still
    // succeed.
    root_.stubProgram(kMountNfs, refusing);
    writeState(baseState());
    Json result = applyJson({}, kMountFailed);
    // The failing entry stands between two good ones. Both are done, so a failure neither undoes
    // the earlier mount nor stops the later one, while the exit status still reports it.
    EXPECT_EQ(true, result["mounts"][0]["done"]);
    EXPECT_EQ(false, result["mounts"][1]["done"]);
    EXPECT_TRUE(result["mounts"][1]["error"].is_string());
    EXPECT_EQ(true, result["mounts"][2]["done"]);
}

// One bad state file and the words its refusal must contain.
struct FileRefusal {
    // Also becomes the suffix of the test's name, so it must be unique and made of letters and
    // digits.
    const char *name;
    std::string text;      /* the whole state file; %S is the share's path, %P the password file */
    const char *saying;    /* what the refusal names */
};

class ZelkmountStateRefusal : public ZelkmountState, public ::testing::WithParamInterface<FileRefusal> {};

// A good state is applied first, so there is a configuration to lose. The bad file must then leave
// it untouched and start no program.
TEST_P(ZelkmountStateRefusal, RefusesTheWholeFileNamingTheEntryAndTheRule)
{
    writeState(baseState());
    ASSERT_EQ(kOk, apply().status);
    clearRuns();
    const std::string before = conf();
    std::string text = GetParam().text;
    // Each replacement restarts the search from the beginning until no mark is left, so the
    // inserted path must not contain the mark itself. With a share at /tmp/s, "%S/iso" becomes
    // "/tmp/s/iso".
    for (size_t at = text.find("%S"); at != std::string::npos; at = text.find("%S"))
        text.replace(at, 2, share_.path);
    for (size_t at = text.find("%P"); at != std::string::npos; at = text.find("%P"))
        text.replace(at, 2, passwordFile_);
    writeStateText(text);
    std::string saying = GetParam().saying;
    for (size_t at = saying.find("%S"); at != std::string::npos; at = saying.find("%S"))
        saying.replace(at, 2, share_.path);

    // --prune makes the check stricter: a file with an empty mounts list would, if accepted,
    // forget the mounts applied above.
    ProgramResult refused = apply({"--prune"});
    EXPECT_EQ(kRefused, refused.status) << describe(refused);
    EXPECT_NE(std::string::npos, refused.err.find(saying)) << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("nothing was changed")) << refused.err;
    EXPECT_EQ(0u, runCount());
    EXPECT_EQ(before, conf());
}

// A good first entry, then the bad one: nothing of the good one is done either.
const std::string kGood = R"({"type": "iso", "mount_point": "%S/iso", "source": "%S/disc.iso", "actor": "admin"})";

// Messages count entries from 1, so a bad entry placed after kGood is "entry 2". The last argument
// turns each case's name into the test's suffix, so a failure shows which file was at fault.
INSTANTIATE_TEST_SUITE_P(
    Files, ZelkmountStateRefusal,
    ::testing::Values(
        FileRefusal{"NotJson", "{\"version\": 1, \"mounts\": [", "not JSON"},
        FileRefusal{"AnUnknownVersion", R"({"version": 2, "mounts": []})", "version: this command reads version 1 only"},
        FileRefusal{"NoVersion", R"({"mounts": []})", "version: missing"},
        FileRefusal{"AnUnknownTopLevelKey", R"({"version": 1, "mounts": [], "extra": 1})", "extra: unknown key"},
        FileRefusal{"AnUnknownKey",
                    R"({"version": 1, "mounts": [)" + kGood +
                        R"(, {"type": "nfs", "mount_point": "%S/nfs", "source": "h:/x", "colour": "red"}]})",
                    "entry 2 (%S/nfs): colour: unknown key"},
        FileRefusal{"APlainPassword",
                    R"({"version": 1, "mounts": [)" + kGood +
                        R"(, {"type": "cifs", "mount_point": "%S/cifs", "source": "//h/s", "account": "a", "password": "x"}]})",
                    "password: a state file never holds a password"},
        FileRefusal{"AWrongType",
                    R"({"version": 1, "mounts": [{"type": "iso", "mount_point": "%S/iso", "source": "%S/disc.iso", "auto_mount": "yes"}]})",
                    "auto_mount: must be true or false"},
        FileRefusal{"AKeyOfAnotherKind",
                    R"({"version": 1, "mounts": [{"type": "iso", "mount_point": "%S/iso", "source": "%S/disc.iso", "protocol": "tcp"}]})",
                    "protocol: applies to nfs mounts only"},
        FileRefusal{"ARepeatedKey",
                    R"({"version": 1, "mounts": [{"type": "iso", "type": "nfs", "mount_point": "%S/iso", "source": "x"}]})",
                    "type: a key is given twice"},
        FileRefusal{"TwoEntriesOnOneMountPoint",
                    R"({"version": 1, "mounts": [)" + kGood + ", " + kGood + "]}",
                    "entry 2 (%S/iso): mount_point: another entry declares"},
        FileRefusal{"ASourceTheLibraryRefuses",
                    R"({"version": 1, "mounts": [)" + kGood +
                        R"(, {"type": "nfs", "mount_point": "%S/nfs", "source": "192.0.2.10:/a,b", "actor": "admin"}]})",
                    "entry 2 (%S/nfs): source: "},
        FileRefusal{"AMissingPasswordFile",
                    R"({"version": 1, "mounts": [{"type": "cifs", "mount_point": "%S/cifs", "source": "//192.0.2.7/share", "account": "a", "actor": "admin", "password_file": "%S/none"}]})",
                    "password_file: %S/none: No such file or directory"}),
    [](const ::testing::TestParamInfo<FileRefusal> &param) { return std::string(param.param.name); });

TEST_F(ZelkmountState, AStateFileThatCannotBeReadIsAFailureNotARefusal)
{
    // Nothing was read, so there is no rule to refuse by: the status is 1, unlike the 3 given for
    // a file whose content is turned down.
    ProgramResult missing = cli({"apply", share_.path + "/no-such-state.json"});
    EXPECT_EQ(kFailure, missing.status) << describe(missing);
    EXPECT_NE(std::string::npos, missing.err.find("cannot read")) << missing.err;
    // "-" takes the state from standard input. The failed run before it configured nothing, so
    // this is the first successful apply and must report a change.
    ProgramResult fromStdin = cli({"apply", "-", "--json"}, baseState().dump());
    EXPECT_EQ(kOk, fromStdin.status) << describe(fromStdin);
    EXPECT_EQ(true, Json::parse(fromStdin.out)["changed"]);
}

} // namespace
} // namespace zelk::test
