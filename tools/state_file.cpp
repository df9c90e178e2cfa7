/*
 * Reads a JSON state file into declared mounts and builds such a file from them. readStateFile
 * reads the text up to a limit, parses it while watching for repeated keys, checks the top level
 * and then gives each entry to an EntryReader. The first failure ends the reading, and its reason
 * gains the path and the entry's name on the way out. Within an entry the checks come before the
 * values are taken, because the later steps rely on known keys of the right type. Passwords come
 * from a variable or another file, and stateFileOf writes none.
 */
#include "state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <vector>

#include "password_input.h"

namespace zelk::cli {
namespace {

using Json = nlohmann::json;

/* A state file is a handful of entries; anything near this is no state file. */
constexpr size_t kMostStateBytes = 4 * 1024 * 1024;

/* A descriptor closed when it goes. */
class OpenFile {
public:
    // Takes over the descriptor. A negative one from a failed open is accepted, and the destructor
    // then closes nothing.
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would close the same number twice, and by then it could belong to another file.
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

/* At most limit bytes of a regular file, a pipe or a terminal; false with why. */
bool readBounded(int fd, size_t limit, std::string *text, std::string *why)
{
    struct stat status;
    if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        *why = S_ISDIR(status.st_mode) ? "is a folder" : strerror(errno);
        return false;
    }
    text->clear();
    char buffer[4096];
    // One read may return less than was asked for, above all from a pipe, so only a result of 0
    // counts as the end.
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof(buffer));
        // A signal came before any data did; nothing is lost by reading again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *why = strerror(errno);
            return false;
        }
        if (got == 0)
            return true;
        // Tested before appending, so text never grows past limit; exactly limit bytes still pass.
        // On failure text keeps the earlier pieces, which a caller reading a secret must wipe.
        if (text->size() + static_cast<size_t>(got) > limit) {
            *why = "longer than " + std::to_string(limit) + " bytes";
            return false;
        }
        text->append(buffer, static_cast<size_t>(got));
    }
}

bool readWholeFile(const std::string &path, std::string *text, std::string *why)
{
    // Standard input is not wrapped in an OpenFile, so it stays open afterwards.
    if (path == "-")
        return readBounded(STDIN_FILENO, kMostStateBytes, text, why);
    OpenFile file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.fd() < 0) {
        *why = strerror(errno);
        return false;
    }
    return readBounded(file.fd(), kMostStateBytes, text, why);
}

/* A parse that remembers the first key an object repeats: the JSON reader
 * would keep the last one silently. */
Json parseRefusingRepeatedKeys(const std::string &text, std::string *repeated)
{
    // One set of keys for each object still open, the innermost last. The same key in a nested
    // object or in the next list entry is therefore no repeat: {"a": 1, "b": {"a": 2}} passes,
    // {"a": 1, "a": 2} does not.
    std::vector<std::set<std::string>> open;
    auto judge = [&open, repeated](int, Json::parse_event_t event, Json &parsed) {
        if (event == Json::parse_event_t::object_start)
            open.emplace_back();
        else if (event == Json::parse_event_t::object_end && !open.empty())
            open.pop_back();
        else if (event == Json::parse_event_t::key && !open.empty()) {
            const std::string key = parsed.get<std::string>();
            if (!open.back().insert(key).second && repeated->empty())
                *repeated = key;
        }
        // True keeps every parsed value; the repeat is only noted, and readStateFile refuses it
        // after the parse.
        return true;
    };
    // Throws on malformed text; readStateFile catches it.
    return Json::parse(text, judge);
}

enum class Wants { Text, Flag };

// What an entry's key demands: the JSON type of its value and the kind of mount it may appear on.
struct KeyRule {
    Wants wants;
    _mount_type_ only; /* MNT_TYPE_ALL: every kind */
};

