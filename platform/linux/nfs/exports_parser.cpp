/*
 * Turns the text of an exports file into a list of paths with their clients and options. The text
 * is first cut into logical lines, each line into words, and the first word becomes the path while
 * the later ones become clients or default options. Nothing is reported as an error: malformed
 * words are taken as they stand. Lines that name the same path stay separate entries, in file
 * order, so a caller has to gather them.
 */
#include "nfs/exports_parser.h"

namespace zelk::detail {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

bool isOctal(char c)
{
    return c >= '0' && c <= '7';
}

/* The logical lines: a backslash before a line break joins the lines. */
std::vector<std::string> logicalLines(std::string_view content)
{
    // Starts with one empty line so that back() is valid from the first character; a final line
    // break therefore leaves an empty last line, which parseExports skips.
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < content.size(); ++i) {
        char c = content[i];
        if (c == '\\' && i + 1 < content.size() && content[i + 1] == '\n') {
            // The blank keeps words on both sides of the break apart. Joining comes before
            // comments are cut, so a comment that ends in a backslash also takes in the next line.
            lines.back() += ' ';
            ++i;
        } else if (c == '\n') {
            lines.emplace_back();
        } else {
            lines.back() += c;
        }
    }
    return lines;
}

/* The words of a line up to its comment, double quotes removed. */
std::vector<std::string> wordsOf(std::string_view line)
{
    std::vector<std::string> words;
    size_t i = 0;
    for (;;) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        if (i == line.size() || line[i] == '#')
            return words;
        std::string word;
        bool quoted = false;
        // Quotes may open and close inside a word, and an unclosed one runs to the end of the
        // line. An unquoted "#" ends the word and is left in place, so the next round of the outer
        // loop sees it and returns.
        for (; i < line.size(); ++i) {
            char c = line[i];
            if (c == '"')
                quoted = !quoted;
            else if (!quoted && (isBlank(c) || c == '#'))
                break;
            else
                word += c;
        }
        words.push_back(std::move(word));
    }
}

std::string decodeOctalEscapes(std::string_view path)
{
    std::string decoded;
    for (size_t i = 0; i < path.size(); ++i) {
        // A first digit of at most 3 keeps the value within a byte: "\040" gives 0 * 64 + 4 * 8 +
        // 0 = 32, a blank, while "\400" stays as written. Since words are already split, a decoded
        // blank cannot break the path.
        if (path[i] == '\\' && i + 3 < path.size() && path[i + 1] >= '0' && path[i + 1] <= '3' && isOctal(path[i + 2]) &&
            isOctal(path[i + 3])) {
            decoded += static_cast<char>((path[i + 1] - '0') * 64 + (path[i + 2] - '0') * 8 + (path[i + 3] - '0'));
            i += 3;
        } else {
            decoded += path[i];
        }
    }
    return decoded;
}

std::string joinOptions(const std::string &defaults, std::string_view own)
{
    if (defaults.empty())
        return std::string(own);
    if (own.empty())
        return defaults;
    return defaults + "," + std::string(own);
}

// "host1(rw)" gives client "host1" with "rw", and "(ro)" gives "*" with "ro". In "host1 (rw)" the
// blank makes two words, so host1 gets only the defaults and "*" gets "rw".
ExportClient clientOf(std::string_view word, const std::string &defaults)
{
    ExportClient entry;
    size_t open = word.find('(');
    std::string_view name = word.substr(0, open);
    std::string_view own;
    if (open != std::string_view::npos) {
        own = word.substr(open + 1);
        if (!own.empty() && own.back() == ')')
            own.remove_suffix(1);
    }
    entry.client = name.empty() ? "*" : std::string(name);
    entry.options = joinOptions(defaults, own);
    return entry;
}

} // namespace

std::vector<ExportLine> parseExports(std::string_view content)
{
    std::vector<ExportLine> exports;
    for (const std::string &line : logicalLines(content)) {
        std::vector<std::string> words = wordsOf(line);
        if (words.empty())
            continue;
        ExportLine entry;
        entry.path = decodeOctalEscapes(words[0]);
        std::string defaults;
        for (size_t i = 1; i < words.size(); ++i) {
            // A later default word replaces the earlier one: "/srv -ro a -rw b(sync)" gives a "ro"
            // and b "rw,sync". A lone "-" counts as a client.
            if (words[i].size() > 1 && words[i][0] == '-')
                defaults = words[i].substr(1);
            else
                entry.clients.push_back(clientOf(words[i], defaults));
        }
        if (entry.clients.empty())
            entry.clients.push_back(clientOf("*", defaults));
        exports.push_back(std::move(entry));
    }
    return exports;
}

} // namespace zelk::detail
