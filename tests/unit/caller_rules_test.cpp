// Who may do what: acting for another user, the mounts a caller sees and acts
// on, the administrators' calls, and the kinds the privileges open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fixture.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

// Every test starts from a fresh root with the same three users. They share the uid and gid of the
// test process, so a different answer for admin and alice comes from the administrators' list and
// not from the ids.
class CallerRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.addUser("admin", getuid(), getgid(), "/srv/users/admin");
        root.addUser("alice", getuid(), getgid(), "/srv/users/alice");
        root.addUser("bob", getuid(), getgid(), "/srv/users/bob");
        // Only admin is listed. "ghost", used in the tables below, is never added and stands for a
        // name without a user record.
        root.setAdministrators({"admin"});
    }

    // The tables hold null callers and actors. Appending a null pointer to a std::string, as the
    // trace text of the last test would, is undefined behaviour, so null becomes printable text
    // first.
    const char *name(const char *user) { return user ? user : "(null)"; }

    TempRoot root;
};

TEST_F(CallerRules, OnlyAnAdministratorActsForAnotherUser)
{
    struct Case {
        const char *caller;
        const char *actor;
        bool allowed;
    };
    // A null actor means the caller acts for itself, which is why alice passes with it. Equality
    // alone is not enough, since a null caller fails even for a null actor. "ghost" for "ghost"
    // passes, so acting for oneself needs no user record, and "Alice" for "alice" fails, so names
    // are compared with case.
    const Case cases[] = {
        {"alice", nullptr, true},  {"alice", "alice", true},  {"alice", "bob", false},
        {"alice", "admin", false}, {"alice", "", false},      {"admin", "bob", true},
        {"admin", nullptr, true},  {"admin", "ghost", true},  {"ghost", "ghost", true},
        {"ghost", "alice", false}, {nullptr, nullptr, false}, {nullptr, "alice", false},
        {"", "", false},           {"", nullptr, false},      {"Alice", "alice", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.allowed, Conf::mayActFor(c.caller, c.actor)) << name(c.caller) << " for " << name(c.actor);
}

TEST_F(CallerRules, AMountIsOpenToItsActorAndToAdministratorsAlone)
{
    // The table below keeps pointers to these three sections, so they must be declared outside the
    // loop and outlive it. unowned never gets an "actor" attribute, while blankActor has one
    // without a name in it.
    Section alices, unowned, blankActor;
    ASSERT_EQ(0, alices.initSection("/vol1/share/alice"));
    ASSERT_EQ(0, unowned.initSection("/vol1/share/nobody"));
    ASSERT_EQ(0, blankActor.initSection("/vol1/share/blank"));
    ASSERT_EQ(0, alices.setMountPoint("/vol1/share/alice"));
    ASSERT_EQ(0, alices.setAttr("actor", "alice"));
    ASSERT_EQ(0, unowned.setMountPoint("/vol1/share/nobody"));
    ASSERT_EQ(0, blankActor.setMountPoint("/vol1/share/blank"));
    ASSERT_EQ(0, blankActor.setAttr("actor", ""));
    struct Case {
        const Section *mount;
        const char *caller;
        bool open;
    };
    // "alic" is a prefix of the stored actor and must not match. A mount without an actor is not
    // free for everyone: alice is refused there and only the administrator gets in.
    const Case cases[] = {
        {&alices, "alice", true},     {&alices, "admin", true},     {&alices, "bob", false},
        {&alices, "alic", false},     {&alices, nullptr, false},    {&alices, "", false},
        {&unowned, "alice", false},   {&unowned, "admin", true},    {&unowned, nullptr, false},
        {&blankActor, "", false},     {&blankActor, "bob", false},  {&blankActor, "admin", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.open, c.mount->isOpenTo(c.caller)) << c.mount->getKey() << " to " << name(c.caller);
}

TEST_F(CallerRules, BatchCallsAndPrivilegeChangesAreTheAdministrators)
{
    EXPECT_TRUE(Conf::mayRunBatch("admin"));
    EXPECT_TRUE(Conf::mayChangePrivileges("admin"));
    // The cast gives the null the same type as the other elements; a plain nullptr in the list
    // would keep the loop's element type from being deduced.
    for (const char *user : {"alice", "ghost", "", static_cast<const char *>(nullptr)}) {
        EXPECT_FALSE(Conf::mayRunBatch(user)) << name(user);
        EXPECT_FALSE(Conf::mayChangePrivileges(user)) << name(user);
    }
}

TEST_F(CallerRules, TheKindsAUserMayMountAreThePrivileges)
{
    struct Case {
        const char *isoAdminOnly;
        const char *remoteAdminOnly;
        const char *actor;
        bool iso, nfs, cifs;
    };
    // The ISO setting closes ISO alone, while the remote setting closes NFS and CIFS together. An
    // administrator passes both. A null actor gets the answers of an ordinary user, as the last
    // row shows: "yes"/"no" gives false, true, true, the same as for alice.
    const Case cases[] = {
        {"no", "no", "alice", true, true, true},
        {"yes", "no", "alice", false, true, true},
        {"no", "yes", "alice", true, false, false},
        {"yes", "yes", "alice", false, false, false},
        {"yes", "yes", "admin", true, true, true},
        {"no", "no", nullptr, true, true, true},
        {"yes", "no", nullptr, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.isoAdminOnly) + "/" + c.remoteAdminOnly + " " + name(c.actor));
        // Each row has its own Conf and sets both keys, so no answer depends on what an earlier
        // row chose.
        Conf conf;
        ASSERT_EQ(0, conf.init(root.confPath().c_str()));
        ASSERT_EQ(0, conf.setGeneral("iso admin only", c.isoAdminOnly));
        ASSERT_EQ(0, conf.setGeneral("remote admin only", c.remoteAdminOnly));
        EXPECT_EQ(c.iso, conf.mayMount(c.actor, MNT_TYPE_ISO));
        EXPECT_EQ(c.nfs, conf.mayMount(c.actor, MNT_TYPE_NFS));
        EXPECT_EQ(c.cifs, conf.mayMount(c.actor, MNT_TYPE_CIFS));
        // Selectors and unknown kinds are no kind one mounts.
        for (_mount_type_ notAKind : {MNT_TYPE_UNKNOWN, MNT_TYPE_REMOTE, MNT_TYPE_ALL})
            EXPECT_FALSE(conf.mayMount(c.actor, notAKind)) << notAKind;
    }
    // An empty configuration opens nothing to users who are not administrators.
    Conf empty;
    // No key is set on this Conf, yet alice gets the answers of the "yes"/"yes" row. A missing key
    // must therefore read as restricted, and "no" has to be written out to open a kind.
    ASSERT_EQ(0, empty.init(root.confPath().c_str()));
    EXPECT_FALSE(empty.mayMount("alice", MNT_TYPE_ISO));
    EXPECT_FALSE(empty.mayMount("alice", MNT_TYPE_NFS));
    EXPECT_TRUE(empty.mayMount("admin", MNT_TYPE_CIFS));
}

} // namespace
} // namespace zelk::test
