// zelkmount export and apply: the configured mounts as a declared state, and
// making a declared state true.
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "program_plan.h"
#include "report.h"
#include "service_client.h"
#include "state_file.h"

namespace zelk::cli {
namespace {

using Json = nlohmann::ordered_json;

// Parsing writes straight into these fields, so each default holds when its option is not given.
struct ExportOptions {
    std::string type = "all";
    bool json = false;
};

// One object serves the dry run and the real one: prune reaches both planApply and applyState, so
// the plan shown covers the same mounts as the change.
struct ApplyOptions {
    std::string file;
    bool prune = false;
    bool dryRun = false;
    bool json = false;
};

// Mount points and options need not be valid UTF-8, and a strict dump would throw on such bytes;
// with replace they come out as U+FFFD and the rest of the document survives.
void writeJson(const Json &document)
{
    printf("%s\n", document.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

/* Both act on this appliance's own configuration: through the service a
 * caller could not name a password file the service would then read. */
bool actsDirectly(const GlobalOptions &global)
{
    if (!usesService(global))
        return true;
    reportError("acts on the configuration directly: run it as root (not through the service)");
    return false;
}

// Standard output carries only the JSON document; everything else goes through the error reports,
// so the output can be redirected into a state file.
int runExport(const ExportOptions &options, const GlobalOptions &global)
{
    if (!actsDirectly(global))
        return kExitFailure;
    ConfigSession session(global);
    if (int failed = session.open(ConfigSession::Access::ReadOnly))
        return failed;
    DeclaredState state;
    std::vector<std::string> skipped;
    // Cleared first so that the message below cannot tell an error left over from an earlier call.
    clearErrorState();
    if (session.conf().declaredState(typeSelector(options.type), &state, &skipped) != 0) {
        reportErrorState("cannot export the mounts");
        return kExitFailure;
    }
    // A skipped mount is only told: the export still writes the others and exits 0.
    for (const std::string &mountPoint : skipped)
        reportError("not exported: the mount on " + mountPoint + ": its type is not recognised");
    writeJson(stateFileOf(state));
    return kExitOk;
}

// The one test behind every "changed" in text and JSON. A forgotten or unmounted mount counts as
// much as an added one.
bool changes(const ApplyStep &step)
{
    return step.action != APPLY_UNCHANGED;
}

// Joins the field names: {"source", "options"} gives "source, options", and no differences give an
// empty text.
std::string differencesText(const ApplyStep &step)
{
    std::string text;
    for (const std::string &field : step.differences)
        text += (text.empty() ? "" : ", ") + field;
    return text;
}

/* "# change /vol1/share/x (source, options)" and the runs it would make. */
void printStepPlan(const ApplyStep &step)
{
    // Unchanged steps print nothing here; printDryRun tells it once when that holds for the whole
    // plan.
    if (!changes(step))
        return;
    std::string note = std::string(zelkApplyActionName(step.action)) + " " + step.mountPoint;
    if (!step.differences.empty())
        note += " (" + differencesText(step) + ")";
    printPlanNote(note);
    for (size_t i = 0; i < step.runs.size(); ++i) {
        // The runs do not say which kind they are, so it follows from the action and the position.
        // A change with two runs is an unmount (i = 0) and then a mount (i = 1); a change with a
        // single run is a mount only.
        const bool unmounts = step.action == APPLY_UNMOUNT || step.action == APPLY_FORGET ||
                              (step.action == APPLY_CHANGE && i == 0 && step.runs.size() == 2);
        if (unmounts)
            printUmountStep(step.runs[i]);
        else
            printMountStep(step.runs[i]);
    }
    // An add without runs would otherwise show no sign that the mount is only written to the
    // configuration.
    if (step.action == APPLY_ADD && step.runs.empty())
        printPlanNote("then " + step.mountPoint + " would be stored, not mounted");
    if (step.action == APPLY_FORGET)
        printPlanNote("then " + step.mountPoint + " would be forgotten");
}

// The part that the dry run and the real run share: the first adds "runs" to it, the second "done"
// and "error". The JSON type is ordered, so keys appear in the order they are set here.
Json stepJson(const ApplyStep &step)
{
    Json entry = Json::object();
    entry["mount_point"] = step.mountPoint;
    entry["action"] = zelkApplyActionName(step.action);
    entry["changed"] = changes(step);
    entry["differences"] = step.differences;
    return entry;
}

// Exits 0 whether or not something would change; a script tells the two apart by "changed" in the
// JSON.
int printDryRun(const std::vector<ApplyStep> &plan, bool json)
{
    // Worked out ahead of the output because "changed" is set before the mounts are walked.
    bool anyChange = false;
    for (const ApplyStep &step : plan)
        anyChange = anyChange || changes(step);
    if (json) {
        Json document = Json::object();
        document["changed"] = anyChange;
        document["dry_run"] = true;
        Json mounts = Json::array();
        for (const ApplyStep &step : plan) {
            Json entry = stepJson(step);
            Json runs = Json::array();
            for (const DryRunStep &run : step.runs) {
                Json object = Json::object();
                zelkStepToJson(run, object);
                runs.push_back(std::move(object));
            }
            entry["runs"] = std::move(runs);
            mounts.push_back(std::move(entry));
        }
        document["mounts"] = std::move(mounts);
        writeJson(document);
        return kExitOk;
    }
    for (const ApplyStep &step : plan)
        printStepPlan(step);
    if (!anyChange)
        printLine("nothing to change: the mounts are as declared");
    return kExitOk;
}

// The text for a step that succeeded. The empty result belongs to APPLY_UNCHANGED, which
// reportOutcomes filters out with changes() before it calls this.
std::string doneText(const ApplyStep &step)
{
    switch (step.action) {
    case APPLY_ADD:
        return "added " + step.mountPoint;
    case APPLY_CHANGE:
        return "changed " + step.mountPoint + " (" + differencesText(step) + ")";
    case APPLY_MOUNT:
        return "mounted " + step.mountPoint;
    case APPLY_UNMOUNT:
        return "unmounted " + step.mountPoint;
    case APPLY_FORGET:
        return "unmounted and forgot " + step.mountPoint;
    case APPLY_UNCHANGED:
        break;
    }
    return "";
}

/* What was done, step by step; the plan computed under the same lock says
 * what differed. */
void reportOutcomes(const std::vector<ApplyStep> &plan, const std::vector<ApplyOutcome> &outcomes, bool json)
{
    bool anyChange = false;
    Json mounts = Json::array();
    // outcomes[i] belongs to plan[i]. With five planned steps and three outcomes, the first three
    // are told and the other two are left out.
    for (size_t i = 0; i < outcomes.size() && i < plan.size(); ++i) {
        const ApplyStep &step = plan[i];
        const ApplyOutcome &outcome = outcomes[i];
        // Counts the planned action, not its success: a change that failed still sets "changed",
        // and "done" tells how it went.
        anyChange = anyChange || changes(step);
        if (json) {
            Json entry = stepJson(step);
            entry["done"] = outcome.done;
            // The key is there either way, null on success, so a reader need not test for it.
            entry["error"] = outcome.done ? Json(nullptr) : Json(outcome.why);
            mounts.push_back(std::move(entry));
        } else if (!outcome.done) {
            reportError(std::string(zelkApplyActionName(step.action)) + " " + step.mountPoint + " failed: " +
                        outcome.why);
        } else if (changes(step)) {
            printLine(doneText(step));
        }
    }
    if (json) {
        Json document = Json::object();
        document["changed"] = anyChange;
        document["dry_run"] = false;
        document["mounts"] = std::move(mounts);
        writeJson(document);
    } else if (!anyChange) {
        printLine("nothing to change: the mounts are as declared");
    }
}

// Used for a refusal by the plan and for one by applyState itself. refusal.entry counts from 0 and
// the message from 1, so index 1 reads "entry 2 (/vol1/share/x): source: ...". The mount point is
// added only when the index lies within the state, and the field only when one is named.
int reportRefusedState(const ApplyOptions &options, const StateWithSecrets &state, const ApplyRefusal &refusal)
{
    std::string entry = "entry " + std::to_string(refusal.entry + 1);
    if (refusal.entry < state.mounts.size())
        entry += " (" + state.mounts[refusal.entry].mountPoint + ")";
    reportError(options.file + ": " + entry + ": " + (refusal.field.empty() ? "" : refusal.field + ": ") +
                refusal.reason + "; nothing was changed");
    return kExitRefused;
}

// The order matters: read the file, open the session, plan, then apply. The session lives until
// the return, so for a real run the lock spans both the plan and the change.
int runApply(const ApplyOptions &options, const GlobalOptions &global)
{
    if (!actsDirectly(global))
        return kExitFailure;
    StateWithSecrets state;
    std::string why;
    bool unreadable = false;
    // Read before the session opens, so waiting for standard input does not hold the lock, and a
    // bad file ends the command without touching the configuration. A file that cannot be read
    // exits 1, one whose content is refused exits 3.
    if (!readStateFile(options.file, runningUserName(), &state, &why, &unreadable)) {
        reportError(why + (unreadable ? "" : "; nothing was changed"));
        return unreadable ? kExitFailure : kExitRefused;
    }
    ConfigSession session(global);
    // A dry run opens read-only and so neither waits for the lock nor holds up another command.
    if (int failed = session.open(options.dryRun ? ConfigSession::Access::ReadOnly : ConfigSession::Access::Change))
        return failed;
    Conf &conf = session.conf();
    // Kept for the report after the change: the outcomes carry only done and why, while the
    // action, mount point and differences come from here.
    std::vector<ApplyStep> plan;
    ApplyRefusal refusal;
    clearErrorState();
    if (conf.planApply(state.mounts, options.prune, &plan, &refusal) != 0)
        return reportRefusedState(options, state, refusal);
    if (options.dryRun)
        return printDryRun(plan, options.json);
    std::vector<ApplyOutcome> outcomes;
    const std::string file = ConfigSession::path();
    clearErrorState();
    // applyState gets the path and saves by itself, which is why no session.save() follows.
    const _apply_result_ result = conf.applyState(state.mounts, options.prune, file.c_str(), &outcomes, &refusal);
    switch (result) {
    case APPLY_REFUSED:
        return reportRefusedState(options, state, refusal);
    // Steps may have been carried out before the save failed, so their outcomes are told too. The
    // exit status is 1, for the configuration, and not 4.
    case APPLY_NOT_SAVED:
        reportErrorState("cannot save " + file + "; it holds every step before the one that failed");
        reportOutcomes(plan, outcomes, options.json);
        return kExitFailure;
    case APPLY_FAILED:
        reportOutcomes(plan, outcomes, options.json);
        return kExitMountFailed;
    case APPLY_DONE:
        reportOutcomes(plan, outcomes, options.json);
        return kExitOk;
    }
    return kExitFailure;
}

} // namespace

// The parser keeps raw pointers to the option fields until it has parsed. The callbacks hold the
// shared pointers by value, which keeps those fields alive after this function returns; context is
// held by reference and must outlive the parser's run.
void addStateCommands(CLI::App &app, CommandContext &context)
{
    auto exportOptions = std::make_shared<ExportOptions>();
    CLI::App *exportCommand =
        app.add_subcommand("export", "Write the configured mounts as a declared state, the file apply reads.");
    addTypeOption(*exportCommand, &exportOptions->type);
    exportCommand->add_flag("--json", exportOptions->json,
                            "The state as JSON (the state file is JSON: the output is the same with or without)");
    exportCommand->footer("No password is written: a CIFS entry without password_file or password_env keeps the "
                          "stored one when applied.");
    exportCommand->callback([exportOptions, &context] {
        setCommandName("export");
        context.exitCode = runExport(*exportOptions, context.global);
    });

    auto applyOptions = std::make_shared<ApplyOptions>();
    CLI::App *apply = app.add_subcommand(
        "apply", "Make the mounts match a declared state: add what is missing, change what differs.");
    apply->add_option("FILE", applyOptions->file, "The state file (\"-\": standard input)")->required();
    apply->add_flag("--prune", applyOptions->prune, "Also unmount and forget the mounts the state does not list");
    apply->add_flag("--dry-run", applyOptions->dryRun, "Print what would change and the programs that would run; "
                                                       "change nothing");
    apply->add_flag("--json", applyOptions->json, "Tell per mount what changed, as JSON");
    apply->footer("The whole file is checked first: one refused entry refuses it (exit 3) and nothing changes. "
                  "A state that holds already changes nothing and exits 0.");
    apply->callback([applyOptions, &context] {
        setCommandName("apply");
        context.exitCode = runApply(*applyOptions, context.global);
    });
}

} // namespace zelk::cli
