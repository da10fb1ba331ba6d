/* kivconfig: schema descriptors and the schema-driven record codec.
 *
 * A record is a plain C structure described by a config_struct_desc; a list
 * is an array of descriptors ended by an entry of kind CONFIG_KIND_END. A
 * nested member (CONFIG_TYPE_STRUCT) names its structure by text, an entry
 * of the same list; nested structures are values and may hold integers only.
 * The functions that take no list copy a nested member by value.
 *
 * The wire format is CBOR (RFC 8949): a record is a definite map keyed by
 * member names, a nested structure a nested map, integers CBOR integers,
 * strings text strings, a NULL string CBOR null.
 *
 * Trust boundary: config_buf2struct() reads bytes written by other processes
 * and treats them as hostile. It ignores unknown keys, keeps the defaults for
 * missing ones, and gives NULL for wrong types, values out of range for the
 * member as compiled (an unsigned long member takes only values below 2^32
 * on every target, so that every target reads a record alike), duplicate
 * keys, strings longer than CONFIG_STRING_MAX or
 * holding NUL, truncated input and trailing bytes. Descriptors are trusted.
 * Called while the host delivers a value (from a notifier), a refusal also
 * writes one error line naming the state and why, which the notifier may
 * ask for (kivmeta_undecodable() in kivmeta.h).
 *
 * Results: int functions give 0 (or a byte count) on success and a negative
 * errno value on failure; pointer functions give NULL on failure. Records and
 * their strings come from the slab allocator and are released with
 * config_freestruct() (or slab_cbcontext_free() for the bare record).
 */
#ifndef KIVCONFIG_H
#define KIVCONFIG_H

#include <stddef.h>
#include <stdint.h>

#include "kivipc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Member type codes. */
enum {
  CONFIG_TYPE_STRUCT = 3,  /* nested structure, embedded, named by struct_name */
  CONFIG_TYPE_INT = 11,    /* int32_t */
  CONFIG_TYPE_UINT = 15,   /* uint32_t */
  CONFIG_TYPE_ULONG = 16,  /* unsigned long, below 2^32 on the wire */
  CONFIG_TYPE_STRING = 22  /* char *, owned by the record */
};

/* Structure kinds. */
enum {
  CONFIG_KIND_PLAIN = 0,  /* only nested inside other structures */
  CONFIG_KIND_STATE = 2,  /* published under a state name */
  CONFIG_KIND_END = 10    /* the end entry of a list */
};

/* Word 7 of every member descriptor. */
#define CONFIG_MEMBER_FLAGS 2u

/* The longest string the decoder accepts, in bytes without the NUL. */
#define CONFIG_STRING_MAX 4096u

/* Sixteen 32-bit words (64 bytes) on a 32-bit target. */
typedef struct config_member_desc {
  const char *name;        /* word 0 */
  int32_t type;            /* word 1: CONFIG_TYPE_* */
  const char *struct_name; /* word 2: CONFIG_TYPE_STRUCT only, else NULL */
  uint32_t reserved3[2];   /* words 3-4: 0 */
  uint32_t offset;         /* word 5: byte offset in the record */
  uint32_t size;           /* word 6: byte size of the member */
  uint32_t flags;          /* word 7: CONFIG_MEMBER_FLAGS */
  uint32_t reserved8[8];   /* words 8-15: 0 */
} config_member_desc;

/* Sixteen 32-bit words (64 bytes) on a 32-bit target. */
typedef struct config_struct_desc {
  const char *name;                  /* word 0; NULL in the end entry */
  int32_t kind;                      /* word 1: CONFIG_KIND_* */
  const config_member_desc *members; /* word 2: ended by an all-zero entry */
  uint32_t reserved3[3];             /* words 3-5: 0 */
  uint32_t size;                     /* word 6: byte size of the record */
  uint32_t reserved7[2];             /* words 7-8: 0 */
  uint32_t config_offset;            /* word 9: slot in the config object */
  uint32_t reserved10[6];            /* words 10-15: 0 */
} config_struct_desc;

/* Two words (8 bytes) on a 32-bit target; an enumeration ends with {NULL, 0}. */
typedef struct config_enum_entry {
  const char *name;
  int32_t value;
} config_enum_entry;

/* A new record holding the defaults (integers 0, strings NULL). */
KIVCSOCK_API void *config_getstruct(const config_struct_desc *list,
                                    const config_struct_desc *desc);
/* A new zero-filled record of desc->size bytes. */
KIVCSOCK_API void *config_allocstruct(const config_struct_desc *desc);
/* Decodes untrusted bytes into a new record, or NULL (see above). */
KIVCSOCK_API void *config_buf2struct(const void *bytes, size_t len,
                                     const config_struct_desc *list,
                                     const config_struct_desc *desc);
/* Encodes the record into buf; the number of bytes, or negative when it
 * does not fit cap (nothing useful is left in buf then), or -ERANGE when an
 * unsigned long member holds 2^32 or more. */
KIVCSOCK_API int config_struct2buf(const void *record, void *buf, size_t cap,
                                   const config_struct_desc *list,
                                   const config_struct_desc *desc);
/* Stores a new deep copy of *src through dst and gives 0; on failure gives
 * negative and *dst holds a partial copy (or NULL) for the caller to free. */
KIVCSOCK_API int config_copystruct(const config_struct_desc *desc,
                                   void *const *src, void **dst);
/* Frees the record held by *recordp and its strings, and sets *recordp to
 * NULL. A variable holding NULL is accepted. recordp is a `T **`. */
KIVCSOCK_API void config_freestruct(const config_struct_desc *desc,
                                    void *recordp);
/* Copies every member of src into the existing dst, strings as new copies;
 * the strings dst held before are released. Negative on failure; dst is then
 * whole (a string that could not be copied is NULL) and leaks nothing. */
KIVCSOCK_API int config_copymembers(const config_struct_desc *desc,
                                    const void *src, void *dst);
/* Frees the strings the record owns and sets them to NULL. */
KIVCSOCK_API void config_freemembers(const config_struct_desc *desc,
                                     void *record);

#ifdef __cplusplus
}
#endif

#endif /* KIVCONFIG_H */
