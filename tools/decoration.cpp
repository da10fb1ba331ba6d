/*
 * Finishes an already formatted record line in place, as JSON or as text, using the metadata of
 * the value being delivered.
 */
#include "tools/decoration.h"

#include <algorithm>

#include <kivmeta.h>

#include "tools/json.h"
#include "tools/reading.h"
#include "tools/table.h"
#include "tools/when.h"

namespace ozcli {

void mark_delivered(std::string &line, const LineForm &form, int32_t sync_state) {
  kivmeta_value meta;
  if (kivmeta_delivering(&meta) != 0) meta = kNoMeta;
  const Clocks now = clocks_now();
  if (form.json) {
    if (!form.publication || line.empty() || line.back() != '}') return;
    // The record's members, then these.
    JsonObject o;
    o.merge(line)
        .text("published_at", published_at(meta.published_ns, now))
        .text("publisher", publisher_of(meta));
    line = o.str();
    return;
  }
  if (form.colour) {
    // The state follows the channel word.
    Reading r;
    r.decodes = true;
    r.state = sync_state;
    const size_t at = line.find(' ');
    const char *colour = colour_of(r);
    if (colour && at != std::string::npos) {
      // With no second space the word runs to the end of the line: for "ab cd", at is 2 and end is
      // 5.
      const size_t end = std::min(line.find(' ', at + 1), line.size());
      // The reset goes in before the colour, since inserting at the later position leaves at + 1
      // valid.
      line.insert(end, kReset);
      line.insert(at + 1, colour);
    }
  }
  // Comes after the colouring, which searches for the line's first space; a time put in front
  // would add an earlier one.
  if (form.time) line = published_at(meta.published_ns, now).value_or("-") + ' ' + line;
}

}  // namespace ozcli
