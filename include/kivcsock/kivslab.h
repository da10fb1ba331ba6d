/* kivslab: the allocator with call sites, and string formatting.
 *
 * Every function takes the calling source file's name and line. Memory from
 * slab_dmalloc(), slab_dcalloc(), slab_dstrdup() and cstr_asprintf() is plain
 * heap memory: it is released with slab_cbcontext_free() or with free().
 * Allocation results are NULL on failure.
 */
#ifndef KIVSLAB_H
#define KIVSLAB_H

#include <stddef.h>

#include "kivipc.h"

#ifdef __cplusplus
extern "C" {
#endif

KIVCSOCK_API void *slab_dmalloc(size_t size, const char *file, int line);
KIVCSOCK_API void *slab_dcalloc(size_t count, size_t size, const char *file,
                                int line);
/* A copy of s; NULL when s is NULL or there is no memory. */
KIVCSOCK_API char *slab_dstrdup(const char *s, const char *file, int line);
/* NULL does nothing. */
KIVCSOCK_API void slab_cbcontext_free(void *p, const char *file, int line);

/* Formats into a new string stored through out: its length, or negative
 * (with *out untouched) on failure. */
KIVCSOCK_API int cstr_asprintf(char **out, const char *fmt, ...)
    KIVCSOCK_PRINTF(2, 3);

#ifdef __cplusplus
}
#endif

#endif /* KIVSLAB_H */
