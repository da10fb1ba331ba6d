/* A user's program, built against the installed tree only: it publishes one
 * Wi-Fi record and hears it back in the same process, and reads the exported
 * schema. Exits 0 when all of that works. */
/* clock_gettime() and the POSIX threads under -std=c99. */
#define _POSIX_C_SOURCE 200809L

#include <ozsync/ozsync.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t heard = PTHREAD_COND_INITIALIZER;
static int events;
static sync_types heard_type;

static void on_wifi(sync_types type, void *record, void *context) {
  (void)record;
  (void)context;
  pthread_mutex_lock(&lock);
  heard_type = type;
  events++;
  pthread_cond_signal(&heard);
  pthread_mutex_unlock(&lock);
}

static int check(int ok, const char *what) {
  if (!ok) fprintf(stderr, "consumer: %s\n", what);
  return ok;
}

int main(void) {
  kivipc_handle ep = kivipc_create("consumer");
  wifi_sync buffer;
  ozsync_wifi_info info;
  struct timespec deadline;
  int ok = 1;

  if (!check(ep != NULL, "no endpoint")) return 1;

  /* The library was built with the record layout this compiler sees. */
  ok &= check(strcmp(OZSYNC_STATES_wifi_sync_struct->name, "wifi_sync") == 0 &&
                  OZSYNC_STATES_wifi_sync_struct->size == sizeof(wifi_sync),
              "the exported schema does not describe wifi_sync as compiled here");

  ok &= check(ozsync_listen_wifi(ep, &buffer, on_wifi, NULL) >= 0, "listen failed");

  memset(&info, 0, sizeof info);
  info.version = 1;
  info.rate_ds = 300000;
  info.rate_us = 100000;
  info.quality = 70;
  info.ifname = "wlan0";
  ok &= check(ozsync_notify_wifi(NULL, SYNC_SHOWTIME, &info) == 0, "publish failed");

  /* Records arrive on the host's dispatch thread. */
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 30;
  pthread_mutex_lock(&lock);
  while (events == 0 && pthread_cond_timedwait(&heard, &lock, &deadline) == 0) {
  }
  ok &= check(events == 1 && heard_type == sync_type_wifi, "no Wi-Fi record heard");
  pthread_mutex_unlock(&lock);

  ok &= check(buffer.common.sync_state == SYNC_SHOWTIME &&
                  buffer.common.sync_rate_ds == 300000 &&
                  buffer.common.sync_rate_us == 100000 && buffer.quality == 70 &&
                  buffer.ifname != NULL && strcmp(buffer.ifname, "wlan0") == 0,
              "the record heard is not the one published");

  ozsync_listen_stop_wifi(ep);
  kivipc_destroy(ep);
  printf("consumer: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
