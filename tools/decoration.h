// What `listen` and `get` add to a record's line: its publication time and
// publisher, and the state's colour. It comes from what the host keeps with
// the value being delivered (kivmeta.h).
#pragma once

#include <cstdint>
#include <string>

namespace ozcli {

struct LineForm {
  bool json = false;
  bool time = false;         // text: the publication time leads the line
  bool publication = false;  // JSON: published_at and publisher
  bool colour = false;       // text: the state in colour
};

// Completes a line from format_record() for the value being delivered; to
// be called from the listener's callback, where the host tells who
// published the value and when.
void mark_delivered(std::string &line, const LineForm &form, int32_t sync_state);

}  // namespace ozcli
