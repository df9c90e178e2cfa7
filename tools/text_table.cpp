// The command's tables: cells escaped as findmnt writes them, columns aligned.
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "text_table.h"

namespace zelk::cli {
namespace {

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

/* The width a cell takes on a terminal: one per character, not per byte. */
size_t displayWidth(const std::string &cell)
{
    return static_cast<size_t>(std::count_if(cell.begin(), cell.end(),
                                             [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}


} // namespace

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

void printTable(const std::vector<TableRow> &rows, bool raw)
{
    const size_t count = rows.empty() ? 0 : rows.front().size();
    std::vector<size_t> width(count, 0);
    for (const TableRow &row : rows)
        for (size_t c = 0; c < count; ++c)
            width[c] = std::max(width[c], displayWidth(row[c]));
    for (const TableRow &row : rows) {
        std::string line;
        for (size_t c = 0; c < count; ++c) {
            line += row[c];
            if (c + 1 == count)
                break;
            line += raw ? std::string(1, ' ') : std::string(width[c] - displayWidth(row[c]) + 2, ' ');
        }
        line += '\n';
        fwrite(line.data(), 1, line.size(), stdout);
    }
}

} // namespace zelk::cli
