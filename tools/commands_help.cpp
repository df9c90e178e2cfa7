// zelkmount help [COMMAND...], and what the command says of a command word
// that names no command: which one was probably meant.
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "report.h"

namespace zelk::cli {
namespace {

/* The edit distance of two words where swapping two neighbours is one edit
 * ("lsit" is one edit from "list"), as in the optimal string alignment. */
size_t editDistance(const std::string &a, const std::string &b)
{
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t substitution = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, substitution});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::vector<CLI::App *> commandsOf(CLI::App &app)
{
    return app.get_subcommands([](CLI::App *) { return true; });
}

CLI::App *commandNamed(CLI::App &app, const std::string &word)
{
    for (CLI::App *command : commandsOf(app))
        if (command->check_name(word))
            return command;
    return nullptr;
}

/* The name a mistyped word most likely meant: the nearest by edit distance when
 * it is near enough to be a slip (or the word begins it), else "". */
std::string closestOf(const std::vector<std::string> &names, const std::string &word)
{
    std::string best;
    size_t bestDistance = 0;
    for (const std::string &name : names) {
        size_t distance = editDistance(word, name);
        size_t nearEnough = std::max<size_t>(2, std::max(word.size(), name.size()) / 3);
        bool slip = distance <= nearEnough || (word.size() >= 2 && name.compare(0, word.size(), word) == 0);
        if (slip && (best.empty() || distance < bestDistance)) {
            best = name;
            bestDistance = distance;
        }
    }
    return best;
}

std::string closestName(CLI::App &app, const std::string &word)
{
    std::vector<std::string> names;
    for (CLI::App *command : commandsOf(app))
        names.push_back(command->get_name());
    return closestOf(names, word);
}

/* The options a word may be at command: its own and, as options fall through,
 * those of the commands above it ("--type", "-o"). */
std::vector<std::string> optionNamesAt(CLI::App &command)
{
    std::vector<std::string> names;
    for (CLI::App *at = &command; at != nullptr; at = at->get_parent()) {
        for (const CLI::Option *option : at->get_options()) {
            for (const std::string &name : option->get_lnames())
                names.push_back("--" + name);
            for (const std::string &name : option->get_snames())
                names.push_back("-" + name);
        }
    }
    return names;
}

/* "list, add, umount, ...": the commands of a command, in help order. */
std::string commandNames(const CLI::App &app)
{
    std::string names;
    for (const CLI::App *command : app.get_subcommands([](const CLI::App *) { return true; }))
        names += (names.empty() ? "" : ", ") + command->get_name();
    return names;
}

/* "zelkmount add", as usage lines name a command. */
std::string pathOf(const CLI::App &command)
{
    const CLI::App *parent = command.get_parent();
    return parent == nullptr ? command.get_name() : pathOf(*parent) + " " + command.get_name();
}

/* "add iso" for the command "zelkmount add iso": its name in messages. */
std::string nameBelowTop(const CLI::App &command)
{
    const std::string path = pathOf(command);
    size_t space = path.find(' ');
    return space == std::string::npos ? "" : path.substr(space + 1);
}

void reportUnknownCommand(CLI::App &parent, const std::string &word)
{
    std::string text = "unknown command \"" + word + "\"";
    std::string closest = closestName(parent, word);
    text += closest.empty() ? "; the commands are " + commandNames(parent) : "; did you mean \"" + closest + "\"?";
    setCommandName(nameBelowTop(parent));
    reportError(text);
    fprintf(stderr, "Try '%s --help' for more information.\n", pathOf(parent).c_str());
}

void reportUnknownOption(CLI::App &command, const std::string &word)
{
    const std::string name = word.substr(0, word.find('='));
    std::string text = "unknown option \"" + name + "\"";
    // A long name is told its nearest long name; one letter is too little to guess from.
    std::vector<std::string> longNames;
    for (const std::string &known : optionNamesAt(command))
        if (known.compare(0, 2, "--") == 0)
            longNames.push_back(known);
    std::string closest = name.compare(0, 2, "--") == 0 ? closestOf(longNames, name) : "";
    text += closest.empty() ? "" : "; did you mean \"" + closest + "\"?";
    setCommandName(nameBelowTop(command));
    reportError(text);
    fprintf(stderr, "Try '%s --help' for more information.\n", pathOf(command).c_str());
}

/* Whether the word is an option of the command (or, as options fall through,
 * of a command above it); *takesValue when the next word is its value. */
bool isKnownOption(CLI::App &command, const std::string &word, bool *takesValue)
{
    size_t equals = word.find('=');
    std::string name = word.substr(0, equals);
    for (CLI::App *at = &command; at != nullptr; at = at->get_parent()) {
        if (const CLI::Option *option = at->get_option_no_throw(name)) {
            *takesValue = equals == std::string::npos && option->get_items_expected_min() > 0;
            return true;
        }
    }
    // Short flags may stand together ("-nr"): each must be one, and only the
    // last may take a value (the rest of the word, or the next word).
    if (name.size() > 2 && name[0] == '-' && name[1] != '-') {
        for (size_t i = 1; i < name.size(); ++i) {
            bool value = false;
            if (!isKnownOption(command, std::string("-") + name[i], &value))
                return false;
            if (value) {
                *takesValue = i + 1 == name.size();
                return true;
            }
        }
        *takesValue = false;
        return true;
    }
    return false;
}

struct HelpOptions {
    std::vector<std::string> command;
};

int runHelp(CLI::App &app, const HelpOptions &options)
{
    CLI::App *target = &app;
    for (const std::string &word : options.command) {
        CLI::App *next = commandNamed(*target, word);
        if (next == nullptr) {
            reportUnknownCommand(*target, word);
            return kExitUsage;
        }
        target = next;
    }
    // App::help would show the help of the command being run, "help" itself.
    std::string text = target->get_formatter()->make_help(target, pathOf(*target), CLI::AppFormatMode::Normal);
    fputs(text.c_str(), stdout);
    return kExitOk;
}

/* "unexpected argument \"iso\"": the words a command was given beyond its
 * arguments, in the order given (the parser's message lists them last first). */
std::string unexpectedWords(const std::string &what)
{
    const std::string marker = "expected: ";
    const size_t at = what.find(marker);
    if (at == std::string::npos)
        return what;
    std::vector<std::string> extras;
    std::string listed = what.substr(at + marker.size());
    for (size_t start = 0; start <= listed.size();) {
        size_t blank = listed.find(' ', start);
        size_t end = blank == std::string::npos ? listed.size() : blank;
        if (end > start)
            extras.insert(extras.begin(), listed.substr(start, end - start));
        if (blank == std::string::npos)
            break;
        start = blank + 1;
    }
    std::string text = extras.size() == 1 ? "unexpected argument" : "unexpected arguments";
    for (size_t i = 0; i < extras.size(); ++i)
        text += std::string(i == 0 ? " " : ", ") + "\"" + extras[i] + "\"";
    return text;
}

/* "--mount-point: 1 required PATH missing" as "--mount-point needs a value (PATH)". */
std::string missingValueOf(const std::string &what)
{
    const size_t colon = what.find(':');
    const size_t required = what.find(" required ");
    const size_t missing = what.rfind(" missing");
    if (colon == std::string::npos || required == std::string::npos || missing == std::string::npos ||
        missing < required)
        return what;
    const std::string value = what.substr(required + 10, missing - required - 10);
    return what.substr(0, colon) + " needs a value (" + value + ")";
}

} // namespace

