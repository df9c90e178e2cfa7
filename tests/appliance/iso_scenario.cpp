/*
 * iso_scenario - disk images on a real kernel: ISO 9660 and UDF images made
 * here with xorriso and mkudffs, mounted through ISORecord by the real
 * "/bin/mount" on real loop devices, read, unmounted and detached; and the
 * limit of 16 mounted images. Runs inside the guest (tests/appliance/iso.sh).
 */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "scenario.h"
#include "zelkmount.h"

namespace zs = zelk::scenario;

namespace {

using zelk::scenario::CaseName;
using zelk::scenario::statusOf;

const std::string kImages = std::string(zs::kPublic) + "/images";
const std::string kIsoImage = kImages + "/disc.iso";
const std::string kUdfImage = kImages + "/disc.udf";
const std::string kSecretImage = kImages + "/secret.iso";
const char kHello[] = "hello from the image\n";
const char kDeep[] = "a file two folders down\n";

// The known files of every image: text at two depths, a program, a device node.
class Images : public ::testing::Environment {
public:
    void SetUp() override
    {
        const std::string content = "/run/image-content";
        ASSERT_TRUE(zs::makeDirs(content + "/sub/deeper"));
        ASSERT_TRUE(zs::makeDirs(kImages));
        ASSERT_TRUE(zs::writeFile(content + "/hello.txt", kHello));
        ASSERT_TRUE(zs::writeFile(content + "/sub/deeper/deep.txt", kDeep));
        ASSERT_TRUE(zs::writeFile(content + "/program.sh", "#!/bin/sh\nexit 0\n", 0755));
        ASSERT_EQ(mknod((content + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);

        ASSERT_EQ(zs::run({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-V", "ZELKISO", "-o", kIsoImage,
                           content}),
                  0);
        ASSERT_EQ(zs::run({"truncate", "-s", "4M", kUdfImage}), 0);
        // "--utf8" must come first: later options are read in its encoding.
        ASSERT_EQ(zs::run({"mkudffs", "--utf8", "--media-type=hd", "--label=ZELKUDF", kUdfImage}), 0);
        const std::string fill = "/run/udf-fill";
        ASSERT_TRUE(zs::makeDirs(fill));
        ASSERT_EQ(zs::run({"mount", "-t", "udf", "-o", "loop,rw", kUdfImage, fill}), 0);
        int copied = zs::run({"cp", "-a", content + "/.", fill + "/"});
        ASSERT_EQ(zs::run({"umount", fill}), 0);
        ASSERT_EQ(copied, 0);

        // Readable by root only: no other actor may have it mounted for them.
        std::error_code error;
        ASSERT_TRUE(std::filesystem::copy_file(kIsoImage, kSecretImage, error)) << error.message();
        ASSERT_EQ(chmod(kSecretImage.c_str(), 0600), 0);
    }
};

struct NewImage {
    std::string source;
    std::string mountPoint;
    std::string actor;
};

// A new record filled the way an appliance program fills one.
int fillRecord(ISORecord &record, const NewImage &image)
{
    if (record.init() != 0 || record.setSource(image.source.c_str()) != 0 || record.setActor(image.actor.c_str()) != 0 ||
        record.setAdvanceOpt("") != 0 || record.setAutoMnt(0) != 0)
        return -1;
    return record.setMountPoint(image.mountPoint.c_str());
}

struct FormatCase {
    const char *name;
    std::string image;
    const char *fsType;
    std::string mountPoint;
    const char *actor;
};

void PrintTo(const FormatCase &c, std::ostream *os)
{
    *os << c.name;
}

class ImageMount : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ImageMount, MountsReadOnlyReadsUnmountsAndDetaches)
{
    const FormatCase &c = GetParam();
    const std::string &mp = c.mountPoint;
    ASSERT_TRUE(zs::makeDirs(mp));

    ISORecord record;
    ASSERT_EQ(fillRecord(record, {c.image, mp, c.actor}), 0) << zs::lastError();
    ASSERT_EQ(record.doMount(true, false), 0) << zs::lastError();
    EXPECT_EQ(statusOf(record), "connected");
    EXPECT_GT(record.getSection()->getDate(), 0);
    ASSERT_TRUE(zs::storeRecord(record));
    EXPECT_EQ(zs::storedStatus(mp), "connected");

