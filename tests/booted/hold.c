/* Holds connections to a broker's socket: the booted test's account that
   uses up its bound on the listeners' socket. Prints how many the broker
   took (CONNACK success), then waits until it is stopped. */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  int n = atoi(argv[2]), taken = 0;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, argv[1], sizeof a.sun_path - 1);
    if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) != 0) continue;
    /* MQTT 5 CONNECT: clean start, no keepalive, no properties, an id. */
    char id[16];
    int len = snprintf(id, sizeof id, "hold%d", i);
    unsigned char p[40] = {0x10, 0, 0, 4, 'M', 'Q', 'T', 'T', 5, 0x02, 0, 0, 0, 0, 0};
    p[1] = (unsigned char)(13 + len);
    p[14] = (unsigned char)len;
    memcpy(p + 15, id, (size_t)len);
    if (write(fd, p, (size_t)(15 + len)) != 15 + len) continue;
    struct pollfd pf = {fd, POLLIN, 0};
    unsigned char r[8];
    if (poll(&pf, 1, 2000) == 1 && read(fd, r, sizeof r) >= 4 && r[0] == 0x20 && r[3] == 0)
      ++taken;
  }
  printf("%d\n", taken);
  fflush(stdout);
  for (;;) pause();
}
