/* A DSL line's driver and a listener in one process: the listener hears the
 * line go through training into showtime. Run: ./dsl_link */
#include <ozsync/ozsync.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int showtime;

/* Runs on the host's dispatch thread after each record is copied into the
 * listener's buffer. */
static void on_dsl(sync_types type, void *record, void *context) {
  const dsl_sync *r = record;
  (void)context;
  printf("heard %d: %s, %s, ds %lu, us %lu\n", (int)type,
         ozsync_state2str(r->common.sync_state),
         ozsync_dsl_standard2str(r->dsl_standard), r->common.sync_rate_ds,
         r->common.sync_rate_us);
  pthread_mutex_lock(&lock);
  if (r->common.sync_state == SYNC_SHOWTIME) showtime = 1;
  pthread_cond_signal(&changed);
  pthread_mutex_unlock(&lock);
}

int main(void) {
  kivipc_handle listener = kivipc_create("dsl_monitor");
  dsl_sync buffer;
  ozsync_dsl_info info;
  int r;

  if (!listener) return 3;
  if (ozsync_listen_dsl(listener, &buffer, on_dsl, NULL) < 0) return 1;

  memset(&info, 0, sizeof info);
  info.standard = 2; /* VDSL */
  /* A null endpoint: the library makes a short-lived one for the call. */
  r = ozsync_notify_dsl(NULL, SYNC_TRAINING, &info);
  info.rate_ds = 100000;
  info.rate_us = 40000;
  info.phy_rate_ds = 116000;
  info.phy_rate_us = 46000;
  if (r == 0) r = ozsync_notify_dsl(NULL, SYNC_SHOWTIME, &info);
  if (r != 0) {
    fprintf(stderr, "publishing failed: %d\n", r);
    return 1;
  }

  pthread_mutex_lock(&lock);
  while (!showtime) pthread_cond_wait(&changed, &lock);
  pthread_mutex_unlock(&lock);

  ozsync_listen_stop_dsl(listener);
  kivipc_destroy(listener);
  return 0;
}