    // The mount table shows the image on a loop device, with the file system
    // that took it (UDF is tried first) and the protective options.
    std::optional<zs::MountEntry> entry = zs::findMount(mp);
    ASSERT_TRUE(entry.has_value()) << mp << " is not in the mount table";
    EXPECT_EQ(entry->type, c.fsType);
    EXPECT_EQ(entry->source.rfind("/dev/loop", 0), 0u) << entry->source;
    for (const char *option : {"ro", "nodev", "noexec"})
        EXPECT_TRUE(entry->hasOption(option)) << option << " missing from " << entry->options;
    // The files belong to the actor.
    EXPECT_TRUE(entry->hasOption("uid=" + std::to_string(zs::uidOf(c.actor)))) << entry->options;
    EXPECT_TRUE(entry->hasOption("gid=" + std::to_string(zs::gidOf(c.actor)))) << entry->options;
    std::vector<std::string> loops = zs::loopDevicesOf(c.image);
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_EQ(loops[0], entry->source);
    char device[4096];
    EXPECT_EQ(ISORecord::getDev(mp.c_str(), device, sizeof device), 1);
    EXPECT_EQ(entry->source, device);
    EXPECT_TRUE(record.isMounted());

    // The known files read back; nothing can be written, run or opened as a device.
    EXPECT_EQ(zs::readFile(mp + "/hello.txt"), kHello);
    EXPECT_EQ(zs::readFile(mp + "/sub/deeper/deep.txt"), kDeep);
    EXPECT_EQ(zs::createError(mp), EROFS);
    EXPECT_EQ(zs::execError(mp + "/program.sh"), EACCES);
    EXPECT_EQ(zs::deviceOpenError(mp + "/null"), EACCES);

