// zelkmount through zelkmountd: the same command line answers the same
// output and exit status through the service as it does directly, and a user
// who is not root is served as themselves without asking for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "program_run.h"
#include "peer_credentials.h"
#include "service_fixture.h"
#include "zelkmount.h"

extern char **environ;

namespace zelk::test {
namespace {

// Has to agree with the uid and gid written out as text in the setpriv command of
// AUserWhoIsNotRootIsServedAsThemselves. That test adds "nobody" to the private root under this
// number and then runs the command under the written one, so changing only one of them leaves the
// process without its user.
constexpr uid_t kNobody = 65534;
/* The configuration file, below the private system root. */
constexpr const char kConfFile[] = "/usr/zelk/etc/mount.conf";

using CommandRun = ProgramResult;

std::string describe(const CommandRun &run)
{
    // Standard output is joined as it is, so the "stderr:" heading starts on its own line only
    // when the output ended with a newline or was empty.
    return "status " + std::to_string(run.status) + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
}

CommandRun zelkmount(const std::vector<std::string> &args, const std::string &input = "")
{
    // The program's path is the first word and the arguments follow unchanged. Without --service
    // among them, a run by root takes the direct path, which the tests use as the yardstick for
    // the service's answers.
    std::vector<std::string> words{ZELKMOUNT_CLI};
    words.insert(words.end(), args.begin(), args.end());
    return runProgram(words, input);
}

CommandRun viaService(std::vector<std::string> args, const std::string &input = "")
{
    // The option goes before the subcommand, so {"-v", "mount-all"} becomes --service -v
    // mount-all. The list is taken by value because the callers hand the same command to zelkmount
    // as well, and their copy must stay without the option.
    args.insert(args.begin(), "--service");
    return zelkmount(args, input);
}

/* The lines of a run's output that are the command's own: the direct path
 * lets the stub programs' output and the library's log lines through. */
std::string commandsOwn(const std::string &output)
{
    std::string own;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        // The newline stays part of the line, and a last line without one ends at the end of the
        // text. For "a\nb" the first round has end 2 and takes "a\n", the second finds no newline,
        // has end 3 and takes "b". The start therefore moves forward in each round and the loop
        // ends.
        end = end == std::string::npos ? output.size() : end + 1;
        const std::string line = output.substr(start, end - start);
        // The loop device is dropped only as a whole line, which is what the losetup stub of
        // layOutServedRoot prints. A message that merely mentions it, such as "mount: /dev/loop7:
        // wrong fs type", is kept. The rfind from position 0 is a test for the prefix, so a line
        // with "libzelkmount: " further in is kept too.
        if (line != "/dev/loop7\n" && line.rfind("libzelkmount: ", 0) != 0)
            own += line;
        start = end;
    }
    return own;
}

/* zelkmountd on the socket the command looks for (below the private root). */
class Service : public ServiceProcess {
public:
    // The socket path is worked out at construction, so the private root must be in place by then.
    // The base constructor returns once a connection succeeds, which lets a test send its first
    // command at once.
    explicit Service(const std::vector<std::string> &extra = {}) : ServiceProcess(Conf::socketPath(), extra) {}
};

// Each test gets a fresh private root and its own running service. Direct and served commands work
// on the same configuration file and the same stub programs, so a mount added one way is seen the
// other way, and the invocation counts add up the runs of both.
class ZelkmountViaService : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the root with its users, image and stubs first, then the run folder,
        // and the service last, because it starts to run inside its constructor and must find the
        // rest laid out.
        layOutServedRoot(root_, &share_, &self_, &image_);
        root_.makeDir(root_.sys("/run/zelkmount"));
        service_ = std::make_unique<Service>();
    }

    std::string mountPoint(const std::string &name)
    {
        // The folder is created as a side effect, and the path comes back without a trailing
        // slash, the form in which the messages name it. Tests ask for the same name more than
        // once, "x" above all, so a second call for an existing folder has to work.
        std::string path = share_.path + "/" + name;
        root_.makeDir(path);
        return path;
    }

    /* The command's message prefix and the library's code, as a refusal ends. */
    static void expectRefusal(const CommandRun &run, const std::string &command, const std::string &code)
    {
        // Status 3 stands for a refusal, as against 4 for a mount that was tried and failed and 5
        // for a busy configuration. The message must begin with the command's own prefix and carry
        // the code in brackets before a newline, as in "zelkmount umount: ... (NO_SUCH_MOUNT)",
        // and nothing may go to standard output.
        EXPECT_EQ(3, run.status) << describe(run);
        EXPECT_EQ(0u, run.err.rfind("zelkmount " + command + ": ", 0)) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("(" + code + ")\n")) << run.err;
        EXPECT_EQ("", run.out);
    }

    TempRoot root_;
    Share share_;
    std::string self_;
    std::string image_;
    // Declared last so that it is destroyed first: the service is stopped and its socket removed
    // while the root it serves still exists.
    std::unique_ptr<Service> service_;
};

