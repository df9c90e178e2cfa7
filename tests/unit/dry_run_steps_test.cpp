// A dry run's steps as the library computes them for stored mounts, and their
// JSON form; nothing runs while they are computed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "fixture.h"
#include "zelkcore.h"
#include "zelkmount.h"
#include "zelksdk.h"

namespace zelk::test {
namespace {

using Argv = std::vector<std::string>;

constexpr const char kMount[] = "/bin/mount";
constexpr const char kUmount[] = "/bin/umount";
constexpr const char kLosetup[] = "/sbin/losetup";

// Stores one mount for each situation a step has to tell apart and sets up a fake mount table to
// match, so the tests only look up a section and ask it for a step. What a mount's step becomes
// depends on three things prepared here: its stored type and password, whether its folder is in
// the table, and which image backs the loop device mounted there. The folder names double as the
// names of the situations.
class DryRunStepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        share = root.makeShare();
        ASSERT_EQ(0, chmod(share.path.c_str(), 0755));
        image = share.path + "/disc.iso";
        root.writeOutside(image, "image bytes");
        ASSERT_EQ(0, chmod(image.c_str(), 0644));
        root.addUser("admin", getuid(), getgid(), "/srv/users/admin");
        root.setAdministrators({"admin"});
        root.setSetting("skip_mount_secure_option", "no");
        root.stubProgram(kMount);
        root.stubProgram(kUmount);
        StubOptions losetup;
        // Prints a free device for "losetup -f" and nothing for other calls.
        losetup.shell = "[ \"$1\" = -f ] && echo /dev/loop0";
        root.stubProgram(kLosetup, losetup);
        ASSERT_EQ(0, conf.init(root.confPath().c_str()));
        // An unrecognised type, an image mounted and one not, and a CIFS mount
        // whose stored password does not decipher here (another appliance's key).
        add("unknown", "secret", image);
        // Has the same unrecognised type as "unknown", but its folder is entered in the mount
        // table below. The pair shows whether a step looks at the type or at the table first.
        add("strange", "secret", image);
        // This image is never written, so a plan for the mount has to fail on its source.
        add("lost", "iso", share.path + "/gone.iso");
        add("mounted", "iso", image);
        add("idle", "iso", image);
        add("occupied", "iso", image);
        Section *cifs = add("cifs", "cifs", "//192.0.2.7/share");
        ASSERT_EQ(0, cifs->setAttr("password", "not-enciphered"));
        ASSERT_EQ(0, cifs->setAttr("account", "alice"));
        // Ties /dev/loop3 to the stored image, which makes the mount on "mounted" count as its own
        // source. The folder "occupied" has the same stored image, but its device is backed by
        // another file.
        root.writeFile("/sys/block/loop3/loop/backing_file", image + "\n");
        root.addMount("/dev/loop3", mountPoint("mounted"), "iso9660");
        // Another image on the folder of "occupied".
        root.writeFile("/sys/block/loop5/loop/backing_file", share.path + "/other.iso\n");
        root.addMount("/dev/loop5", mountPoint("occupied"), "iso9660");
        root.addMount("/dev/loop4", mountPoint("strange"), "iso9660");
        root.addMount("//192.0.2.7/share", mountPoint("cifs"), "cifs");
    }

    std::string mountPoint(const std::string &name) const { return share.path + "/" + name; }

    // Creates the folder and a section for it, and hands the section to conf. The pointer returned
    // is the stored section itself, so attributes set through it afterwards, as for "cifs", change
    // what conf holds. The checks are EXPECT because gtest allows ASSERT only in functions that
    // return void.
    Section *add(const std::string &name, const char *type, const std::string &source)
    {
        auto *section = new Section;
        const std::string path = mountPoint(name);
        root.makeDir(path);
        EXPECT_EQ(0, section->initSection(path.c_str()));
        EXPECT_EQ(0, section->setMountPoint(path.c_str()));
        EXPECT_EQ(0, section->setAttr("type", type));
        EXPECT_EQ(0, section->setAttr("source", source.c_str()));
        EXPECT_EQ(0, section->setAttr("advance options", ""));
        EXPECT_EQ(0, section->setAttr("auto mount", "yes"));
        EXPECT_EQ(0, section->setAttr("actor", "admin"));
        EXPECT_EQ(0, conf.addSection(section));
        return section;
    }

    TempRoot root;
    Share share;
    std::string image;
    Conf conf;
};

