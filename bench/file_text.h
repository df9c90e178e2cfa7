/*
 * file_text.h - the files of the benchmarks: a whole file's bytes (for the
 * ones that write a file and then compare or replay what they wrote), a
 * whole file written, the folders a private system root needs, its removal
 * at the end, and the clock the timings read.
 */
#ifndef ZELK_BENCH_FILE_TEXT_H
#define ZELK_BENCH_FILE_TEXT_H

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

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

/* content as the whole file at path, with mode; false when it cannot be written. */
inline bool writeText(const std::string &path, const std::string &content, mode_t mode = 0644)
{
    FILE *file = fopen(path.c_str(), "we");
    if (file == nullptr)
        return false;
    const bool written = fputs(content.c_str(), file) >= 0;
    return fclose(file) == 0 && written && chmod(path.c_str(), mode) == 0;
}

/* Seconds on the monotonic clock. */
inline double monotonicSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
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