TEST_F(ZelkmountViaService, ReadingCommandsWriteWhatTheDirectCommandWrites)
{
    // Added directly and not through the service, so the listings below also show that the service
    // reports a mount it did not make itself.
    ASSERT_EQ(0, zelkmount({"add", "iso", image_, mountPoint("disc")}).status);
    CommandRun mountedAgain = viaService({"add", "iso", image_, mountPoint("disc-two"), "--actor", "other", "--auto"});
    // The privileges of an empty configuration let "other" mount no image: refused, nothing stored.
    expectRefusal(mountedAgain, "add iso", "FORBIDDEN");
    // Changed by the direct command while the service is running. The same add that was just
    // refused must now succeed, which shows that the service goes by the stored privileges of the
    // moment and needs no restart.
    ASSERT_EQ(0, zelkmount({"privilege", "set", "--iso-admin-only", "no"}).status);
    ASSERT_EQ(0, viaService({"add", "iso", image_, mountPoint("disc-two"), "--actor", "other", "--auto"}).status);
    // These commands only read, so the direct run leaves the state as it was for the served run
    // after it. A command that changes something would make the two answers differ and does not
    // belong in this list.
    const std::vector<std::vector<std::string>> commands = {
        {"list"},
        {"list", "--json"},
        {"list", "-o", "+DATE,OPTIONS,NFSVERSION", "-r"},
        {"list", "--type", "nfs", "--json"},
        {"list", "--mount-point", share_.path + "/disc-two/"},
        {"list", "--mount-point", share_.path + "/nowhere"},
        {"check", "--json"},
        {"check", share_.path + "/disc", "--timeout", "3"},
        {"privilege", "show"},
        {"privilege", "show", "other"},
    };
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command.front() + (command.size() > 1 ? " " + command[1] : ""));
        CommandRun direct = zelkmount(command);
        CommandRun served = viaService(command);
        EXPECT_EQ(direct.status, served.status) << describe(direct) << describe(served);
        EXPECT_EQ(direct.out, served.out);
        // Only whether there is a message is compared here; the wording of the refusals is
        // compared in the next test.
        EXPECT_EQ(direct.err.empty(), served.err.empty()) << direct.err << served.err;
    }
}