    ASSERT_EQ(record.doUmount(), 0) << zs::lastError();
    EXPECT_EQ(statusOf(record), "disconnected");
    ASSERT_TRUE(zs::storeRecord(record));
    EXPECT_EQ(zs::storedStatus(mp), "disconnected");
    EXPECT_FALSE(zs::findMount(mp).has_value()) << mp << " is still mounted";
    EXPECT_TRUE(zs::loopDevicesOf(c.image).empty()) << "the loop device stays attached";
    EXPECT_FALSE(record.isMounted());
    // A second unmount finds nothing to do.
    EXPECT_EQ(record.doUmount(), 0);
}

const std::string kAliceHome = std::string(zs::kHomes) + "/alice";
const std::string kBobHome = std::string(zs::kHomes) + "/bob";

INSTANTIATE_TEST_SUITE_P(
    Formats, ImageMount,
    ::testing::Values(FormatCase{"Iso9660", kIsoImage, "iso9660", std::string(zs::kPublic) + "/disc-iso", "admin"},
                      FormatCase{"Udf", kUdfImage, "udf", std::string(zs::kPublic) + "/disc-udf", "admin"},
                      // A user who may read the image mounts it in her own home.
                      FormatCase{"Iso9660ByAliceInHerHome", kIsoImage, "iso9660", kAliceHome + "/disc", "alice"}),
    CaseName());

// Mounts the rules refuse on the real system: nothing may end up mounted and
// no loop device attached.
struct RefusalCase {
    const char *name;
    NewImage image;
    int result;
};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

class ImageRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ImageRefusal, LeavesNothingMounted)
{
    const RefusalCase &c = GetParam();
    ASSERT_TRUE(zs::makeDirs(c.image.mountPoint));
    ISORecord record;
    int filled = fillRecord(record, c.image);
    if (filled == 0) {
        EXPECT_EQ(record.doMount(true, false), c.result) << zs::lastError();
        EXPECT_EQ(statusOf(record), "fail");
    }
    std::string resolved = std::filesystem::weakly_canonical(c.image.mountPoint);
    EXPECT_FALSE(zs::findMount(resolved).has_value()) << resolved << " was mounted";
    EXPECT_FALSE(zs::findMount(c.image.mountPoint).has_value());
    EXPECT_TRUE(zs::loopDevicesOf(kSecretImage).empty());
    EXPECT_TRUE(zs::loopDevicesOf(kIsoImage).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ImageRefusal,
    ::testing::Values(
        // The image is opened as the actor would: alice may not read it.
        RefusalCase{"ImageTheActorCannotRead", {kSecretImage, kAliceHome + "/secret", "alice"}, -1},
        RefusalCase{"SourceThatIsAnOption", {"-oloop", std::string(zs::kPublic) + "/opt", "admin"}, -1},
        RefusalCase{"HomeRoot", {kIsoImage, kBobHome, "admin"}, -6},
        RefusalCase{"QuillharbourFolder", {kIsoImage, kAliceHome + "/Quillharbour", "admin"}, -7},
        // Empty, so that the shared-folder rule decides and not the emptiness test.
        RefusalCase{"SharedFolderItself", {kIsoImage, zs::kExported, "admin"}, -8}),
    CaseName());

// A link inside a shared folder that leads out of it carries no mount.
TEST(ImageMountPoint, LinkOutOfTheSharedFolderCarriesNoMount)
{
    const std::string outside = "/mnt/outside";
    const std::string link = std::string(zs::kPublic) + "/escape";
    ASSERT_TRUE(zs::makeDirs(outside));
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0) << strerror(errno);
    ISORecord record;
    if (fillRecord(record, {kIsoImage, link, "admin"}) == 0) {
        EXPECT_EQ(record.doMount(true, false), -1) << zs::lastError();
    }
    EXPECT_FALSE(zs::findMount(outside).has_value()) << "mounted through the link";
    EXPECT_TRUE(zs::loopDevicesOf(kIsoImage).empty());
}

// Each image mount is stored before the next, since the limit counts the
// stored image sections that are mounted.
TEST(ImageLimit, SixteenMountAndTheSeventeenthIsRefused)
{
    constexpr int kLimit = 16;
    const std::string folder = std::string(zs::kPublic) + "/limit";
    std::vector<std::string> mountPoints;
    for (int i = 1; i <= kLimit + 1; ++i) {
        std::string image = kImages + "/limit-" + std::to_string(i) + ".udf";
        std::string mp = folder + "/" + std::to_string(i);
        std::error_code error;
        ASSERT_TRUE(std::filesystem::copy_file(kUdfImage, image, error)) << error.message();
        ASSERT_TRUE(zs::makeDirs(mp));
        ISORecord record;
        ASSERT_EQ(fillRecord(record, {image, mp, "admin"}), 0) << zs::lastError();
        if (i <= kLimit) {
            ASSERT_EQ(record.doMount(true, false), 0) << "mount " << i << ": " << zs::lastError();
            ASSERT_TRUE(zs::findMount(mp).has_value());
            mountPoints.push_back(mp);
        } else {
            // Refused for the limit, not for want of a loop device.
            ASSERT_GE(zs::freeLoopDevices(), 1);
            EXPECT_EQ(record.doMount(true, false), -2);
            EXPECT_EQ(statusOf(record), "fail_reach_limit");
            EXPECT_FALSE(zs::findMount(mp).has_value());
            EXPECT_TRUE(zs::loopDevicesOf(image).empty());
        }
        ASSERT_TRUE(zs::storeRecord(record));
    }
    EXPECT_EQ(zs::storedStatus(folder + "/17"), "fail_reach_limit");

    // The stored mounts come off again, each through its stored section.
    Conf conf;
    ASSERT_EQ(conf.init(zs::mountConf().c_str()), 0);
    for (const std::string &mp : mountPoints) {
        const Section *section = conf.getSection(mp);
        ASSERT_NE(section, nullptr) << mp;
        ISORecord record;
        ASSERT_EQ(record.init(section), 0);
        EXPECT_EQ(record.doUmount(), 0) << mp << ": " << zs::lastError();
        EXPECT_FALSE(zs::findMount(mp).has_value());
        EXPECT_TRUE(zs::loopDevicesOf(record.getSource()).empty()) << record.getSource();
    }
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (geteuid() != 0 || getenv("ZELKMOUNT_ROOT") == nullptr) {
        fprintf(stderr, "iso_scenario runs inside the appliance guest (tests/appliance/iso.sh)\n");
        return 77;
    }
    ::testing::AddGlobalTestEnvironment(new Images);
    return RUN_ALL_TESTS();
}
