// add_image_mount: adds a disk-image mount the way the zelkmount command does,
// through the library's public interface alone.
//
//   add_image_mount IMAGE MOUNTPOINT ACTOR
//
// It takes the configuration lock, loads the configuration, makes the record
// and sets every value it needs, asks the checks, and stores and mounts it;
// each refusal is told with zelkLastErrorLine(), the library's own words.
// Exit status: 0 mounted, 1 a failure, 3 refused, 4 stored but not mounted.
#include <stdio.h>

#include <memory>
#include <string>

#include "zelkmount.h"

namespace {

// A refusal of the library's, told in its words: exit 3.
int refused(const char *what)
{
    fprintf(stderr, "add_image_mount: %s: %s\n", what, zelkLastErrorLine().c_str());
    return 3;
}

// A failure that is no refusal (the configuration cannot be read or saved): exit 1.
int failed(const char *what)
{
    fprintf(stderr, "add_image_mount: %s: %s\n", what, zelkLastErrorLine().c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: add_image_mount IMAGE MOUNTPOINT ACTOR\n");
        return 2;
    }
    const char *image = argv[1];
    const char *mountPoint = argv[2];
    const char *actor = argv[3];

    // 1. The lock first, for the whole change: another program's load and save
    //    between ours would be lost otherwise.
    ConfLock lock;
    std::string why;
    if (lock.acquire(/*waitSeconds=*/60, &why) != ConfLock::LOCK_HELD) {
        fprintf(stderr, "add_image_mount: the configuration is busy: %s\n", why.c_str());
        return 1;
    }

    // 2. The configuration, below the system root when ZELKMOUNT_ROOT is set.
    const std::string file = Conf::defaultPath();
    Conf conf;
    zelkClearError();
    if (conf.init(file.c_str()) != 0)
        return failed(file.c_str());
    if (conf.getSection(mountPoint) != nullptr) {
        fprintf(stderr, "add_image_mount: %s\n", zelkRefusalText(REFUSAL_CONFIGURED_ALREADY, mountPoint).c_str());
        return 3;
    }

    // 3. The record, and every value it needs. The options are a value too:
    //    "" for none (left unset, checkInput refuses it, naming it).
    ISORecord record;
    zelkClearError();
    if (record.init() != 0)
        return refused("the record");
    if (zelkCheckActor(actor) != 0)
        return refused("the actor");
    if (record.setMountPoint(mountPoint) != 0)
        return refused("the mount point");
    if (record.setSource(image) != 0 || record.setActor(actor) != 0 || record.setAdvanceOpt("") != 0 ||
        record.setAutoMnt(1) != 0)
        return refused("a value");

    // 4. The checks a new mount is held to, before anything is stored or run:
    //    the image as the actor reaches it, then the mount point and the rest.
    zelkClearError();
    if (record.checkImage() != 0)
        return refused(image);
    _mount_check_ check = MOUNT_CHECK_PASSED;
    zelkClearError();
    if (int verdict = record.checkInput(/*blSkipShareCheck=*/false, &check); verdict != 0) {
        // The error state is the more exact reason; the check's words stand in.
        std::string reason = zelkLastErrorLine();
        if (reason.empty())
            reason = zelkMountCheckText(check, verdict, mountPoint);
        fprintf(stderr, "add_image_mount: %s: %s\n", mountPoint, reason.c_str());
        return 3;
    }

    // 5. Stored, mounted, and stored again with its outcome: a program stopped
    //    at any step leaves a mount that "zelkmount umount" takes.
    std::string failure;
    _add_outcome_ outcome = conf.addAndMount(&record, file.c_str(), [&failure](int mounted) {
        if (mounted != 0)
            failure = zelkMountResultText(mounted);
    });
    switch (outcome) {
    case ADD_MOUNTED:
        printf("mounted %s on %s\n", image, mountPoint);
        return 0;
    case ADD_MOUNT_FAILED:
        fprintf(stderr, "add_image_mount: mounting %s failed: %s; it is stored for a later mount pass\n", image,
                failure.c_str());
        return 4;
    case ADD_NOT_STORED:
    case ADD_NOT_SAVED:
    case ADD_OUTCOME_NOT_SAVED:
        break;
    }
    return failed(file.c_str());
}
