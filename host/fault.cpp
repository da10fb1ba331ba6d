/*
 * Makes a chosen call of an operation fail on demand: kivtest_fail() arms a plan, and fault_hit()
 * numbers each call and checks that number against it.
 */
#include "fault.h"

#include <atomic>

namespace kiv {
namespace {

struct Plan {
  std::atomic<unsigned long> calls{0};
  std::atomic<unsigned long> fail_at{0};  // absolute call number, 0: none
  std::atomic<int> result{0};
  std::atomic<bool> sticky{false};
};

// Constant-initialised: nothing runs at load time.
constinit Plan plans[KIVTEST_OP_COUNT];

}  // namespace

bool fault_hit(kivtest_op op, int *result) noexcept {
  if (op < 0 || op >= KIVTEST_OP_COUNT) return false;
  Plan &p = plans[op];
  // Counted even with no plan armed; concurrent callers get distinct numbers, so a plan that is
  // not sticky hits one call only.
  unsigned long n = p.calls.fetch_add(1, std::memory_order_relaxed) + 1;
  unsigned long at = p.fail_at.load(std::memory_order_acquire);
  if (at == 0) return false;
  bool hit = p.sticky.load(std::memory_order_relaxed) ? n >= at : n == at;
  if (hit && result) *result = p.result.load(std::memory_order_relaxed);
  return hit;
}

}  // namespace kiv

extern "C" {

void kivtest_fail(kivtest_op op, unsigned n, int result, int sticky) {
  if (op < 0 || op >= KIVTEST_OP_COUNT) return;
  kiv::Plan &p = kiv::plans[op];
  p.result.store(result, std::memory_order_relaxed);
  p.sticky.store(sticky != 0, std::memory_order_relaxed);
  unsigned long now = p.calls.load(std::memory_order_relaxed);
  // Stored last, with release, to pair with the acquire in fault_hit(): a call that sees the new
  // number also sees the result and stickiness stored before it. After 5 calls, n = 2 stores 7, so
  // the seventh call fails.
  p.fail_at.store(n == 0 ? 0 : now + n, std::memory_order_release);
}

unsigned long kivtest_calls(kivtest_op op) {
  if (op < 0 || op >= KIVTEST_OP_COUNT) return 0;
  return kiv::plans[op].calls.load(std::memory_order_relaxed);
}

void kiv__fault_reset() noexcept {
  for (auto &p : kiv::plans) {
    p.fail_at.store(0, std::memory_order_relaxed);
    p.calls.store(0, std::memory_order_relaxed);
    p.sticky.store(false, std::memory_order_relaxed);
    p.result.store(0, std::memory_order_relaxed);
  }
}

}  // extern "C"