// The table decides which keys are accepted, not what is done with them. A key added here must
// also be taken up in EntryReader::read, or it would be accepted and ignored.
const std::map<std::string, KeyRule> &entryKeys()
{
    static const std::map<std::string, KeyRule> keys = {
        {"type", {Wants::Text, MNT_TYPE_ALL}},          {"mount_point", {Wants::Text, MNT_TYPE_ALL}},
        {"source", {Wants::Text, MNT_TYPE_ALL}},        {"actor", {Wants::Text, MNT_TYPE_ALL}},
        {"options", {Wants::Text, MNT_TYPE_ALL}},       {"auto_mount", {Wants::Flag, MNT_TYPE_ALL}},
        {"mounted", {Wants::Flag, MNT_TYPE_ALL}},       {"nfs_version", {Wants::Text, MNT_TYPE_NFS}},
        {"protocol", {Wants::Text, MNT_TYPE_NFS}},      {"account", {Wants::Text, MNT_TYPE_CIFS}},
        {"charset", {Wants::Text, MNT_TYPE_CIFS}},      {"password_file", {Wants::Text, MNT_TYPE_CIFS}},
        {"password_env", {Wants::Text, MNT_TYPE_CIFS}},
    };
    return keys;
}

/* Reads one entry; false with why (the key first, then the rule). */
class EntryReader {
public:
    // Both arguments are kept as references and must outlive the reader.
    EntryReader(const Json &entry, const std::string &defaultActor) : entry_(entry), defaultActor_(defaultActor) {}

    bool read(DeclaredMount *mount, std::string *why)
    {
        if (!entry_.is_object())
            return refused(why, "", "an entry is an object");
        // Must come first: it proves that each key present is known and has the right type, so the
        // get calls further on cannot throw.
        if (!keysTaken(why) || !text("type", &type_, why, true))
            return false;
        mount->type = Section::type2mntType(type_);
        if (mount->type == MNT_TYPE_UNKNOWN)
            return refused(why, "type", "\"" + type_ + "\" is not one of iso, nfs, cifs");
        // Needs the mount's type, so it waits until that is settled.
        if (!kindKeysTaken(mount->type, why))
            return false;
        // Set before the entry's own "actor" is read, since text leaves the value alone when the
        // key is absent. An "actor" of "" does replace the default.
        mount->actor = defaultActor_;
        if (!text("mount_point", &mount->mountPoint, why, true) || !text("source", &mount->source, why, true) ||
            !text("actor", &mount->actor, why, false) || !text("options", &mount->options, why, false))
            return false;
        // Both are known flags by now (keysTaken).
        if (entry_.contains("auto_mount"))
            mount->autoMount = entry_["auto_mount"].get<bool>();
        // Left unset when the key is absent, which differs from false: stateFileOf then writes no
        // "mounted" at all.
        if (entry_.contains("mounted"))
            mount->mounted = entry_["mounted"].get<bool>();
        if (mount->type == MNT_TYPE_NFS)
            return text("nfs_version", &mount->nfsVersion, why, false) &&
                   text("protocol", &mount->protocol, why, false);
        if (mount->type == MNT_TYPE_CIFS)
            return text("account", &mount->account, why, true) && text("charset", &mount->charset, why, false) &&
                   password(mount, why);
        return true;
    }

private:
    // Returns false in every case, so that a check can fail and give its reason in one return
    // statement.
    static bool refused(std::string *why, const std::string &key, const std::string &rule)
    {
        *why = key.empty() ? rule : key + ": " + rule;
        return false;
    }

    bool keysTaken(std::string *why)
    {
        for (const auto &[key, value] : entry_.items()) {
            // Caught ahead of the table lookup, so that the writer learns where the password
            // belongs instead of reading "unknown key".
            if (key == "password")
                return refused(why, key, "a state file never holds a password: name the file that holds it "
                                         "(password_file) or the variable (password_env)");
            auto rule = entryKeys().find(key);
            if (rule == entryKeys().end())
                return refused(why, key, "unknown key");
            // There is no conversion: 1 or "true" is not a flag, and null is not a text.
            const bool typed = rule->second.wants == Wants::Text ? value.is_string() : value.is_boolean();
            if (!typed)
                return refused(why, key, rule->second.wants == Wants::Text ? "must be a text" : "must be true or false");
        }
        return true;
    }

