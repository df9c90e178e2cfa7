// zelkmountd's own numbers and its watch, over a private system root with
// stub mount programs: the metrics as Prometheus' own checker reads them and
// as mounts move them, for administrators alone.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "program_run.h"
#include "service_fixture.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

using Json = nlohmann::json;

// The default status of -1 matches no HTTP status, so a test that compares status with 200 or 403
// also fails when the service could not be reached.
struct TextAnswer {
    int status = -1;   /* -1: no answer */
    std::string contentType;
    std::string body;
    // Parsing is told not to throw: a body that is not JSON gives a discarded value, which is
    // neither an array nor an object. Callers that may meet one check the kind first, as tellsOf
    // does.
    Json json() const { return Json::parse(body, nullptr, false); }
};

/* zelkmountd on a socket in a folder of its own, stopped with the object. */
class Service {
public:
    explicit Service(const std::vector<std::string> &extra = {})
        : folder_(socketFolder()), process_(folder_ + "/zelkmount.sock", extra)
    {
    }
    ~Service()
    {
        // The process goes first because rmdir removes an empty folder and nothing else. Its
        // result is not looked at, so a folder that still holds something stays behind without
        // failing the test.
        process_.stop();
        rmdir(folder_.c_str());
    }
    // A copy would stop the same process and remove the same folder a second time when it is
    // destroyed.
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    TextAnswer get(const std::string &path) const { return send("GET", path, ""); }
    TextAnswer post(const std::string &path, const Json &body) const { return send("POST", path, body.dump()); }

private:
    TextAnswer send(const std::string &method, const std::string &path, const std::string &body) const
    {
        httplib::Client client(process_.socket());
        // With AF_UNIX, httplib takes the host string it was constructed with as the path of a
        // socket, not as a host name.
        client.set_address_family(AF_UNIX);
        client.set_connection_timeout(5);
        client.set_read_timeout(30);
        // Any method other than "GET" is sent as a POST, and body is ignored for a GET.
        httplib::Result result =
            method == "GET" ? client.Get(path.c_str()) : client.Post(path.c_str(), body, "application/json");
        TextAnswer answer;
        // An empty result means the exchange itself failed (no connection, or a timeout). A
        // refusal such as 403 is a result like any other and goes on to be copied below.
        if (!result)
            return answer;
        answer.status = result->status;
        answer.contentType = result->get_header_value("Content-Type");
        answer.body = result->body;
        return answer;
    }

    static std::string socketFolder()
    {
        // mkdtemp writes the name it chose over the six X's in the string's own buffer, so folder
        // holds the real path afterwards. A Unix socket's path may be no longer than about 100
        // bytes, which a short name under /tmp keeps to.
        std::string folder = "/tmp/zmsock-XXXXXX";
        if (mkdtemp(folder.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        // mkdtemp makes the folder with mode 0700; 0755 lets other users pass through it to the
        // socket.
        chmod(folder.c_str(), 0755);
        return folder;
    }

    // Must stay declared before process_: members are built in this order, and the socket path
    // given to process_ is made from folder_.
    std::string folder_;
    ServiceProcess process_;
};

/* The value of one series ("name{labels}") in an exposition text; nullopt when absent. */
std::optional<double> seriesValue(const std::string &text, const std::string &series)
{
    std::istringstream lines(text);
    // The space after the name is part of the comparison, so a longer name that starts the same
    // does not match. For "zelkmount_mounts_made_total 1" the series has 27 characters, 28 are
    // compared, and the rest, "1", is the value. Labels are compared as text, so they must be
    // given in the order and quoting the service writes.
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, series.size() + 1, series + " ") == 0)
            return std::stod(line.substr(series.size() + 1));
    return std::nullopt;
}

/* Prometheus' own checker, where the machine has it. */
std::string promtoolPath()
{
    // The first candidate this user may execute wins; an empty string tells the caller there is
    // none.
    for (const char *candidate : {"/usr/bin/promtool", "/usr/local/bin/promtool"})
        if (access(candidate, X_OK) == 0)
            return candidate;
    return "";
}

class WatchTest : public ::testing::Test {
protected:
    void SetUp() override { layOutServedRoot(root_, &share_, &self_, &image_); }

