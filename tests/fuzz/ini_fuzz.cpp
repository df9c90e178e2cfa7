// The INI reader on arbitrary bytes: whatever it reads must not crash it, and
// whatever it reads must write back and read again to the same sections.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zelkcore.h"

namespace {

// Inputs past this size only make each run slower, not the reader's paths more varied.
constexpr size_t kMaxInput = 64 * 1024;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One folder for the process; its files are removed after each input, the
// folder itself at exit.
std::string g_folder;

void removeFiles()
{
    for (const char *name : {"/input.conf", "/input.conf.new", "/copy.conf"})
        unlink((g_folder + name).c_str());
}

void removeFolder()
{
    removeFiles();
    rmdir(g_folder.c_str());
}

const std::string &folder()
{
    if (g_folder.empty()) {
        char name[] = "/tmp/zmfuzz-ini-XXXXXX";
        if (mkdtemp(name) == nullptr)
            abort();
        g_folder = name;
        atexit(removeFolder);
    }
    return g_folder;
}

// A new file each time (written aside, renamed into place), as a configuration is saved.
void writeFile(const std::string &path, const uint8_t *data, size_t size)
{
    std::string aside = path + ".new";
    int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) || close(fd) != 0 ||
        rename(aside.c_str(), path.c_str()) != 0)
        abort();
}

bool readNames(const std::string &path, std::vector<std::string> &names)
{
    MOXI_SZ_LIST *list = MOXICSzListAlloc(16);
    int count = MOXICFileEnumSection(path.c_str(), &list);
    for (int i = 0; i < list->count; ++i)
        names.emplace_back(MOXICSzListGet(list, i));
    MOXICSzListFree(list);
    if (count >= 0 && static_cast<size_t>(count) != names.size())
        abort();
    return count >= 0;
}

MOXI_SZ_HASH *readSection(const std::string &path, const std::string &name)
{
    MOXI_SZ_HASH *hash = MOXICSzHashAlloc(1024);
    if (MOXICFileGetSection(path.c_str(), name.c_str(), &hash) != 0)
        abort();  // every enumerated name must be readable
    return hash;
}

Pairs pairsOf(const MOXI_SZ_HASH *hash)
{
    MOXI_SZ_LIST *keys = MOXICSzListAlloc(16);
    MOXICSzHashEnumKey(hash, &keys);
    Pairs pairs;
    for (int i = 0; i < keys->count; ++i)
        pairs.emplace_back(keys->items[i], MOXICSzHashGetValue(hash, keys->items[i]));
    MOXICSzListFree(keys);
    return pairs;
}

void checkRoundTrip(const std::string &path, const std::vector<std::string> &names)
{
    std::string copy = folder() + "/copy.conf";
    unlink(copy.c_str());
    std::vector<Pairs> contents;
    for (const std::string &name : names) {
        MOXI_SZ_HASH *hash = readSection(path, name);
        contents.push_back(pairsOf(hash));
        if (MOXICFileAddSection(copy.c_str(), name.c_str(), hash, 0) != 0)
            abort();  // what was read must be writable
        MOXICSzHashFree(hash);
    }
    if (names.empty())
        return;
    std::vector<std::string> again;
    if (!readNames(copy, again) || again != names)
        abort();
    for (size_t i = 0; i < names.size(); ++i) {
        MOXI_SZ_HASH *hash = readSection(copy, names[i]);
        if (pairsOf(hash) != contents[i])
            abort();
        MOXICSzHashFree(hash);
    }
}

// The walk of every section must agree with the section-by-section reads: the
// same names at the same places with the same keys, or the same refusal.
void checkWalk(const std::string &path, bool readable, const std::vector<std::string> &names)
{
    struct Walk {
        const std::string *path;
        const std::vector<std::string> *names;
    } walk{&path, &names};
    auto visit = [](void *context, int index, const char *name, MOXI_SZ_HASH *hash) -> int {
        const Walk &w = *static_cast<const Walk *>(context);
        if (static_cast<size_t>(index) >= w.names->size() || (*w.names)[static_cast<size_t>(index)] != name)
            abort();
        MOXI_SZ_HASH *byPlace = MOXICSzHashAlloc(16);
        if (MOXICFileGetSectionAt(w.path->c_str(), index, name, &byPlace) != 0 || pairsOf(byPlace) != pairsOf(hash))
            abort();
        MOXICSzHashFree(byPlace);
        MOXICSzHashFree(hash);
        return 0;
    };
    int count = MOXICFileReadSections(path.c_str(), visit, &walk);
    if (readable ? count != static_cast<int>(names.size()) : count != -1)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    std::string path = folder() + "/input.conf";
    writeFile(path, data, size);

    std::vector<std::string> names;
    bool readable = readNames(path, names);
    if (readable)
        checkRoundTrip(path, names);
    else if (MOXICErrGet() == MOXI_ERR_OPEN_FAILED)
        abort();  // the file exists: it may be malformed, never "missing"
    checkWalk(path, readable, names);

    char value[64];
    int length = MOXICFileGetKeyValue(path.c_str(), "k", value, sizeof(value), 0);
    if (length >= static_cast<int>(sizeof(value)))
        abort();
    removeFiles();
    return 0;
}