struct StepCase {
    const char *name;
    const char *section;
    // A pointer to a const member function, so that one table can drive all five kinds of call.
    DryRunStep (Section::*call)() const;
    DryRunStep::Kind kind;
    const char *word;     /* the skip word; the refusal's beginning; the first run's program */
};

TEST_F(DryRunStepTest, EachCallDecidesItsStepFromTheStoredMountAndTheTable)
{
    const std::string mountProgram = root.sys(kMount);
    const std::string umountProgram = root.sys(kUmount);
    // The cases also fix the order of the checks. An unmount looks at the table first: "unknown"
    // gives not_mounted, while "strange" gives unrecognised. A batch mount looks at the type
    // before the table, and at the table before the password, so "cifs" is skipped as mounted. A
    // plain mount of the same "cifs" is refused for its password. An unrecognised type is skipped
    // by a batch mount but refused by the two other mount calls.
    const StepCase cases[] = {
        {"batch mount, unrecognised", "unknown", &Section::batchMountStep, DryRunStep::STEP_SKIP, "unrecognised"},
        {"batch mount, mounted", "mounted", &Section::batchMountStep, DryRunStep::STEP_SKIP, "mounted"},
        {"batch mount, a plan", "idle", &Section::batchMountStep, DryRunStep::STEP_PLAN, kMount},
        {"batch mount, undecipherable but mounted", "cifs", &Section::batchMountStep, DryRunStep::STEP_SKIP,
         "mounted"},
        {"volume mount, unrecognised", "unknown", &Section::volumeMountStep, DryRunStep::STEP_REFUSAL,
         "its type is not recognised"},
        {"volume mount, mounted", "mounted", &Section::volumeMountStep, DryRunStep::STEP_SKIP, "mounted"},
        {"batch mount, another source there", "occupied", &Section::batchMountStep, DryRunStep::STEP_REFUSAL,
         "another source is mounted there: "},
        {"volume mount, another source there", "occupied", &Section::volumeMountStep, DryRunStep::STEP_REFUSAL,
         "another source is mounted there: "},
        {"volume mount, a plan", "idle", &Section::volumeMountStep, DryRunStep::STEP_PLAN, kMount},
        {"mount, unrecognised", "unknown", &Section::mountStep, DryRunStep::STEP_REFUSAL,
         "its type is not recognised"},
        {"mount, undecipherable", "cifs", &Section::mountStep, DryRunStep::STEP_REFUSAL,
         "its stored password cannot be deciphered"},
        {"mount, a plan", "idle", &Section::mountStep, DryRunStep::STEP_PLAN, kMount},
        {"unmount, not mounted", "idle", &Section::umountStep, DryRunStep::STEP_SKIP, "not_mounted"},
        {"unmount, unrecognised and not mounted", "unknown", &Section::umountStep, DryRunStep::STEP_SKIP,
         "not_mounted"},
        {"unmount, unrecognised", "strange", &Section::umountStep, DryRunStep::STEP_SKIP, "unrecognised"},
        {"batch mount, unrecognised and mounted", "strange", &Section::batchMountStep, DryRunStep::STEP_SKIP,
         "unrecognised"},
        {"unmount, a plan", "mounted", &Section::umountStep, DryRunStep::STEP_PLAN, kUmount},
        {"unmount, undecipherable is no hindrance", "cifs", &Section::umountStep, DryRunStep::STEP_PLAN, kUmount},
        {"forgotten", "idle", &Section::forgottenStep, DryRunStep::STEP_SKIP, "forgotten"},
    };
    for (const StepCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Section *section = conf.getSection(mountPoint(c.section));
        ASSERT_NE(nullptr, section);
        const DryRunStep step = (section->*c.call)();
        EXPECT_EQ(mountPoint(c.section), step.mountPoint);
        // Stops here on a wrong kind, since the switch below reads the field that belongs to the
        // expected one. Both texts are printed because either may hold the explanation.
        ASSERT_EQ(c.kind, step.kind) << step.refusal << step.skip;
        switch (c.kind) {
        case DryRunStep::STEP_SKIP:
            EXPECT_EQ(c.word, step.skip);
            break;
        case DryRunStep::STEP_REFUSAL:
            // rfind with position 0 matches only at the beginning, so this is a prefix test. It
            // lets the refusal go on with details that vary, such as the source found on the
            // folder.
            EXPECT_EQ(0u, step.refusal.rfind(c.word, 0)) << step.refusal;
            break;
        case DryRunStep::STEP_PLAN:
            // Has to be fatal, because the next line takes the first run.
            ASSERT_FALSE(step.plan.runs.empty());
            // The table holds the plain path, and root.sys gives its place below the temporary
            // root, where the stub is.
            EXPECT_EQ(root.sys(c.word), step.plan.runs[0].program);
            EXPECT_EQ("", step.plan.refusal);
            break;
        }
    }
    EXPECT_TRUE(root.invocations(kMount).empty()) << "a step runs nothing";
    EXPECT_TRUE(root.invocations(kUmount).empty()) << "a step runs nothing";
    EXPECT_TRUE(root.invocations(kLosetup).empty()) << "a step runs nothing";
}