    std::string mountPoint(const std::string &name)
    {
        std::string path = share_.path + "/" + name;
        root_.makeDir(path);
        return path;
    }
    /* An image mount of an image of its own (one image mounted twice is "mounted elsewhere"). */
    Json isoMount(const std::string &name, bool autoMount = false)
    {
        // The image is named after the mount, so different names give different images.
        const std::string image = share_.path + "/images/" + name + ".iso";
        root_.writeOutside(image, "image");
        // The mode is set outright so that the umask the tests run under cannot make the image
        // unreadable to others.
        chmod(image.c_str(), 0644);
        return {{"type", "iso"}, {"source", image}, {"mount_point", mountPoint(name)}, {"auto_mount", autoMount}};
    }

    /* A configuration of automatic image mounts, none mounted now (their last
     * mount failed, as at a boot whose server was away), watched
     * every interval seconds: each named mount is the actor's of its pair. */
    std::vector<std::string> storeAutomaticMounts(const std::vector<std::pair<std::string, std::string>> &mounts,
                                                  const std::string &interval)
    {
        std::string text = "[general]\niso admin only = no\nremote admin only = no\nwatch_interval = " + interval + "\n";
        // Filled in the order of mounts, so callers can pair index 0 with the first name they
        // gave, index 1 with the second.
        std::vector<std::string> mountPoints;
        for (const auto &[name, actor] : mounts) {
            const Json mount = isoMount(name, /*autoMount=*/true);
            const std::string mp = mount["mount_point"];
            text += "[" + mp + "]\nmount point = " + mp + "\ntype = iso\nsource = " + mount["source"].get<std::string>() +
                    "\nactor = " + actor + "\nadvance options = \nauto mount = yes\nstatus = fail\n";
            mountPoints.push_back(mp);
        }
        root_.writeFile("/usr/zelk/etc/mount.conf", text);
        root_.clearMounts();
        return mountPoints;
    }

    TempRoot root_;
    Share share_;
    std::string self_;
    std::string image_;
};

