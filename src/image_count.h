/*
 * image_count.h - how many stored image sections are mounted now, the number
 * the limit on image mounts is judged by.
 *
 * A count reads the stored configuration, takes the kernel name of each image
 * section's folder (a share look-up and the shared folder's resolved path) and
 * looks the names up in the mount table. A batch pass asks for a count before
 * every image it mounts, so over N image sections it would read and resolve
 * N sections N times. While an ImageCountPass lives, the counts of its thread
 * keep what does not change between the mounts of one pass: the image
 * sections of the stored file, as long as the file's identity holds (device,
 * inode, size, change and modification time to the nanosecond), and the
 * shared folder each lies in. Every count still reads the mount table and
 * resolves each of those shared folders afresh, so a mount or unmount made
 * meanwhile, by the pass or by anyone else, a file written meanwhile and a
 * shared folder linked elsewhere are all counted as they are now.
 */
#ifndef ZELK_SRC_IMAGE_COUNT_H
#define ZELK_SRC_IMAGE_COUNT_H

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace zelk::detail {

class StoredImages;

/* The stored image sections of the configuration at confPath whose folder has
 * a mount now; -1 when the configuration cannot be read. The caller holds the
 * image-count lock. Keeps the error state as it was, but for a failed read.
 * Mounts on the folders notCounted (kernel names; may be null) are left out:
 * the caller counts those mounts under way itself. */
int countMountedImages(const std::string &confPath, const std::unordered_set<std::string> *notCounted = nullptr);

/* Lets the image counts of this thread keep the stored image sections between
 * counts while it lives (see above). One made while another lives on the same
 * thread changes nothing: the outer one keeps serving. Each thread has its own,
 * unless it joins another thread's (Joined): the threads of one pass then
 * share what it keeps, one count at a time. */
class ImageCountPass {
public:
    ImageCountPass();
    ~ImageCountPass();
    ImageCountPass(const ImageCountPass &) = delete;
    ImageCountPass &operator=(const ImageCountPass &) = delete;

    /* While it lives, the counts of this thread use pass (when the thread has none of its own). */
    class Joined {
    public:
        explicit Joined(ImageCountPass &pass);
        ~Joined();
        Joined(const Joined &) = delete;
        Joined &operator=(const Joined &) = delete;

    private:
        bool joined_;
    };

private:
    friend int countMountedImages(const std::string &confPath, const std::unordered_set<std::string> *notCounted);
    std::mutex mutex_;
    std::unique_ptr<StoredImages> kept_;
};

} // namespace zelk::detail

#endif /* ZELK_SRC_IMAGE_COUNT_H */
