// "mount_parallelism" of "general": what a pass takes from each value, and
// that a bad one is told, naming the key and the value, and never stops a pass.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "zelkcore.h"
#include "mount_parallelism.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

using zelk::detail::mountParallelism;

TEST(MountParallelism, EachValueGivesWhatAUserExpects)
{
    struct Case {
        const char *value;   // null: the key is absent
        unsigned expected;
        const char *logged;  // null: nothing logged
    } cases[] = {
        {nullptr, 8, nullptr},
        {"1", 1, nullptr},
        {"3", 3, nullptr},
        {"64", 64, nullptr},
        {"0008", 8, nullptr},
        {"65", 64, "mount_parallelism = \"65\" in [general] is more than 64; 64 are used"},
        {"99999999999999999999999", 64, "is more than 64"},
        {"0", 8, "mount_parallelism = \"0\" in [general] is less than 1; the default 8 is used"},
        {"-2", 8, "mount_parallelism = \"-2\" in [general] is not a whole number; the default 8 is used"},
        {"four", 8, "\"four\" in [general] is not a whole number"},
        {"2.5", 8, "\"2.5\" in [general] is not a whole number"},
        {"4 threads", 8, "\"4 threads\" in [general] is not a whole number"},
        {"", 8, "\"\" in [general] is not a whole number"},
    };
    TempRoot root;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(absent)");
        Conf conf;
        ASSERT_EQ(0, conf.init(root.confPath().c_str()));
        if (c.value != nullptr) {
            ASSERT_EQ(0, conf.setGeneral("mount_parallelism", c.value));
        }
        LogCapture log;
        MOXICErrSetEx(ERR_ACCESS_DENIED, "earlier", 7);
        EXPECT_EQ(c.expected, mountParallelism(conf));
        // The reading leaves the caller's error state as it was.
        EXPECT_EQ(static_cast<unsigned>(ERR_ACCESS_DENIED), MOXICErrGet());
        if (c.logged == nullptr) {
            EXPECT_TRUE(log.messages().empty());
        } else {
            EXPECT_TRUE(log.contains(c.logged)) << (log.messages().empty() ? "" : log.messages().front());
            EXPECT_EQ(1u, log.messages().size());
        }
    }
}

TEST(MountParallelism, AHandEditedFileIsReadAsItStands)
{
    TempRoot root;
    root.writeFile("/usr/zelk/etc/mount.conf", "[general]\nmount_parallelism = 2\n");
    Conf conf;
    ASSERT_EQ(0, conf.init(root.confPath().c_str()));
    EXPECT_EQ(2u, mountParallelism(conf));
}

} // namespace
} // namespace zelk::test
