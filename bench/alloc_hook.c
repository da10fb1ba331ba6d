/* The allocation counter. The replacements forward to glibc's own allocator,
 * so memory from either side may be freed by the other; only the counting is
 * added. Written in C because C++ declares these functions with exception
 * specifications that a definition would have to repeat exactly. */
#include <stddef.h>

#include "alloc_hook.h"

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);

/* The build hides symbols by default; these must be seen by every library. */
#define EXPORTED __attribute__((visibility("default")))

/* Initial-exec TLS in the program itself: reading it never allocates. */
static __thread uint64_t calls;
static __thread uint64_t bytes;

EXPORTED void *malloc(size_t size) {
  ++calls;
  bytes += size;
  return __libc_malloc(size);
}

EXPORTED void *calloc(size_t count, size_t size) {
  ++calls;
  bytes += count * size;
  return __libc_calloc(count, size);
}

EXPORTED void *realloc(void *ptr, size_t size) {
  ++calls;
  bytes += size;
  return __libc_realloc(ptr, size);
}

EXPORTED void free(void *ptr) { __libc_free(ptr); }

bench_allocs bench_thread_allocs(void) {
  bench_allocs a = {calls, bytes};
  return a;
}
