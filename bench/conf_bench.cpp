// conf_bench: the cost of building, loading and saving the mount configuration.
//
// First it times Conf::addSection building configurations of 1,000, 10,000
// and 100,000 sections (adds per second, and the growth per 10x). Then,
// for 1,000, 10,000 and 100,000 mount sections (every key a mount section can
// hold; CIFS sections with enciphered passwords) it times Conf::init followed
// by Conf::dumpToFile, and in the same run the floor (reading the file and
// writing its bytes to a temporary file with fsync and rename) and Python's
// configparser reading the file and writing it to a temporary file (timed
// inside the interpreter, so its start does not count; skipped with a note
// when python3 is missing). Each run is a fresh child process, so no run
// profits from what an earlier one cached, and the child reports its peak
// resident memory (VmHWM). Every save must give back the file byte for byte
// (it is the library's own output): the benchmark fails only when it does not.
//
//   conf_bench [folder]                 (default: a new folder under /tmp)
//   conf_bench --generate COUNT FILE    writes one configuration (for a profiler)
//   conf_bench --run conf|floor FILE    one timed run (what the children do)
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "file_text.h"
#include "zelkmount.h"

namespace {

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

long peakResidentKiB()
{
    FILE *status = fopen("/proc/self/status", "re");
    if (status == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof(line), status) != nullptr)
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    fclose(status);
    return kib;
}


// A password enciphered as "password" holds it (IdentRecord::setPlainPasswd).
std::string encipheredPassword(unsigned seed, size_t plainLength)
{
    std::string plain;
    for (size_t i = 0; i < plainLength; ++i)
        plain += static_cast<char>('!' + (seed * 31 + i * 7) % 94);
    CIFSRecord record;
    const char *enciphered = nullptr;
    if (record.init() != 0 || record.setPlainPasswd(plain.c_str()) != 0 ||
        (enciphered = record.getSection()->getAttr("password")) == nullptr) {
        fprintf(stderr, "conf_bench: cannot encipher a password\n");
        exit(1);
    }
    return enciphered;
}

void setOrDie(Section &section, const char *key, const std::string &value)
{
    if (section.setAttr(key, value.c_str()) != 0) {
        fprintf(stderr, "conf_bench: setAttr(%s) failed\n", key);
        exit(1);
    }
}

Section *makeSection(unsigned i)
{
    static const char *const kTypes[] = {"iso", "nfs", "cifs"};
    const char *type = kTypes[i % 3];
    char number[16];
    snprintf(number, sizeof(number), "%06u", i);
    std::string mountPoint = std::string("/share/Public/mounts/") + type + "-" + number;

    Section *section = new Section;
    if (section->initSection(mountPoint.c_str()) != 0 || section->setMountPoint(mountPoint.c_str()) != 0)
        exit(1);
    setOrDie(*section, "type", type);
    setOrDie(*section, "actor", i % 5 == 0 ? "admin" : "user" + std::to_string(i % 97));
    setOrDie(*section, "auto mount", i % 2 ? "yes" : "no");
    setOrDie(*section, "use default path", "no");
    setOrDie(*section, "status", i % 7 == 0 ? "fail" : "connected");
    setOrDie(*section, "date", std::to_string(1766400000u + i));
    setOrDie(*section, "share edit zelkacl", "0");
    switch (i % 3) {
    case 0:
        setOrDie(*section, "source", std::string("/share/Public/images/disk-") + number + ".iso");
        setOrDie(*section, "advance options", "");
        break;
    case 1:
        setOrDie(*section, "source", "10.0." + std::to_string(i % 250) + ".5:/export/vol" + number);
        setOrDie(*section, "advance options", "");
        setOrDie(*section, "protocol", i % 2 ? "tcp" : "udp");
        setOrDie(*section, "version", i % 2 ? "4" : "3");
        break;
    default:
        setOrDie(*section, "source", "//192.168." + std::to_string(i % 250) + ".23/share" + number);
        setOrDie(*section, "advance options", "vers=3.0");
        setOrDie(*section, "account", "OFFICE\\user" + std::to_string(i % 97));
        setOrDie(*section, "charset", "utf8");
        setOrDie(*section, "password", encipheredPassword(i, 8 + i % 25));
        break;
    }
    return section;
}

double median(std::vector<double> values);

