// zelkmount list: the configured mounts, as a table of chosen columns or as JSON.
#include <ctype.h>
#include <stdio.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "report.h"
#include "text_table.h"

namespace zelk::cli {
namespace {

/* One column of the table: its name (as -o takes it and the heading shows it),
 * what it holds, and its value for a mount. */
struct Column {
    const char *name;
    const char *help;
    std::string (*value)(const Section &section, const MountTable &table);
};

struct ListOptions {
    bool json = false;
    std::string type = "all";
    std::string mountPoint;
    bool noHeadings = false;
    bool raw = false;
    std::vector<const Column *> columns;
};

using Json = nlohmann::ordered_json;

/* One mount as the JSON listing shows it (Section::listView), into a reused
 * object (its keys keep their places, so nothing is allocated for them again). */
void fillMountObject(const Section &section, const MountTable &table, MountView &view, Json &mount)
{
    section.listView(table.contains(section), &view);
    zelkViewToJson(view, mount);
}

/* One array of objects, written one object at a time: a listing of many
 * mounts never holds the whole document. */
void printJson(const std::vector<const Section *> &sections, const MountTable &table)
{
    Json mount = Json::object();
    MountView view;
    std::string text;
    std::string indented;
    const char *separator = "\n";
    fputs("[", stdout);
    for (const Section *section : sections) {
        fillMountObject(*section, table, view, mount);
        // Paths need not be UTF-8; such bytes are shown as U+FFFD rather than failing the listing.
        text = mount.dump(2, ' ', false, Json::error_handler_t::replace);
        indented.assign(separator).append("  ");
        for (char c : text) {
            if (c == '\n')
                indented.append("\n  ");
            else
                indented.push_back(c);
        }
        fwrite(indented.data(), 1, indented.size(), stdout);
        separator = ",\n";
    }
    fputs(sections.empty() ? "]\n" : "\n]\n", stdout);
}

std::string textOrDash(const char *value)
{
    return value && *value ? value : "-";
}

std::string yesNo(bool value)
{
    return value ? "yes" : "no";
}

/* Seconds since 1970 as local time, "2026-12-24T21:13:05+0000". */
std::string dateText(long date)
{
    if (date < 0)
        return "-";
    time_t seconds = static_cast<time_t>(date);
    struct tm local {};
    char text[64];
    if (localtime_r(&seconds, &local) == nullptr || strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S%z", &local) == 0)
        return std::to_string(date);
    return text;
}

const Column kColumns[] = {
    {"TYPE", "iso, nfs or cifs, as stored",
     [](const Section &s, const MountTable &) { return textOrDash(s.getAttr("type")); }},
    {"AUTO", "yes when the boot pass mounts it",
     [](const Section &s, const MountTable &) { return yesNo(s.isAutoMount()); }},
    {"STATUS", "what the last operation stored: connected, disconnected, fail, fail_reach_limit",
     [](const Section &s, const MountTable &) { return textOrDash(s.getAttr("status")); }},
    {"MOUNTED", "yes when it is in the mount table now",
     [](const Section &s, const MountTable &t) { return yesNo(t.contains(s)); }},
    {"ACTOR", "the user the mount is for",
     [](const Section &s, const MountTable &) { return textOrDash(s.getAttr("actor")); }},
    {"MOUNTPOINT", "the folder it is mounted on",
     [](const Section &s, const MountTable &) { return textOrDash(s.getKey()); }},
    {"SOURCE", "the image file, HOST:/EXPORT or //HOST/SHARE",
     [](const Section &s, const MountTable &) { return textOrDash(s.getAttr("source")); }},
    {"DATE", "when the last operation stored its status (local time)",
     [](const Section &s, const MountTable &) { return dateText(s.getDate()); }},
    {"OPTIONS", "the further mount options",
     [](const Section &s, const MountTable &) { return textOrDash(s.getAttr("advance options")); }},
    {"ACCOUNT", "the account on the server (cifs)",
     [](const Section &s, const MountTable &) { return textOrDash(s.getAttr("account")); }},
    {"CHARSET", "the character set of the share's names (cifs)",
     [](const Section &s, const MountTable &) { return textOrDash(s.getAttr("charset")); }},
    {"NFSVERSION", "the NFS protocol version (nfs)",
     [](const Section &s, const MountTable &) { return textOrDash(s.getAttr("version")); }},
    {"PROTOCOL", "the transport, tcp or udp (nfs)",
     [](const Section &s, const MountTable &) { return textOrDash(s.getAttr("protocol")); }},
};

const char kDefaultColumns[] = "TYPE,AUTO,STATUS,MOUNTED,ACTOR,MOUNTPOINT,SOURCE";

const Column *columnNamed(std::string name)
{
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return toupper(c); });
    for (const Column &column : kColumns)
        if (name == column.name)
            return &column;
    return nullptr;
}

/* The columns of a -o list ("TYPE,MOUNTPOINT"; "+DATE" adds to the default
 * ones), or why it is refused. */
std::string parseColumns(const std::string &list, std::vector<const Column *> *columns)
{
    std::string names = list;
    if (!names.empty() && names[0] == '+')
        names = std::string(kDefaultColumns) + "," + names.substr(1);
    std::vector<const Column *> parsed;
    size_t start = 0;
    while (start <= names.size()) {
        size_t comma = std::min(names.find(',', start), names.size());
        std::string name = names.substr(start, comma - start);
        const Column *column = columnNamed(name);
        if (column == nullptr)
            return name.empty() ? "an empty column name in \"" + list + "\""
                                : "unknown column \"" + name + "\" (\"zelkmount list --help\" lists them)";
        parsed.push_back(column);
        start = comma + 1;
    }
    *columns = std::move(parsed);
    return "";
}

void printSections(const std::vector<const Section *> &sections, const MountTable &table, const ListOptions &options)
{
    std::vector<TableRow> rows;
    if (!options.noHeadings) {
        rows.emplace_back();
        for (const Column *column : options.columns)
            rows.back().push_back(column->name);
    }
    for (const Section *section : sections) {
        rows.emplace_back();
        for (const Column *column : options.columns)
            rows.back().push_back(escapedCell(column->value(*section, table)));
    }
    printTable(rows, options.raw);
}

/* The mounts the options ask for, in file order: of the kind, as the
 * library's type rule places them, and on the mount point when one is given.
 * False after the message when no mount is configured on that mount point. */
bool selectMounts(Conf &conf, const ListOptions &options, std::vector<const Section *> *sections)
{
    const _mount_type_ type = typeSelector(options.type);
    const Section *only = nullptr;
    if (!options.mountPoint.empty()) {
        only = findSection(conf, options.mountPoint);
        if (only == nullptr) {
            reportError("no mount is configured on " + normalizeMountPoint(options.mountPoint));
            return false;
        }
    }
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
        const Section *section = *it;
        if ((only == nullptr || section == only) && section->isBelongType(type))
            sections->push_back(section);
    }
    return true;
}

