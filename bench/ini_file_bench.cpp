// The platform's INI calls at the sizes a configuration reaches: sections
// appended one call each, then every section read back by name; the same
// sections written in one call and read back in one walk; against the plain
// cost of reading the file and writing its bytes again (the floor).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "file_text.h"
#include "zelkcore.h"

namespace {

using Clock = std::chrono::steady_clock;

// The clock is monotonic, so a change of the system time during a run cannot shorten a span or
// make it negative.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every value follows from i, so each run stores the same data. For i = 100: type nfs (100 % 3 is
// 1), host fileserver3 (100 % 97), user100 and auto mount no. The mount point ends in i itself, so
// it is unique, and run uses it as the section's name. The caller frees the hash.
MOXI_SZ_HASH *mountSection(int i)
{
    std::string mountPoint = "/share/Public/mounts/remote folder " + std::to_string(i);
    const std::pair<const char *, std::string> keys[] = {
        {"mount point", mountPoint},
        {"type", i % 3 == 0 ? "iso" : (i % 3 == 1 ? "nfs" : "cifs")},
        {"source", "\\\\fileserver" + std::to_string(i % 97) + "\\projects\\share " + std::to_string(i)},
        {"actor", "user" + std::to_string(i % 500)},
        {"auto mount", i % 2 ? "yes" : "no"},
        {"use default path", "no"},
        {"advance options", "vers=3.0,sec=ntlmssp"},
        {"status", "connected"},
        {"date", std::to_string(1700000000 + i)},
        {"account", "OFFICE\\user" + std::to_string(i % 500)},
        {"charset", "utf8"},
        {"password", std::string(96, 'P') + std::to_string(i)},
        {"protocol", "tcp"},
        {"version", "4"},
    };
    MOXI_SZ_HASH *hash = MOXICSzHashAlloc(1024);
    // The setter takes the address of the pointer, so the hash to return is the one the pointer
    // holds after the last call.
    for (const auto &[key, value] : keys)
        MOXICSzHashSetValue(&hash, key, value.c_str());
    return hash;
}


// The timed span covers the read, the write, the fsync and the rename; removing the copy comes
// after the clock is read. The rename goes to a name beside path, never onto it, because run still
// reads path afterwards.
double floorSeconds(const std::string &path)
{
    Clock::time_point start = Clock::now();
    std::string bytes = zelk::bench::fileText(path);
    std::string temporary = path + ".floor";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        perror("write");
    fsync(fd);
    close(fd);
    rename(temporary.c_str(), (path + ".copy").c_str());
    double seconds = secondsSince(start);
    unlink((path + ".copy").c_str());
    return seconds;
}

void run(const std::string &folder, int sections)
{
    std::string path = folder + "/mount-" + std::to_string(sections) + ".conf";
    std::vector<MOXI_SZ_HASH *> hashes;
    std::vector<std::string> names;
    for (int i = 0; i < sections; ++i) {
        hashes.push_back(mountSection(i));
        // The name is copied into a string because the hashes are freed after the add loop, while
        // the names are needed again for the single write.
        names.emplace_back(MOXICSzHashGetValue(hashes.back(), "mount point"));
    }

    Clock::time_point start = Clock::now();
    for (int i = 0; i < sections; ++i)
        if (MOXICFileAddSection(path.c_str(), names[i].c_str(), hashes[i], 0) != 0)
            fprintf(stderr, "add failed: %s\n", MOXICErrorGetText());
    double addSeconds = secondsSince(start);
    for (MOXI_SZ_HASH *hash : hashes)
        MOXICSzHashFree(hash);

    struct stat st;
    // The size is taken here because the file is already unlinked when the figures are printed.
    stat(path.c_str(), &st);
    double floor = floorSeconds(path);

    start = Clock::now();
    MOXI_SZ_LIST *list = MOXICSzListAlloc(1024);
    int count = MOXICFileEnumSection(path.c_str(), &list);
    double enumSeconds = secondsSince(start);
    start = Clock::now();
    std::vector<MOXI_SZ_HASH *> loaded;
    for (int i = 0; i < count; ++i) {
        MOXI_SZ_HASH *hash = MOXICSzHashAlloc(1024);
        if (MOXICFileGetSection(path.c_str(), MOXICSzListGet(list, i), &hash) != 0)
            fprintf(stderr, "get failed: %s\n", MOXICErrorGetText());
        // The hash is kept even when the get failed, so loaded has one entry for each listed name
        // and index i means the same section in both.
        loaded.push_back(hash);
    }
    double getSeconds = secondsSince(start);
    // Once more on the file now cached and settled.
    start = Clock::now();
    // Here each hash is also freed inside the clock, unlike in the first pass, which keeps its
    // hashes for the write below.
    for (int i = 0; i < count; ++i) {
        MOXI_SZ_HASH *hash = MOXICSzHashAlloc(1024);
        MOXICFileGetSection(path.c_str(), MOXICSzListGet(list, i), &hash);
        MOXICSzHashFree(hash);
    }
    double againSeconds = secondsSince(start);
    MOXICSzListFree(list);

    // The whole file in one call, and every section back in one walk.
    std::string whole = path + ".whole";
    std::vector<const char *> rawNames;
    // These pointers borrow from names, which must stay unchanged until the write returns. Names
    // are in the order of adding and loaded is in the order of the list, so the pairs match only
    // while those two orders agree.
    for (const std::string &name : names)
        rawNames.push_back(name.c_str());
    start = Clock::now();
    if (MOXICFileWriteSections(whole.c_str(), rawNames.data(), loaded.data(), static_cast<int>(loaded.size())) != 0)
        fprintf(stderr, "write failed: %s\n", MOXICErrorGetText());
    double writeSeconds = secondsSince(start);
    for (MOXI_SZ_HASH *hash : loaded)
        MOXICSzHashFree(hash);
    start = Clock::now();
    std::vector<MOXI_SZ_HASH *> walked;
    // The lambda captures nothing, so the vector reaches it through context. It keeps the hashes
    // it is handed, and the loop after the walk frees them.
    auto take = [](void *context, int, const char *, MOXI_SZ_HASH *hash) -> int {
        static_cast<std::vector<MOXI_SZ_HASH *> *>(context)->push_back(hash);
        return 0;
    };
    if (MOXICFileReadSections(whole.c_str(), take, &walked) != count)
        fprintf(stderr, "walk failed: %s\n", MOXICErrorGetText());
    double walkSeconds = secondsSince(start);
    for (MOXI_SZ_HASH *hash : walked)
        MOXICSzHashFree(hash);
    unlink(whole.c_str());
    unlink(path.c_str());

    printf("%7d sections, %6.1f MB: AddSection %7.1f ms (%5.2f us each), EnumSection %6.1f ms, "
           "GetSection %7.1f ms (%5.2f us each, again %5.2f us); floor %6.1f ms; (add+enum+get)/floor %5.2f\n",
           sections, static_cast<double>(st.st_size) / 1e6, addSeconds * 1e3, addSeconds * 1e6 / sections,
           enumSeconds * 1e3, getSeconds * 1e3, getSeconds * 1e6 / sections,
           againSeconds * 1e6 / sections, floor * 1e3,
           (addSeconds + enumSeconds + getSeconds) / floor);
    printf("%7d sections: WriteSections %7.1f ms, ReadSections %7.1f ms; (write+read)/floor %5.2f\n", sections,
           writeSeconds * 1e3, walkSeconds * 1e3, (writeSeconds + walkSeconds) / floor);
}

} // namespace

int main()
{
    char folder[] = "/tmp/zmbench-ini-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    // Each size is ten times the last, so a steady time per section means linear cost, and one
    // that grows tenfold means quadratic cost.
    for (int sections : {1000, 10000, 100000})
        run(folder, sections);
    // rmdir removes only an empty folder, so it relies on run having unlinked its files.
    rmdir(folder);
    return 0;
}