bool commandWordsAreKnown(CLI::App &app, int argc, const char *const *argv)
{
    CLI::App *command = &app;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--")
            return true;
        if (word.size() > 1 && word[0] == '-') {
            bool takesValue = false;
            if (!isKnownOption(*command, word, &takesValue)) {
                // A command that only groups others has its options below it:
                // the parser then says which command is needed.
                if (!commandsOf(*command).empty())
                    return true;
                reportUnknownOption(*command, word);
                return false;
            }
            if (takesValue)
                ++i;
            continue;
        }
        if (commandsOf(*command).empty())
            return true;   // the words from here on are the command's arguments
        CLI::App *next = commandNamed(*command, word);
        if (next == nullptr) {
            reportUnknownCommand(*command, word);
            return false;
        }
        command = next;
    }
    return true;
}

std::string usageFailure(const CLI::App *app, const CLI::Error &error)
{
    // The deepest command the parser had entered when it failed.
    const CLI::App *command = app;
    while (!command->get_subcommands().empty())
        command = command->get_subcommands().front();
    const std::string path = pathOf(*command);
    std::string what = zelkEscapeText(error.what());   // it may quote a word of the command line
    // A command that only groups others was given none of them: say which there are.
    const std::string commands = commandNames(*command);
    if (dynamic_cast<const CLI::RequiredError *>(&error) != nullptr && !commands.empty())
        what = "a command is needed: " + commands;
    else if (dynamic_cast<const CLI::ExtrasError *>(&error) != nullptr)
        what = unexpectedWords(what);
    else if (dynamic_cast<const CLI::ArgumentMismatch *>(&error) != nullptr)
        what = missingValueOf(what);
    return path + ": " + what + "\nTry '" + path + " --help' for more information.\n";
}

void addHelpCommand(CLI::App &app, CommandContext &context)
{
    auto options = std::make_shared<HelpOptions>();
    CLI::App *help = app.add_subcommand("help", "Show the help of zelkmount, or of a command (\"help add iso\").");
    help->add_option("COMMAND", options->command, "A command, and the command within it");
    help->callback([options, &app, &context] { context.exitCode = runHelp(app, *options); });
}

} // namespace zelk::cli
