/*
 * file_text.h - the files of the benchmarks: a whole file's bytes (for the
 * ones that write a file and then compare or replay what they wrote), the
 * folders a private system root needs, and its removal at the end.
 */
#ifndef ZELK_BENCH_FILE_TEXT_H
#define ZELK_BENCH_FILE_TEXT_H

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace zelk::bench {

/* The bytes of the file at path; empty when it cannot be opened. */
inline std::string fileText(const std::string &path)
{
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    char buffer[1 << 16];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        bytes.append(buffer, static_cast<size_t>(n));
    close(fd);
    return bytes;
}

/* The folder at path and every missing one above it (0755). */
inline void makeDirs(const std::string &path)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos)
            return;
    }
}

/* The tree at path, links not followed. */
inline void removeTree(const std::string &path)
{
    nftw(
        path.c_str(),
        [](const char *entry, const struct stat *, int, struct FTW *) {
            remove(entry);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

} // namespace zelk::bench

#endif /* ZELK_BENCH_FILE_TEXT_H */