TEST_F(ZelkmountViaService, ChangesAnswerAsDirectlyWithTheLibrarysRefusals)
{
    // The same add, directly and through the service: the same line, another mount point.
    CommandRun direct = zelkmount({"add", "iso", image_, mountPoint("direct")});
    CommandRun served = viaService({"add", "iso", image_, mountPoint("served")});
    ASSERT_EQ(0, direct.status) << describe(direct);
    ASSERT_EQ(0, served.status) << describe(served);
    EXPECT_EQ("mounted " + image_ + " on " + share_.path + "/served\n", served.out);
    // One run for the direct add and one for the served add, since both use the same stub. The
    // count is taken again after the refusals and must still be 2.
    EXPECT_EQ(2u, root_.invocations("/bin/mount").size());

    // Every refusal: the same line on standard error and the same exit status both ways, nothing run.
    ASSERT_EQ(0, symlink(mountPoint("linked-target").c_str(), (share_.path + "/linked").c_str()));
    // Writing a file into it makes this mount point a folder that is not empty, for the case
    // marked so below.
    root_.writeOutside(mountPoint("full") + "/file", "something\n");
    // This point is mounted at this stage, which the entries for "configured already" and for a
    // forget of a mounted point depend on. The service must not unmount it before the loop is
    // through.
    const std::string servedPoint = share_.path + "/served";
    const std::string never = share_.path + "/never-added";
    const std::vector<std::vector<std::string>> refused = {
        {"add", "iso", share_.path + "/no-such.iso", mountPoint("x")},                 // no such image
        {"add", "nfs", "no-colon", mountPoint("x")},                                   // not host:/path
        {"add", "cifs", "not-a-share", mountPoint("x"), "--account", "bob", "--password-stdin"},
        {"add", "iso", image_, mountPoint("x"), "--options", "suid"},                  // an option refused
        {"add", "nfs", "192.0.2.30:/export", mountPoint("x"), "--nfs-version", "9"},
        {"add", "iso", image_, servedPoint},                                           // configured already
        {"add", "iso", image_, servedPoint + "/"},
        {"add", "iso", image_, "/nowhere-shared/disc"},                                // in no shared folder
        {"add", "iso", image_, share_.path + "/linked"},                               // a link
        {"add", "iso", image_, share_.path + "/full"},                                 // not empty
        {"add", "iso", image_, share_.path},                                           // the shared folder itself
        {"add", "iso", image_, mountPoint("x"), "--actor", "nobody-such"},             // no such user
        {"add", "iso", image_, servedPoint, "--actor", "nobody-such"},                 // the actor first
        {"add", "iso", image_, mountPoint("x"), "--actor", "other"},                   // images are administrators'
        {"add", "iso", image_, servedPoint, "--dry-run"},
        {"add", "iso", image_, mountPoint("x"), "--actor", "nobody-such", "--dry-run"},
        {"umount", never},
        {"umount", never, "--actor", "nobody-such"},
        {"forget", servedPoint, "--actor", "nobody-such"},
        {"umount", never + "/", "--dry-run"},
        {"remount", never},
        {"forget", never},
        {"forget", servedPoint},                                                       // mounted
        {"check", never},
        {"list", "--mount-point", never},
        {"privilege", "show", "nobody-such"},                                          // no such user
    };
    for (const std::vector<std::string> &command : refused) {
        std::string line;
        for (const std::string &word : command)
            line += word + " ";
        SCOPED_TRACE(line);
        // Only the cifs add is given --password-stdin, so only it gets a line to read. With the
        // password supplied, the refusal is about the source and not about a missing password.
        const std::string input = command[0] == "add" && command[1] == "cifs" ? "secret\n" : "";
        CommandRun directly = zelkmount(command, input);
        CommandRun through = viaService(command, input);
        EXPECT_NE(0, directly.status) << describe(directly);
        EXPECT_EQ(directly.status, through.status) << describe(directly) << describe(through);
        // Only the direct text is filtered. The service's answer has to be the command's own line
        // already, so a log line or a stub's output that leaked through the service would fail
        // here.
        EXPECT_EQ(commandsOwn(directly.err), through.err);
        // Without this check two empty messages would count as equal, and a refusal that gives no
        // reason would pass.
        EXPECT_NE("", through.err);
        EXPECT_EQ("", through.out);
    }
    // The shape of each: the command, the input refused, why, and the code.
    CommandRun configured = viaService({"add", "iso", image_, servedPoint});
    EXPECT_EQ("zelkmount add iso: mount point: a mount on " + servedPoint +
                  " is configured already; umount or forget it first (ALREADY_CONFIGURED)\n",
              configured.err);
    CommandRun unknown = viaService({"add", "iso", image_, servedPoint, "--actor", "nobody-such"});
    EXPECT_EQ("zelkmount add iso: --actor: no user named nobody-such (ERR_NO_SUCH_USER)\n", unknown.err);
    CommandRun outside = viaService({"add", "iso", image_, "/nowhere-shared/disc"});
    EXPECT_EQ(0u, outside.err.find("zelkmount add iso: mount point: not inside a shared folder")) << outside.err;
    CommandRun noUser = viaService({"privilege", "show", "nobody-such"});
    EXPECT_EQ("zelkmount privilege show: USER: no user named nobody-such (ERR_NO_SUCH_USER)\n", noUser.err);
    CommandRun unconfigured = viaService({"umount", never});
    EXPECT_EQ("zelkmount umount: mount point: no mount is configured on " + never + " (NO_SUCH_MOUNT)\n",
              unconfigured.err);
    EXPECT_EQ(2u, root_.invocations("/bin/mount").size()) << "a refused add ran the mount program";

    // A failing mount program: stored with status "fail", exit 4, with the program's own words, as directly.
    StubOptions refusing{{32}};
    // The stub ends with status 32 and writes this line to standard error. The words have to
    // travel from the mount program through the service into the command's message, where they are
    // looked for below.
    refusing.shell = "echo 'mount: /dev/loop7: wrong fs type, bad superblock' >&2";
    root_.stubProgram("/bin/mount", refusing);
    CommandRun failed = viaService({"add", "iso", image_, mountPoint("failing")});
    CommandRun failedDirectly = zelkmount({"add", "iso", image_, mountPoint("failing-directly")});
    // Status 4 and not 3: the request was accepted and the mount is stored, but the mount program
    // failed. That is why both failed mounts have to be forgotten again before the list can be
    // empty at the end.
    EXPECT_EQ(4, failed.status) << describe(failed);
    EXPECT_EQ(failedDirectly.status, failed.status) << describe(failedDirectly);
    EXPECT_NE(std::string::npos, failed.err.find("it is stored with status \"fail\" for a later mount-all"))
        << failed.err;
    EXPECT_NE(std::string::npos, failed.err.find("wrong fs type, bad superblock")) << failed.err;
    // The two adds differ in their mount points, so the direct message is rewritten to name the
    // served one: ".../failing-directly" becomes ".../failing". The search starts over after each
    // replacement and still ends, because the shorter name does not contain the longer one.
    std::string directLine = commandsOwn(failedDirectly.err);
    for (size_t at = directLine.find("/failing-directly"); at != std::string::npos;
         at = directLine.find("/failing-directly"))
        directLine.replace(at, strlen("/failing-directly"), "/failing");
    EXPECT_EQ(directLine, failed.err) << "the same line either way";
    root_.stubProgram("/bin/mount");
    ASSERT_EQ(0, zelkmount({"forget", share_.path + "/failing-directly"}).status);

    // Given with a trailing slash, answered without one: the path is brought to its stored form
    // before it is looked up and printed.
    CommandRun unmounted = viaService({"umount", share_.path + "/served/"});
    EXPECT_EQ(0, unmounted.status) << describe(unmounted);
    EXPECT_EQ("unmounted and forgot " + share_.path + "/served\n", unmounted.out);
    CommandRun unmountedDirectly = zelkmount({"umount", share_.path + "/direct"});
    // (The direct path lets the stub loop program's output through; the line is the same.)
    EXPECT_NE(std::string::npos, unmountedDirectly.out.find("unmounted and forgot " + share_.path + "/direct\n"))
        << unmountedDirectly.out;
    CommandRun forgotten = viaService({"forget", share_.path + "/failing"});
    EXPECT_EQ("forgot " + share_.path + "/failing\n", forgotten.out) << describe(forgotten);
    // Four mounts were stored in this test, direct, served, failing and failing-directly, and each
    // has been unmounted or forgotten by now. An entry left over would mean that one of the
    // refused adds had stored something.
    EXPECT_EQ("[]\n", zelkmount({"list", "--json"}).out);
}