// The sections are added to one Conf and saved; then the file is loaded and
// saved once more, so that it is the library's own output.
void generate(const std::string &path, unsigned count)
{
    unlink(path.c_str());
    {
        Conf built;
        if (built.init(path.c_str()) != 0 || built.setGeneral("iso admin only", "yes") != 0 ||
            built.setGeneral("remote admin only", "yes") != 0)
            exit(1);
        for (unsigned i = 0; i < count; ++i)
            if (built.addSection(makeSection(i)) != 0) {
                fprintf(stderr, "conf_bench: cannot add section %u\n", i);
                exit(1);
            }
        if (built.dumpToFile(path.c_str()) != 0) {
            fprintf(stderr, "conf_bench: cannot write %s\n", path.c_str());
            exit(1);
        }
    }
    Conf conf;
    if (conf.init(path.c_str()) != 0 || conf.dumpToFile(path.c_str()) != 0) {
        fprintf(stderr, "conf_bench: cannot load and save %s\n", path.c_str());
        exit(1);
    }
}

struct AddTimes {
    double addSeconds;     /* the addSection calls alone */
    double buildSeconds;   /* making the sections and adding them */
};

// Building a configuration of count sections on an empty one: each add checks
// that no stored section has its mount point.
AddTimes addTimes(unsigned count)
{
    double start = now();
    std::vector<Section *> made;
    made.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        std::string mountPoint = "/share/Public/mounts/m-" + std::to_string(i);
        Section *section = new Section;
        if (section->initSection(mountPoint.c_str()) != 0 || section->setMountPoint(mountPoint.c_str()) != 0 ||
            section->setAttr("type", "iso") != 0)
            exit(1);
        made.push_back(section);
    }
    Conf conf;
    if (conf.init("/nonexistent/conf_bench/mount.conf") != 0)
        exit(1);
    double added = now();
    for (Section *section : made)
        if (conf.addSection(section) != 0) {
            fprintf(stderr, "conf_bench: cannot add %s\n", section->getKey());
            exit(1);
        }
    double end = now();
    return {end - added, end - start};
}

