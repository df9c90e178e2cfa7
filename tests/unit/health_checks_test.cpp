// The health checks of many mounts at once (zelkCheckHealthEach): each result
// in its mount's place, as one check at a time gives it, and the checks of
// silent servers waiting side by side rather than in line.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "mount_health.h"
#include "zelkcore.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

using zelk::detail::ProbeFault;

// Runs zelkCheckHealthEach() over hand-made sections and compares the results by place. add()
// makes a section and its folder, tests put matching or differing lines in the fake mount table,
// and setProbeFaultForTesting() decides how a probe ends, so no server is needed. One test
// compares checks made singly with checks made together; the other counts prober processes while
// they wait. The probe fault outlives a test object, so TearDown() resets it.
class HealthChecks : public ::testing::Test {
protected:
    void SetUp() override
    {
        share = root.makeShare();
        image = share.path + "/disc.iso";
        root.writeOutside(image, "image");
    }
    void TearDown() override { zelk::detail::setProbeFaultForTesting(ProbeFault::None); }

    const Section *add(const std::string &name, const char *type, const std::string &source)
    {
        std::string mp = share.path + "/" + name;
        root.makeDir(mp);
        auto section = std::make_unique<Section>();
        EXPECT_EQ(0, section->initSection(mp.c_str()));
        EXPECT_EQ(0, section->setMountPoint(mp.c_str()));
        EXPECT_EQ(0, section->setAttr("type", type));
        EXPECT_EQ(0, section->setAttr("source", source.c_str()));
        // The vector owns the sections through pointers, so the addresses handed to the checks
        // stay valid while it grows.
        sections.push_back(std::move(section));
        return sections.back().get();
    }

    // Turns both kinds of result into one string, either the health text or "failed <code>:
    // <reason>", so that whole lists can be compared at once.
    static std::string described(const HealthCheck &check)
    {
        if (check.answered)
            return zelkHealthText(check.health);
        return "failed " + std::to_string(check.code) + ": " + check.failure;
    }

    TempRoot root;
    Share share;
    std::string image;
    std::vector<std::unique_ptr<Section>> sections;
};

TEST_F(HealthChecks, EachResultIsInItsMountsPlaceAsOneAtATime)
{
    // The places are: 0 has no line in the table, 1 is mounted from its own source, 2 has a CIFS
    // source without the leading slashes, 3 is null, and 4 is stored with export b while the table
    // shows export c.
    std::vector<const Section *> asked;
    asked.push_back(add("not-mounted", "iso", image));
    const Section *nfs = add("nfs", "nfs", "192.0.2.7:/export/a");
    root.addMount("192.0.2.7:/export/a", nfs->getKey(), "nfs4");
    asked.push_back(nfs);
    asked.push_back(add("bad-source", "cifs", "192.0.2.20/docs"));
    asked.push_back(nullptr);
    const Section *other = add("other", "nfs", "192.0.2.7:/export/b");
    root.addMount("192.0.2.7:/export/c", other->getKey(), "nfs4");
    asked.push_back(other);
    // Makes a probe fail with ESTALE, which place 1 reports as "stale"; the other places keep
    // their own results.
    zelk::detail::setProbeFaultForTesting(ProbeFault::Error, ESTALE);

    // A known error is set beforehand, so a code left behind by the failing checks at places 2 and
    // 3 would show in the comparison below.
    MOXICErrSetEx(ERR_ACCESS_DENIED, "caller", 3);
    std::vector<std::string> oneAtATime, sideBySide;
    // The last argument limits how many checks run at once: 1 here, 8 below, which is more than
    // the five asked.
    for (const HealthCheck &check : zelkCheckHealthEach(asked, 2000, 1))
        oneAtATime.push_back(described(check));
    for (const HealthCheck &check : zelkCheckHealthEach(asked, 2000, 8))
        sideBySide.push_back(described(check));
    EXPECT_EQ(static_cast<unsigned>(ERR_ACCESS_DENIED), MOXICErrGet()) << "the caller's error state is left alone";

    const std::string badSource = "failed " + std::to_string(ERR_BAD_SOURCE) + ": ";
    ASSERT_EQ(5u, sideBySide.size());
    EXPECT_EQ("not mounted", sideBySide[0]);
    EXPECT_EQ("stale", sideBySide[1]);
    // rfind() with position 0 matches only at the start, so this checks the code and leaves the
    // wording after it open.
    EXPECT_EQ(0u, sideBySide[2].rfind(badSource, 0)) << sideBySide[2];
    EXPECT_NE(std::string::npos, sideBySide[2].find("a CIFS source begins with //")) << sideBySide[2];
    EXPECT_EQ(0u, sideBySide[3].rfind("failed " + std::to_string(ERR_BAD_PARAMETER), 0)) << sideBySide[3];
    EXPECT_EQ("holding another source", sideBySide[4]);
    EXPECT_EQ(oneAtATime, sideBySide);
    EXPECT_TRUE(zelkCheckHealthEach({}, 2000, 8).empty());
}

// Silent servers: the probers (made our children by making this process their
// subreaper) wait side by side, as many as asked, and all end at the deadline.
TEST_F(HealthChecks, ChecksOfSilentServersWaitSideBySide)
{
    // Has to be set before the checks start, since an orphaned prober goes to the subreaper in
    // force when its parent ends. It stays set for the rest of the process.
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    std::vector<const Section *> asked;
    for (int i = 0; i < 4; ++i) {
        const std::string source = "192.0.2.7:/export/" + std::to_string(i);
        const Section *section = add("nfs" + std::to_string(i), "nfs", source);
        root.addMount(source, section->getKey(), "nfs4");
        asked.push_back(section);
    }
    zelk::detail::setProbeFaultForTesting(ProbeFault::Stall);
    // The state letter stands two characters after the last ")", as in "12 (a b) S 1". Searching
    // from the end copes with blanks and brackets in the program name. Zombies are left out
    // because they no longer wait.
    auto aliveChildren = [] {
        size_t alive = 0;
        for (const std::string &pid : childProcesses()) {
            std::ifstream stat("/proc/" + pid + "/stat");
            std::string line;
            if (std::getline(stat, line) && line.rfind(')') != std::string::npos &&
                line[line.rfind(')') + 2] != 'Z')
                ++alive;
        }
        return alive;
    };

    std::vector<HealthCheck> found;
    // The call blocks until its checks end, so it runs in a thread while this one counts. found is
    // read only after join().
    std::thread checking([&] { found = zelkCheckHealthEach(asked, 1500, 4); });
    size_t most = 0;
    // 500 rounds of 5 ms last at least 2.5 s, longer than the 1.5 s deadline of the checks; the
    // loop stops early once all four probers are seen together.
    for (int i = 0; i < 500 && most < asked.size(); ++i) {
        most = std::max(most, aliveChildren());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    checking.join();
    EXPECT_EQ(asked.size(), most) << "the probers of silent servers waited in line";
    ASSERT_EQ(asked.size(), found.size());
    for (const HealthCheck &check : found)
        EXPECT_EQ("unreachable", described(check));
    // The probers were killed at the deadline: reap them, as a subreaper does.
    for (int i = 0; i < 500 && !childProcesses().empty(); ++i) {
        // WNOHANG returns at once when no child has ended yet, so the outer loop can keep its
        // limit of about 5 s.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(childProcesses().empty());
}

} // namespace
} // namespace zelk::test