int runList(const ListOptions &options, const GlobalOptions &global)
{
    ConfigSession session(global);
    if (int failed = session.open(ConfigSession::Access::ReadOnly))
        return failed;
    std::vector<const Section *> sections;
    if (!selectMounts(session.conf(), options, &sections))
        return kExitRefused;
    MountTable table = MountTable::read();
    if (options.json)
        printJson(sections, table);
    else
        printSections(sections, table, options);
    return kExitOk;
}

std::string columnsHelp()
{
    std::string help = "The columns, in this order, separated by commas (default " + std::string(kDefaultColumns) +
                       "; \"+NAME,...\" adds to the default ones):";
    for (const Column &column : kColumns)
        help += std::string("\n  ") + column.name + ": " + column.help;
    return help;
}

} // namespace

void addListCommand(CLI::App &app, CommandContext &context)
{
    auto options = std::make_shared<ListOptions>();
    parseColumns(kDefaultColumns, &options->columns);
    CLI::App *list = app.add_subcommand("list", "List every configured mount; reads only, takes no lock.");
    CLI::Option *json = list->add_flag(
        "--json", options->json,
        "One JSON array of objects with the keys type, source, mount_point, actor, auto_mount, status, mounted, "
        "date, options, account, charset, nfs_version, protocol; values as stored, unescaped");
    addTypeOption(*list, &options->type);
    list->add_option("--mount-point", options->mountPoint, "Only the mount on this mount point")
        ->type_name("PATH");
    list->add_flag("-n,--noheadings", options->noHeadings, "No heading line")->excludes(json);
    list->add_flag("-r,--raw", options->raw, "Cells separated by one blank, not aligned")->excludes(json);
    list->add_option_function<std::string>(
            "-o,--output",
            [options](const std::string &names) {
                std::string refused = parseColumns(names, &options->columns);
                if (!refused.empty())
                    throw CLI::ValidationError("--output", refused);
            },
            columnsHelp())
        ->type_name("COLUMNS")
        ->excludes(json);
    list->footer("In the table a blank, a backslash, a control character (invisible and bidirectional ones "
                 "included) or a byte that is no UTF-8 is written as \\xHH (\"/vol1/share/my\\x20disc\"), as findmnt writes them; --json shows values "
                 "as they are.");
    list->callback([options, &context] {
        setCommandName("list");
        context.exitCode = runList(*options, context.global);
    });
}

} // namespace zelk::cli