TEST_F(ZelkmountViaService, TheCifsPasswordIsReadHereAndReachesOnlyTheMountProgram)
{
    const std::string password = "Tr0ub4dor&3";
    ASSERT_EQ(0, zelkmount({"privilege", "set", "--remote-admin-only", "no"}).status);
    CommandRun added = viaService({"add", "cifs", "//192.0.2.20/docs", mountPoint("cifs"), "--account", "bob",
                                   "--password-stdin"},
                                  password + "\n");
    ASSERT_EQ(0, added.status) << describe(added);
    EXPECT_EQ("mounted //192.0.2.20/docs on " + share_.path + "/cifs\n", added.out);
    std::vector<Invocation> runs = root_.invocations("/usr/sbin/mount.cifs");
    // An ASSERT and not an EXPECT, because the next line reads runs[0], which does not exist when
    // the program was not run.
    ASSERT_EQ(1u, runs.size());
    // The password reaches the mount program in its environment, and without the newline that
    // ended the input line.
    EXPECT_EQ(std::optional<std::string>(password), runs[0].env["PASSWD"]);
    // The plain text must show up neither in the service's listing nor in the configuration file,
    // although the mount is stored in both with its account.
    EXPECT_EQ(std::string::npos, viaService({"list", "--json"}).out.find(password));
    EXPECT_EQ(std::string::npos, root_.readFile("/usr/zelk/etc/mount.conf").find(password));

    // No password to read: refused here, before anything is asked of the service.
    CommandRun none = viaService({"add", "cifs", "//192.0.2.20/docs", mountPoint("cifs2"), "--account", "bob"});
    // Status 2 is the command's own answer to an incomplete command line. The count below stays at
    // 1, the run of the first add.
    EXPECT_EQ(2, none.status) << describe(none);
    EXPECT_EQ(1u, root_.invocations("/usr/sbin/mount.cifs").size());
}

TEST_F(ZelkmountViaService, AConfigurationHeldForTheWholeWaitIsBusy)
{
    // The stop has to come before the replacement. make_unique starts the new service before the
    // assignment destroys the old object, and both use the same socket path. Once stopped, the old
    // object's destructor finds pid_ at -1 and does nothing; otherwise it would remove the socket
    // of the new service.
    service_->stop();
    service_ = std::make_unique<Service>(std::vector<std::string>{"--lock-wait", "0.2"});
    ASSERT_EQ(0, zelkmount({"add", "iso", image_, mountPoint("held")}).status);
    ConfLock held;
    // The test process holds the lock itself from here on, longer than the wait of 0.2 the service
    // was started with, so the service has to give up and answer that it is busy.
    ASSERT_EQ(ConfLock::LOCK_HELD, held.acquire(5, nullptr));
    CommandRun busy = viaService({"umount", share_.path + "/held"});
    EXPECT_EQ(5, busy.status) << describe(busy);
    EXPECT_EQ(0u, busy.err.rfind("zelkmount umount: the configuration is busy: ", 0)) << busy.err;
    EXPECT_NE(std::string::npos, busy.err.find("(BUSY)\n")) << busy.err;
    held.release();
    // The same command succeeds once the lock is free, so the busy answer left the mount
    // configured and the service usable.
    EXPECT_EQ(0, viaService({"umount", share_.path + "/held"}).status);
}

/* Each command line directly and through the service: the same exit status
 * and standard output, and a message of the command's on standard error for
 * both or neither. */
void expectSameAnswers(const std::vector<std::vector<std::string>> &commands)
{
    for (const std::vector<std::string> &command : commands) {
        std::string line;
        for (const std::string &word : command)
            line += word + " ";
        SCOPED_TRACE(line);
        // Both runs act on the same state, one after the other, so the commands passed in must
        // change nothing. The callers pass dry runs only.
        CommandRun direct = zelkmount(command);
        CommandRun served = viaService(command);
        EXPECT_EQ(direct.status, served.status) << describe(direct) << describe(served);
        EXPECT_EQ(commandsOwn(direct.out), served.out);
        EXPECT_EQ(commandsOwn(direct.err).empty(), served.err.empty()) << direct.err << served.err;
    }
}

