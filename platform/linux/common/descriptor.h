/*
 * descriptor.h - the owner of a file descriptor inside the stand-in.
 *
 * Closes on destruction; closeNow closes early and says whether the close
 * failed (a late write error, for a file that was written).
 */
#ifndef ZELK_PLATFORM_COMMON_DESCRIPTOR_H
#define ZELK_PLATFORM_COMMON_DESCRIPTOR_H

#include <errno.h>
#include <unistd.h>

namespace zelk::detail {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    /* The descriptor held before is closed. */
    Fd &operator=(Fd &&other) noexcept
    {
        Fd old(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    /* Closes now; the error of the close (0 when none). */
    int closeNow()
    {
        int error = fd_ < 0 || close(fd_) == 0 ? 0 : errno;
        fd_ = -1;
        return error;
    }

private:
    int fd_;
};

} // namespace zelk::detail

#endif /* ZELK_PLATFORM_COMMON_DESCRIPTOR_H */