TEST_F(WatchTest, MetricsPassPrometheusOwnCheckAndCountWhatTheServiceDid)
{
    StubOptions secondFails;
    secondFails.statuses = {0, 32};   // the first image mounts, every later run fails
    root_.stubProgram("/bin/mount", secondFails);
    // Started after the stub is in place, so no mount can reach another /bin/mount first.
    Service service;
    const TextAnswer before = service.get("/v1/metrics");
    ASSERT_EQ(200, before.status) << before.body;
    EXPECT_EQ("text/plain; version=0.0.4", before.contentType);
    // seriesValue answers an optional, and an empty one is not equal to 0: this fails when the
    // series is absent as well as when it has another value.
    EXPECT_EQ(0, seriesValue(before.body, "zelkmount_mounts_made_total"));
    EXPECT_EQ(0, seriesValue(before.body, "zelkmount_configured_mounts{kind=\"iso\",status=\"connected\"}"))
        << "every kind and status is there from the start";
    EXPECT_EQ(0, seriesValue(before.body, "zelkmount_pass_duration_seconds_count{pass=\"watch\"}"));

    ASSERT_EQ(201, service.post("/v1/mounts", isoMount("good")).status);
    // Still 201 although the stub answers 32 here: the mount is kept in the configuration with
    // status "fail", and mount-all finds it there.
    ASSERT_EQ(201, service.post("/v1/mounts", isoMount("bad", /*autoMount=*/true)).status);
    ASSERT_EQ(200, service.post("/v1/mount-all", Json{{"auto_only", true}}).status);   // the bad one fails again

    const TextAnswer after = service.get("/v1/metrics");
    ASSERT_EQ(200, after.status) << after.body;
    struct Case {
        const char *series;
        double value;
    };
    // The stub runs three times: "good" ends with 0, "bad" with 32, and mount-all tries "bad"
    // again for another 32. That makes 1 mount made and 2 failures, while the configured mounts
    // stay at two, one connected and one failed. "good" is not automatic, so auto_only passes it
    // over.
    const Case cases[] = {
        {"zelkmount_mounts_made_total", 1},
        {"zelkmount_mount_failures_total", 2},
        {"zelkmount_configured_mounts{kind=\"iso\",status=\"connected\"}", 1},
        {"zelkmount_configured_mounts{kind=\"iso\",status=\"fail\"}", 1},
        {"zelkmount_configured_mounts{kind=\"nfs\",status=\"connected\"}", 0},
        {"zelkmount_mount_health{state=\"ok\"}", 1},
        {"zelkmount_mount_health{state=\"not mounted\"}", 1},
        {"zelkmount_pass_duration_seconds_count{pass=\"mount_all\"}", 1},
        {"zelkmount_pass_duration_seconds_count{pass=\"umount_all\"}", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.value, seriesValue(after.body, c.series)) << c.series << " in\n" << after.body;

    const std::string promtool = promtoolPath();
    // In CI a missing checker is a failure, elsewhere a skip. The values above have been compared
    // by then, so a skip leaves out promtool's opinion alone.
    if (promtool.empty() && getenv("CI") != nullptr)
        FAIL() << "promtool is missing: scripts/install-deps.sh build installs it (Debian's prometheus)";
    if (promtool.empty())
        GTEST_SKIP() << "promtool is not installed (Debian's prometheus; scripts/install-deps.sh build)";
    for (const TextAnswer *answer : {&before, &after}) {
        ProgramResult checked = StartedProgram({promtool, "check", "metrics"}).finish(answer->body,
                                                                                        std::chrono::seconds(30));
        EXPECT_EQ(0, checked.status) << checked.out << checked.err << "\nof\n" << answer->body;
        // Stricter than the exit status: a remark from promtool fails the test too.
        EXPECT_EQ("", checked.out + checked.err) << "promtool has something to say of\n" << answer->body;
    }
}

TEST_F(WatchTest, MetricsAreForAdministratorsAlone)
{
    root_.writeFile("/etc/group", "administrators:x:101:\n");   // the test's user is no longer one
    Service service;
    const TextAnswer refused = service.get("/v1/metrics");
    EXPECT_EQ(403, refused.status) << refused.body;
    EXPECT_EQ("FORBIDDEN", refused.json().value("error", "")) << refused.body;
    EXPECT_EQ(std::string::npos, refused.body.find("zelkmount_")) << "no number leaks into the refusal";
}

TEST_F(WatchTest, MetricsTakeNoQuery)
{
    Service service;
    // The user is still an administrator here, so the refusal is about the query and names the
    // parameter in "field".
    const TextAnswer refused = service.get("/v1/metrics?state=ok");
    EXPECT_EQ(400, refused.status) << refused.body;
    EXPECT_EQ("state", refused.json().value("field", ""));
}

/* The events GET /v1/events answers, once what is true of them, polled for 15 s at most. */
Json eventsOnceTrue(const Service &service, const std::string &query, const std::function<bool(const Json &)> &what)
{
    // The deadline is looked at between requests, so one slow request can run past the 15 s by its
    // own read timeout.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    Json events;
    while (std::chrono::steady_clock::now() < until) {
        const TextAnswer answer = service.get("/v1/events" + query);
        // Parsed before the status is checked, so that the failure message below can show the last
        // answer even when it was a refusal.
        events = answer.json();
        if (answer.status == 200 && what(events))
            return events;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Not fatal: the caller goes on with the last events seen, and has to assert for itself if the
    // rest makes no sense without them.
    ADD_FAILURE() << "the events never came to what was waited for: " << events.dump();
    return events;
}

bool tellsOf(const Json &events, const std::string &mountPoint, const std::string &what)
{
    // An error object or a body that was not JSON tells of nothing, so polling simply goes on.
    if (!events.is_array())
        return false;
    for (const Json &event : events)
        if (event.value("mount_point", "") == mountPoint && event.value("what", "") == what)
            return true;
    return false;
}

TEST_F(WatchTest, TheWatchMountsAnAutomaticMountThatIsNotMountedWithoutARequest)
{
    const std::string mp = storeAutomaticMounts({{"auto", self_}}, "1")[0];
    Service service;
    const Json events = eventsOnceTrue(service, "", [&](const Json &seen) { return tellsOf(seen, mp, "mounted"); });
    ASSERT_TRUE(tellsOf(events, mp, "mounted"));
    for (const Json &event : events) {
        EXPECT_TRUE(event["time"].is_number_integer()) << event.dump();
        EXPECT_TRUE(event["why"].is_null() || event["why"].is_string()) << event.dump();
    }
    EXPECT_EQ(1u, root_.invocations("/bin/mount").size()) << "mounted once, by the watch alone";
    EXPECT_EQ(events, service.get("/v1/events?mount_point=" + mp).json()) << "the one mount's events are the same";

    const std::string metrics = service.get("/v1/metrics").body;
    EXPECT_EQ(1, seriesValue(metrics, "zelkmount_mounts_made_total")) << metrics;
    EXPECT_LE(1, seriesValue(metrics, "zelkmount_pass_duration_seconds_count{pass=\"watch\"}").value_or(0));
    // One mount is in one state, so the sum is 1 whether the last pass counted it as mounted (0 +
    // 1) or as not mounted (1 + 0). Asking for one of the two would make the result depend on when
    // the metrics were read.
    EXPECT_EQ(1, seriesValue(metrics, "zelkmount_mount_health{state=\"not mounted\"}").value_or(0) +
                     seriesValue(metrics, "zelkmount_mount_health{state=\"ok\"}").value_or(0))
        << "health is the watch's last pass's: " << metrics;
}

TEST_F(WatchTest, AWatchIntervalOfZeroTurnsTheWatchOffAndTurningItOnNeedsNoRestart)
{
    storeAutomaticMounts({{"auto", self_}}, "0");
    Service service;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));   // what a watch of one second would have done by now
    EXPECT_TRUE(root_.invocations("/bin/mount").empty());
    EXPECT_EQ(Json::array(), service.get("/v1/events").json());

    // The same name gives the same mount point, now with an interval of 1, written under the
    // running service. The events returned are not needed: eventsOnceTrue reports the failure
    // itself if the mount never comes.
    const std::string mp = storeAutomaticMounts({{"auto", self_}}, "1")[0];
    eventsOnceTrue(service, "", [&](const Json &seen) { return tellsOf(seen, mp, "mounted"); });
}