TEST_F(ZelkmountViaService, DryRunsPrintTheLibrarysPlansAsDirectlyAndChangeNothing)
{
    ASSERT_EQ(0, zelkmount({"privilege", "set", "--remote-admin-only", "no"}).status);
    ASSERT_EQ(0, zelkmount({"add", "iso", image_, mountPoint("disc"), "--auto"}).status);
    // With this status the next add is stored but not mounted, which gives the dry runs one
    // mounted point, "disc", and one failed point, "down", to plan for.
    root_.stubProgram("/bin/mount", StubOptions{{32}});
    ASSERT_EQ(4, zelkmount({"add", "iso", image_, mountPoint("down")}).status);
    root_.stubProgram("/bin/mount");
    // The adds above ran these programs. Their records are cleared so that the checks for no run
    // at the end count the dry runs alone.
    root_.clearInvocations("/bin/mount");
    root_.clearInvocations("/sbin/losetup");
    const std::string stored = root_.readFile(kConfFile);
    // Makes sure the snapshot really holds the section of "disc". Otherwise the comparison at the
    // end could hold for two texts that say nothing.
    ASSERT_NE(std::string::npos, stored.find("/disc]")) << stored;
    const std::string disc = share_.path + "/disc";
    const std::string down = share_.path + "/down";

    expectSameAnswers({
        {"add", "iso", image_, mountPoint("new"), "--dry-run"},
        {"add", "nfs", "192.0.2.30:/export", mountPoint("nfs"), "--nfs-version", "3", "--dry-run"},
        {"add", "cifs", "//192.0.2.20/docs", mountPoint("cifs"), "--account", "bob", "--dry-run"},
        {"add", "iso", image_, disc, "--dry-run"},                  // configured already: refused
        {"add", "iso", image_, "/nowhere-shared/disc", "--dry-run"}, // in no shared folder: refused
        {"umount", disc, "--dry-run"},
        {"umount", down + "/", "--dry-run"},
        {"umount", share_.path + "/never-added", "--dry-run"},
        {"remount", disc, "--dry-run"},
        {"remount", down, "--dry-run"},
        {"mount-all", "--dry-run"},
        {"mount-all", "--auto-only", "--dry-run"},
        {"mount-all", "--auto-only", "--retry-until", "30", "--dry-run"},
        {"umount-all", "--dry-run"},
        {"umount-all", "--type", "nfs", "--dry-run"},
        {"volume", "/tmp", "mount", "--dry-run"},
        {"volume", "/tmp", "umount", "--dry-run"},
    });
    // What a plan shows is the library's, with its program's words.
    CommandRun planned = viaService({"umount", disc, "--dry-run"});
    EXPECT_NE(std::string::npos, planned.out.find("umount")) << planned.out;
    EXPECT_NE(std::string::npos, planned.out.find("# then " + disc + " would be forgotten\n")) << planned.out;
    CommandRun cifs = viaService({"add", "cifs", "//192.0.2.20/docs", mountPoint("cifs"), "--account", "bob",
                                  "--dry-run"});
    // The password is masked in the printed plan. The dry run also gets by without
    // --password-stdin, whereas a real cifs add without a password ends with status 2.
    EXPECT_NE(std::string::npos, cifs.out.find("PASSWD=*** ")) << describe(cifs);

    EXPECT_TRUE(root_.invocations("/bin/mount").empty()) << "a dry run ran the mount program";
    EXPECT_TRUE(root_.invocations("/bin/umount").empty()) << "a dry run ran the unmount program";
    EXPECT_TRUE(root_.invocations("/sbin/losetup").empty());
    EXPECT_TRUE(root_.invocations("/usr/sbin/mount.nfs").empty());
    EXPECT_TRUE(root_.invocations("/usr/sbin/mount.cifs").empty());
    // The whole file is compared, so a changed status would be noticed as well as a section added
    // or removed.
    EXPECT_EQ(stored, root_.readFile(kConfFile)) << "a dry run changed the configuration";
}