TEST_F(DryRunStepTest, AnUndecipherablePasswordUnmountsAsThePassesDo)
{
    const DryRunStep step = conf.getSection(mountPoint("cifs"))->umountStep();
    ASSERT_EQ(DryRunStep::STEP_PLAN, step.kind);
    ASSERT_EQ(1u, step.plan.runs.size());
    EXPECT_EQ(root.sys(kUmount), step.plan.runs[0].program);
    // The program to execute is the path below the root, while argv[0] stays the plain path. The
    // single run shows that the password which cannot be deciphered adds no other step to the
    // unmount.
    EXPECT_EQ((Argv{kUmount, "-fk", "-R", "-l", mountPoint("cifs")}), step.plan.runs[0].argv);
}

TEST_F(DryRunStepTest, APlanTheRecordRefusesIsARefusalWithItsCode)
{
    const DryRunStep step = conf.getSection(mountPoint("lost"))->mountStep();
    ASSERT_EQ(DryRunStep::STEP_REFUSAL, step.kind);
    // The refusal must name the image, so that the reader learns which file is absent.
    EXPECT_NE(std::string::npos, step.refusal.find("gone.iso")) << step.refusal;
    EXPECT_FALSE(step.error.empty());
    // A code must be there and must be a real one: an empty string or the name for no error would
    // leave the refusal without a cause.
    EXPECT_STRNE("ERR_NONE", step.error.c_str());
    EXPECT_TRUE(step.plan.runs.empty());
}

TEST(DryRunStepJson, EachKindIsWrittenWithItsOwnKeys)
{
    DryRunStep plan;
    plan.mountPoint = "/share/a";
    // The kind is not set for this step, so the expected JSON also shows that a plan is the
    // default. The four values are the program, its arguments, its environment and the condition,
    // in the order of the keys below.
    plan.plan.runs.push_back(ProgramRun{"/bin/umount", {"umount", "/share/a"}, {}, ""});
    DryRunStep skip;
    skip.mountPoint = "/share/b";
    skip.kind = DryRunStep::STEP_SKIP;
    skip.skip = "mounted";
    DryRunStep refusal;
    refusal.kind = DryRunStep::STEP_REFUSAL;
    refusal.refusal = "the image \"x\" is not readable";
    refusal.error = "ERR_OPEN_FAILED";
    // Differs from the refusal above only in its empty code, for which the "error" key is left out
    // altogether and not written as an empty string.
    DryRunStep bare = refusal;
    bare.error = "";
    const struct {
        const char *name;
        // Refers to the steps above without copying them, which works because they live until the
        // end of the test.
        const DryRunStep &step;
        const char *json;
    } cases[] = {
        {"plan", plan,
         R"({"mount_point":"/share/a","plan":{"runs":[{"program":"/bin/umount","argv":["umount","/share/a"],)"
         R"("environment":[],"when":""}],"refusal":""}})"},
        {"skip", skip, R"({"mount_point":"/share/b","skip":"mounted"})"},
        {"refusal with its code, no mount point", refusal,
         R"({"mount_point":null,"refusal":"the image \"x\" is not readable","error":"ERR_OPEN_FAILED"})"},
        {"refusal whose words hold the code", bare, R"({"mount_point":null,"refusal":"the image \"x\" is not readable"})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The ordered type keeps keys in the order they were inserted, while plain nlohmann::json
        // would sort them. The comparison of the dumped text therefore checks the order of the
        // keys too.
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        zelkStepToJson(c.step, object);
        EXPECT_EQ(c.json, object.dump());
    }
}

} // namespace
} // namespace zelk::test
