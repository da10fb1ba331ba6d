// Test helpers that fill and compare records by walking their descriptors,
// so one test body serves every channel structure.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <kivslab.h>
#include <ozsync/ozsync.h>

namespace test {

// A record released through its family's free.
template <typename T>
using Owned = std::unique_ptr<T, void (*)(T *)>;

inline const config_struct_desc *find_struct(const char *name) {
  for (const config_struct_desc *d = OZSYNC_STATES_struct; d->name; ++d)
    if (strcmp(d->name, name) == 0) return d;
  return nullptr;
}

// Distinct values in every member, at the edges of their ranges; strings are
// new copies the record owns.
inline void fill(const config_struct_desc *d, void *record, unsigned seed) {
  auto *base = static_cast<unsigned char *>(record);
  unsigned i = 0;
  for (const config_member_desc *m = d->members; m->name; ++m, ++i) {
    void *field = base + m->offset;
    switch (m->type) {
      case CONFIG_TYPE_STRUCT: fill(find_struct(m->struct_name), field, seed); break;
      case CONFIG_TYPE_INT:
        *static_cast<int32_t *>(field) = INT32_MIN + static_cast<int32_t>(seed + i);
        break;
      case CONFIG_TYPE_UINT: *static_cast<uint32_t *>(field) = UINT32_MAX - seed - i; break;
      case CONFIG_TYPE_ULONG:
        // Below 2^32 on every target: the wire's range, not the type's.
        *static_cast<unsigned long *>(field) = UINT32_MAX - seed - i;
        break;
      case CONFIG_TYPE_STRING: {
        std::string s = std::string(m->name) + "-" + std::to_string(seed);
        char **p = static_cast<char **>(field);
        slab_cbcontext_free(*p, __FILE__, __LINE__);
        *p = slab_dstrdup(s.c_str(), __FILE__, __LINE__);
        break;
      }
    }
  }
}

// Empty when equal, else the name of the first member that differs.
inline std::string differs(const config_struct_desc *d, const void *a,
                           const void *b) {
  auto *pa = static_cast<const unsigned char *>(a);
  auto *pb = static_cast<const unsigned char *>(b);
  for (const config_member_desc *m = d->members; m->name; ++m) {
    const void *fa = pa + m->offset;
    const void *fb = pb + m->offset;
    if (m->type == CONFIG_TYPE_STRUCT) {
      std::string inner = differs(find_struct(m->struct_name), fa, fb);
      if (!inner.empty()) return std::string(m->name) + "." + inner;
    } else if (m->type == CONFIG_TYPE_STRING) {
      const char *sa = *static_cast<char *const *>(fa);
      const char *sb = *static_cast<char *const *>(fb);
      if ((sa == nullptr) != (sb == nullptr) || (sa && strcmp(sa, sb) != 0))
        return m->name;
    } else if (memcmp(fa, fb, m->size) != 0) {
      return m->name;
    }
  }
  return {};
}

// 2^32: the first rate a record cannot carry.
constexpr uint64_t k2to32 = uint64_t{1} << 32;

// Input records of the channels that take one, with a value in each rate.
inline ozsync_dsl_info dsl_input(int32_t standard) {
  ozsync_dsl_info in{};
  in.standard = standard;
  in.rate_ds = 1;
  in.rate_us = 2;
  in.phy_rate_ds = 3;
  in.phy_rate_us = 4;
  return in;
}

inline ozsync_fiber_info fiber_input(int32_t standard, int32_t version = 2) {
  ozsync_fiber_info in{};
  in.version = version;
  in.standard = standard;
  in.rate_ds = 1;
  in.rate_us = 2;
  in.max_frame_size = 600;
  return in;
}

inline ozsync_mobile_info mobile_input(int32_t version = 1) {
  ozsync_mobile_info in{};
  in.version = version;
  in.opmode = 2;
  in.rat = 7;
  in.rate_ds = 1;
  in.rate_us = 2;
  in.max_cnt = 3;
  return in;
}

// True when every member holds its default (0, NULL).
inline bool is_default(const config_struct_desc *d, const void *record) {
  void *zero = config_allocstruct(d);
  bool same = differs(d, record, zero).empty();
  slab_cbcontext_free(zero, __FILE__, __LINE__);
  return same;
}

}  // namespace test
