// The rules for the "advance options" of a record: what a caller may add to
// the options of a mount program that runs as root.
#include "advance_options.h"

#include <strings.h>

#include <initializer_list>
#include <string_view>

namespace zelk::detail {
namespace {

// Options that would send the mount to another address or share than the
// checked source, so the self-address rule would no longer hold: the CIFS
// program takes "unc", "target" and "path" as the share to mount, the NFS
// one "mounthost" as the server that answers the mount request.
constexpr std::string_view kRedirecting[] = {"ip", "addr", "mountaddr", "unc", "target", "path", "mounthost"};

// Options that replace who the mount is made as, or with which credentials.
// A new text may not carry them; a stored one was written by an administrator.
constexpr std::string_view kIdentity[] = {
    "clientaddr", "credentials", "cred", "user", "username", "pass", "password", "password2",
    "domain", "dom", "workgroup", "uid", "gid", "forceuid", "forcegid", "cruid",
    "backupuid", "backupgid",
};

// Options that undo ",nodev,noexec" while the secure rule is in force.
constexpr std::string_view kInsecure[] = {"exec", "dev"};

// Options that would honour set-user-id bits: ",nosuid" stands even when the
// secure rule is skipped, so these are refused always.
constexpr std::string_view kSetUserId[] = {"suid", "setuids"};

// Option names that take a value are shown with their "=", as an administrator
// writes them; the value itself is never shown (it may be a password).
constexpr std::string_view kValueless[] = {"forceuid", "forcegid", "exec", "dev", "suid", "setuids"};

// Refusals that name no option.
constexpr const char kControlCharacter[] = "control character";
constexpr const char kEmptyOption[] = "empty option";

bool hasControlCharacter(std::string_view text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// The name of one comma-separated element: the text before its "=".
std::string_view optionName(std::string_view element)
{
    return trimBlanks(element.substr(0, element.find('=')));
}

bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

template <size_t N>
bool nameIn(std::string_view name, const std::string_view (&names)[N])
{
    for (std::string_view listed : names)
        if (sameName(name, listed))
            return true;
    return false;
}

std::string shownName(std::string_view listedName)
{
    std::string shown(listedName);
    if (!nameIn(listedName, kValueless))
        shown += '=';
    return shown;
}

template <size_t N>
std::string matchIn(std::string_view name, const std::string_view (&names)[N])
{
    for (std::string_view listed : names)
        if (sameName(name, listed))
            return shownName(listed);
    return {};
}

std::string refusedElement(std::string_view element, AdvanceOptionsOrigin origin, bool secureRule)
{
    std::string_view name = optionName(element);
    if (std::string hit = matchIn(name, kRedirecting); !hit.empty())
        return hit;
    if (origin == AdvanceOptionsOrigin::NewText)
        if (std::string hit = matchIn(name, kIdentity); !hit.empty())
            return hit;
    if (std::string hit = matchIn(name, kSetUserId); !hit.empty())
        return hit;
    if (secureRule)
        if (std::string hit = matchIn(name, kInsecure); !hit.empty())
            return hit;
    return {};
}

// What a user who is not an administrator may pass: names alone, or a name
// whose values are listed ("sec" without "none": no server may be reached
// without its own check of who asks).
struct AllowedOption {
    std::string_view name;
    std::initializer_list<std::string_view> values;   // empty: any value, or none
};

const AllowedOption kUserNfsOptions[] = {
    {"ro", {}}, {"rw", {}}, {"soft", {}}, {"hard", {}}, {"softreval", {}}, {"nosoftreval", {}},
    {"timeo", {}}, {"retrans", {}}, {"retry", {}}, {"rsize", {}}, {"wsize", {}}, {"ac", {}}, {"noac", {}},
    {"actimeo", {}}, {"acregmin", {}}, {"acregmax", {}}, {"acdirmin", {}}, {"acdirmax", {}},
    {"lookupcache", {}}, {"cto", {}}, {"nocto", {}}, {"lock", {}}, {"nolock", {}}, {"local_lock", {}},
    {"intr", {}}, {"nointr", {}}, {"atime", {}}, {"noatime", {}}, {"diratime", {}}, {"nodiratime", {}},
    {"relatime", {}}, {"norelatime", {}}, {"strictatime", {}}, {"sync", {}}, {"async", {}},
    {"vers", {}}, {"nfsvers", {}}, {"minorversion", {}}, {"proto", {}}, {"tcp", {}}, {"udp", {}},
    {"port", {}}, {"nconnect", {}}, {"max_connect", {}}, {"rdirplus", {}}, {"nordirplus", {}},
    {"sharecache", {}}, {"nosharecache", {}}, {"resvport", {}}, {"noresvport", {}},
    {"sec", {"sys", "krb5", "krb5i", "krb5p"}},
};

const AllowedOption kUserCifsOptions[] = {
    {"ro", {}}, {"rw", {}}, {"vers", {}}, {"port", {}}, {"iocharset", {}}, {"file_mode", {}}, {"dir_mode", {}},
    {"cache", {}}, {"actimeo", {}}, {"acregmax", {}}, {"acdirmax", {}}, {"brl", {}}, {"nobrl", {}},
    {"serverino", {}}, {"noserverino", {}}, {"mfsymlinks", {}}, {"unix", {}}, {"nounix", {}},
    {"atime", {}}, {"noatime", {}}, {"relatime", {}}, {"nocase", {}}, {"ignorecase", {}}, {"hard", {}},
    {"soft", {}}, {"rsize", {}}, {"wsize", {}}, {"echo_interval", {}}, {"handletimeout", {}},
    {"mapposix", {}}, {"nomapposix", {}}, {"mapchars", {}}, {"nomapchars", {}}, {"seal", {}},
    {"nohandlecache", {}}, {"handlecache", {}}, {"nosharesock", {}}, {"intr", {}}, {"nointr", {}},
    {"sec", {"krb5", "krb5i", "ntlm", "ntlmi", "ntlmv2", "ntlmv2i", "ntlmssp", "ntlmsspi"}},
};

template <size_t N>
bool userMayPass(std::string_view element, const AllowedOption (&allowed)[N])
{
    std::string_view name = optionName(element);
    size_t equals = element.find('=');
    std::string_view value = equals == std::string_view::npos ? std::string_view() : trimBlanks(element.substr(equals + 1));
    for (const AllowedOption &option : allowed) {
        if (!sameName(name, option.name))
            continue;
        if (option.values.size() == 0)
            return true;
        for (std::string_view listed : option.values)
            if (sameName(value, listed))
                return true;
        return false;
    }
    return false;
}

// Each comma-separated element of text, trimmed, until visit returns false.
template <typename Visit>
void forEachElement(std::string_view text, Visit visit)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        size_t end = comma == std::string_view::npos ? text.size() : comma;
        std::string_view element = trimBlanks(text.substr(start, end - start));
        if (!element.empty() && !visit(element))
            return;
        if (comma == std::string_view::npos)
            return;
        start = comma + 1;
    }
}

} // namespace