TEST_F(WatchTest, AServiceStopsPromptlyWhileItsWatchWaitsOnAMountThatHangs)
{
    root_.setSetting("program_timeout", "2");
    StubOptions hangs;
    // Far longer than the program_timeout of 2 set above, so it is the deadline and not the stub
    // that ends the run.
    hangs.shellFirst = "sleep 30";
    root_.stubProgram("/bin/mount", hangs);
    storeAutomaticMounts({{"auto", self_}}, "1");
    Service service;
    // Waits until the stub has been started, so the requests below and the stop at the end of the
    // test fall while the watch is busy with it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (root_.invocations("/bin/mount").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(root_.invocations("/bin/mount").empty()) << "the watch never ran the mount";
    const TextAnswer meanwhile = service.get("/v1/mounts");
    EXPECT_EQ(200, meanwhile.status) << meanwhile.body;
    EXPECT_EQ(Json::array(), service.get("/v1/events").json()) << "the listing was answered while the pass waited";
    // The service's stop fails the test when it takes past 10 s; the pass ends at the program's deadline.
}

TEST_F(WatchTest, EventsAreEachUsersOwnAndTheMountPointNamedIsChecked)
{
    const std::vector<std::string> mps = storeAutomaticMounts({{"mine", self_}, {"theirs", "other"}}, "1");
    {
        // This first service runs while the user is still an administrator and so sees both users'
        // events. The block ends it before the group file changes; the second service is then
        // asked without polling, so the events have to outlast the process that recorded them.
        Service service;
        eventsOnceTrue(service, "", [&](const Json &seen) {
            return tellsOf(seen, mps[0], "mounted") && tellsOf(seen, mps[1], "mounted");
        });
    }
    root_.writeFile("/etc/group", "administrators:x:101:\n");   // the test's user is no longer one
    Service service;
    const Json own = service.get("/v1/events").json();
    EXPECT_TRUE(tellsOf(own, mps[0], "mounted")) << own.dump();
    EXPECT_FALSE(tellsOf(own, mps[1], "mounted")) << "another user's mount is not told: " << own.dump();
    struct Case {
        // A string and not a pointer, because the queries are put together from temporaries that
        // are gone once the array is built.
        std::string query;
        int status;
        const char *field;
    };
    // Another user's mount and one that does not exist get the same 404 and field, so the answer
    // does not give away which it was. A repeated or unknown parameter is a malformed request
    // instead, hence 400.
    const Case cases[] = {
        {"?mount_point=" + mps[1], 404, "mount_point"},   // another user's: as if there were none
        {"?mount_point=" + share_.path + "/none", 404, "mount_point"},
        {"?mount_point=" + mps[0] + "&mount_point=" + mps[1], 400, "mount_point"},
        {"?since=0", 400, "since"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        const TextAnswer refused = service.get("/v1/events" + c.query);
        EXPECT_EQ(c.status, refused.status) << refused.body;
        EXPECT_EQ(c.field, refused.json().value("field", "")) << refused.body;
    }
    const TextAnswer mine = service.get("/v1/events?mount_point=" + mps[0] + "/");
    EXPECT_EQ(200, mine.status) << "a trailing slash names the same mount: " << mine.body;
}

} // namespace
} // namespace zelk::test
