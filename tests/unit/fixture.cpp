#include "fixture.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "log.h"

extern char **environ;

namespace zelk::test {
namespace {

// Throws, so it also works in helpers that return a value, where the ASSERT macros of gtest cannot
// be used.
void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + strerror(errno));
}

// Creates one level after another: "/etc//x" makes "/etc", then "/etc/x". Empty parts are skipped
// and existing levels accepted. The path is taken as absolute even without a leading slash.
void makeDirs(const std::string &path)
{
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        partial += "/" + part;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            fail("mkdir " + partial);
    }
}

// "/etc/passwd" gives "/etc"; "/x" and a bare "x" both give "/".
std::string parentOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

void writeWhole(const std::string &path, const std::string &content, mode_t mode, bool append)
{
    makeDirs(parentOf(path));
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd = open(path.c_str(), flags, mode);
    if (fd < 0)
        fail("open " + path);
    size_t done = 0;
    while (done < content.size()) {
        // A write may take only part of the data, so the loop goes on from the bytes already done.
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            close(fd);
            fail("write " + path);
        }
        done += static_cast<size_t>(n);
    }
    // The mode given to open is reduced by the umask and ignored for an existing file. Setting it
    // again makes stub scripts reliably executable.
    if (!append)
        fchmod(fd, mode);
    close(fd);
}

std::string makeTemp(const char *pattern)
{
    // mkdtemp writes the final name over the X's, so it needs a writable copy of the pattern.
    std::string name(pattern);
    if (mkdtemp(name.data()) == nullptr)
        fail("mkdtemp");
    return name;
}

/* The mount table escapes blanks, tabs, newlines and backslashes as octal. */
std::string escapeMountField(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char buf[8];
            // The format needs exactly three octal digits: a blank, 32, becomes \040.
            snprintf(buf, sizeof(buf), "\\%03o", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

/* Single-quoted for sh. */
std::string shellQuote(const std::string &text)
{
    // Nothing can be escaped within single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

/* The sh lines by which a stub mount program that succeeds adds its mount to
 * the fake table: "/bin/mount ... SOURCE DIR" with "-t TYPE" (a loop device,
 * whose backing file SOURCE becomes, as the kernel shows it below backingFile's
 * folder), "mount.cifs|mount.nfs TARGET DIR ...". Empty for other programs. */
std::string mountLine(const std::string &absolute, bool addsMount, const std::string &table,
                      const std::string &backingFile)
{
    std::string find;
    if (absolute == "/bin/mount")
        find = "dev=/dev/loop0; type=none; prev=; src=\n"
               "  for a in \"$@\"; do [ \"$prev\" = -t ] && type=$a; src=$dir; prev=$a; dir=$a; done\n"
               "  mkdir -p " + shellQuote(backingFile.substr(0, backingFile.rfind('/'))) +
               " && printf '%s\\n' \"$src\" >" + shellQuote(backingFile) + "\n";
    else if (absolute == "/usr/sbin/mount.cifs")
        find = "dev=$1; dir=$2; type=cifs\n";
    else if (absolute == "/usr/sbin/mount.nfs")
        find = "dev=$1; dir=$2; type=nfs\n";
    if (find.empty() || !addsMount)
        return "";
    std::string esc = "sed -e 's/\\\\/\\\\134/g' -e 's/ /\\\\040/g' -e 's/\t/\\\\011/g'";
    return "if [ \"$st\" = 0 ]; then\n  " + find + "  printf '%s %s %s rw 0 0\\n' \"$(printf '%s' \"$dev\" | " + esc +
           ")\" \"$(printf '%s' \"$dir\" | " + esc + ")\" \"$type\" >>" + shellQuote(table) + "\nfi\n";
}

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    // The result is ignored and 0 returned because any other value would stop nftw and leave the
    // rest of the tree behind.
    remove(path);
    return 0;
}

// The callback receives nothing but the message, so the list it fills has to be global. The mutex
// is there for messages logged from several threads.
std::mutex g_logMutex;
std::vector<std::string> g_log;

void captureLog(const char *message)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.emplace_back(message);
}

} // namespace

