// libFuzzer target for one channel structure, named by OZSYNC_FUZZ_RECORD:
// arbitrary bytes go through the decoder, the round trip and the typed
// accessors' delivery path (record_check.h says what must hold).
#include <cstdio>
#include <cstdlib>

#include "record_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const ozsync_fuzz::Target *target = [] {
    const ozsync_fuzz::Target *t = ozsync_fuzz::find_target(OZSYNC_FUZZ_RECORD);
    if (!t) {
      std::fprintf(stderr, "no fuzz target for %s\n", OZSYNC_FUZZ_RECORD);
      std::abort();
    }
    return t;
  }();
  std::string fault = target->check(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "%s: %s\n", target->name, fault.c_str());
    std::abort();
  }
  return 0;
}
