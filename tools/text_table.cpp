// The command's tables: columns aligned by characters, not bytes.
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "text_table.h"

namespace zelk::cli {
namespace {

/* The width a cell takes on a terminal: one per character, not per byte. */
size_t displayWidth(const std::string &cell)
{
    return static_cast<size_t>(std::count_if(cell.begin(), cell.end(),
                                             [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

} // namespace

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