// The kernel lists children under the thread that started them, so the lists of all threads are
// joined. The result is empty if there are no children or the directory cannot be opened.
std::vector<std::string> childProcesses()
{
    std::vector<std::string> pids;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return pids;
    while (dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::ifstream in(std::string("/proc/self/task/") + task->d_name + "/children");
        std::string pid;
        while (in >> pid)
            pids.push_back(pid);
    }
    closedir(tasks);
    return pids;
}

namespace {

// Whether some process's argument vector names path (a stub script runs as
// "sh PATH ARGS": its path is one of the words).
bool someProcessRuns(const std::string &path)
{
    DIR *processes = opendir("/proc");
    if (processes == nullptr)
        return false;
    bool found = false;
    while (dirent *process = readdir(processes)) {
        if (process->d_name[0] < '0' || process->d_name[0] > '9')
            continue;
        std::ifstream in(std::string("/proc/") + process->d_name + "/cmdline");
        std::string word;
        // The words in cmdline end in a zero byte, so whole words are compared and a longer path
        // that contains this one does not match. A process that has just ended yields no words.
        while (!found && std::getline(in, word, '\0'))
            found = word == path;
        if (found)
            break;
    }
    closedir(processes);
    return found;
}

} // namespace

// Returns true once no process runs the stub any more, also when it never ran. It looks up to 500
// times with 10 ms between, so it gives up after about 5 seconds.
bool TempRoot::waitForStubRuns(const std::string &absolute) const
{
    const std::string path = sys(absolute);
    for (int i = 0; i < 500; ++i) {
        if (!someProcessRuns(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void removeTree(const std::string &path)
{
    // FTW_DEPTH visits a directory after its contents, when it can be removed. FTW_PHYS keeps the
    // walk from following links, so a link goes but its target stays.
    nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

TempRoot::TempRoot()
{
    root_ = makeTemp("/tmp/zmroot-XXXXXX");
    setenv("ZELKMOUNT_ROOT", root_.c_str(), 1);
    for (const char *dir : {"/etc", "/proc", "/bin", "/sbin", "/usr/sbin", "/usr/local/bin",
                            "/usr/zelk/bin", "/usr/zelk/etc", "/stub"})
        makeDirs(root_ + dir);
    // Creates the empty mount table, which addMount and the mount stubs then append to.
    clearMounts();
    setVolume("/tmp", 1);
    writeFile("/etc/passwd", "");
    writeFile("/etc/group", "");
}

TempRoot::~TempRoot()
{
    unsetenv("ZELKMOUNT_ROOT");
    // Share folders and links are made directly in /tmp, so removing the root would not take them
    // along.
    for (const std::string &dir : outside_)
        removeTree(dir);
    removeTree(root_);
}

// Plain joining: the argument must start with a slash, as none is added.
std::string TempRoot::sys(const std::string &absolute) const
{
    return root_ + absolute;
}

void TempRoot::writeFile(const std::string &absolute, const std::string &content, mode_t mode) const
{
    writeWhole(sys(absolute), content, mode, /*append=*/false);
}

void TempRoot::appendFile(const std::string &absolute, const std::string &content) const
{
    writeWhole(sys(absolute), content, 0644, /*append=*/true);
}

// A missing file reads as an empty string, so use exists() where the difference matters.
std::string TempRoot::readFile(const std::string &absolute) const
{
    std::ifstream in(sys(absolute), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

bool TempRoot::exists(const std::string &absolute) const
{
    struct stat st;
    // lstat looks at the entry itself, so a link whose target is gone still counts as existing.
    return lstat(sys(absolute).c_str(), &st) == 0;
}

void TempRoot::removeFile(const std::string &absolute) const
{
    unlink(sys(absolute).c_str());
}

void TempRoot::setSetting(const std::string &key, const std::string &value)
{
    std::string kept;
    std::stringstream lines(settings_);
    std::string line;
    // Drops the earlier line for this key. The " =" in the prefix keeps a key "a" from also
    // removing "ab = 1".
    while (std::getline(lines, line))
        if (line.rfind(key + " =", 0) != 0)
            kept += line + "\n";
    settings_ = kept + key + " = " + value + "\n";
    writeFile("/etc/zelkinfo.conf", settings_);
}

void TempRoot::addMount(const std::string &device, const std::string &dir, const std::string &fsType,
                        const std::string &options)
{
    // Only device and directory are escaped; type and options go in as given and must hold no
    // blanks.
    appendFile("/proc/mounts", escapeMountField(device) + " " + escapeMountField(dir) + " " + fsType + " " +
                                   options + " 0 0\n");
}

void TempRoot::clearMounts() const
{
    writeFile("/proc/mounts", "");
}

void TempRoot::setVolume(const std::string &path, unsigned flags)
{
    // The file is rebuilt from the map, so a second call for the same path replaces its flags
    // instead of adding a section.
    volumes_[path] = flags;
    std::string content;
    for (const auto &[volume, volumeFlags] : volumes_)
        content += "[" + volume + "]\nflags = " + std::to_string(volumeFlags) + "\n";
    writeFile("/usr/zelk/etc/volumes.conf", content);
}

// Makes a real folder and registers it under its last path part: "/tmp/zms-ab12cd" becomes the
// share "zms-ab12cd".
Share TempRoot::makeShare(unsigned status)
{
    Share share;
    share.path = makeTemp("/tmp/zms-XXXXXX");
    outside_.push_back(share.path);
    share.name = share.path.substr(strlen("/tmp/"));
    shares_ += "[" + share.name + "]\npath = " + share.path + "\nstatus = " + std::to_string(status) + "\n";
    writeFile("/usr/zelk/etc/shares.conf", shares_);
    return share;
}

Share TempRoot::makeHomes()
{
    Share homes;
    homes.path = makeTemp("/tmp/zmhomes-XXXXXX");
    outside_.push_back(homes.path);
    homes.name = "homes";
    std::string alias = homes.path.substr(strlen("/tmp/"));
    // One folder is registered twice, as "homes" and under its own name, so two sections hold the
    // same path.
    shares_ += "[homes]\npath = " + homes.path + "\nstatus = 0\n";
    shares_ += "[" + alias + "]\npath = " + homes.path + "\nstatus = 0\n";
    writeFile("/usr/zelk/etc/shares.conf", shares_);
    return homes;
}

std::string TempRoot::makeLink(const std::string &target)
{
    std::string link = makeTemp("/tmp/zmsl-XXXXXX");
    // mkdtemp only serves to find a free name. Its directory must go first, since symlink does not
    // replace an existing entry.
    if (rmdir(link.c_str()) != 0 || symlink(target.c_str(), link.c_str()) != 0)
        fail("symlink " + link);
    outside_.push_back(link);
    return link;
}

// Only adds the section; the folder is not created, and an earlier section of the same name stays.
void TempRoot::registerShare(const std::string &name, const std::string &path, unsigned status)
{
    shares_ += "[" + name + "]\npath = " + path + "\nstatus = " + std::to_string(status) + "\n";
    writeFile("/usr/zelk/etc/shares.conf", shares_);
}

Share TempRoot::makeLinkedShare()
{
    std::string folder = makeTemp("/tmp/zms-XXXXXX");
    outside_.push_back(folder);
    Share share;
    // The registered path is the link, while the folder behind it has another name. Both are noted
    // in outside_ for removal.
    share.path = makeLink(folder);
    share.name = share.path.substr(strlen("/tmp/"));
    registerShare(share.name, share.path, 0);
    return share;
}

Share TempRoot::makeLinkedHomes()
{
    std::string folder = makeTemp("/tmp/zmhomes-XXXXXX");
    outside_.push_back(folder);
    Share homes;
    homes.path = makeLink(folder);
    homes.name = "homes";
    registerShare("homes", homes.path, 0);
    registerShare(homes.path.substr(strlen("/tmp/")), homes.path, 0);
    return homes;
}

// Takes the path as it is, not below the root, unlike writeFile and its kin.
void TempRoot::makeDir(const std::string &path) const
{
    makeDirs(path);
}

void TempRoot::writeOutside(const std::string &path, const std::string &content) const
{
    writeWhole(path, content, 0644, /*append=*/false);
}

void TempRoot::addUser(const std::string &name, unsigned uid, unsigned gid, const std::string &home)
{
    passwd_ += name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) + "::" + home + ":/bin/sh\n";
    writeFile("/etc/passwd", passwd_);
}

void TempRoot::addGroup(const std::string &name, unsigned gid, const std::vector<std::string> &members)
{
    std::string line = name + ":x:" + std::to_string(gid) + ":";
    for (size_t i = 0; i < members.size(); ++i)
        line += (i ? "," : "") + members[i];
    group_ += line + "\n";
    writeFile("/etc/group", group_);
}

void TempRoot::setAdministrators(const std::vector<std::string> &members)
{
    addGroup("administrators", 101, members);
}

void TempRoot::setExports(const std::string &content) const
{
    writeFile("/etc/exports_zelk", content);
}

// Flattens the path into one file name, "/bin/mount" to "_bin_mount", the common stem of the
// stub's status, output, count and log files.
std::string TempRoot::stubId(const std::string &absolute) const
{
    std::string id = absolute;
    for (char &c : id)
        if (c == '/')
            c = '_';
    return root_ + "/stub/" + id;
}

void TempRoot::stubProgram(const std::string &absolute, const StubOptions &options)
{
    const std::string id = stubId(absolute);
    std::string statuses;
    for (int status : options.statuses)
        statuses += std::to_string(status) + "\n";
    writeWhole(id + ".status", statuses, 0644, false);
    writeWhole(id + ".output", options.output, 0644, false);
    unlink((id + ".count").c_str());

    std::string script = "#!/bin/sh\n";
    script += "log=" + shellQuote(id + ".log") + "\n";
    script += "{ echo run\n  for a in \"$0\" \"$@\"; do printf 'arg %d %s\\n' \"${#a}\" \"$a\"; done\n";
    for (const std::string &var : options.env)
        script += "  if [ \"${" + var + "+set}\" = set ]; then printf 'env " + var +
                  " %d %s\\n' \"${#" + var + "}\" \"$" + var + "\"; else echo 'unset " + var + "'; fi\n";
    // Runs at once (a pass mounts side by side) append whole records: each is
    // written apart and added with one write.
    script += "  echo end; } >\"$log.$$\"\ncat \"$log.$$\" >>\"$log\"; rm -f \"$log.$$\"\n";
    script += "count=" + shellQuote(id + ".count") + "\n";
    script += "n=0; [ -f \"$count\" ] && read -r n <\"$count\"\n";
    script += "echo $((n + 1)) >\"$count\"\n";
    script += "i=0; st=0\n";
    script += "while IFS= read -r line; do st=$line; [ $i -eq $n ] && break; i=$((i + 1)); done <" +
              shellQuote(id + ".status") + "\n";
    script += options.shellFirst + "\n";
    script += "[ -s " + shellQuote(id + ".output") + " ] && cat " + shellQuote(id + ".output") + "\n";
    script += mountLine(absolute, options.addsMount, sys("/proc/mounts"), sys("/sys/block/loop0/loop/backing_file"));
    script += options.shell + "\n";
    script += "exit $st\n";
    writeFile(absolute, script, 0755);
}

std::vector<Invocation> TempRoot::invocations(const std::string &absolute) const
{
    std::vector<Invocation> runs;
    std::ifstream in(stubId(absolute) + ".log", std::ios::binary);
    std::string word;
    while (in >> word) {
        if (word == "run") {
            runs.emplace_back();
        } else if (word == "arg" || word == "env") {
            std::string name;
            if (word == "env")
                in >> name;
            size_t length = 0;
            in >> length;
            in.get();  // the blank before the value
            std::string value(length, '\0');
            // Reads exactly the stated number of bytes, so a value that contains "run" or "end" is
            // not taken for a record word.
            in.read(value.data(), static_cast<std::streamsize>(length));
            if (runs.empty())
                break;
            if (word == "arg")
                runs.back().argv.push_back(value);
            else
                runs.back().env[name] = value;
        } else if (word == "unset") {
            std::string name;
            in >> name;
            // An unset variable is stored as nullopt, an empty one as an empty string.
            if (!runs.empty())
                runs.back().env[name] = std::nullopt;
        }
    }
    return runs;
}

// Removes the log alone. The run counter goes on, so the next run still takes the next status.
void TempRoot::clearInvocations(const std::string &absolute) const
{
    unlink((stubId(absolute) + ".log").c_str());
}

LogCapture::LogCapture()
{
    // Empties the shared list before the sink is installed, so messages of an earlier capture are
    // not found in this one.
    clear();
    zelk::detail::setLogSink(captureLog);
}

LogCapture::~LogCapture()
{
    zelk::detail::setLogSink(nullptr);
}

const std::vector<std::string> &LogCapture::messages() const
{
    // This is the live list, returned without the lock, so read it only while no other thread is
    // logging.
    return g_log;
}

bool LogCapture::contains(const std::string &text) const
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    for (const std::string &message : g_log)
        if (message.find(text) != std::string::npos)
            return true;
    return false;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.clear();
}

// The body runs in a forked child and returns its failures as text, because gtest expectations
// that fail there would not reach the parent. An empty report means success.
void inPrivateNetwork(const std::string &hosts, const std::vector<std::vector<std::string>> &ipCommands,
                      const std::function<std::vector<std::string>()> &body)
{
    char hostsFile[] = "/tmp/zmhosts-XXXXXX";
    int fd = mkstemp(hostsFile);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(hosts.size()), write(fd, hosts.data(), hosts.size()));
    close(fd);
    int pipeFds[2];
    ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
    // Read before unshare: in a new user namespace without a mapping, both calls give the overflow
    // id instead.
    uid_t uid = getuid();
    gid_t gid = getgid();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        auto writeFile = [](const char *path, const std::string &text) {
            int out = open(path, O_WRONLY | O_CLOEXEC);
            bool done = out >= 0 && write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (out >= 0)
                close(out);
            return done;
        };
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0)
            _exit(77);
        // The kernel lets an unprivileged process write gid_map only after setgroups has been
        // denied.
        writeFile("/proc/self/setgroups", "deny");
        // Maps id 0 inside to the caller's own id outside, for a range of one. As root in the
        // namespace, the spawned ip keeps the rights to configure the network.
        if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            _exit(77);
        // Propagation is made private first, so the bind mount over /etc/hosts stays within this
        // child.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(hostsFile, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        for (const std::vector<std::string> &command : ipCommands) {
            std::vector<char *> argv{const_cast<char *>("ip")};
            for (const std::string &argument : command)
                argv.push_back(const_cast<char *>(argument.c_str()));
            argv.push_back(nullptr);
            pid_t ip;
            int status = 0;
            // A command that cannot start or fails also ends in 77, so the test is skipped rather
            // than failed.
            if (posix_spawnp(&ip, "ip", nullptr, nullptr, argv.data(), environ) != 0 ||
                waitpid(ip, &status, 0) != ip || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                _exit(77);
        }
        std::string report;
        for (const std::string &failure : body())
            report += failure + "\n";
        if (write(pipeFds[1], report.data(), report.size()) != static_cast<ssize_t>(report.size()))
            _exit(2);
        // _exit runs no destructors, so the child does not delete the parent's TempRoot.
        _exit(0);
    }
    // While this copy is open the read loop would never see the end. Reading comes before waitpid,
    // since a child blocked on a full pipe could not exit.
    close(pipeFds[1]);
    std::string report;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0)
        report.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    unlink(hostsFile);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 77 means the setup was refused. The skip returns from this function only, so the
    // caller's remaining lines still run.
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private user and network namespaces here";
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("", report);
}

} // namespace zelk::test
