// The library's side of the error state and its log: the detail a refusal
// attaches (and what hides it), and the sink a caller chooses.
#include <gtest/gtest.h>
#include <syslog.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "log.h"
#include "program_output.h"
#include "zelkcore.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

static constexpr const char kLogName[] = "error_detail_test";

TEST(ErrorDetail, BelongsToTheOneRecordItWasAttachedTo)
{
    zelkClearError();
    ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, "\"suid\" is not allowed");
    EXPECT_EQ(ERR_BAD_PARAMETER, zelkLastError());
    EXPECT_STREQ("\"suid\" is not allowed", zelkLastErrorDetail());

    {
        // A step taken only to report puts the state back, detail and all.
        zelk::detail::ErrorStateKeeper keep;
        ZELK_SET_ERR(ERR_NOT_FOUND);
        EXPECT_STREQ("", zelkLastErrorDetail());
    }
    EXPECT_EQ(ERR_BAD_PARAMETER, zelkLastError());
    EXPECT_STREQ("\"suid\" is not allowed", zelkLastErrorDetail());

    // Any later record hides it: the library's own, the platform's, a cleared state.
    ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, "again");
    ZELK_SET_ERR(ERR_BAD_PARAMETER);
    EXPECT_STREQ("", zelkLastErrorDetail());
    ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, "again");
    MOXICErrSetEx(MOXI_ERR_IO, "ini_file", 3);
    EXPECT_STREQ("", zelkLastErrorDetail());
    ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, "again");
    zelkClearError();
    EXPECT_STREQ("", zelkLastErrorDetail());
    EXPECT_EQ(ERR_NONE, zelkLastError());
}

TEST(ErrorDetail, EachThreadHasItsOwn)
{
    ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, "here");
    std::string there;
    std::thread other([&there] {
        ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, "there");
        there = zelkLastErrorDetail();
    });
    other.join();
    EXPECT_EQ("there", there);
    EXPECT_STREQ("here", zelkLastErrorDetail());
}

/* The error state as a message line: the detail before the code's text,
 * the code's name after either, and nothing for an empty state. */
TEST(ErrorDetail, OneLineForAMessage)
{
    zelkClearError();
    EXPECT_EQ("", zelkLastErrorLine());
    ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, "\"suid\" is not allowed");
    EXPECT_EQ("\"suid\" is not allowed (ERR_BAD_PARAMETER)", zelkLastErrorLine());
    ZELK_SET_ERR(ERR_NOT_FOUND);
    EXPECT_EQ(std::string(zelkErrText(ERR_NOT_FOUND)) + " (ERR_NOT_FOUND)", zelkLastErrorLine());
    MOXICErrSetEx(0x7ff0, "error_detail_test", 1);   // a platform code nobody named
    EXPECT_EQ("error 0x7FF0", zelkLastErrorLine());
    zelkClearError();

    // Why a stored mount gives no record: its kind's words, then the state.
    Section cifs, image;
    ASSERT_EQ(0, cifs.initSection("/share/smb"));
    ASSERT_EQ(0, image.initSection("/share/disc"));
    ASSERT_EQ(0, cifs.setAttr("type", "cifs"));
    ASSERT_EQ(0, image.setAttr("type", "iso"));
    EXPECT_EQ("its stored password cannot be deciphered", zelkNoRecordText(cifs));
    ZELK_SET_ERR_WHY(ERR_OPEN_FAILED, "image is not readable");
    EXPECT_EQ("it cannot be read: image is not readable (ERR_OPEN_FAILED)", zelkNoRecordText(image));
    zelkClearError();
}

TEST(ErrorDetail, ActorMustBeAUserOfTheAppliance)
{
    TempRoot root;
    root.addUser("alice", 2001, 100, "/tmp");
    EXPECT_EQ(0, zelkCheckActor("alice"));
    struct Case {
        const char *name;
        unsigned code;
        const char *detail;
    };
    for (const Case &c : {Case{"", ERR_BAD_PARAMETER, "is empty"}, Case{"eve", ERR_NO_SUCH_USER, "no user named eve"}}) {
        SCOPED_TRACE(c.name);
        zelkClearError();
        EXPECT_EQ(-1, zelkCheckActor(c.name));
        EXPECT_EQ(c.code, zelkLastError());
        EXPECT_STREQ(c.detail, zelkLastErrorDetail());
    }
    EXPECT_EQ(-1, zelkCheckActor(nullptr));
    EXPECT_EQ(ERR_BAD_PARAMETER, zelkLastError());
}

struct Delivered {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> messages;
    bool has(int priority, const std::string &text)
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto &[seen, message] : messages)
            if (seen == priority && message.find(text) != std::string::npos)
                return true;
        return false;
    }
};

