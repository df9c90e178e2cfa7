/*
 * unique_fd.h - the one owner of a file descriptor, and of the streams that
 * are built on descriptors, for the library and the stand-in alike.
 *
 * UniqueFd closes its descriptor when it goes; close() closes early and says
 * whether the close failed (a late write error, for a file that was written).
 * UniqueDir, UniqueFile and UniqueMountTable own a DIR*, a FILE* opened with
 * fopen or fdopen, and a table opened with setmntent.
 */
#ifndef ZELK_PLATFORM_UNIQUE_FD_H
#define ZELK_PLATFORM_UNIQUE_FD_H

#include <dirent.h>
#include <errno.h>
#include <mntent.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace zelk {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    ~UniqueFd() noexcept { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    /* The descriptor held before is closed. */
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    /* Gives the descriptor up to a new owner (fdopendir, fdopen, a table). */
    int release() noexcept { return std::exchange(fd_, -1); }
    /* Closes the descriptor held, its close error ignored, and holds fd. */
    void reset(int fd = -1) noexcept
    {
        int old = std::exchange(fd_, fd);
        if (old >= 0)
            ::close(old);
    }
    /* Closes now; the errno of the close (0 when none, or when nothing was
     * held). errno keeps that error for the caller's message. */
    int close() noexcept
    {
        int old = release();
        return old < 0 || ::close(old) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

struct DirClose {
    void operator()(DIR *stream) const noexcept { closedir(stream); }
};
using UniqueDir = std::unique_ptr<DIR, DirClose>;

struct FileClose {
    void operator()(FILE *stream) const noexcept { fclose(stream); }
};
using UniqueFile = std::unique_ptr<FILE, FileClose>;

struct MountTableClose {
    void operator()(FILE *table) const noexcept { endmntent(table); }
};
using UniqueMountTable = std::unique_ptr<FILE, MountTableClose>;

/* A listing of the folder fd names; fd passes to the listing (closed with it,
 * also when no listing can be had). Null with errno set when none. */
inline UniqueDir openListing(UniqueFd fd) noexcept
{
    if (!fd.valid())
        return UniqueDir();
    UniqueDir stream(fdopendir(fd.get()));
    if (stream)
        fd.release();
    return stream;
}

} // namespace zelk

#endif /* ZELK_PLATFORM_UNIQUE_FD_H */