TEST_F(ZelkmountViaService, TheBatchPassesAnswerAsDirectly)
{
    ASSERT_EQ(0, zelkmount({"add", "iso", image_, mountPoint("disc"), "--auto"}).status);
    const std::string disc = share_.path + "/disc";

    CommandRun servedUmount = viaService({"umount-all"});
    EXPECT_EQ(0, servedUmount.status) << describe(servedUmount);
    EXPECT_EQ(1u, root_.invocations("/bin/umount").size());
    // Unlike umount, which forgets the mount, umount-all keeps the section and marks it
    // disconnected.
    EXPECT_NE(std::string::npos, zelkmount({"list", "--json"}).out.find("\"disconnected\"")) << "it stays configured";
    // Mounts the image again, so that the direct umount-all below has the same work to do as the
    // served one and their answers can be compared.
    ASSERT_EQ(0, viaService({"mount-all"}).status);
    CommandRun directUmount = zelkmount({"umount-all"});
    EXPECT_EQ(servedUmount.status, directUmount.status) << describe(directUmount);
    EXPECT_EQ(servedUmount.out, commandsOwn(directUmount.out));
    EXPECT_EQ(servedUmount.err, commandsOwn(directUmount.err));

    // The boot pass with retries: a mount that keeps failing is tried again
    // until the deadline, then named with its program's last words, exit 4.
    root_.stubProgram("/bin/mount", StubOptions{{32}, "", "echo 'no medium found' >&2"});
    const std::string retried = share_.path + "/retried";
    ASSERT_EQ(4, zelkmount({"add", "iso", image_, mountPoint("retried"), "--auto"}).status);
    // Leaves out the runs of the add above, so that the count of 4 below is two rounds of two
    // tries each.
    root_.clearInvocations("/bin/mount");
    CommandRun servedRetry = viaService({"mount-all", "--auto-only", "--retry-until", "1"});
    EXPECT_EQ(4, servedRetry.status) << describe(servedRetry);
    // Each round tries the image twice (as UDF, then as ISO 9660): a first round and one after the pause.
    EXPECT_EQ(4u, root_.invocations("/bin/mount").size()) << "a first round and one retry after the pause";
    EXPECT_NE(std::string::npos, servedRetry.err.find(retried + " is still not mounted at the deadline"))
        << servedRetry.err;
    CommandRun directRetry = zelkmount({"mount-all", "--auto-only", "--retry-until", "1"});
    EXPECT_EQ(servedRetry.status, directRetry.status) << describe(directRetry);
    EXPECT_EQ(servedRetry.out, commandsOwn(directRetry.out));
    EXPECT_EQ(servedRetry.err, commandsOwn(directRetry.err));

    // One pass without retries: the failure with its program's words, as directly.
    CommandRun servedPass = viaService({"mount-all"});
    CommandRun directPass = zelkmount({"mount-all"});
    EXPECT_EQ(4, servedPass.status) << describe(servedPass);
    EXPECT_EQ(directPass.status, servedPass.status) << describe(directPass);
    EXPECT_EQ(commandsOwn(directPass.err), servedPass.err);
    EXPECT_NE(std::string::npos, servedPass.err.find("no medium found")) << servedPass.err;

    root_.stubProgram("/bin/mount");
    CommandRun mounted = viaService({"mount-all", "--auto-only", "--retry-until", "30"});
    EXPECT_EQ(0, mounted.status) << describe(mounted);
    EXPECT_EQ("", mounted.err);
    // The successful pass must also replace the stored status "fail" that the add of "retried"
    // left behind.
    EXPECT_EQ(std::string::npos, zelkmount({"list", "--json"}).out.find("\"fail\"")) << "all are mounted";
}

/* The boot pass tells every section it forgets or fails, with retries or
 * without, through the service as directly; -v tells the mounts too. */
TEST_F(ZelkmountViaService, TheBootPassTellsWhatItForgetsAndFailsAsDirectly)
{
    ASSERT_EQ(0, zelkmount({"add", "iso", image_, mountPoint("disc"), "--auto"}).status);
    // Added without --auto, so this is the section that a pass with --auto-only forgets when it
    // finds it not mounted.
    ASSERT_EQ(0, zelkmount({"add", "iso", image_, mountPoint("manual")}).status);
    root_.stubProgram("/bin/mount", StubOptions{{32}, "", "echo 'no medium found' >&2"});
    ASSERT_EQ(4, zelkmount({"add", "iso", image_, mountPoint("broken"), "--auto"}).status);
    root_.stubProgram("/bin/mount", StubOptions{{0, 32, 32}, "", "echo 'no medium found' >&2"});
    // The statuses go by the runs' order, so the pass mounts one section at a time.
    std::string stored = root_.readFile(kConfFile);
    // The insertion below counts on the file starting with exactly this header. sizeof counts the
    // 10 characters and the closing zero, 11 in all, so the offset of sizeof - 1 = 10 is the start
    // of the line after the header, and the setting lands in the general section.
    ASSERT_EQ(0u, stored.find("[general]\n")) << stored;
    stored.insert(sizeof("[general]\n") - 1, "mount_parallelism = 1\n");
    const std::string manual = share_.path + "/manual";
    const std::vector<std::vector<std::string>> passes = {
        {"mount-all", "--auto-only"},
        {"mount-all", "--auto-only", "--retry-until", "0"},
        {"-v", "mount-all", "--auto-only", "--retry-until", "0"},
    };
    for (const std::vector<std::string> &pass : passes) {
        SCOPED_TRACE(pass.back());
        // A pass changes what it works on: it forgets "manual" and mounts "disc". Before each run
        // the configuration, the mounts and the stub's statuses are therefore set back. Of the
        // statuses 0, 32, 32 the first goes to "disc", and the other two to the two tries for
        // "broken".
        auto run = [&](bool served) {
            root_.writeFile(kConfFile, stored);
            root_.clearMounts();
            root_.stubProgram("/bin/mount", StubOptions{{0, 32, 32}, "", "echo 'no medium found' >&2"});
            return served ? viaService(pass) : zelkmount(pass);
        };
        CommandRun served = run(true);
        CommandRun direct = run(false);
        EXPECT_EQ(4, served.status) << describe(served);
        EXPECT_EQ(direct.status, served.status) << describe(direct);
        EXPECT_NE(std::string::npos, served.out.find("forgot " + manual + ": it is neither automatic nor mounted\n"))
            << served.out;
        EXPECT_EQ(commandsOwn(direct.out), served.out);
        // Here the served text is filtered too, unlike in the other tests, so log lines of the
        // library on either side do not count as a difference.
        EXPECT_EQ(commandsOwn(direct.err), commandsOwn(served.err));
        EXPECT_NE(std::string::npos, served.err.find(share_.path + "/broken")) << served.err;
        // Compares two truth values: the line about the mounted "disc" must be there with -v and
        // must be absent without it.
        EXPECT_EQ(pass[0] == "-v", served.out.find("mounted " + share_.path + "/disc\n") != std::string::npos)
            << served.out;
    }
}