    bool kindKeysTaken(_mount_type_ type, std::string *why)
    {
        for (const auto &[key, value] : entry_.items()) {
            // at throws on a key missing from the table, so keysTaken must have passed before.
            const _mount_type_ only = entryKeys().at(key).only;
            if (only != MNT_TYPE_ALL && only != type)
                return refused(why, key, std::string("applies to ") + zelkTypeText(only) + " mounts only");
        }
        // With both refused, the order in which password looks for them never decides which one
        // counts.
        if (entry_.contains("password_file") && entry_.contains("password_env"))
            return refused(why, "password_file", "give password_file or password_env, not both");
        return true;
    }

    // An absent optional key leaves *value as it was, which keeps defaults. Only presence is
    // tested: a required key holding "" passes.
    bool text(const char *key, std::string *value, std::string *why, bool required)
    {
        if (!entry_.contains(key))
            return required ? refused(why, key, "missing") : true;
        *value = entry_[key].get<std::string>();
        return true;
    }

    /* Read here, as the caller: the service never sees the file or the variable. */
    bool password(DeclaredMount *mount, std::string *why)
    {
        std::string line;
        if (entry_.contains("password_env")) {
            const std::string name = entry_["password_env"].get<std::string>();
            // An empty name counts as not set. A variable that is set but empty gives an empty
            // password.
            const char *value = name.empty() ? nullptr : getenv(name.c_str());
            if (value == nullptr)
                return refused(why, "password_env", "the variable \"" + name + "\" is not set");
            line = value;
        } else if (entry_.contains("password_file")) {
            const std::string path = entry_["password_file"].get<std::string>();
            if (!firstLineOf(path, &line, why))
                return false;
        } else {
            // Neither key is given: the entry is still accepted, with its password left unset.
            return true;
        }
        // 767 bytes pass and 768 are refused. The local copy is wiped on this path too.
        if (line.size() > kMaxPasswordLength) {
            explicit_bzero(line.data(), line.size());
            return refused(why, "password", "longer than " + std::to_string(kMaxPasswordLength) + " characters");
        }
        // The copy must be made before the wipe below. From here on the mount's own copy is the
        // one left to wipe, by readStateFile on a failure or by StateWithSecrets at the end.
        mount->password = line;
        explicit_bzero(line.data(), line.size());
        return true;
    }

    static bool firstLineOf(const std::string &path, std::string *line, std::string *why)
    {
        // Without O_NONBLOCK, opening a named pipe would wait for a writer and never reach the
        // check that refuses it.
        OpenFile file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        std::string text;
        std::string failure;
        if (file.fd() < 0)
            return refused(why, "password_file", path + ": " + strerror(errno));
        struct stat status;
        // Asks the open descriptor and not the path, so the file checked is the file read, even if
        // the path is replaced meanwhile.
        if (fstat(file.fd(), &status) != 0 || !S_ISREG(status.st_mode))
            return refused(why, "password_file", path + ": not a regular file");
        // A line and its end, and one byte more to tell a longer one.
        if (!readBounded(file.fd(), kMaxPasswordLength + 3, &text, &failure)) {
            // readBounded may have stored part of the password before it failed.
            explicit_bzero(text.data(), text.size());
            return refused(why, "password_file", path + ": " + failure);
        }
        // Without a newline end is npos and the whole text is the line; an empty file gives an
        // empty password.
        size_t end = text.find('\n');
        *line = text.substr(0, end);
        // A file with CRLF line ends would otherwise add an invisible character to the password:
        // "abc\r\n" gives "abc". Only one is removed.
        if (!line->empty() && line->back() == '\r')
            line->pop_back();
        explicit_bzero(text.data(), text.size());
        return true;
    }

    const Json &entry_;
    const std::string &defaultActor_;
    std::string type_;
};

// Counts from 1, so index 0 with a mount point reads "entry 1 (/share/x)". It is used on entries
// that were just refused, so each shape is tested before it is read.
std::string entryName(size_t index, const Json &entry)
{
    std::string name = "entry " + std::to_string(index + 1);
    if (entry.is_object() && entry.contains("mount_point") && entry["mount_point"].is_string())
        name += " (" + entry["mount_point"].get<std::string>() + ")";
    return name;
}