std::string refusedUserOption(const char *text, _mount_type_ type)
{
    if (text == nullptr)
        return {};
    std::string refused;
    forEachElement(text, [&](std::string_view element) {
        bool allowed = type == MNT_TYPE_NFS ? userMayPass(element, kUserNfsOptions)
                       : type == MNT_TYPE_CIFS ? userMayPass(element, kUserCifsOptions)
                                               : false;
        if (allowed)
            return true;
        // A value is shown only where the list names values (never a password's).
        bool valued = sameName(optionName(element), "sec");
        refused = std::string(valued ? element : optionName(element));
        return false;
    });
    return refused;
}

std::string userOptionRefusal(const std::string &refused)
{
    return "\"" + refused + "\" is not allowed for a user who is not an administrator";
}

std::string refusedAdvanceOption(const char *text, AdvanceOptionsOrigin origin, bool secureRule)
{
    if (text == nullptr || *text == '\0')
        return {};
    std::string_view options(text);
    if (hasControlCharacter(options))
        return kControlCharacter;
    size_t start = 0;
    while (start <= options.size()) {
        size_t comma = options.find(',', start);
        size_t end = comma == std::string_view::npos ? options.size() : comma;
        std::string_view element = options.substr(start, end - start);
        if (trimBlanks(element).empty()) {
            if (origin == AdvanceOptionsOrigin::NewText)
                return kEmptyOption;
        } else if (std::string hit = refusedElement(element, origin, secureRule); !hit.empty()) {
            return hit;
        }
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return {};
}

std::string advanceOptionRefusal(const std::string &refused)
{
    if (refused == kControlCharacter)
        return "a control character is not allowed";
    if (refused == kEmptyOption)
        return "an empty option is not allowed";
    return "\"" + refused + "\" is not allowed";
}

} // namespace zelk::detail
