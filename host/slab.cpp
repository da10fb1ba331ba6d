// The allocator with call sites. Memory is plain heap memory so that free()
// accepts it; the file and line are what a platform allocator would record.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fault.h"
#include "kivslab.h"

extern "C" {

void *slab_dmalloc(size_t size, const char *, int) {
  if (kiv::fault_hit(KIVTEST_ALLOC)) return nullptr;
  return std::malloc(size ? size : 1);
}

void *slab_dcalloc(size_t count, size_t size, const char *, int) {
  if (kiv::fault_hit(KIVTEST_ALLOC)) return nullptr;
  if (count == 0 || size == 0) count = size = 1;
  return std::calloc(count, size);
}

char *slab_dstrdup(const char *s, const char *, int) {
  if (!s) return nullptr;
  if (kiv::fault_hit(KIVTEST_ALLOC)) return nullptr;
  return strdup(s);
}

void slab_cbcontext_free(void *p, const char *, int) { std::free(p); }

int cstr_asprintf(char **out, const char *fmt, ...) {
  if (!out || !fmt) return -EINVAL;
  if (kiv::fault_hit(KIVTEST_ALLOC)) return -ENOMEM;
  va_list ap;
  va_start(ap, fmt);
  char *s = nullptr;
  int n = vasprintf(&s, fmt, ap);
  va_end(ap);
  if (n < 0) return -ENOMEM;
  *out = s;
  return n;
}

}  // extern "C"
