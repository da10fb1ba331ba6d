// Internal to the host library: the fault plan behind kivtest.h.
#pragma once

#include "kivtest.h"

namespace kiv {

// Counts one call of op and tells whether the plan makes it fail; when it
// does, *result (if given) receives the planned result.
bool fault_hit(kivtest_op op, int *result = nullptr) noexcept;

}  // namespace kiv

// Clears every plan and counter; part of kivtest_reset().
extern "C" void kiv__fault_reset() noexcept;
