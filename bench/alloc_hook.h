/* Heap allocations made by the calling thread, counted by replacing malloc,
 * calloc and realloc for the whole process (the libraries' calls included).
 * The counters are the thread's own, so a figure taken on one thread is not
 * disturbed by the work of another. */
#ifndef OZSYNC_BENCH_ALLOC_HOOK_H
#define OZSYNC_BENCH_ALLOC_HOOK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bench_allocs {
  uint64_t calls; /* malloc, calloc and realloc calls */
  uint64_t bytes; /* bytes asked for by them */
} bench_allocs;

bench_allocs bench_thread_allocs(void);

#ifdef __cplusplus
}
#endif

#endif
