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
#include "service_client.h"
#include "text_table.h"

namespace zelk::cli {
namespace {

using Json = nlohmann::ordered_json;

/* One column of the table: its name (as -o takes it and the heading shows it),
 * what it holds, and its key in the library's view of a mount (Section::listView). */
struct Column {
    const char *name;
    const char *help;
    const char *key;
};

struct ListOptions {
    bool json = false;
    std::string type = "all";
    std::string mountPoint;
    bool noHeadings = false;
    bool raw = false;
    std::vector<const Column *> columns;
};

/* One mount as the listings show it (Section::listView), into a reused
 * object (its keys keep their places, so nothing is allocated for them again). */
void fillMountObject(const Section &section, const MountTable &table, MountView &view, Json &mount)
{
    section.listView(table.contains(section), &view);
    zelkViewToJson(view, mount);
}

/* Writes one JSON array element, indented as within the array. */
class JsonArrayWriter {
public:
    JsonArrayWriter() { fputs("[", stdout); }
    void add(const Json &mount)
    {
        // Paths need not be UTF-8; such bytes are shown as U+FFFD rather than failing the listing.
        text_ = mount.dump(2, ' ', false, Json::error_handler_t::replace);
        indented_.assign(empty_ ? "\n" : ",\n").append("  ");
        for (char c : text_) {
            if (c == '\n')
                indented_.append("\n  ");
            else
                indented_.push_back(c);
        }
        fwrite(indented_.data(), 1, indented_.size(), stdout);
        empty_ = false;
    }
    void finish() { fputs(empty_ ? "]\n" : "\n]\n", stdout); }

private:
    std::string text_;
    std::string indented_;
    bool empty_ = true;
};

/* One array of objects, written one object at a time: a listing of many
 * mounts never holds the whole document. */
void printJson(const std::vector<const Section *> &sections, const MountTable &table)
{
    Json mount = Json::object();
    MountView view;
    JsonArrayWriter writer;
    for (const Section *section : sections) {
        fillMountObject(*section, table, view, mount);
        writer.add(mount);
    }
    writer.finish();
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
    {"TYPE", "iso, nfs or cifs, as stored", "type"},
    {"AUTO", "yes when the boot pass mounts it", "auto_mount"},
    {"STATUS", "what the last operation stored: connected, disconnected, fail, fail_reach_limit", "status"},
    {"MOUNTED", "yes when it is in the mount table now", "mounted"},
    {"ACTOR", "the user the mount is for", "actor"},
    {"MOUNTPOINT", "the folder it is mounted on", "mount_point"},
    {"SOURCE", "the image file, HOST:/EXPORT or //HOST/SHARE", "source"},
    {"DATE", "when the last operation stored its status (local time)", "date"},
    {"OPTIONS", "the further mount options", "options"},
    {"ACCOUNT", "the account on the server (cifs)", "account"},
    {"CHARSET", "the character set of the share's names (cifs)", "charset"},
    {"NFSVERSION", "the NFS protocol version (nfs)", "nfs_version"},
    {"PROTOCOL", "the transport, tcp or udp (nfs)", "protocol"},
};

/* A cell of the table from a field of the view: texts as they are ("-" when
 * absent or empty), flags as yes or no, the date as local time. */
std::string cellOf(const Json &mount, const Column &column)
{
    auto found = mount.find(column.key);
    if (found == mount.end() || found->is_null())
        return "-";
    if (found->is_boolean())
        return found->get<bool>() ? "yes" : "no";
    if (found->is_number_integer())
        return dateText(found->get<long>());
    if (found->is_string() && !found->get_ref<const std::string &>().empty())
        return found->get<std::string>();
    return "-";
}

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

/* The table of the listing, rows filled by fillRows(add) one view at a time. */
template <typename FillRows>
void printRows(const ListOptions &options, FillRows fillRows)
{
    std::vector<TableRow> rows;
    if (!options.noHeadings) {
        rows.emplace_back();
        for (const Column *column : options.columns)
            rows.back().push_back(column->name);
    }
    fillRows([&rows, &options](const Json &mount) {
        rows.emplace_back();
        for (const Column *column : options.columns)
            rows.back().push_back(zelkEscapeText(cellOf(mount, *column), ZELK_ESCAPE_WORD));
    });
    printTable(rows, options.raw);
}

void printSections(const std::vector<const Section *> &sections, const MountTable &table, const ListOptions &options)
{
    printRows(options, [&](auto add) {
        Json mount = Json::object();
        MountView view;
        for (const Section *section : sections) {
            fillMountObject(*section, table, view, mount);
            add(mount);
        }
    });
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
            reportNoSuchMount(options.mountPoint);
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

/* The listing through the service: the mounts the caller may see, chosen
 * and viewed there, written as the direct listing writes them. */
int runListViaService(const ListOptions &options)
{
    std::vector<std::pair<std::string, std::string>> query;
    if (options.type != "all")
        query.emplace_back("type", options.type);
    if (!options.mountPoint.empty())
        query.emplace_back("mount_point", options.mountPoint);
    ServiceAnswer answer;
    if (!askService("GET", "/v1/mounts" + queryOf(query), nullptr, &answer))
        return kExitFailure;
    if (answer.status != 200)
        return reportServiceRefusal(answer);
    if (!answer.body.is_array()) {
        reportError("the service's listing is not a JSON array");
        return kExitFailure;
    }
    if (options.json) {
        JsonArrayWriter writer;
        for (const Json &mount : answer.body)
            writer.add(mount);
        writer.finish();
        return kExitOk;
    }
    printRows(options, [&](auto add) {
        for (const Json &mount : answer.body)
            add(mount);
    });
    return kExitOk;
}

int runList(const ListOptions &options, const GlobalOptions &global)
{
    if (usesService(global))
        return runListViaService(options);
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
