// Mount plans: what Record::planMount and Record::planUmount give is what
// doMount and doUmount then run, word for word, for every kind; and a plan
// refuses exactly where the mount refuses before running anything.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "zelkcore.h"
#include "zelkmount.h"
#include "zelksdk.h"

namespace zelk::test {
namespace {

using Attributes = std::map<std::string, std::string>;

// Known in plain text here because a stored section holds only its enciphered form: finding this
// very text in a program's variables shows that the password was deciphered on the way.
constexpr const char kPassword[] = "pl4n-secret";

// Gives the password in the form a stored section keeps. The check is an EXPECT because a gtest
// ASSERT returns without a value and cannot stand in a function that returns a string; after a
// failure the caller gets whatever the buffer holds.
std::string encipher(const std::string &plain)
{
    char out[1025] = {};
    EXPECT_NE(nullptr, MOXICCryptSzEncrypt(plain.c_str(), out, sizeof(out)));
    return out;
}

class MountPlanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A share registered through a link: the programs get the folder's kernel name.
        share = root.makeLinkedShare();
        char resolved[PATH_MAX];
        // share.path still holds the link, while the runs must name the folder behind it, so the
        // expected words are built from the resolved path.
        ASSERT_NE(nullptr, realpath(share.path.c_str(), resolved));
        shareKernelPath = resolved;
        image = shareKernelPath + "/disc.iso";
        root.writeOutside(image, "image bytes");
        ASSERT_EQ(0, chmod(image.c_str(), 0644));
        // The actor that each stored section names. It takes the uid and gid of the test process
        // and is the one administrator set here.
        root.addUser("admin", getuid(), getgid(), "/srv/users/admin");
        root.setAdministrators({"admin"});
        StubOptions losetup;
        losetup.output = "/dev/loop0\n";   // "losetup -f": a free device
        root.stubProgram("/sbin/losetup", losetup);
        // Stubs with default options; a test that needs certain exit statuses stubs the program
        // again before it runs anything.
        for (const char *program : {"/bin/mount", "/bin/umount", "/usr/sbin/mount.nfs", "/usr/sbin/mount.cifs"})
            root.stubProgram(program);
    }

    /* A stored section of kind ("iso", "nfs", "cifs") on a new folder name. */
    Attributes storedSection(const std::string &kind, const std::string &name)
    {
        // Created under the kernel name, while the section below names the same folder through the
        // link. That difference lets the tests see whether a path was resolved.
        root.makeDir(shareKernelPath + "/" + name);
        Attributes attributes{{"mount point", share.path + "/" + name},
                              {"type", kind},
                              {"actor", "admin"},
                              {"advance options", ""}};
        if (kind == "iso")
            attributes["source"] = image;
        // insert leaves a key alone that the map already has. This works because a section has one
        // kind, so "source" has not been set when this branch or the next one runs.
        if (kind == "nfs")
            attributes.insert({{"source", "192.0.2.10:/export"}, {"version", "4"}, {"protocol", "tcp"}});
        if (kind == "cifs")
            attributes.insert({{"source", "//192.0.2.20/docs"},
                               {"account", "bob"},
                               {"charset", "utf8"},
                               {"password", encipher(kPassword)}});
        return attributes;
    }

    /* A record as the batch passes make it: createRecord, then init from the section. */
    std::unique_ptr<Record> recordOf(const Attributes &attributes)
    {
        Section section;
        // at() throws if the attributes hold no mount point, so each caller must supply one. The
        // mount point names the section and is also set as an attribute in the loop below.
        EXPECT_EQ(0, section.initSection(attributes.at("mount point").c_str()));
        for (const auto &[key, value] : attributes)
            EXPECT_EQ(0, section.setAttr(key.c_str(), value.c_str())) << key;
        // The caller owns the record. The section is a local and is gone once this function
        // returns, while the record is planned and run afterwards.
        std::unique_ptr<Record> record(Conf::createRecord(&section));
        EXPECT_NE(nullptr, record);
        // EXPECT does not stop the function, so a null record has to be kept from init by hand;
        // the callers then stop on their own ASSERT.
        if (record) {
            EXPECT_EQ(0, record->init(&section));
        }
        return record;
    }

