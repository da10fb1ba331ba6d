// Figures of whole processes: a command against mosquitto_pub, idle
// wakeups, private memory (bench/system.cpp says what each needs).
#pragma once

namespace bench {

// Measures them all and writes their figures to out as JSON; nonzero when
// one failed (the others are written still).
int run_system(const char *out);

}  // namespace bench