bool readTopLevel(const Json &file, std::string *why)
{
    if (!file.is_object()) {
        *why = "a state file is an object: {\"version\": 1, \"mounts\": [...]}";
        return false;
    }
    // Done before the required keys are looked for, so a misspelt "mount" is told as unknown and
    // not as a missing "mounts".
    for (const auto &[key, value] : file.items()) {
        if (key != "version" && key != "mounts") {
            *why = key + ": unknown key";
            return false;
        }
    }
    // The order matters: get is reached only for a present integer. 1.0 and "1" are refused like
    // any other version.
    if (!file.contains("version") || !file["version"].is_number_integer() || file["version"].get<long>() != kStateVersion) {
        *why = "version: " + std::string(file.contains("version") ? "this command reads version 1 only" : "missing");
        return false;
    }
    // An empty list passes and declares no mounts.
    if (!file.contains("mounts") || !file["mounts"].is_array()) {
        *why = "mounts: " + std::string(file.contains("mounts") ? "must be a list" : "missing");
        return false;
    }
    return true;
}

} // namespace

StateWithSecrets::~StateWithSecrets()
{
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
    // be freed.
    for (DeclaredMount &mount : mounts) {
        if (mount.password)
            explicit_bzero(mount.password->data(), mount.password->size());
    }
}

// Sets *unreadable only when the text could not be read, which lets a caller tell that from bad
// content. Entries are appended to state as they pass, so after a failure in the third entry it
// already holds the first two; use it only when the result is true.
bool readStateFile(const std::string &path, const std::string &defaultActor, StateWithSecrets *state,
                   std::string *why, bool *unreadable)
{
    *unreadable = false;
    std::string text;
    std::string failure;
    if (!readWholeFile(path, &text, &failure)) {
        *unreadable = true;
        *why = "cannot read " + path + ": " + failure;
        return false;
    }
    Json file;
    std::string repeated;
    try {
        file = parseRefusingRepeatedKeys(text, &repeated);
    } catch (const Json::exception &error) {
        *why = path + ": not JSON: " + error.what();
        return false;
    }
    if (!repeated.empty()) {
        *why = path + ": " + repeated + ": a key is given twice in one object";
        return false;
    }
    if (!readTopLevel(file, &failure)) {
        *why = path + ": " + failure;
        return false;
    }
    const Json &entries = file["mounts"];
    for (size_t i = 0; i < entries.size(); ++i) {
        DeclaredMount mount;
        if (!EntryReader(entries[i], defaultActor).read(&mount, &failure)) {
            // This mount is not yet in state, so the destructor of StateWithSecrets would not
            // reach it.
            if (mount.password)
                explicit_bzero(mount.password->data(), mount.password->size());
            *why = path + ": " + entryName(i, entries[i]) + ": " + failure;
            return false;
        }
        state->mounts.push_back(std::move(mount));
    }
    return true;
}

// Keys appear in the order they are set here, since ordered_json keeps insertion order. The
// password is left out, so a CIFS entry read back has none unless password_file or password_env is
// added.
nlohmann::ordered_json stateFileOf(const DeclaredState &state)
{
    nlohmann::ordered_json file = nlohmann::ordered_json::object();
    file["version"] = kStateVersion;
    nlohmann::ordered_json mounts = nlohmann::ordered_json::array();
    for (const DeclaredMount &mount : state) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["type"] = zelkTypeText(mount.type);
        entry["mount_point"] = mount.mountPoint;
        entry["source"] = mount.source;
        entry["actor"] = mount.actor;
        entry["options"] = mount.options;
        entry["auto_mount"] = mount.autoMount;
        if (mount.mounted)
            entry["mounted"] = *mount.mounted;
        // Keys of one kind are written for that kind only, because kindKeysTaken refuses them on
        // any other when the file is read back.
        if (mount.type == MNT_TYPE_NFS) {
            entry["nfs_version"] = mount.nfsVersion;
            entry["protocol"] = mount.protocol;
        }
        if (mount.type == MNT_TYPE_CIFS) {
            entry["account"] = mount.account;
            entry["charset"] = mount.charset;
        }
        mounts.push_back(std::move(entry));
    }
    file["mounts"] = std::move(mounts);
    return file;
}

} // namespace zelk::cli
