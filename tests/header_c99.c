/* Compiled as C99 with -pedantic-errors: the public headers, the installed
 * field view among them, are valid C. */
#include <ozsync/ozsync.h>
#include <kivmeta.h>
#include <kivtest.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

static int calls;

static void on_record(sync_types type, void *record, void *context) {
  (void)record;
  (void)context;
  if (type == sync_type_dsl) ++calls;
}

static int first_change(const kivmeta_value *meta, const void *bytes, size_t len,
                        void *ctx) {
  (void)bytes;
  (void)len;
  *(kivmeta_value *)ctx = *meta;
  return 1;
}

int main(void) {
  ozsync_dsl_info info;
  dsl_sync buffer;
  kivipc_handle h = kivipc_create("header_c99");
  int failures = 0;

  memset(&info, 0, sizeof info);
  info.standard = 2;
  info.rate_ds = 1000;
  if (!h) return 1;
  if (ozsync_listen_dsl(h, &buffer, on_record, NULL) != 0) ++failures;
  if (ozsync_notify_dsl(h, SYNC_SHOWTIME, &info) != 0) ++failures;
  kivipc_flush();
  if (calls != 1 || buffer.common.sync_rate_ds != 1000) ++failures;
  {
    kivmeta_value meta;
    /* The history as C sees it: the first change, its time in state its own. */
    if (kivmeta_history(h, "STATE_DSL_SYNC_STATE", first_change, &meta) != 1) ++failures;
    if (meta.seq != 1 || meta.update != 0 || meta.since_ns != meta.published_ns) ++failures;
    if (kivmeta_alive_every(h, 50) != -EINVAL) ++failures;
    if (kivmeta_alive_every(h, 0) != 0 || kivmeta_still_alive(h) != 0) ++failures;
  }
  if (ozsync_listen_stop_dsl(h) != 0) ++failures;
  if (strcmp(ozsync_state2str(SYNC_SHOWTIME), "showtime") != 0) ++failures;
  kivipc_destroy(h);
  if (failures) fprintf(stderr, "%d failures\n", failures);
  return failures != 0;
}
