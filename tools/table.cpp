/*
 * Turns rows of cells into aligned text in two passes, first measuring the columns over all rows,
 * then padding to those widths, and decides from stdout and the environment whether colour is
 * wanted.
 */
#include "tools/table.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ozcli {

bool colour_wanted() {
  const char *no_colour = getenv("NO_COLOR");
  const char *term = getenv("TERM");
  return isatty(STDOUT_FILENO) && !(no_colour && *no_colour) &&
         !(term && strcmp(term, "dumb") == 0);
}

std::string layout(const std::vector<Row> &rows, bool colour) {
  std::vector<size_t> widths;
  for (const Row &row : rows)
    for (size_t i = 0; i < row.size(); ++i) {
      // Rows may differ in length.
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], row[i].text.size());
    }
  std::string out;
  for (const Row &row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      const Cell &c = row[i];
      if (colour && c.colour)
        line += c.colour + c.text + kReset;
      else
        line += c.text;
      // The padding counts the text alone: "up" in a column 5 wide gets 5 - 2 + 2 = 5 blanks.
      if (i + 1 < row.size()) line.append(widths[i] - c.text.size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + '\n';
  }
  return out;
}

}  // namespace ozcli