    /* The system path of a plan's program ("/bin/mount"), as the stubs know it. */
    std::string stubOf(const ProgramRun &run) const
    {
        // rfind with position 0 matches only at the start, so this tests for a prefix. With a root
        // of "/tmp/r", "/tmp/r/bin/mount" becomes "/bin/mount", the name under which the program
        // was stubbed.
        EXPECT_EQ(0u, run.program.rfind(root.path(), 0)) << run.program;
        return run.program.substr(root.path().size());
    }

    // Forgets the runs recorded so far, so that a following count covers only the call under test.
    // The list must hold each program whose runs are compared later.
    void clearAllInvocations() const
    {
        for (const char *program :
             {"/bin/mount", "/bin/umount", "/sbin/losetup", "/usr/sbin/mount.nfs", "/usr/sbin/mount.cifs"})
            root.clearInvocations(program);
    }

    /* The runs that ran (indices into plan.runs) are exactly what the stubs
     * recorded, word for word, with the variables the plan names; nothing
     * else of the plan's programs ran. */
    void expectRecordedAsPlanned(const MountPlan &plan, const std::vector<size_t> &ran) const
    {
        std::map<std::string, size_t> next;   // per program of the plan: the next recorded run to compare
        // Every program of the plan is entered with 0, also one whose run is expected to be
        // skipped, so the last loop notices if it ran after all. A program the plan does not name
        // is not looked at.
        for (const ProgramRun &run : plan.runs)
            next[stubOf(run)] = 0;
        for (size_t index : ran) {
            ASSERT_LT(index, plan.runs.size());
            const ProgramRun &run = plan.runs[index];
            std::string stub = stubOf(run);
            std::vector<Invocation> recorded = root.invocations(stub);
            // Two runs of the same program are told apart by order: for ran {0, 1} with /bin/mount
            // twice, run 0 is compared with recording 0 and run 1 with recording 1.
            size_t at = next[stub]++;
            ASSERT_LT(at, recorded.size()) << "run " << index << " of the plan did not run";
            std::vector<std::string> planned = run.argv;
            planned[0] = run.program;   // the stub logs the path it was started as
            EXPECT_EQ(planned, recorded[at].argv) << "run " << index;
            // The plan names the variable without its value. A run that names exactly PASSWD must
            // have received the plain password, and any other run must not have had the variable
            // at all.
            bool passwordPlanned = run.environment == std::vector<std::string>{"PASSWD"};
            EXPECT_EQ(passwordPlanned ? std::optional<std::string>(kPassword) : std::nullopt,
                      recorded[at].env["PASSWD"])
                << "run " << index;
        }
        // After the loop above, next holds how many recordings were matched per program, so a
        // larger recorded count means an extra run.
        for (const auto &[stub, count] : next)
            EXPECT_EQ(count, root.invocations(stub).size()) << stub << " ran more than planned";
    }

    /* No secret in the printed form: the values of the variables never appear. */
    static void expectNoSecret(const MountPlan &plan)
    {
        // A substring search, so the password is also found inside a longer word such as
        // "password=pl4n-secret".
        for (const ProgramRun &run : plan.runs)
            for (const std::string &word : run.argv)
                EXPECT_EQ(std::string::npos, word.find(kPassword)) << word;
    }

    TempRoot root;
    LogCapture log;
    Share share;
    // share.path with its link resolved; the mount point a program is given is expected to start
    // with this.
    std::string shareKernelPath;
    std::string image;
};

// One row of the tables below. planned and when describe the whole plan, ran only the part that a
// given list of exit statuses brings to execution, so ran may be shorter than the plan.
struct PlanCase {
    const char *name;
    const char *kind;
    std::vector<int> statuses;     /* of the kind's mount (or unmount) program */
    size_t planned;                /* runs in the plan */
    std::vector<size_t> ran;       /* the runs that run */
    std::vector<std::string> when; /* each run's condition */
};

