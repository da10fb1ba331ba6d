// What <x>_sync_setcfg publishes is real CBOR: an independent decoder
// (Python's cbor2) reads every family's bytes back to the record's values.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "records.h"
#include "support.h"

namespace {

constexpr const char kFlatten[] = R"(
import sys, cbor2
def flat(d, p=''):
    for k, v in d.items():
        if isinstance(v, dict):
            yield from flat(v, p + k + '.')
        else:
            yield p + k + '=' + ('null' if v is None else str(v))
with open(sys.argv[1], 'rb') as f:
    print('\n'.join(sorted(flat(cbor2.load(f)))))
)";

bool have_cbor2() {
  return system("/usr/bin/python3 -c 'import cbor2' >/dev/null 2>&1") == 0;
}

// The record's members as "path=value" lines, sorted, as kFlatten prints them.
void flatten(const config_struct_desc *d, const void *record,
             const std::string &prefix, std::vector<std::string> &out) {
  auto *base = static_cast<const unsigned char *>(record);
  for (const config_member_desc *m = d->members; m->name; ++m) {
    const void *f = base + m->offset;
    std::string key = prefix + m->name;
    switch (m->type) {
      case CONFIG_TYPE_STRUCT:
        flatten(test::find_struct(m->struct_name), f, key + ".", out);
        break;
      case CONFIG_TYPE_INT:
        out.push_back(key + "=" + std::to_string(*static_cast<const int32_t *>(f)));
        break;
      case CONFIG_TYPE_UINT:
        out.push_back(key + "=" + std::to_string(*static_cast<const uint32_t *>(f)));
        break;
      case CONFIG_TYPE_ULONG:
        out.push_back(key + "=" +
                      std::to_string(*static_cast<const unsigned long *>(f)));
        break;
      case CONFIG_TYPE_STRING: {
        const char *s = *static_cast<char *const *>(f);
        out.push_back(key + "=" + (s ? s : "null"));
        break;
      }
    }
  }
}

struct Captured {
  std::mutex mu;
  std::string bytes;
  static int notifier(kivipc_handle, const char *, const void *b, size_t n,
                      void *user) {
    auto *self = static_cast<Captured *>(user);
    std::lock_guard<std::mutex> lock(self->mu);
    self->bytes.assign(static_cast<const char *>(b), n);
    return 0;
  }
};

using Setcfg = int (*)(kivipc_handle, const char *, const void *);

class Wire : public test::LibraryTest {};

TEST_F(Wire, EveryFamilyPublishesCborThatAnotherDecoderReads) {
  if (!have_cbor2()) GTEST_SKIP() << "python3-cbor2 is not installed";
#define SETCFG(T)                                                    \
  [](kivipc_handle h, const char *state, const void *r) {            \
    return T##_setcfg(h, state, static_cast<const T *>(r));          \
  }
  const Setcfg setcfg[] = {
      nullptr,           SETCFG(ata_sync),   SETCFG(cable_sync),
      SETCFG(wifi_sync), SETCFG(dsl_sync),   SETCFG(fiber_sync),
      SETCFG(mobile_sync), SETCFG(meshwan_sync),
  };
#undef SETCFG
  test::Endpoint ep("wire");
  Captured captured;
  std::string dir = testing::TempDir();
  for (int i = sync_type_ata; i <= sync_type_meshwan; ++i) {
    const config_struct_desc *d = &OZSYNC_STATES_struct[i];
    SCOPED_TRACE(d->name);
    std::string state = std::string("STATE_WIRE_") + d->name;
    ASSERT_EQ(kivipc_state_register_notifier(ep, state.c_str(),
                                             Captured::notifier, &captured),
              0);
    void *record = config_getstruct(OZSYNC_STATES_struct, d);
    ASSERT_NE(record, nullptr);
    test::fill(d, record, static_cast<unsigned>(i));
    ASSERT_EQ(setcfg[i](ep, state.c_str(), record), 0);
    kivipc_flush();
    kivipc_state_unregister_notifier(ep, state.c_str());

    std::string path = dir + "ozsync_wire_" + std::to_string(getpid()) + ".cbor";
    {
      std::lock_guard<std::mutex> lock(captured.mu);
      ASSERT_FALSE(captured.bytes.empty());
      FILE *f = fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      fwrite(captured.bytes.data(), 1, captured.bytes.size(), f);
      fclose(f);
    }
    std::string cmd = "/usr/bin/python3 -c \"$OZSYNC_FLATTEN\" '" + path + "'";
    setenv("OZSYNC_FLATTEN", kFlatten, 1);
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[1024];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
    unlink(path.c_str());

    std::vector<std::string> want;
    flatten(d, record, "", want);
    std::sort(want.begin(), want.end());
    std::string expected;
    for (const auto &line : want) expected += line + "\n";
    EXPECT_EQ(out, expected);
    config_freestruct(d, &record);
  }
}

}  // namespace
