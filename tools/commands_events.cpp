// zelkmount events: what the watch found and did to each mount, as a table or
// as JSON, the library's words and nothing else.
#include <stdio.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "report.h"
#include "service_client.h"
#include "text_table.h"

namespace zelk::cli {
namespace {

using Json = nlohmann::ordered_json;

// One run's command line: the parser fills it through the pointers given in addEventsCommand, and
// an empty mountPoint asks for the events of every mount.
struct EventsOptions {
    std::string mountPoint;
    bool json = false;
};

/* Local time, to the second, as a table cell. */
std::string timeCell(long long seconds)
{
    const time_t when = static_cast<time_t>(seconds);
    struct tm local {};
    char text[32];
    // A time that has no calendar form, such as one whose year does not fit struct tm, is shown as
    // its plain number of seconds. A four-digit year takes 19 characters, well within the 32.
    if (localtime_r(&when, &local) == nullptr || strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local) == 0)
        return std::to_string(seconds);
    return text;
}

std::string cellOf(const Json &event, const char *key)
{
    const std::string text = textField(event, key);
    return text.empty() ? "-" : text;
}

// Both routes end here with a JSON array, so the service's answer and a direct read are written
// alike.
void printEvents(const Json &events, bool json)
{
    if (json) {
        // Paths need not be UTF-8; such bytes are shown as U+FFFD rather than failing the report.
        printf("%s\n", events.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
        return;
    }
    std::vector<TableRow> rows{{"TIME", "WHAT", "MOUNTPOINT", "WHY"}};
    // What happened is the library's own words, blanks and all; the reason ends the line.
    for (const Json &event : events) {
        // The key is looked for first because operator[] on a const object must not be given an
        // absent one. An event without a numeric time counts as 0 and so shows the start of 1970
        // in local time.
        const long long time = event.contains("time") && event["time"].is_number() ? event["time"].get<long long>() : 0;
        rows.push_back({timeCell(time), zelkEscapeText(cellOf(event, "what")),
                        zelkEscapeText(cellOf(event, "mount_point"), ZELK_ESCAPE_WORD),
                        zelkEscapeText(cellOf(event, "why"))});
    }
    zelk::cli::printTable(rows, false);
}

int runEventsViaService(const EventsOptions &options)
{
    std::vector<std::pair<std::string, std::string>> query;
    if (!options.mountPoint.empty())
        query.emplace_back("mount_point", options.mountPoint);
    ServiceAnswer answer;
    if (!askService("GET", "/v1/events" + queryOf(query), nullptr, &answer))
        return kExitFailure;
    // A 200 whose body is no array is turned away as well, so printEvents only ever walks an
    // array.
    if (answer.status != 200 || !answer.body.is_array())
        return reportServiceRefusal(answer);
    printEvents(answer.body, options.json);
    return kExitOk;
}

int runEvents(const EventsOptions &options, const GlobalOptions &global)
{
    if (usesService(global))
        return runEventsViaService(options);
    ConfigSession session(global);
    // A nonzero result is already the exit status, so it is passed on as it is.
    if (int failed = session.open(ConfigSession::Access::ReadOnly))
        return failed;
    // Stays null when no mount point was given, which leaves the read unfiltered.
    const char *only = nullptr;
    if (!options.mountPoint.empty()) {
        const Section *section = findSection(session.conf(), options.mountPoint);
        if (section == nullptr) {
            reportNoSuchMount(options.mountPoint);
            return kExitRefused;
        }
        // The filter is the key as the section holds it, not the text typed.
        only = section->getKey();
    }
    std::vector<MountEvent> events;
    // Cleared just before the read, so that an error told below is not left over from an earlier
    // call.
    clearErrorState();
    if (session.conf().readEvents(nullptr, only, &events) != 0) {
        reportErrorState("cannot read the events");
        return kExitFailure;
    }
    // The events take the JSON form here even for the table, since printEvents reads its cells by
    // key.
    Json list = Json::array();
    for (const MountEvent &event : events) {
        Json object = Json::object();
        zelkEventToJson(event, object);
        list.push_back(std::move(object));
    }
    printEvents(list, options.json);
    return kExitOk;
}

} // namespace

void addEventsCommand(CLI::App &app, CommandContext &context)
{
    // Shared because the parser writes into these fields, and the callback reads them, after this
    // function has returned; the callback's copy of the pointer keeps them alive. The context is
    // held by reference and must outlive the parsing.
    auto options = std::make_shared<EventsOptions>();
    CLI::App *command = app.add_subcommand(
        "events", "Show what the watch found and did to each configured mount, oldest first; reads only, takes "
                  "no lock.");
    command->footer("Each mount keeps its last 32 events; those of a forgotten mount go. A user sees the events of "
                    "her own mounts alone. Exit status 0; 3 when the mount point named is not configured; 1 when "
                    "the events cannot be read.");
    command->add_option("mount-point", options->mountPoint, "Only the events of this configured mount point")
        ->type_name("MOUNT_POINT");
    command->add_flag("--json", options->json,
                      "One JSON array of objects with the keys time (seconds since 1970), mount_point, what and "
                      "why (null when none)");
    command->callback([options, &context] {
        setCommandName("events");
        context.exitCode = runEvents(*options, context.global);
    });
}

} // namespace zelk::cli
