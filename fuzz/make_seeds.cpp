// Writes the seed corpus: a few records of every channel structure, encoded
// by the codec itself, into <dir>/<structure>/<variant>. Inputs already
// there (regressions among them) are left alone.
//
//   make_seeds fuzz/corpus
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "record_check.h"

namespace {

// Small values in every member, so that integers take their one-byte form
// (the negative ones too) and strings are empty.
void fill_small(const config_struct_desc *d, void *record) {
  auto *base = static_cast<unsigned char *>(record);
  int32_t i = 1;
  for (const config_member_desc *m = d->members; m->name; ++m, ++i) {
    void *field = base + m->offset;
    switch (m->type) {
      case CONFIG_TYPE_STRUCT:
        fill_small(test::find_struct(m->struct_name), field);
        break;
      case CONFIG_TYPE_INT: *static_cast<int32_t *>(field) = -i; break;
      case CONFIG_TYPE_UINT: *static_cast<uint32_t *>(field) = uint32_t(i); break;
      case CONFIG_TYPE_ULONG:
        *static_cast<unsigned long *>(field) = static_cast<unsigned long>(i);
        break;
      case CONFIG_TYPE_STRING: {
        char **p = static_cast<char **>(field);
        slab_cbcontext_free(*p, __FILE__, __LINE__);
        *p = slab_dstrdup("", __FILE__, __LINE__);
        break;
      }
    }
  }
}

// Every string member as long as the decoder takes; false when there is none.
bool fill_longest(const config_struct_desc *d, void *record) {
  bool any = false;
  std::string longest(CONFIG_STRING_MAX, 'x');
  for (const config_member_desc *m = d->members; m->name; ++m) {
    if (m->type != CONFIG_TYPE_STRING) continue;
    auto **p = reinterpret_cast<char **>(static_cast<unsigned char *>(record) +
                                         m->offset);
    slab_cbcontext_free(*p, __FILE__, __LINE__);
    *p = slab_dstrdup(longest.c_str(), __FILE__, __LINE__);
    any = true;
  }
  return any;
}

bool write_seed(const std::string &dir, const char *variant,
                const config_struct_desc *d, const void *record) {
  unsigned char buf[8192];
  int n = config_struct2buf(record, buf, sizeof buf, OZSYNC_STATES_struct, d);
  std::string path = dir + "/" + variant;
  FILE *f = n < 0 ? nullptr : std::fopen(path.c_str(), "wb");
  bool ok = f && std::fwrite(buf, 1, size_t(n), f) == size_t(n);
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  bool ok = true;
  for (const ozsync_fuzz::Target &t : ozsync_fuzz::kTargets) {
    const config_struct_desc *d = test::find_struct(t.name);
    std::string dir = std::string(argv[1]) + "/" + t.name;
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "make_seeds: cannot make %s: %s\n", dir.c_str(),
                   std::strerror(errno));
      return 1;
    }
    ozsync_fuzz::Record r(config_getstruct(OZSYNC_STATES_struct, d),
                          ozsync_fuzz::Freer{d});
    ok = ok && r && write_seed(dir, "defaults", d, r.get());
    fill_small(d, r.get());
    ok = ok && write_seed(dir, "small", d, r.get());
    test::fill(d, r.get(), 0);
    ok = ok && write_seed(dir, "edges", d, r.get());
    if (fill_longest(d, r.get()))
      ok = ok && write_seed(dir, "longest-strings", d, r.get());
  }
  return ok ? 0 : 1;
}
