// Which "advance options" a new text and a stored text may carry.
#include <gtest/gtest.h>

#include "advance_options.h"

namespace zelk::test {
namespace {

using detail::AdvanceOptionsOrigin;
using detail::refusedAdvanceOption;

// A row is judged twice with the same text and the same secureRule, once as a new text and once as
// a stored one, so the two expected strings isolate what the origin alone changes. A refusal is
// compared as a whole string: the option's name in lower case, with "=" when it carries a value,
// or a phrase such as "empty option".
struct OptionCase {
    const char *name;
    const char *text;
    bool secureRule;
    const char *refusedNew;     /* "" when a new text passes */
    const char *refusedStored;  /* "" when a stored text passes */
};

// Three groups of rows matter here. Redirecting options such as "ip=" are refused from both
// origins, identity and credential options such as "uid=" only in a new text, and the rest pass.
// For "cache=none, uid =0" the first element passes, the blanks around the second name are
// dropped, and the answer is "uid=" for a new text and "" for a stored one. The value is never
// part of the answer, so a password cannot reach a message through it.
const OptionCase kCases[] = {
    {"empty", "", true, "", ""},
    {"ordinary cifs", "sec=ntlmssp,vers=3.0,port=4445,cache=none", true, "", ""},
    {"ordinary nfs", "nolock,rsize=65536", true, "", ""},
    {"protective options", "nosuid,nodev,noexec", true, "", ""},
    {"ip", "ip=10.0.0.1", true, "ip=", "ip="},
    {"addr upper case", "ADDR=10.0.0.1", true, "addr=", "addr="},
    {"mountaddr after others", "nolock,mountaddr=127.0.0.1", true, "mountaddr=", "mountaddr="},
    {"unc names another share", "unc=\\\\127.0.0.1\\share", true, "unc=", "unc="},
    {"target names another share", "sec=ntlmssp,target=//127.0.0.1/share", true, "target=", "target="},
    {"path names another share", "path=//127.0.0.1/share", true, "path=", "path="},
    {"mounthost asks another server", "mounthost=localhost", true, "mounthost=", "mounthost="},
    {"prefixpath stays inside the share", "prefixpath=sub/dir", true, "", ""},
    {"clientaddr", "clientaddr=1.2.3.4", true, "clientaddr=", ""},
    {"credentials", "credentials=/root/c", true, "credentials=", ""},
    {"cred", "cred=/root/c", true, "cred=", ""},
    {"user", "user=root", true, "user=", ""},
    {"username", "sec=ntlm,Username=root", true, "username=", ""},
    {"pass", "pass=x", true, "pass=", ""},
    {"password value never shown", "password=hunter2", true, "password=", ""},
    {"password2", "password2=x", true, "password2=", ""},
    {"domain", "domain=EVIL", true, "domain=", ""},
    {"dom", "dom=EVIL", true, "dom=", ""},
    {"workgroup", "workgroup=EVIL", true, "workgroup=", ""},
    {"uid", "uid=0", true, "uid=", ""},
    {"gid", "gid=0", true, "gid=", ""},
    {"forceuid", "forceuid", true, "forceuid", ""},
    {"forcegid", "FORCEGID", true, "forcegid", ""},
    {"cruid", "cruid=0", true, "cruid=", ""},
    {"backupuid", "backupuid=0", true, "backupuid=", ""},
    {"backupgid", "backupgid=0", true, "backupgid=", ""},
    {"blanks around a name", "cache=none, uid =0", true, "uid=", ""},
    {"exec under the secure rule", "exec", true, "exec", "exec"},
    {"dev under the secure rule", "ro,Dev", true, "dev", "dev"},
    {"suid under the secure rule", "suid", true, "suid", "suid"},
    {"setuids under the secure rule", "setuids", true, "setuids", "setuids"},
    {"exec with the rule skipped", "exec,dev", false, "", ""},
    {"suid with the rule skipped", "exec,suid", false, "suid", "suid"},
    {"setuids with the rule skipped", "SetUIDs", false, "setuids", "setuids"},
    {"redirect with the rule skipped", "ip=1.2.3.4", false, "ip=", "ip="},
    {"names that only begin alike", "users,devices=1,execs,uidx=1,ipx=2", true, "", ""},
    {"empty element inside", "nolock,,ro", true, "empty option", ""},
    {"leading comma", ",nolock", true, "empty option", ""},
    {"trailing comma", "nolock,", true, "empty option", ""},
    {"line feed", "nolock\nro", true, "control character", "control character"},
    {"tab", "nolock\tro", false, "control character", "control character"},
    {"delete", "a\x7f", false, "control character", "control character"},
};

TEST(AdvanceOptions, NewAndStoredTexts)
{
    for (const OptionCase &c : kCases) {
        // The rows share the two checks below, so without the trace a failure would not say which
        // row it came from.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.refusedNew, refusedAdvanceOption(c.text, AdvanceOptionsOrigin::NewText, c.secureRule));
        EXPECT_EQ(c.refusedStored, refusedAdvanceOption(c.text, AdvanceOptionsOrigin::Stored, c.secureRule));
    }
}

// A null pointer is answered like the empty text, so a caller may pass on an absent attribute
// without a check of its own.
TEST(AdvanceOptions, NullTextHasNothingToRefuse)
{
    EXPECT_EQ("", refusedAdvanceOption(nullptr, AdvanceOptionsOrigin::NewText, true));
    EXPECT_EQ("", refusedAdvanceOption(nullptr, AdvanceOptionsOrigin::Stored, true));
}

// Here the test is an allow list per kind of mount: a name found on no list is refused, unlike
// OptionCase, where an unknown name passes.
struct UserOptionCase {
    const char *name;
    const char *text;
    const char *refusedNfs;    /* "" when an NFS mount takes it */
    const char *refusedCifs;   /* "" when a CIFS mount takes it */
};

// The answer is the name as typed, without its value, for the first element refused. " RO , Nolock
// " gives "Nolock" for CIFS: RO passes whatever its case, and the second name comes back trimmed
// but with its capital. "sec=none" is the exception that comes back with its value, because
// "sec=krb5i" passes and only the value tells the two apart.
const UserOptionCase kUserCases[] = {
    {"none", "", "", ""},
    {"tuning", "soft,timeo=30,retrans=2,rsize=65536", "", "timeo"},
    {"cifs tuning", "vers=3.0,cache=none,nobrl,file_mode=0640", "cache", ""},
    {"case and blanks", " RO , Nolock ", "", "Nolock"},
    {"a bind mount", "bind", "bind", "bind"},
    {"a remount", "ro,remount", "remount", "remount"},
    {"a loop device", "loop=/dev/loop0", "loop", "loop"},
    {"no security", "sec=none", "sec=none", "sec=none"},
    {"security a server checks", "sec=krb5i", "", ""},
    {"no permission checks", "noperm", "noperm", "noperm"},
    {"the secure options undone", "exec", "exec", "exec"},
    {"another file system's option", "errors=remount-ro", "errors", "errors"},
    {"a name that only begins alike", "softx", "softx", "softx"},
    {"the first refused is named", "ro,dev,suid", "dev", "dev"},
};

// The last checks go beyond the table. "ro" passes for both NFS and CIFS above, so its refusal for
// an image shows that a kind without a list refuses even an option the others take.
TEST(AdvanceOptions, AUserWhoIsNoAdministratorPassesOnlyTheKindsListedOptions)
{
    for (const UserOptionCase &c : kUserCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.refusedNfs, detail::refusedUserOption(c.text, MNT_TYPE_NFS));
        EXPECT_EQ(c.refusedCifs, detail::refusedUserOption(c.text, MNT_TYPE_CIFS));
    }
    EXPECT_EQ("", detail::refusedUserOption(nullptr, MNT_TYPE_NFS));
    EXPECT_EQ("ro", detail::refusedUserOption("ro", MNT_TYPE_ISO)) << "no list: nothing passes";
    EXPECT_EQ("\"bind\" is not allowed for a user who is not an administrator", detail::userOptionRefusal("bind"));
}

} // namespace
} // namespace zelk::test