void deliverTo(int priority, const char *message, void *context)
{
    auto *delivered = static_cast<Delivered *>(context);
    std::lock_guard<std::mutex> guard(delivered->mutex);
    delivered->messages.emplace_back(priority, message);
}

/* The caller's function gets the failures, and the notes of each program run
 * (and how it ended) only when it asked for them. */
TEST(LogSink, CallersFunctionGetsFailuresAndNotesOnlyWhenAsked)
{
    TempRoot root;
    StubOptions failing;
    failing.statuses = {5};
    failing.shell = "echo 'it went wrong' >&2";
    root.stubProgram("/bin/mount", failing);
    StubOptions losetup;   // a free loop device, so that the limit is not reached
    losetup.output = "/dev/loop7\n";
    root.stubProgram("/sbin/losetup", losetup);
    Share share = root.makeShare();
    root.addUser("alice", getuid(), getgid(), share.path);
    root.makeDir(share.path + "/iso");
    std::string image = share.path + "/disc.iso";
    root.writeOutside(image, "image");
    auto mountOnce = [&] {
        ISORecord record;
        ASSERT_EQ(0, record.init());
        ASSERT_EQ(0, record.setMountPoint((share.path + "/iso").c_str()));
        ASSERT_EQ(0, record.setSource(image.c_str()));
        ASSERT_EQ(0, record.setActor("alice"));
        ASSERT_EQ(0, record.setAdvanceOpt(""));
        EXPECT_EQ(-1, record.doMount(false, false));
        EXPECT_STREQ("mount exited with status 5: it went wrong", zelkLastErrorDetail());
    };

    for (bool notes : {false, true}) {
        SCOPED_TRACE(notes);
        Delivered delivered;
        zelkSetLogSink(ZELK_LOG_FUNCTION, notes, deliverTo, &delivered);
        mountOnce();
        zelkSetLogSink(ZELK_LOG_SYSLOG, false, nullptr, nullptr);
        // No settings file here: the record logs that it reads none.
        EXPECT_TRUE(delivered.has(LOG_ERR, "skip_mount_secure_option")) << "no failure delivered";
        // Each try's failure is a note: the first try failing is no failure of the mount.
        // The image that cannot be mounted at all is one failure, after the last try.
        EXPECT_EQ(notes, delivered.has(LOG_DEBUG, "mount exited with status 5: it went wrong"));
        EXPECT_TRUE(delivered.has(LOG_ERR, "Fail to mount the image " + image + " on " + share.path +
                                               "/iso ([5] mount exited with status 5: it went wrong)"));
        EXPECT_EQ(notes, delivered.has(LOG_DEBUG, "running /bin/mount -o ro,loop,"));
    }
}

struct SummaryCase {
    const char *name;
    std::string captured;
    bool cut;
    std::vector<std::string_view> secrets;
    std::string summary;
};

TEST(ProgramOutput, SummaryIsTheFirstLinesWithoutASecret)
{
    const std::vector<SummaryCase> cases = {
        {"first lines, blank ones skipped", "\n  one  \n\ntwo\nthree\nfour\n", false, {}, "one; two; three"},
        {"a last line without newline", "only", false, {}, "only"},
        {"nothing", "", false, {}, ""},
        {"the secret anywhere", "pw=s3cr3t and s3cr3ts3cr3t\n", false, {"s3cr3t"}, "pw=*** and ******"},
        {"an empty secret hides nothing", "text\n", false, {""}, "text"},
        {"password options", "opts: user=bob,pass=hunter2,Password=x y,password2=z\n", false, {},
         "opts: user=bob,pass=***,Password=*** y,password2=***"},
        {"a name that only ends like one", "bypass=1\n", false, {}, "bypass=1"},
        {"a cut capture loses its unfinished line", "first\nsecond with s3c", true, {"s3cr3t"}, "first"},
        {"control characters shown", "bell\a here\n", false, {}, "bell\\x07 here"},
        {"a long line cut", std::string(300, 'y') + "\n", false, {}, std::string(200, 'y') + "..."},
    };
    for (const SummaryCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.summary, zelk::detail::stderrSummary(c.captured, c.cut, c.secrets));
    }
}

TEST(ProgramOutput, FailureTextNamesTheProgramAndHowItEnded)
{
    using zelk::detail::programFailureText;
    EXPECT_EQ("mount.nfs exited with status 32: access denied",
              programFailureText("/usr/sbin/mount.nfs", 32, "", "access denied"));
    EXPECT_EQ("umount exited with status 1", programFailureText("/bin/umount", 1, "", ""));
    EXPECT_EQ("x: still running after 2 s, stopped: last words",
              programFailureText("/sbin/x", -1, "x: still running after 2 s, stopped", "last words"));
    EXPECT_EQ("mount did not end normally", programFailureText("mount", -1, "", ""));
}

} // namespace
} // namespace zelk::test
