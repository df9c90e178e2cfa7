/*
 * Loads the key from its file and, when asked, makes that file first. A new key is never used
 * straight from memory: createKey links it into place and load reads the file again, so that
 * processes racing to create it end with the same bytes. The helpers retry interrupted reads and
 * writes and accept only a file of exactly the key's length.
 */
#include "sdk/password_key.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/platform_error.h"
#include "sys_path.h"
#include "unique_fd.h"

namespace zelk::detail {
namespace {

static constexpr const char kErrFile[] = "password_key";

std::string folderOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

ssize_t readRetrying(int fd, void *buffer, size_t size)
{
    ssize_t n;
    do
        n = read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

/* Exactly size bytes and then the end of the file. */
bool readExactly(int fd, unsigned char *out, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = readRetrying(fd, out + done, size - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    // One more read must report the end of the file, so a longer file is refused rather than cut
    // to a key.
    unsigned char extra;
    return readRetrying(fd, &extra, 1) == 0;
}

bool writeExactly(int fd, const unsigned char *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

/* -1: no key file; 0: read; 1: failed (error state set). */
int readKey(const std::string &path, unsigned char *key, size_t size)
{
    // With O_NOFOLLOW a symbolic link in the key's place fails to open and counts as an error, not
    // as a missing key, so load does not try to create one.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return -1;
        ZELK_PLATFORM_ERR(MOXI_ERR_OPEN_FAILED);
        return 1;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        ZELK_PLATFORM_ERR(MOXI_ERR_CRYPT);
        return 1;
    }
    if (!readExactly(fd.get(), key, size)) {
        // A short or overlong file may already have filled part of the buffer.
        sodium_memzero(key, size);
        ZELK_PLATFORM_ERR(MOXI_ERR_CRYPT);  // not a key of this kind
        return 1;
    }
    return 0;
}

// Makes the new directory entry survive a crash, which syncing the file alone does not ensure. A
// failure is not reported, as the key is already in place.
void syncFolder(const std::string &folder)
{
    UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        fsync(fd.get());
}

/* Writes a new key under a temporary name and links it into place. false with
 * the error state set; true also when another process linked its key first. */
bool createKey(const std::string &path)
{
    // The temporary file lies beside the key because link cannot cross file systems; mkostemp
    // replaces the X characters in this string.
    std::string temporary = path + ".XXXXXX";
    UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) {
        ZELK_PLATFORM_ERR(MOXI_ERR_OPEN_FAILED);
        return false;
    }
    unsigned char key[PasswordKey::kSize];
    randombytes_buf(key, sizeof(key));
    // The content is synced before it gets its final name, so a crash cannot leave an incomplete
    // key under that name.
    bool written = fchmod(fd.get(), 0600) == 0 && writeExactly(fd.get(), key, sizeof(key)) && fsync(fd.get()) == 0;
    sodium_memzero(key, sizeof(key));
    // link fails with EEXIST where rename would replace the other process's key and make texts
    // already enciphered with it unreadable. errno must be read before unlink can change it.
    bool linked = written && (link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
    // Removes only the temporary name; a linked key keeps its data under the other one.
    unlink(temporary.c_str());
    if (!linked) {
        ZELK_PLATFORM_ERR(MOXI_ERR_IO);
        return false;
    }
    syncFolder(folderOf(path));
    return true;
}

} // namespace

bool PasswordKey::load(bool createWhenMissing)
{
    // sodium_init returns 1 when it has already run, so only a negative result is a failure.
    if (sodium_init() < 0) {
        ZELK_PLATFORM_ERR(MOXI_ERR_CRYPT);
        return false;
    }
    const std::string path = sysPath("/usr/zelk/etc/mount.key");
    int state = readKey(path, bytes_, kSize);
    if (state == -1 && createWhenMissing) {
        if (!createKey(path))
            return false;
        // Reads whichever key was linked, which may be another process's and not the one createKey
        // just wrote.
        state = readKey(path, bytes_, kSize);
    }
    // State 1 needs no code here, as readKey has already set one.
    if (state == -1)
        ZELK_PLATFORM_ERR(MOXI_ERR_CRYPT);  // nothing was ever enciphered here
    return state == 0;
}

} // namespace zelk::detail
