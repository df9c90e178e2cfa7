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

/* Characters a terminal does not show but obeys: C1 controls (U+0080 to
 * U+009F) steer it as the C0 ones do; bidirectional overrides and marks,
 * line and paragraph separators and invisible ones make a name look like
 * another. */
bool isUnseenControl(unsigned long code)
{
    return code <= 0x9F || code == 0x061C || (code >= 0x200B && code <= 0x200F) ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2060 && code <= 0x2069) || code == 0xFEFF;
}

/* The length of the printable UTF-8 character that starts at the byte, or 0
 * when the bytes there are no such character. */
size_t printableUtf8Length(const std::string &text, size_t at)
{
    const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || at + length > text.size())
        return 0;
    unsigned long code = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    static const unsigned long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    bool valid = code >= kLeast[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    return valid && !isUnseenControl(code) ? length : 0;
}

/* A value as one table cell, as findmnt writes it: a blank, a backslash, a
 * control character (isUnseenControl) or a byte that is no UTF-8 becomes
 * \xHH, byte by byte, so a cell is one word and nothing in it can steer the
 * terminal or pass for another name. */
std::string escapedCell(const std::string &value)
{
    std::string cell;
    for (size_t i = 0; i < value.size();) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c > 0x20 && c < 0x7F && c != '\\') {
            cell.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (size_t length = c >= 0x80 ? printableUtf8Length(value, i) : 0) {
            cell.append(value, i, length);
            i += length;
            continue;
        }
        char hex[5];
        snprintf(hex, sizeof(hex), "\\x%02x", c);
        cell += hex;
        ++i;
    }
    return cell;
}

/* The width a cell takes on a terminal: one per character, not per byte. */
size_t displayWidth(const std::string &cell)
{
    return static_cast<size_t>(std::count_if(cell.begin(), cell.end(),
                                             [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void printTable(const std::vector<const Section *> &sections, const MountTable &table, const ListOptions &options)
{
    const size_t count = options.columns.size();
    std::vector<std::vector<std::string>> rows;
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
    std::vector<size_t> width(count, 0);
    for (const auto &row : rows)
        for (size_t c = 0; c < count; ++c)
            width[c] = std::max(width[c], displayWidth(row[c]));
    for (const auto &row : rows) {
        std::string line;
        for (size_t c = 0; c < count; ++c) {
            line += row[c];
            if (c + 1 == count)
                break;
            line += options.raw ? std::string(1, ' ') : std::string(width[c] - displayWidth(row[c]) + 2, ' ');
        }
        line += '\n';
        fwrite(line.data(), 1, line.size(), stdout);
    }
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
        printTable(sections, table, options);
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
