/* A link daemon in miniature for tests/access_test.py, which runs it under
 * throw-away accounts: makes an endpoint on the broker that KIVIPC_BROKER
 * names and publishes one record, in showtime, through the library.
 *
 *   ozsync_access_probe dsl|wifi RATE
 *
 * Prints the publication's result (0, or a negative errno value such as
 * -13 for a refusal) and exits 0; exits 3 with "no endpoint" when the
 * endpoint cannot be made (the socket cannot be reached), 2 for bad
 * arguments. */
#include <ozsync/ozsync.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  const unsigned long rate = strtoul(argv[2], NULL, 10);
  kivipc_handle h = kivipc_create("access_probe");
  if (!h) {
    puts("no endpoint");
    return 3;
  }
  int rc;
  if (strcmp(argv[1], "dsl") == 0) {
    ozsync_dsl_info info;
    memset(&info, 0, sizeof info);
    info.version = 1;
    info.standard = 2; /* VDSL */
    info.rate_ds = rate;
    rc = ozsync_notify_dsl(h, SYNC_SHOWTIME, &info);
  } else if (strcmp(argv[1], "wifi") == 0) {
    ozsync_wifi_info info;
    memset(&info, 0, sizeof info);
    info.version = 1;
    info.rate_ds = rate;
    info.ifname = "wlan0";
    rc = ozsync_notify_wifi(h, SYNC_SHOWTIME, &info);
  } else {
    kivipc_destroy(h);
    return 2;
  }
  printf("%d\n", rc);
  kivipc_destroy(h);
  return 0;
}
