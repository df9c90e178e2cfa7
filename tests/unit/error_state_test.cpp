// The platform error state: one record per thread, each replacing the last.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "zelkcore.h"

namespace {

TEST(ErrorState, RecordReplacesTheLastAndReadsBack)
{
    // Both records differ in code, text and line, so a value left over from the first would show
    // up in one of the three reads below.
    MOXICErrSetEx(MOXI_ERR_NOT_FOUND, "section", 12);
    MOXICErrSetEx(MOXI_ERR_BAD_PARAMETER, "mount_conf", 40);
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
    EXPECT_STREQ("mount_conf", MOXICErrorGetFile());
    EXPECT_EQ(40, MOXICErrorGetLine());
}

TEST(ErrorState, FileTextIsCopiedAndNeverNull)
{
    std::string file = "/tmp/some/file.conf";
    MOXICErrSetEx(MOXI_ERR_BAD_FORMAT, file.c_str(), 3);
    // Overwrites the caller's buffer with the same number of characters. A record that kept only
    // the pointer would read back x's here.
    file.assign(file.size(), 'x');
    EXPECT_STREQ("/tmp/some/file.conf", MOXICErrorGetFile());

    MOXICErrSetEx(MOXI_ERR_NONE, nullptr, 0);
    ASSERT_NE(nullptr, MOXICErrorGetFile());
    EXPECT_STREQ("", MOXICErrorGetFile());
    EXPECT_STREQ("", MOXICErrorGetText());
}

TEST(ErrorState, OverlongFileTextIsCut)
{
    std::string file(10000, 'f');
    MOXICErrSetEx(MOXI_ERR_IO, file.c_str(), 1);
    // The bounds of 1000 and 10000 leave the exact limit open. The last check wants the kept part
    // to be an unaltered prefix.
    std::string kept = MOXICErrorGetFile();
    EXPECT_GT(kept.size(), 1000u);
    EXPECT_LT(kept.size(), file.size());
    EXPECT_EQ(std::string(kept.size(), 'f'), kept);
}

TEST(ErrorState, EachThreadHasItsOwn)
{
    MOXICErrSetEx(MOXI_ERR_TIMEOUT, "main", 1);
    unsigned int seenInThread = 1;
    std::string fileInThread;
    // The thread reads its state before it records anything, which shows that the record made on
    // the main thread does not reach it.
    std::thread other([&] {
        seenInThread = MOXICErrGet();
        MOXICErrSetEx(MOXI_ERR_IO, "other", 2);
        fileInThread = MOXICErrorGetFile();
    });
    other.join();
    EXPECT_EQ(MOXI_ERR_NONE, seenInThread);
    EXPECT_EQ("other", fileInThread);
    EXPECT_EQ(MOXI_ERR_TIMEOUT, MOXICErrGet());
    EXPECT_STREQ("main", MOXICErrorGetFile());
}

} // namespace