TEST_F(MountPlanTest, DoMountRunsThePlanWordForWord)
{
    // Take {32, 0}: run 0 exits with 32, its follower has the condition "if that fails" and runs
    // with status 0, so both are recorded and the mount succeeds. With {0} the second run stays
    // planned but is not recorded.
    const std::vector<PlanCase> cases = {
        {"iso, UDF mounts", "iso", {0}, 2, {0}, {"", "if that fails"}},
        {"iso, UDF fails, then ISO 9660", "iso", {32, 0}, 2, {0, 1}, {"", "if that fails"}},
        {"iso, both fail", "iso", {32, 32}, 2, {0, 1}, {"", "if that fails"}},
        {"nfs", "nfs", {0}, 1, {0}, {""}},
        {"cifs, the first try mounts", "cifs", {0}, 2, {0}, {"", "if that fails"}},
        {"cifs, the second try without the workgroup", "cifs", {13, 0}, 2, {0, 1}, {"", "if that fails"}},
    };
    const std::map<std::string, std::string> mountProgram = {
        {"iso", "/bin/mount"}, {"nfs", "/usr/sbin/mount.nfs"}, {"cifs", "/usr/sbin/mount.cifs"}};
    int folder = 0;
    for (const PlanCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of its own for each case, so nothing an earlier case left on a mount point can
        // change a later one.
        std::string name = "mp" + std::to_string(folder++);
        root.stubProgram(mountProgram.at(c.kind), StubOptions{c.statuses});
        // Cleared before planning, so that the check for an empty record further down speaks of
        // planMount alone.
        clearAllInvocations();
        auto record = recordOf(storedSection(c.kind, name));
        ASSERT_NE(nullptr, record);

        MountPlan plan;
        ASSERT_EQ(0, record->planMount(&plan)) << plan.refusal;
        EXPECT_EQ("", plan.refusal);
        ASSERT_EQ(c.planned, plan.runs.size());
        for (size_t i = 0; i < plan.runs.size(); ++i) {
            EXPECT_EQ(c.when[i], plan.runs[i].when) << "run " << i;
            // The mount point as the kernel knows the folder, not as written.
            const std::vector<std::string> &argv = plan.runs[i].argv;
            EXPECT_NE(argv.end(), std::find(argv.begin(), argv.end(), shareKernelPath + "/" + name)) << "run " << i;
        }
        expectNoSecret(plan);
        EXPECT_TRUE(root.invocations(mountProgram.at(c.kind)).empty()) << "a plan runs nothing";

        clearAllInvocations();
        // The last status belongs to the last run that ran, so it decides the outcome: {32, 0}
        // mounts, {32, 32} does not.
        bool mounts = c.statuses.back() == 0;
        EXPECT_EQ(mounts, record->doMount(false, false) == 0);
        expectRecordedAsPlanned(plan, c.ran);
    }
}

TEST_F(MountPlanTest, DoUmountRunsThePlanWordForWord)
{
    const std::vector<PlanCase> cases = {
        {"iso: the unmount, then the loop device", "iso", {0}, 2, {0, 1}, {"", "if that succeeds"}},
        {"iso: a failed unmount keeps the loop device", "iso", {1}, 2, {0}, {"", "if that succeeds"}},
        {"nfs", "nfs", {0}, 1, {0}, {""}},
        {"cifs", "cifs", {0}, 1, {0}, {""}},
    };
    // The type written to the mount table for each kind; an image counts as mounted with udf here.
    const std::map<std::string, std::string> fileSystem = {{"iso", "udf"}, {"nfs", "nfs"}, {"cifs", "cifs"}};
    int folder = 0;
    for (const PlanCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = "um" + std::to_string(folder++);
        root.stubProgram("/bin/umount", StubOptions{c.statuses});
        auto record = recordOf(storedSection(c.kind, name));
        ASSERT_NE(nullptr, record);

        // Planned before the mount table has the folder: success with no runs, not a refusal.
        MountPlan idle;
        ASSERT_EQ(0, record->planUmount(&idle));
        EXPECT_TRUE(idle.runs.empty()) << "nothing runs for a mount point that is not mounted";

        // Drops the line of the previous case. The same record then plans again and must see the
        // new line, so its first plan may not be kept. folder was already raised for the name, so
        // "um0" goes with /dev/loop1.
        root.clearMounts();
        root.addMount("/dev/loop" + std::to_string(folder), shareKernelPath + "/" + name, fileSystem.at(c.kind));
        MountPlan plan;
        ASSERT_EQ(0, record->planUmount(&plan)) << plan.refusal;
        ASSERT_EQ(c.planned, plan.runs.size());
        for (size_t i = 0; i < plan.runs.size(); ++i)
            EXPECT_EQ(c.when[i], plan.runs[i].when) << "run " << i;
        EXPECT_EQ(shareKernelPath + "/" + name, plan.runs[0].argv.back());

        clearAllInvocations();
        // A failing umount must give -1, and its plan's second run, conditional on success, must
        // stay out of the recordings.
        EXPECT_EQ(c.statuses[0] == 0 ? 0 : -1, record->doUmount());
        expectRecordedAsPlanned(plan, c.ran);
    }
}

