// `ozsync fleet` shows a retained copy only when it differs from what it
// showed of that state. Two values that the standard library's string hash
// takes for one must still count as different: the pair below is made to
// collide, so a reader that compared hashes would hide the change.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "tools/fleet_shown.h"

namespace {

// The inverse of an odd number modulo the word size: Newton's iteration
// doubles the correct low bits each round.
template <typename Word>
Word inverse(Word odd) {
  Word x = odd;
  for (int i = 0; i < 6; ++i) x *= static_cast<Word>(2 - odd * x);
  return x;
}

template <typename Word>
Word load(const std::string &s, size_t at) {
  Word w;
  memcpy(&w, s.data() + at, sizeof w);
  return w;
}

template <typename Word>
void store(std::string &s, size_t at, Word w) {
  memcpy(s.data() + at, &w, sizeof w);
}

// The standard library (libstdc++) hashes a string a word at a time, each
// word through an invertible step, into a state that starts from a fixed
// seed and the length. Two strings of two words each that differ in the
// first word collide when the second word of one is chosen to cancel the
// difference: that word is the inverse step of the other's mixed word.
std::pair<std::string, std::string> colliding_pair() {
  constexpr size_t kSeed = 0xc70f6907UL;
  if constexpr (sizeof(size_t) == 8) {
    const uint64_t mul = 0xc6a4a7935bd1e995ULL;
    const uint64_t inv = inverse(mul);
    auto shift_mix = [](uint64_t v) { return v ^ (v >> 47); };  // its own inverse
    auto mix = [&](uint64_t w) { return shift_mix(w * mul) * mul; };
    auto unmix = [&](uint64_t y) { return shift_mix(y * inv) * inv; };
    std::string a = "record-Avalue-01", b = "record-Bvalue-01";
    const uint64_t h0 = kSeed ^ (a.size() * mul);
    const uint64_t ha = (h0 ^ mix(load<uint64_t>(a, 0))) * mul;
    const uint64_t hb = (h0 ^ mix(load<uint64_t>(b, 0))) * mul;
    store(b, 8, unmix(ha ^ hb ^ mix(load<uint64_t>(a, 8))));
    return {a, b};
  } else {
    const uint32_t m = 0x5bd1e995U;
    const uint32_t inv = inverse(m);
    auto mix = [&](uint32_t w) {
      w *= m;
      return (w ^ (w >> 24)) * m;
    };
    auto unmix = [&](uint32_t y) {
      y *= inv;
      return (y ^ (y >> 24)) * inv;
    };
    std::string a = "recAval1", b = "recBval1";
    const uint32_t h0 = static_cast<uint32_t>(kSeed ^ a.size());
    const uint32_t ha = h0 * m ^ mix(load<uint32_t>(a, 0));
    const uint32_t hb = h0 * m ^ mix(load<uint32_t>(b, 0));
    store(b, 4, unmix(ha * m ^ hb * m ^ mix(load<uint32_t>(a, 4))));
    return {a, b};
  }
}

TEST(FleetShown, TheTwoValuesCollide) {
  const auto [a, b] = colliding_pair();
  ASSERT_NE(a, b);
  // The fault a hash would make: both values look alike to it.
  EXPECT_EQ(std::hash<std::string_view>{}(a), std::hash<std::string_view>{}(b));
}

struct Arrival {
  const char *device;
  const char *state;
  char value;  // 'a' or 'b', the two colliding values
  bool retained;
  bool shown;
  const char *why;
};

// One connection's arrivals, in order, and whether each is shown.
const Arrival kArrivals[] = {
    {"d1", "STATE_DSL_SYNC_STATE", 'a', true, true, "the first value of a state"},
    {"d1", "STATE_DSL_SYNC_STATE", 'a', true, false, "the second pass repeats it"},
    {"d1", "STATE_DSL_SYNC_STATE", 'b', true, true, "other bytes, the same hash"},
    {"d1", "STATE_DSL_SYNC_STATE", 'b', true, false, "repeated again"},
    {"d1", "STATE_DSL_SYNC_STATE", 'b', false, true, "a live value is always news"},
    {"d1", "STATE_DSL_SYNC_STATE", 'a', true, true, "back to the first bytes"},
    {"d1", "STATE_FIBER_SYNC_STATE", 'a', true, true, "another state of the device"},
    {"d2", "STATE_DSL_SYNC_STATE", 'b', true, true, "the same state of another device"},
    {"d2", "STATE_DSL_SYNC_STATE", 'a', true, true, "other bytes, the same hash"},
};

TEST(FleetShown, RetainedCopiesAreComparedByTheirBytes) {
  const auto [a, b] = colliding_pair();
  ozcli::ShownValues shown;
  for (const Arrival &r : kArrivals)
    EXPECT_EQ(shown.news(r.device, r.state, r.value == 'a' ? a : b, r.retained), r.shown)
        << r.device << " " << r.state << " " << r.value << ": " << r.why;
}

TEST(FleetShown, ANewConnectionShowsEverythingAgain) {
  const auto [a, b] = colliding_pair();
  ozcli::ShownValues shown;
  EXPECT_TRUE(shown.news("d1", "STATE_DSL_SYNC_STATE", a, true));
  shown.clear();
  EXPECT_TRUE(shown.news("d1", "STATE_DSL_SYNC_STATE", a, true));
  EXPECT_FALSE(shown.news("d1", "STATE_DSL_SYNC_STATE", a, true));
  // An empty value (a state cleared) differs from a value, and repeats too.
  EXPECT_TRUE(shown.news("d1", "STATE_DSL_SYNC_STATE", "", true));
  EXPECT_FALSE(shown.news("d1", "STATE_DSL_SYNC_STATE", "", true));
}

}  // namespace
