/*
 * text_table.h - the command's tables, as findmnt writes them.
 *
 * The first row may be a heading; every other cell is escaped as one word
 * (zelkEscapeText, ZELK_ESCAPE_WORD), so no stored name can split a cell or
 * steer the terminal.
 */
#ifndef ZELK_TOOLS_TEXT_TABLE_H
#define ZELK_TOOLS_TEXT_TABLE_H

#include <string>
#include <vector>

namespace zelk::cli {

using TableRow = std::vector<std::string>;

/* The rows on standard output, each cell followed by two blanks more than
 * it lacks of its column's widest (by characters, not bytes), or by one
 * blank when raw. The cells are printed as given: escape them first. */
void printTable(const std::vector<TableRow> &rows, bool raw);

} // namespace zelk::cli

#endif /* ZELK_TOOLS_TEXT_TABLE_H */
