/*
 * Answers user and group questions with a found, missing or unreadable result, either by parsing
 * the passwd and group files under a system root or by asking the C library's name service. The
 * public functions at the end check the environment on each call and pick one of the two backends,
 * so a single lookup never mixes them. Both backends resolve the user first, because the primary
 * group is stored in the user's record and need not appear in the group's member list. Output
 * arguments are assigned only once a lookup has succeeded, so on any other answer the caller's
 * value stays as it was.
 */
#include "common/user_db.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "common/text_rules.h"
#include "sys_path.h"
#include "unique_fd.h"

namespace zelk::detail {
namespace {

/* Name-service records can be large (groups with many members); beyond this
 * the database counts as unreadable rather than growing without bound. */
constexpr size_t kMaxRecordBuffer = 1 << 20;

bool systemRootIsSet()
{
    // secure_getenv returns null in a set-user-ID or similarly privileged process, so there the
    // variable cannot redirect account lookups. An empty value counts as unset.
    const char *root = secure_getenv("ZELKMOUNT_ROOT");
    return root != nullptr && *root != '\0';
}

// Empty fields are kept, so positions stay fixed: "a::b" gives "a", "" and "b", and an empty line
// gives one empty field. The views point into the caller's text and live no longer than it does.
std::vector<std::string_view> splitFields(std::string_view line, char separator)
{
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        size_t end = line.find(separator, start);
        if (end == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
}

// getline allocates and regrows text with malloc, so it must start null with size 0 and be
// released with free, on early returns too.
struct LineBuffer {
    ~LineBuffer() { free(text); }
    char *text = nullptr;
    size_t size = 0;
};

/* Calls visit(fields) for each entry line of a colon-separated database file
 * until visit answers true. Missing when no line was taken. */
template <typename Visit>
Lookup scanDatabase(const char *absolute, Visit &&visit)
{
    UniqueFile file(fopen(sysPath(absolute).c_str(), "re"));
    // A file that cannot be opened, even because it does not exist, is Unreadable rather than
    // Missing.
    if (!file)
        return Lookup::Unreadable;
    LineBuffer line;
    ssize_t length;
    // The next getline overwrites or moves this buffer, so a visitor must copy whatever it keeps
    // from the fields.
    while ((length = getline(&line.text, &line.size, file.get())) >= 0) {
        std::string_view text(line.text, static_cast<size_t>(length));
        if (!text.empty() && text.back() == '\n')
            text.remove_suffix(1);
        if (text.empty() || text.front() == '#')
            continue;
        if (visit(splitFields(text, ':')))
            return Lookup::Found;
    }
    // getline returns -1 both at end of file and on a read error; ferror tells the two apart.
    return ferror(file.get()) ? Lookup::Unreadable : Lookup::Missing;
}

void addOnce(std::vector<unsigned int> &ids, unsigned int id)
{
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
        ids.push_back(id);
}

// Accepts 0 to 4294967295; 4294967296 or "-1" is refused, and id is then left unchanged.
bool parseId(std::string_view text, unsigned int &id)
{
    unsigned long value = 0;
    if (!parseDecimal(text, 0xFFFFFFFFul, value))
        return false;
    id = static_cast<unsigned int>(value);
    return true;
}

/* passwd(5): name:password:uid:gid:gecos:home:shell */
Lookup lookUpUserInFile(const std::string &name, UserEntry &user)
{
    return scanDatabase("/etc/passwd", [&](const std::vector<std::string_view> &fields) {
        // The empty gecos in "bob:x:1000:100::/home/bob:/bin/sh" still counts, giving seven
        // fields. A line with any other count is skipped, not reported as an error.
        if (fields.size() != 7 || fields[0] != name)
            return false;
        UserEntry entry;
        // A matching name with a bad id does not end the scan; a later line of the same name can
        // still be taken.
        if (!parseId(fields[2], entry.uid) || !parseId(fields[3], entry.gid))
            return false;
        entry.name = std::string(fields[0]);
        entry.home = std::string(fields[5]);
        user = std::move(entry);
        return true;
    });
}

Lookup lookUpUserByIdInFile(unsigned int uid, UserEntry &user)
{
    return scanDatabase("/etc/passwd", [&](const std::vector<std::string_view> &fields) {
        UserEntry entry;
        if (fields.size() != 7 || !parseId(fields[2], entry.uid) || entry.uid != uid || !parseId(fields[3], entry.gid))
            return false;
        entry.name = std::string(fields[0]);
        entry.home = std::string(fields[5]);
        user = std::move(entry);
        return true;
    });
}

struct GroupEntry {
    unsigned int gid = 0;
    std::vector<std::string> members;
};

/* group(5): name:password:gid:member,member,... */
Lookup lookUpGroupInFile(const std::string &name, GroupEntry &group)
{
    return scanDatabase("/etc/group", [&](const std::vector<std::string_view> &fields) {
        if (fields.size() != 4 || fields[0] != name)
            return false;
        GroupEntry entry;
        if (!parseId(fields[2], entry.gid))
            return false;
        // Splitting an empty list would yield one member with an empty name.
        if (!fields[3].empty())
            for (std::string_view member : splitFields(fields[3], ','))
                entry.members.emplace_back(member);
        group = std::move(entry);
        return true;
    });
}

Lookup lookUpMembershipInFiles(const std::string &user, const std::string &group)
{
    UserEntry account;
    Lookup found = lookUpUserInFile(user, account);
    if (found != Lookup::Found)
        return found;
    GroupEntry entry;
    found = lookUpGroupInFile(group, entry);
    if (found != Lookup::Found)
        return found;
    // Checked before the member list, since a primary group often does not list its users.
    if (account.gid == entry.gid)
        return Lookup::Found;
    for (const std::string &member : entry.members)
        if (member == user)
            return Lookup::Found;
    return Lookup::Missing;
}

/* The primary group, then each group of the file that lists user. */
Lookup lookUpGroupsInFiles(const std::string &user, std::vector<unsigned int> &gids)
{
    UserEntry account;
    Lookup found = lookUpUserInFile(user, account);
    if (found != Lookup::Found)
        return found;
    std::vector<unsigned int> ids{account.gid};
    // The visitor never stops the scan, so Missing is the normal outcome here and only Unreadable
    // is a failure. With primary group 100 and the user listed in 27 and 100, ids ends as {100,
    // 27}.
    found = scanDatabase("/etc/group", [&](const std::vector<std::string_view> &fields) {
        unsigned int gid = 0;
        if (fields.size() != 4 || !parseId(fields[2], gid) || fields[3].empty())
            return false;
        for (std::string_view member : splitFields(fields[3], ','))
            if (member == user) {
                addOnce(ids, gid);
                break;
            }
        return false;  // every line counts
    });
    if (found == Lookup::Unreadable)
        return found;
    gids = std::move(ids);
    return Lookup::Found;
}

/* The reentrant name-service calls report "no such entry" as a null result,
 * and some services as one of these errors. */
bool meansNoEntry(int error)
{
    return error == 0 || error == ENOENT || error == ESRCH || error == EBADF || error == EPERM;
}

// Strings in record point into buffer, so the caller owns both and must copy the strings out
// before buffer goes away.
template <typename Record, typename Call>
Lookup callNameService(Record &record, std::vector<char> &buffer, Call &&call)
{
    buffer.resize(1024);
    for (;;) {
        Record *result = nullptr;
        int error = call(&record, buffer.data(), buffer.size(), &result);
        if (result != nullptr)
            return Lookup::Found;
        // The buffer doubles from 1024 bytes up to 1 MiB. ERANGE at that size falls through to
        // Unreadable, which also ends the loop.
        if (error == ERANGE && buffer.size() < kMaxRecordBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return meansNoEntry(error) ? Lookup::Missing : Lookup::Unreadable;
    }
}

UserEntry entryOf(const struct passwd &record)
{
    UserEntry user;
    user.name = record.pw_name;
    user.uid = record.pw_uid;
    user.gid = record.pw_gid;
    // Building a std::string from a null pointer is undefined, so a missing home becomes empty
    // text.
    user.home = record.pw_dir != nullptr ? record.pw_dir : "";
    return user;
}

Lookup lookUpUserInNameService(const std::string &name, UserEntry &user)
{
    struct passwd record;
    std::vector<char> buffer;
    Lookup found = callNameService(record, buffer, [&](passwd *out, char *data, size_t size, passwd **result) {
        return getpwnam_r(name.c_str(), out, data, size, result);
    });
    if (found == Lookup::Found)
        user = entryOf(record);
    return found;
}

Lookup lookUpUserByIdInNameService(unsigned int uid, UserEntry &user)
{
    struct passwd record;
    std::vector<char> buffer;
    Lookup found = callNameService(record, buffer, [&](passwd *out, char *data, size_t size, passwd **result) {
        return getpwuid_r(static_cast<uid_t>(uid), out, data, size, result);
    });
    if (found == Lookup::Found)
        user = entryOf(record);
    return found;
}

/* getgrouplist: the primary group and every group listing the user. */
bool groupListOf(const UserEntry &account, std::vector<gid_t> &groups)
{
    groups.resize(64);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            return true;
        }
        // On a short array, getgrouplist stores the needed count: 64 slots and 90 groups give 90,
        // and the retry fits. A count that did not grow would loop forever, so it is a failure, as
        // is one above 1048576.
        if (count <= static_cast<int>(groups.size()) || static_cast<size_t>(count) > kMaxRecordBuffer)
            return false;
        groups.resize(static_cast<size_t>(count));
    }
}

Lookup lookUpMembershipInNameService(const std::string &user, const std::string &group)
{
    UserEntry account;
    Lookup found = lookUpUserInNameService(user, account);
    if (found != Lookup::Found)
        return found;
    // The parameter named group hides the type, so the struct keyword is required here.
    struct group record;
    std::vector<char> buffer;
    found = callNameService(record, buffer, [&](struct group *out, char *data, size_t size, struct group **result) {
        return getgrnam_r(group.c_str(), out, data, size, result);
    });
    if (found != Lookup::Found)
        return found;
    const gid_t wanted = record.gr_gid;
    std::vector<gid_t> groups;
    if (!groupListOf(account, groups))
        return Lookup::Unreadable;
    for (gid_t gid : groups)
        if (gid == wanted)
            return Lookup::Found;
    return Lookup::Missing;
}

Lookup lookUpGroupsInNameService(const std::string &user, std::vector<unsigned int> &gids)
{
    UserEntry account;
    Lookup found = lookUpUserInNameService(user, account);
    if (found != Lookup::Found)
        return found;
    std::vector<gid_t> groups;
    if (!groupListOf(account, groups))
        return Lookup::Unreadable;
    // Seeding with the primary group guarantees it comes first, whatever order getgrouplist uses;
    // addOnce then drops its repeat.
    std::vector<unsigned int> ids{account.gid};
    for (gid_t gid : groups)
        addOnce(ids, gid);
    gids = std::move(ids);
    return Lookup::Found;
}

} // namespace

Lookup lookUpUser(const std::string &name, UserEntry &user)
{
    return systemRootIsSet() ? lookUpUserInFile(name, user) : lookUpUserInNameService(name, user);
}

Lookup lookUpUserById(unsigned int uid, UserEntry &user)
{
    return systemRootIsSet() ? lookUpUserByIdInFile(uid, user) : lookUpUserByIdInNameService(uid, user);
}

Lookup lookUpGroups(const std::string &user, std::vector<unsigned int> &gids)
{
    return systemRootIsSet() ? lookUpGroupsInFiles(user, gids) : lookUpGroupsInNameService(user, gids);
}

Lookup lookUpMembership(const std::string &user, const std::string &group)
{
    return systemRootIsSet() ? lookUpMembershipInFiles(user, group) : lookUpMembershipInNameService(user, group);
}

} // namespace zelk::detail
