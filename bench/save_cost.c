/* What the broker's saving of its database costs a publisher: round trips
 * of one retained QoS 1 publication to its acknowledgement, as
 * kivipc_state_set() waits for them, with each broker already holding
 * STATES retained states (a save rewrites all of them).
 *
 *   save_cost STATES SECONDS SOCKET...
 *
 * Fills every broker up to STATES states, then publishes a 100-byte value
 * on one state, one at a time, taking the brokers in turn 100 round trips
 * at a time (so that a busy moment of the machine falls on all of them
 * alike), for at least SECONDS and 2000 round trips each. Prints one line per socket:
 * "count median p99 p99.9 max", in microseconds. Built and run by
 * scripts/save-cost. */
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Round trips to one broker back to back, before the next broker's turn: a
 * broker acknowledges before it saves, so a publication that follows at
 * once waits for the save of the one before, as a burst of changes does. */
enum { kBlock = 100 };

struct broker {
  struct mosquitto *m;
  int acked;
  double *rtt;
  size_t n;
};

static void on_publish(struct mosquitto *m, void *obj, int mid, int reason,
                       const mosquitto_property *props) {
  (void)m;
  (void)props;
  if (reason >= 0x80) {
    fprintf(stderr, "save_cost: publication refused (reason %d)\n", reason);
    exit(1);
  }
  ((struct broker *)obj)->acked = mid;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Publishes a retained value and serves the connection until the broker
 * has acknowledged it. */
static void round_trip(struct broker *b, const char *topic, const char *value) {
  int mid = 0;
  if (mosquitto_publish_v5(b->m, &mid, topic, (int)strlen(value), value, 1,
                           true, NULL) != MOSQ_ERR_SUCCESS) {
    fprintf(stderr, "save_cost: cannot publish\n");
    exit(1);
  }
  while (b->acked != mid) {
    if (mosquitto_loop(b->m, 1000, 1) != MOSQ_ERR_SUCCESS) {
      fprintf(stderr, "save_cost: connection lost\n");
      exit(1);
    }
  }
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: save_cost STATES SECONDS SOCKET...\n");
    return 2;
  }
  const long states = atol(argv[1]);
  const double seconds = atof(argv[2]);
  const int count = argc - 3;
  const size_t cap = 1 << 20;
  struct broker *brokers = calloc((size_t)count, sizeof *brokers);
  if (!brokers) return 1;
  mosquitto_lib_init();
  for (int i = 0; i < count; ++i) {
    struct broker *b = &brokers[i];
    b->acked = -1;
    b->rtt = malloc(cap * sizeof *b->rtt);
    b->m = mosquitto_new(NULL, true, b);
    if (!b->rtt || !b->m) return 1;
    mosquitto_int_option(b->m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_publish_v5_callback_set(b->m, on_publish);
    if (mosquitto_connect(b->m, argv[3 + i], 0, 60) != MOSQ_ERR_SUCCESS) {
      fprintf(stderr, "save_cost: cannot connect to %s\n", argv[3 + i]);
      return 1;
    }
  }

  /* A value the size of an encoded DSL record. */
  char value[101];
  memset(value, 'v', 100);
  value[100] = '\0';
  char topic[64];
  for (int i = 0; i < count; ++i) {
    for (long s = 1; s < states; ++s) {
      snprintf(topic, sizeof topic, "kivipc/state/T.fill.%ld", s);
      round_trip(&brokers[i], topic, value);
    }
  }

  const char *target = "kivipc/state/STATE_DSL_SYNC_STATE";
  for (int w = 0; w < 100; ++w)
    for (int i = 0; i < count; ++i) round_trip(&brokers[i], target, value);
  const double end = now() + seconds;
  for (size_t n = 0; n + kBlock <= cap && (now() < end || n < 2000);
       n += kBlock) {
    for (int i = 0; i < count; ++i) {
      struct broker *b = &brokers[i];
      for (size_t k = 0; k < kBlock; ++k) {
        value[0] = (char)('a' + (n + k) % 26);
        double t0 = now();
        round_trip(b, target, value);
        b->rtt[b->n++] = (now() - t0) * 1e6;
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    struct broker *b = &brokers[i];
    qsort(b->rtt, b->n, sizeof *b->rtt, by_value);
    printf("%zu %.1f %.1f %.1f %.1f\n", b->n, b->rtt[b->n / 2],
           b->rtt[b->n * 99 / 100], b->rtt[b->n * 999 / 1000],
           b->rtt[b->n - 1]);
    mosquitto_disconnect(b->m);
    mosquitto_destroy(b->m);
    free(b->rtt);
  }
  free(brokers);
  mosquitto_lib_cleanup();
  return 0;
}