void printAddRates()
{
    const unsigned counts[] = {1000, 10000, 100000};
    printf("%9s %9s %13s %7s %10s %15s %7s\n", "sections", "add ms", "adds/second", "growth", "build ms",
           "builds/second", "growth");
    // Every size is timed on a heap that an earlier run of the same size has
    // grown and kept, so that no size pays page faults the others do not.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    AddTimes previous{0, 0};
    for (unsigned count : counts) {
        std::vector<double> adds, builds;
        addTimes(count);
        for (int run = 0; run < 5; ++run) {
            AddTimes times = addTimes(count);
            adds.push_back(times.addSeconds);
            builds.push_back(times.buildSeconds);
        }
        AddTimes times{median(adds), median(builds)};
        char addGrowth[16] = "-", buildGrowth[16] = "-";
        if (previous.addSeconds > 0) {
            snprintf(addGrowth, sizeof(addGrowth), "%.2fx", times.addSeconds / previous.addSeconds);
            snprintf(buildGrowth, sizeof(buildGrowth), "%.2fx", times.buildSeconds / previous.buildSeconds);
        }
        printf("%9u %9.2f %13.0f %7s %10.2f %15.0f %7s\n", count, times.addSeconds * 1e3, count / times.addSeconds,
               addGrowth, times.buildSeconds * 1e3, count / times.buildSeconds, buildGrowth);
        previous = times;
    }
    printf("(build: making each section, a mount point and a type, and adding it)\n"
           "goal: building a configuration grows linearly: at most 11x per 10x\n\n");
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The least any whole-file replacement has to do.
int floorCopy(const std::string &path)
{
    int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    std::string bytes;
    char buffer[1 << 16];
    ssize_t n;
    while ((n = read(in, buffer, sizeof(buffer))) > 0)
        bytes.append(buffer, static_cast<size_t>(n));
    close(in);
    std::string temp = path + ".floor";
    int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        return -1;
    bool ok = writeAll(out, bytes.data(), bytes.size()) && fsync(out) == 0;
    ok = close(out) == 0 && ok;
    return ok && rename(temp.c_str(), path.c_str()) == 0 ? 0 : -1;
}

struct Sample {
    double seconds;      /* the whole run */
    double loadSeconds;  /* Conf::init alone */
    long peakKiB;        /* VmHWM at the end */
    long startKiB;       /* VmHWM before the run */
};

int confRun(const std::string &path, Sample &sample)
{
    Conf conf;
    double start = now();
    if (conf.init(path.c_str()) != 0)
        return -1;
    sample.loadSeconds = now() - start;
    return conf.dumpToFile(path.c_str());
}

int floorRun(const std::string &path, Sample &sample)
{
    sample.loadSeconds = 0;
    return floorCopy(path);
}

// The child's side: one run, its figures on standard output.
int childMain(const std::string &mode, const std::string &path)
{
    Sample sample{};
    sample.startKiB = peakResidentKiB();
    double start = now();
    int result = mode == "conf" ? confRun(path, sample) : floorRun(path, sample);
    sample.seconds = now() - start;
    sample.peakKiB = peakResidentKiB();
    if (result != 0)
        return 1;
    printf("%.9f %.9f %ld %ld\n", sample.seconds, sample.loadSeconds, sample.peakKiB, sample.startKiB);
    return 0;
}

// What a program started with argv (looked up in PATH) prints on its standard
// output (the first 255 bytes); nullopt when it cannot run or exits non-zero.
std::optional<std::string> childOutput(const char *const argv[])
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return std::nullopt;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        execvp(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    close(pipeFds[1]);
    char text[256] = {};
    ssize_t n = read(pipeFds[0], text, sizeof(text) - 1);
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (pid < 0 || n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return std::string(text);
}

// One run in a freshly started process, so that neither a cache nor the
// memory of an earlier run (or of the generator) counts.
Sample runInChild(const char *mode, const std::string &path)
{
    const char *argv[] = {"/proc/self/exe", "--run", mode, path.c_str(), nullptr};
    std::optional<std::string> text = childOutput(argv);
    Sample sample{-1, -1, -1, -1};
    if (!text ||
        sscanf(text->c_str(), "%lf %lf %ld %ld", &sample.seconds, &sample.loadSeconds, &sample.peakKiB,
               &sample.startKiB) != 4) {
        fprintf(stderr, "conf_bench: the %s run on %s failed\n", mode, path.c_str());
        exit(1);
    }
    return sample;
}

// The configuration is made in a child of its own, so that the generator's
// memory is not in the children that measure.
void generateInChild(const std::string &path, unsigned count)
{
    pid_t pid = fork();
    if (pid == 0) {
        generate(path, count);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        exit(1);
}

// configparser's read and write of the same file, timed inside the interpreter.
constexpr const char kPythonScript[] = R"(
import configparser, os, sys, time
source, target = sys.argv[1], sys.argv[2]
start = time.perf_counter()
parser = configparser.RawConfigParser(interpolation=None, strict=False, delimiters=("=",))
parser.optionxform = str
with open(source, encoding="utf-8", errors="surrogateescape") as f:
    parser.read_file(f)
with open(target, "w", encoding="utf-8", errors="surrogateescape") as f:
    parser.write(f)
    f.flush()
    os.fsync(f.fileno())
seconds = time.perf_counter() - start
os.unlink(target)
print("%.9f" % seconds)
)";

// Seconds of one configparser run; negative when python3 cannot run it.
double pythonRun(const std::string &path)
{
    std::string target = path + ".python";
    const char *argv[] = {"python3", "-c", kPythonScript, path.c_str(), target.c_str(), nullptr};
    std::optional<std::string> text = childOutput(argv);
    unlink(target.c_str());
    double seconds = -1;
    if (!text || sscanf(text->c_str(), "%lf", &seconds) != 1)
        return -1;
    return seconds;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Result {
    unsigned sections;
    long bytes;
    double floorSeconds;
    double confSeconds;
    double loadSeconds;
    double pythonSeconds;   /* negative: not run */
    long peakKiB;
    long startKiB;
};

void printResults(const std::vector<Result> &results)
{
    printf("%9s %11s %9s %9s %9s %11s %11s %12s %7s %9s %9s %11s\n", "sections", "file bytes", "floor ms",
           "conf ms", "(init ms)", "python ms", "conf/floor", "python/conf", "growth", "peak KiB", "peak/file",
           "grown/file");
    for (size_t i = 0; i < results.size(); ++i) {
        const Result &r = results[i];
        char growth[16] = "-", python[16] = "-", speedup[16] = "-";
        if (i > 0)
            snprintf(growth, sizeof(growth), "%.2fx", r.confSeconds / results[i - 1].confSeconds);
        if (r.pythonSeconds >= 0) {
            snprintf(python, sizeof(python), "%.2f", r.pythonSeconds * 1e3);
            snprintf(speedup, sizeof(speedup), "%.1fx", r.pythonSeconds / r.confSeconds);
        }
        double fileKiB = r.bytes / 1024.0;
        printf("%9u %11ld %9.2f %9.2f %9.2f %11s %10.2fx %12s %7s %9ld %8.2fx %10.2fx\n", r.sections, r.bytes,
               r.floorSeconds * 1e3, r.confSeconds * 1e3, r.loadSeconds * 1e3, python,
               r.confSeconds / r.floorSeconds, speedup, growth, r.peakKiB, r.peakKiB / fileKiB,
               (r.peakKiB - r.startKiB) / fileKiB);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "--run") == 0)
        return childMain(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "--generate") == 0) {
        generate(argv[3], static_cast<unsigned>(strtoul(argv[2], nullptr, 10)));
        return 0;
    }
    std::string folder;
    if (argc > 1) {
        folder = argv[1];
    } else {
        char pattern[] = "/tmp/conf-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return 1;
        folder = pattern;
    }
    // The password key lives below the system root; keep it in the bench folder.
    setenv("ZELKMOUNT_ROOT", folder.c_str(), 1);
    mkdir((folder + "/usr").c_str(), 0755);
    mkdir((folder + "/usr/zelk").c_str(), 0755);
    mkdir((folder + "/usr/zelk/etc").c_str(), 0755);

    printAddRates();

    const unsigned sizes[] = {1000, 10000, 100000};
    std::vector<Result> results;
    bool pythonAvailable = true;
    for (unsigned sections : sizes) {
        std::string path = folder + "/mount-" + std::to_string(sections) + ".conf";
        generateInChild(path, sections);
        const std::string expected = zelk::bench::fileText(path);
        const int runs = sections >= 100000 ? 5 : 9;
        const int pythonRuns = sections >= 100000 ? 3 : 5;
        std::vector<double> floorTimes, confTimes, loadTimes, pythonTimes;
        long peak = 0, start = 0;
        for (int run = 0; run < runs; ++run) {
            floorTimes.push_back(runInChild("floor", path).seconds);
            Sample sample = runInChild("conf", path);
            if (zelk::bench::fileText(path) != expected) {
                fprintf(stderr, "conf_bench: the saved %u sections do not read back as they were\n", sections);
                return 1;
            }
            confTimes.push_back(sample.seconds);
            loadTimes.push_back(sample.loadSeconds);
            peak = std::max(peak, sample.peakKiB);
            start = sample.startKiB;
            if (run < pythonRuns && pythonAvailable) {
                double seconds = pythonRun(path);
                if (seconds < 0)
                    pythonAvailable = false;
                else
                    pythonTimes.push_back(seconds);
            }
        }
        results.push_back({sections, static_cast<long>(expected.size()), median(floorTimes), median(confTimes),
                           median(loadTimes), pythonAvailable ? median(pythonTimes) : -1, peak, start});
        unlink(path.c_str());
    }

    printResults(results);
    if (!pythonAvailable)
        printf("\npython3 with configparser did not run: its column is left out\n");
    const Result &large = results.back();
    double fileKiB = large.bytes / 1024.0;
    printf("\npeak resident memory for %u sections: %ld KiB = %.2fx the file (%.0f KiB); "
           "above the process's %ld KiB at start: %.2fx\n",
           large.sections, large.peakKiB, large.peakKiB / fileKiB, fileKiB, large.startKiB,
           (large.peakKiB - large.startKiB) / fileKiB);
    printf("goals: within 3x of the floor at 10,000 and 100,000 sections (stretch 1.5x); at least 25x faster "
           "than configparser (stretch 50x); peak under 3x the file (stretch 2x); at most 10.5x per 10x\n");
    unlink((folder + "/usr/zelk/etc/mount.key").c_str());
    rmdir((folder + "/usr/zelk/etc").c_str());
    rmdir((folder + "/usr/zelk").c_str());
    rmdir((folder + "/usr").c_str());
    if (argc <= 1)
        rmdir(folder.c_str());
    return 0;
}
