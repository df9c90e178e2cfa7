// zelkmount check: the health of configured mounts, as a table or as JSON.
#include <stdio.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "report.h"
#include "service_client.h"
#include "text_table.h"

namespace zelk::cli {
namespace {

// Checks configured mounts and prints their health as JSON or a table, with an exit status drawn
// from the same results. The work takes one of two routes: the direct one opens the configuration
// read-only, picks sections, checks them in turn and turns the outcomes into JSON views, while the
// other asks the service for such views. Both end in printReport, so output and exit status follow
// the same rules. The direct route keeps pointers into the session's configuration, so its views
// must be built while that session is open.
constexpr int kDefaultTimeoutSeconds = 5;
constexpr int kMaxTimeoutSeconds = 300;

struct CheckOptions {
    std::vector<std::string> mountPoints;
    int timeoutSeconds = kDefaultTimeoutSeconds;
    bool json = false;
    bool repair = false;
};

using Json = nlohmann::ordered_json;

/* One mount's check: the library's answer, or why it could not give one. */
struct Checked {
    const Section *section;
    // While this is false, health holds only its initial value and must not be shown; viewsOf then
    // passes null in its place.
    bool answered = false;
    _mount_health_ health = MNT_HEALTH_NOT_MOUNTED;
    std::string failure;
};

std::string textOr(const char *value, const char *absent)
{
    return value && *value ? value : absent;
}

/* The sections to check into *out: every one in file order when none is named.
 * False after a message naming each mount point given that is not configured. */
bool selectSections(Conf &conf, const std::vector<std::string> &mountPoints, std::vector<const Section *> *out)
{
    if (mountPoints.empty()) {
        out->assign(conf.getSectionBegin(), conf.getSectionEnd());
        return true;
    }
    // The loop goes on after an unknown name, so one run reports them all: with only /a
    // configured, "/a /x /y" gives two messages and then false.
    bool allKnown = true;
    for (const std::string &mountPoint : mountPoints) {
        const Section *section = findSection(conf, mountPoint);
        if (section == nullptr) {
            reportNoSuchMount(mountPoint);
            allKnown = false;
        } else if (std::find(out->begin(), out->end(), section) == out->end()) {
            // Sections are compared by pointer, so two names that findSection resolves to the same
            // section give one check, at the place of the first.
            out->push_back(section);
        }
    }
    return allKnown;
}

/* The checks side by side, as many at once as the configuration says; each
 * one that could not be made is told, in the order of the sections. */
std::vector<Checked> checkAll(const Conf &conf, const std::vector<const Section *> &sections, int deadlineMs)
{
    std::vector<HealthCheck> found = zelkCheckHealthEach(sections, deadlineMs, conf.mountParallelism());
    std::vector<Checked> results;
    for (size_t i = 0; i < sections.size() && i < found.size(); ++i) {
        Checked checked{sections[i], found[i].answered, found[i].health, found[i].failure};
        if (!checked.answered)
            reportError("cannot check " + textOr(sections[i]->getKey(), "a mount without mount point") + ": " +
                        checked.failure);
        results.push_back(std::move(checked));
    }
    return results;
}

/* The library's health views of the results (Section::healthView). */
Json viewsOf(const std::vector<Checked> &results)
{
    Json list = Json::array();
    MountView view;
    for (const Checked &checked : results) {
        checked.section->healthView(checked.answered ? &checked.health : nullptr, checked.failure.c_str(), &view);
        Json mount = Json::object();
        zelkViewToJson(view, mount);
        list.push_back(std::move(mount));
    }
    return list;
}

void printJson(const Json &views)
{
    // Paths need not be UTF-8; such bytes are shown as U+FFFD rather than failing the report.
    printf("%s\n", views.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

std::string cellOf(const Json &view, const char *key)
{
    const std::string text = textField(view, key);
    return text.empty() ? "-" : text;
}

void printTable(const Json &views)
{
    std::vector<TableRow> rows{{"HEALTH", "TYPE", "MOUNTPOINT", "SOURCE"}};
    // The health is the library's own word, blanks and all ("not mounted").
    const auto word = [](const Json &view, const char *key) {
        return zelkEscapeText(cellOf(view, key), ZELK_ESCAPE_WORD);
    };
    for (const Json &view : views)
        rows.push_back({cellOf(view, "health"), word(view, "type"), word(view, "mount_point"), word(view, "source")});
    zelk::cli::printTable(rows, false);
}

/* The report, and its exit status: 0 only when every mount checked is ok. */
int printReport(const Json &views, const CheckOptions &options)
{
    if (options.json)
        printJson(views);
    else
        printTable(views);
    // With no mounts at all this is true, so an empty report exits with kExitOk. A mount that
    // could not be checked has no ok text and counts as failed.
    bool allOk = std::all_of(views.begin(), views.end(),
                             [](const Json &view) { return textField(view, "health") == zelkHealthText(MNT_HEALTH_OK); });
    return allOk ? kExitOk : kExitMountFailed;
}

/* The check through the service: the mounts the caller may see, or each one
 * named, checked there. */
int runCheckViaService(const CheckOptions &options)
{
    std::vector<std::string> asked = options.mountPoints;
    // One empty name makes the loop run once, and the query then leaves out mount_point to ask for
    // every visible mount.
    if (asked.empty())
        asked.emplace_back();
    Json views = Json::array();
    int refused = kExitOk;
    for (const std::string &mountPoint : asked) {
        std::vector<std::pair<std::string, std::string>> query{{"timeout", std::to_string(options.timeoutSeconds)}};
        if (!mountPoint.empty())
            query.emplace_back("mount_point", mountPoint);
        ServiceAnswer answer;
        if (!askService("GET", "/v1/health" + queryOf(query), nullptr, &answer))
            return kExitFailure;
        if (answer.status != 200 || !answer.body.is_array()) {
            // A refusal does not end the loop, so later names are still asked; the last refusal
            // sets the exit status.
            refused = reportServiceRefusal(answer);
            continue;
        }
        for (const Json &view : answer.body) {
            // A mount named twice is checked once, as the direct check does.
            if (std::find(views.begin(), views.end(), view) != views.end())
                continue;
            if (view.contains("error") && !textField(view, "error").empty())
                reportError("cannot check " + cellOf(view, "mount_point") + ": " + textField(view, "error"));
            views.push_back(view);
        }
    }
    // One refused name withholds the whole report, much as the direct route stops at an unknown
    // mount point.
    if (refused != kExitOk)
        return refused;
    return printReport(views, options);
}

// ---- check --repair ----

/* Whether the pass left nothing failing: every mount ok, or made so. */
bool nothingLeftFailing(const RepairReport &report)
{
    return std::all_of(report.mounts.begin(), report.mounts.end(), [](const RepairOutcome &outcome) {
        return outcome.result == REPAIR_MADE ||
               (outcome.result == REPAIR_NOTHING_DONE && (outcome.action == REPAIR_NONE || outcome.action == REPAIR_WAIT_FOR_SERVER));
    });
}

void printRepairTable(const RepairReport &report)
{
    std::vector<TableRow> rows{{"HEALTH", "ACTION", "RESULT", "MOUNTPOINT", "WHY"}};
    // The library's words stand as they are, blanks and all; the reason ends the line.
    for (const RepairOutcome &outcome : report.mounts)
        rows.push_back({outcome.checked ? zelkHealthText(outcome.health) : "-", zelkRepairActionText(outcome.action),
                        zelkRepairResultText(outcome.result), zelkEscapeText(outcome.mountPoint, ZELK_ESCAPE_WORD),
                        outcome.why.empty() ? "-" : zelkEscapeText(outcome.why)});
    zelk::cli::printTable(rows, false);
}

/* The watch's pass, run here: every configured mount checked and repaired
 * under the configuration lock. Only as root: it runs the mount programs. */
int runRepair(const CheckOptions &options, const GlobalOptions &global)
{
    if (usesService(global)) {
        reportError("--repair runs the mount programs, so only root runs it; zelkmountd's watch repairs every "
                    "watch_interval seconds");
        return kExitFailure;
    }
    RepairSettings settings;
    settings.healthDeadlineMs = options.timeoutSeconds * 1000;
    settings.lockWaitSeconds = global.lockWaitSeconds;
    settings.confPath = ConfigSession::path();
    RepairReport report;
    clearErrorState();
    switch (Conf::repairMounts(nullptr, settings, &report)) {
    case REPAIR_RUN_DONE:
        break;
    case REPAIR_RUN_BUSY:
        reportError("the configuration is busy: " + report.why);
        return kExitBusy;
    case REPAIR_RUN_REFUSED:
    case REPAIR_RUN_FAILED:
        reportError(report.why);
        return kExitFailure;
    }
    if (options.json) {
        Json object = Json::object();
        zelkRepairReportToJson(report, object);
        printJson(object);
    } else {
        printRepairTable(report);
    }
    return nothingLeftFailing(report) ? kExitOk : kExitMountFailed;
}

int runCheck(const CheckOptions &options, const GlobalOptions &global)
{
    if (options.repair)
        return runRepair(options, global);
    if (usesService(global))
        return runCheckViaService(options);
    ConfigSession session(global);
    if (int failed = session.open(ConfigSession::Access::ReadOnly))
        return failed;
    std::vector<const Section *> sections;
    if (!selectSections(session.conf(), options.mountPoints, &sections))
        return kExitRefused;
    std::vector<Checked> results = checkAll(session.conf(), sections, options.timeoutSeconds * 1000);
    if (results.size() != sections.size()) {
        reportError("cannot check: out of memory");
        return kExitFailure;
    }
    return printReport(viewsOf(results), options);
}

} // namespace

void addCheckCommand(CLI::App &app, CommandContext &context)
{
    auto options = std::make_shared<CheckOptions>();
    CLI::App *command = app.add_subcommand(
        "check", "Check whether configured mounts are mounted where they should be and answer; reads only and "
                 "takes no lock, unless --repair.");
    command->footer(
        "Health: \"ok\"; \"stale\" (the server no longer knows the mount); \"unreachable\" (no answer "
        "within the timeout, or a network error); \"not mounted\"; \"mounted elsewhere\" (its source is "
        "mounted on another folder); \"holding another source\" (something else is mounted there). Exit "
        "status 0 only when every mount checked is ok, else 4; 3 when a mount point named is not configured. "
        "With --repair: 0 when no mount is left failing (each ok, repaired, or not automatic and not mounted), "
        "4 when one failed, waits for its server, was left alone or could not be checked, 5 when the "
        "configuration stayed busy, 1 when it cannot be read or saved.");
    CLI::Option *named = command->add_option("mount-points", options->mountPoints, "Configured mount points to check")
                             ->type_name("MOUNT_POINT");
    command
        ->add_option("--timeout", options->timeoutSeconds,
                     "Seconds a mounted folder has to answer (1 to 300, default 5); each mount is asked in a "
                     "process of its own, which is stopped when the time is up")
        ->type_name("SECONDS")
        ->check(secondsBetween(1, kMaxTimeoutSeconds));
    command->add_flag("--json", options->json,
                      "One JSON array of objects with the keys mount_point, type, source, health (null when it "
                      "could not be checked) and error (why not, else null); with --repair one object: mounts "
                      "(mount_point, health, action, result, why) and the counts mounts_made, mounts_failed, "
                      "recoveries_made, recoveries_failed, probes_made, notified");
    command
        ->add_flag("--repair", options->repair,
                   "Repair every configured mount as zelkmountd's watch does, as root and under the configuration "
                   "lock (--lock-wait): a stale one is unmounted (lazily when it is busy or the unmount hangs, "
                   "never forced) and mounted again; an automatic one that is not mounted is mounted, and an "
                   "unreachable one recovered, once its server answers; one mounted elsewhere is only told")
        ->excludes(named);
    command->callback([options, &context] {
        setCommandName("check");
        context.exitCode = runCheck(*options, context.global);
    });
}

} // namespace zelk::cli
