/*
 * commands.h - the subcommands of zelkmount.
 *
 * Each add*Command registers one subcommand (its options, its help) on the
 * application; its callback runs the command and leaves the exit status in
 * the context. A command that changes the configuration opens it with
 * ConfigSession::Access::Change, which holds the command's lock until the
 * session is closed.
 */
#ifndef ZELK_TOOLS_COMMANDS_H
#define ZELK_TOOLS_COMMANDS_H

#include <CLI/CLI.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config_session.h"
#include "program_plan.h"
#include "zelkmount.h"

namespace zelk::cli {

struct CommandContext {
    GlobalOptions global;
    int exitCode = 0;
};

void addListCommand(CLI::App &app, CommandContext &context);
void addCheckCommand(CLI::App &app, CommandContext &context);   /* check: the health of configured mounts */
void addEventsCommand(CLI::App &app, CommandContext &context);  /* events: what the watch did to each mount */
void addAddCommand(CLI::App &app, CommandContext &context);
void addMountCommands(CLI::App &app, CommandContext &context);    /* umount, forget, remount, volume */
void addBatchCommands(CLI::App &app, CommandContext &context);    /* mount-all, umount-all */
void addPrivilegeCommand(CLI::App &app, CommandContext &context);
void addStateCommands(CLI::App &app, CommandContext &context);    /* export, apply */
void addHelpCommand(CLI::App &app, CommandContext &context);      /* help [COMMAND...] */

/* Whether every command word of the line names a command; when one does not,
 * says so with the closest name (exit 2 follows). Options and their values are
 * skipped as the parser will read them; it judges the rest of the line. */
bool commandWordsAreKnown(CLI::App &app, int argc, const char *const *argv);
/* The parser's refusal as the command writes it: "zelkmount COMMAND: what",
 * then where to find the usage. */
std::string usageFailure(const CLI::App *app, const CLI::Error &error);

/* A number of seconds from low to high, refused as "--NAME: 0 to 86400
 * seconds, not X" (a range in plain numbers, whatever the type's limits). */
CLI::Validator secondsBetween(double low, double high);
/* A word from choices, in any case, taken as listed; else "\"WORD\" is not one
 * of A, B, C". */
CLI::Validator oneOf(std::vector<std::string> choices);
/* The longest wait or deadline an option takes: a day. More is a typing
 * slip, not a wait anyone means. */
constexpr double kMostSecondsToWait = 86400;

/* The --type selector of the batch commands: iso, nfs, cifs, remote, all. */
CLI::Option *addTypeOption(CLI::App &command, std::string *type);
_mount_type_ typeSelector(const std::string &name);

/* The name of the user running the command, the actor of a mount that names
 * none; "" when that user has no name. */
std::string runningUserName();

/* A record made from a stored section, as the batch operations make it
 * (Conf::createRecord, then init). Null with why filled when that fails. */
std::unique_ptr<Record> recordOf(const Section &section, std::string *why);

/* Prints the unmount runs of a stored section for a dry run (or why none). */
void printUmountPlan(const Section &section);

/* The mount points of the system mount table, read once. */
class MountTable {
public:
    /* An unreadable table is empty, as for Section::isMounted. */
    static MountTable read();
    /* Whether the section is mounted, as Section::isMounted judges it. */
    bool contains(const Section &section) const;

private:
    std::vector<std::string> dirs_;   /* sorted */
};

} // namespace zelk::cli

#endif /* ZELK_TOOLS_COMMANDS_H */
