// zelkmount list: every configured mount, as a table or as JSON.
#include <stdio.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "report.h"

namespace zelk::cli {
namespace {

struct ListOptions {
    bool json = false;
};

using Json = nlohmann::ordered_json;

Json textOrNull(const char *value)
{
    return value ? Json(value) : Json(nullptr);
}

/* One mount as the JSON listing shows it, into a reused object (its keys keep
 * their places, so nothing is allocated for them again). Every object has
 * every key, null where a value is absent or does not apply. The password is
 * left out, in any form. */
void fillMountObject(const Section &section, const MountTable &table, Json &mount)
{
    mount["type"] = textOrNull(section.getAttr("type"));
    mount["source"] = textOrNull(section.getAttr("source"));
    mount["mount_point"] = textOrNull(section.getKey());
    mount["actor"] = textOrNull(section.getAttr("actor"));
    mount["auto_mount"] = section.isAutoMount();
    mount["status"] = textOrNull(section.getAttr("status"));
    mount["mounted"] = table.contains(section);
    long date = section.getDate();
    mount["date"] = date < 0 ? Json(nullptr) : Json(date);
    mount["options"] = textOrNull(section.getAttr("advance options"));
    mount["account"] = textOrNull(section.getAttr("account"));
    mount["charset"] = textOrNull(section.getAttr("charset"));
    mount["nfs_version"] = textOrNull(section.getAttr("version"));
    mount["protocol"] = textOrNull(section.getAttr("protocol"));
}

/* One array of objects, written one object at a time: a listing of many
 * mounts never holds the whole document. */
void printJson(Conf &conf, const MountTable &table)
{
    Json mount = Json::object();
    std::string text;
    std::string indented;
    const char *separator = "\n";
    fputs("[", stdout);
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
        fillMountObject(**it, table, mount);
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
    fputs(conf.getSectionBegin() == conf.getSectionEnd() ? "]\n" : "\n]\n", stdout);
}

constexpr size_t kColumns = 7;
using Row = std::array<std::string, kColumns>;

std::string cell(const char *value)
{
    return value && *value ? value : "-";
}

void printTable(Conf &conf, const MountTable &table)
{
    std::vector<Row> rows;
    rows.push_back({"TYPE", "AUTO", "STATUS", "MOUNTED", "ACTOR", "MOUNT POINT", "SOURCE"});
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
        const Section &section = **it;
        rows.push_back({cell(section.getAttr("type")), section.isAutoMount() ? "yes" : "no",
                        cell(section.getAttr("status")), table.contains(section) ? "yes" : "no",
                        cell(section.getAttr("actor")), cell(section.getKey()), cell(section.getAttr("source"))});
    }
    std::array<size_t, kColumns> width{};
    for (const Row &row : rows)
        for (size_t c = 0; c < kColumns; ++c)
            width[c] = std::max(width[c], row[c].size());
    for (const Row &row : rows) {
        std::string line;
        for (size_t c = 0; c < kColumns; ++c) {
            line += row[c];
            if (c + 1 < kColumns)
                line += std::string(width[c] - row[c].size() + 2, ' ');
        }
        printf("%s\n", line.c_str());
    }
}

int runList(const ListOptions &options, const GlobalOptions &global)
{
    ConfigSession session(global);
    if (int failed = session.open(ConfigSession::Access::ReadOnly))
        return failed;
    MountTable table = MountTable::read();
    if (options.json)
        printJson(session.conf(), table);
    else
        printTable(session.conf(), table);
    return kExitOk;
}

} // namespace

void addListCommand(CLI::App &app, CommandContext &context)
{
    auto options = std::make_shared<ListOptions>();
    CLI::App *list = app.add_subcommand("list", "List every configured mount; reads only, takes no lock.");
    list->add_flag("--json", options->json,
                   "One JSON array of objects with the keys type, source, mount_point, actor, auto_mount, "
                   "status, mounted, date, options, account, charset, nfs_version, protocol");
    list->callback([options, &context] {
        setCommandName("list");
        context.exitCode = runList(*options, context.global);
    });
}

} // namespace zelk::cli
