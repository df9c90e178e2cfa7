/*
 * text_table.h - the command's tables, as findmnt writes them.
 *
 * The first row may be a heading; every other cell is escaped (escapedCell),
 * so a cell is one word and no stored name can steer the terminal.
 */
#ifndef ZELK_TOOLS_TEXT_TABLE_H
#define ZELK_TOOLS_TEXT_TABLE_H

#include <string>
#include <vector>

namespace zelk::cli {

using TableRow = std::vector<std::string>;

/* A value as one table cell: a blank, a backslash, a control character
 * (C0, C1, and the invisible and bidirectional ones that make a name look
 * like another) or a byte that is no UTF-8 becomes \xHH, byte by byte. */
std::string escapedCell(const std::string &value);

/* The rows on standard output, each cell followed by two blanks more than
 * it lacks of its column's widest (by characters, not bytes), or by one
 * blank when raw. The cells are printed as given: escape them first. */
void printTable(const std::vector<TableRow> &rows, bool raw);

} // namespace zelk::cli

#endif /* ZELK_TOOLS_TEXT_TABLE_H */
