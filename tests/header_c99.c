/* Compiled as C99 with -pedantic-errors: the public header is valid C. */
#include <ozsync/ozsync.h>
#include <kivtest.h>

#include <stdio.h>
#include <string.h>

static int calls;

static void on_record(sync_types type, void *record, void *context) {
  (void)record;
  (void)context;
  if (type == sync_type_dsl) ++calls;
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
  if (ozsync_listen_stop_dsl(h) != 0) ++failures;
  if (strcmp(ozsync_state2str(SYNC_SHOWTIME), "showtime") != 0) ++failures;
  kivipc_destroy(h);
  if (failures) fprintf(stderr, "%d failures\n", failures);
  return failures != 0;
}