/* Where the mount refuses before running anything, so does its plan: the
 * same code, and a reason to show. */
TEST_F(MountPlanTest, APlanRefusesWhereTheMountRefuses)
{
    // changed holds only the attributes that differ from a good section of the kind, so each
    // refusal can be traced to that one change. reason is looked for as a part of the text, not as
    // the whole of it.
    struct RefusalCase {
        const char *name;
        const char *kind;
        Attributes changed;
        unsigned int code;
        const char *reason;
    };
    const std::vector<RefusalCase> cases = {
        {"a cifs share that smuggles an option", "cifs", {{"source", "//192.0.2.20/docs,ip=127.0.0.1"}},
         ERR_BAD_SOURCE, "the source \"//192.0.2.20/docs,ip=127.0.0.1\" cannot be used: the share holds a comma"},
        {"an nfs export path that begins with \"-\"", "nfs", {{"source", "192.0.2.10:/-oremount"}}, ERR_BAD_SOURCE,
         "cannot be used: the export path begins with \"-\""},
        {"a stored account with a comma", "cifs", {{"account", "bob,uid=0"}}, ERR_BAD_PARAMETER,
         "cannot reach mount.cifs"},
        {"an image that is gone", "iso", {{"source", "/nonexistent/disc.iso"}}, ERR_OPEN_FAILED,
         "the image \"/nonexistent/disc.iso\" cannot be found"},
    };
    int folder = 0;
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        Attributes attributes = storedSection(c.kind, "refused" + std::to_string(folder++));
        // Assignment, not insert: the key is usually there already and its good value has to be
        // replaced.
        for (const auto &[key, value] : c.changed)
            attributes[key] = value;
        auto record = recordOf(attributes);
        ASSERT_NE(nullptr, record);

        MountPlan plan;
        plan.runs.resize(1);   // a refusal leaves no run behind
        MOXICErrSetEx(ERR_NONE, "", 0);
        EXPECT_EQ(-1, record->planMount(&plan));
        EXPECT_TRUE(plan.runs.empty());
        EXPECT_NE(std::string::npos, plan.refusal.find(c.reason)) << plan.refusal;
        EXPECT_EQ(c.code, MOXICErrGet());

        clearAllInvocations();
        // Reset between the two calls; otherwise the code left by planMount would satisfy the
        // check on mount even if mount set none.
        MOXICErrSetEx(ERR_NONE, "", 0);
        EXPECT_EQ(-1, record->mount());
        EXPECT_EQ(c.code, MOXICErrGet()) << "the mount leaves the code its plan gave";
        for (const char *program : {"/bin/mount", "/usr/sbin/mount.nfs", "/usr/sbin/mount.cifs"})
            EXPECT_TRUE(root.invocations(program).empty()) << program;
    }

    MountPlan ignored;
    auto record = recordOf(storedSection("nfs", "null-out"));
    // With no plan to write a reason into, the return value and the error code are all the caller
    // gets.
    EXPECT_EQ(-1, record->planMount(nullptr));
    EXPECT_EQ(ERR_BAD_PARAMETER, MOXICErrGet());
    EXPECT_EQ(-1, record->planUmount(nullptr));
}

} // namespace
} // namespace zelk::test