/* A path that names no volume is refused by the service with the reason, as directly. */
TEST_F(ZelkmountViaService, AVolumeThatIsNoneIsRefusedAsDirectly)
{
    for (const std::vector<std::string> &command : std::vector<std::vector<std::string>>{
             {"volume", "/vol9", "mount"}, {"volume", "/vol9", "umount", "--dry-run"}, {"volume", "vol9", "mount"}}) {
        SCOPED_TRACE(command[1] + " " + command[2]);
        CommandRun through = viaService(command);
        CommandRun directly = zelkmount(command);
        // The expected code follows from the path: "/vol9" is absolute but names no volume, so it
        // is not found, while "vol9" has no leading slash and is a bad parameter.
        expectRefusal(through, "volume", command[1][0] == '/' ? "ERR_NOT_FOUND" : "ERR_BAD_PARAMETER");
        EXPECT_EQ(directly.status, through.status);
        EXPECT_EQ(commandsOwn(directly.err), through.err);
    }
    EXPECT_EQ("zelkmount volume: /vol9: no such volume (ERR_NOT_FOUND)\n", viaService({"volume", "/vol9", "mount"}).err);
}

/* The service does not start on a system root that names no folder: it would serve an empty configuration. */
TEST(ZelkmountdRoot, ARootThatNamesNoFolderStopsTheServiceWithTheReason)
{
    // A plain TEST without the fixture, because no service may be running here. ServiceProcess
    // would not do either, as it waits for a connection and reports a failure when none is made.
    TempRoot root;
    const std::string missing = root.path() + "/missing";
    for (const std::string &value : {std::string("relative/root"), missing}) {
        SCOPED_TRACE(value);
        // env sets the variable for the started service alone and leaves the test's own
        // environment as it is. The service has to end by itself for the run to yield a status.
        CommandRun refused = runProgram({"/usr/bin/env", "ZELKMOUNT_ROOT=" + value, ZELKMOUNTD, "--socket",
                                         root.path() + "/zelkmount.sock"});
        EXPECT_EQ(1, refused.status) << describe(refused);
        EXPECT_EQ(0u, refused.err.rfind("zelkmountd: ZELKMOUNT_ROOT \"" + value + "\" ", 0)) << refused.err;
        EXPECT_NE(std::string::npos, refused.err.find("(ERR_BAD_PARAMETER)\n")) << refused.err;
        // The refusal has to come without leaving a socket behind, which a client could take for a
        // running service.
        EXPECT_FALSE(root.exists("/zelkmount.sock"));
    }
}

TEST_F(ZelkmountViaService, AStoredPasswordThatNoLongerDeciphersIsToldAsDirectly)
{
    ASSERT_EQ(0, zelkmount({"privilege", "set", "--remote-admin-only", "no"}).status);
    // The add fails but is stored with its enciphered password, which leaves a section that is not
    // mounted for mount-all and remount to take up.
    root_.stubProgram("/usr/sbin/mount.cifs", StubOptions{{32}});
    ASSERT_EQ(4, zelkmount({"add", "cifs", "//192.0.2.20/docs", mountPoint("docs"), "--account", "bob",
                            "--password-stdin"},
                           "secret\n")
                     .status);
    // Another appliance's key, or a key made anew: the stored text no longer deciphers.
    std::string stored = root_.readFile(kConfFile);
    const size_t password = stored.find("password = ");
    ASSERT_NE(std::string::npos, password) << stored;
    // Replaces the line from "password = " up to but not including its newline, so the entries
    // after it stay on their own lines.
    stored.replace(password, stored.find('\n', password) - password, "password = not-enciphered");
    root_.writeFile(kConfFile, stored);
    // Clears the runs of the add, so that the last check shows that no cifs mount was started with
    // a password that could not be read.
    root_.clearInvocations("/usr/sbin/mount.cifs");

    expectSameAnswers({{"mount-all", "--dry-run"}, {"remount", share_.path + "/docs", "--dry-run"}});
    CommandRun served = viaService({"mount-all"});
    CommandRun direct = zelkmount({"mount-all"});
    EXPECT_EQ(4, served.status) << describe(served);
    EXPECT_EQ(direct.status, served.status) << describe(direct);
    EXPECT_EQ(commandsOwn(direct.err), served.err);
    EXPECT_NE(std::string::npos, served.err.find("its stored password cannot be deciphered")) << served.err;
    EXPECT_TRUE(root_.invocations("/usr/sbin/mount.cifs").empty());
}

