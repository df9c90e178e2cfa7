/*
 * file_text.h - a whole file's bytes, for the benchmarks that write a file
 * and then compare or replay what they wrote.
 */
#ifndef ZELK_BENCH_FILE_TEXT_H
#define ZELK_BENCH_FILE_TEXT_H

#include <fcntl.h>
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

} // namespace zelk::bench

#endif /* ZELK_BENCH_FILE_TEXT_H */
