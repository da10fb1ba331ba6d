// The command's tables: columns two blanks apart, the states in colour on
// a terminal that wants it.
#pragma once

#include <string>
#include <vector>

namespace ozcli {

inline constexpr const char *kGreen = "\x1b[32m";
inline constexpr const char *kRed = "\x1b[31m";
inline constexpr const char *kReset = "\x1b[0m";

// Whether states are coloured: stdout is a terminal, NO_COLOR is unset or
// empty, and TERM is not "dumb".
bool colour_wanted();

struct Cell {
  std::string text;
  const char *colour = nullptr;
};
using Row = std::vector<Cell>;

// Each column as wide as its widest cell; the colour codes take no room on
// the screen, so they are left out of the widths.
std::string layout(const std::vector<Row> &rows, bool colour);

}  // namespace ozcli