TEST_F(ZelkmountViaService, MountsThatCannotBeHandledAreRefusedAsDirectly)
{
    const std::string odd = mountPoint("odd");
    const std::string docs = mountPoint("docs");
    // Written as text because a type like "floppy" is not one the tests' add commands can store.
    // The service is already running, so it also has to take up a file changed behind its back.
    root_.writeFile(kConfFile, "[general]\niso admin only = no\nremote admin only = no\n"
                               "[" + odd + "]\nmount point = " + odd + "\ntype = floppy\nsource = /dev/fd0\n"
                               "actor = root\nadvance options = \nauto mount = no\n"
                               "[" + docs + "]\nmount point = " + docs + "\ntype = cifs\nsource = //192.0.2.20/docs\n"
                               "actor = root\nadvance options = \naccount = bob\ncharset = utf8\n"
                               "password = not-enciphered\nauto mount = no\nstatus = disconnected\n");
    const std::vector<std::vector<std::string>> refused = {
        {"umount", odd},
        {"remount", odd},
        {"remount", docs},   // its stored password no longer deciphers
    };
    for (const std::vector<std::string> &command : refused) {
        SCOPED_TRACE(command[0] + " " + command[1]);
        CommandRun directly = zelkmount(command);
        CommandRun through = viaService(command);
        EXPECT_NE(0, directly.status) << describe(directly);
        EXPECT_EQ(directly.status, through.status) << describe(directly) << describe(through);
        EXPECT_EQ(commandsOwn(directly.err), through.err);
    }
    // The refusals must come before any program is run, for the unknown type as well as for the
    // password.
    EXPECT_TRUE(root_.invocations("/bin/umount").empty());
    EXPECT_TRUE(root_.invocations("/usr/sbin/mount.cifs").empty());
}

TEST_F(ZelkmountViaService, AMissingServiceAndWhatItDoesNotServeAreSaidPlainly)
{
    // Not every command has a dry run through the service. This one is turned down with status 2,
    // the same as an incomplete command line, and the message names the option.
    CommandRun dry = viaService({"privilege", "set", "--iso-admin-only", "no", "--dry-run"});
    EXPECT_EQ(2, dry.status) << describe(dry);
    EXPECT_NE(std::string::npos, dry.err.find("--dry-run is not served by the service zelkmountd")) << dry.err;

    // stop also removes the socket file, so the command finds no socket at the path that its
    // message has to name.
    service_->stop();
    CommandRun missing = viaService({"list"});
    EXPECT_EQ(1, missing.status) << describe(missing);
    EXPECT_EQ("zelkmount list: the service zelkmountd is not running (no socket at " + Conf::socketPath() +
                  "); start it (\"systemctl start zelkmountd\"), or run the command as root\n",
              missing.err);
}

TEST_F(ZelkmountViaService, AUserWhoIsNotRootIsServedAsThemselves)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a user of another uid needs root to make";
    root_.addUser("nobody", kNobody, kNobody, share_.path + "/home-nobody");
    ASSERT_EQ(0, zelkmount({"add", "iso", image_, mountPoint("roots")}).status);
    chmod(root_.path().c_str(), 0755);   // the other user reaches the socket below it
    // Takes on the other uid and gid and drops the supplementary groups, so no right of root's is
    // left over. --service is left out on purpose: the command has to turn to the service by
    // itself for this user.
    auto asNobody = [](const std::vector<std::string> &args) {
        std::vector<std::string> words{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                       ZELKMOUNT_CLI};
        words.insert(words.end(), args.begin(), args.end());
        return runProgram(words);
    };
    // No --service: the listing is the service's for "nobody", who sees no mount of root's.
    CommandRun listed = asNobody({"list", "--json"});
    EXPECT_EQ(0, listed.status) << describe(listed);
    EXPECT_EQ("[]\n", listed.out);
    // A user may ask for their own privileges, while the same question about "other" is refused
    // next.
    CommandRun own = asNobody({"privilege", "show", "nobody"});
    EXPECT_EQ(0, own.status) << describe(own);
    EXPECT_NE(std::string::npos, own.out.find("nobody may mount disk images: no\n")) << own.out;
    expectRefusal(asNobody({"privilege", "show", "other"}), "privilege show", "FORBIDDEN");
    expectRefusal(asNobody({"add", "iso", image_, mountPoint("theirs")}), "add iso", "FORBIDDEN");
    // Root's mount is hidden from her as from her listing: no such mount.
    expectRefusal(asNobody({"umount", share_.path + "/roots"}), "umount", "NO_SUCH_MOUNT");
    // The batch passes are administrators', their dry runs and retries as well.
    expectRefusal(asNobody({"umount-all"}), "umount-all", "FORBIDDEN");
    expectRefusal(asNobody({"umount-all", "--dry-run"}), "umount-all", "FORBIDDEN");
    expectRefusal(asNobody({"mount-all", "--dry-run"}), "mount-all", "FORBIDDEN");
    expectRefusal(asNobody({"mount-all", "--auto-only", "--retry-until", "5"}), "mount-all", "FORBIDDEN");
    expectRefusal(asNobody({"umount", share_.path + "/roots", "--dry-run"}), "umount", "NO_SUCH_MOUNT");
    // The one run is root's own add at the start. None of the requests made as "nobody" may have
    // reached the mount program or the unmount program.
    EXPECT_EQ(1u, root_.invocations("/bin/mount").size());
    EXPECT_TRUE(root_.invocations("/bin/umount").empty());
}

} // namespace
} // namespace zelk::test
