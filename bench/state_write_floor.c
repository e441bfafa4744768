/* The floor of the enrolled daemon's cost: once a second, on a timer, the work the rules leave no
 * way around while the user is active. Wake, write a state record of the given size to a temporary
 * file, flush it, rename it over the previous record and flush the folder, so the rename itself is
 * durable. No project code: the figure is what any program doing that write pays on this machine.
 *
 *   state_write_floor FOLDER [BYTES]      (20480 bytes by default; runs until signalled)
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

static int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: state_write_floor FOLDER [BYTES]\n");
    return 2;
  }
  const char *dir = argv[1];
  long size = argc == 3 ? strtol(argv[2], NULL, 10) : 20480;
  if (size <= 0 || size > (64L << 20)) {
    fprintf(stderr, "state_write_floor: size out of range\n");
    return 2;
  }
  char tmp[4096], rec[4096];
  if (snprintf(tmp, sizeof tmp, "%s/floor.tmp", dir) >= (int)sizeof tmp ||
      snprintf(rec, sizeof rec, "%s/floor.rec", dir) >= (int)sizeof rec) {
    fprintf(stderr, "state_write_floor: folder name too long\n");
    return 2;
  }
  char *record = malloc((size_t)size);
  if (record == NULL) return 1;
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (dfd < 0 || tfd < 0) {
    perror("state_write_floor");
    return 1;
  }
  struct itimerspec every = {.it_interval = {1, 0}, .it_value = {1, 0}};
  if (timerfd_settime(tfd, 0, &every, NULL) != 0) {
    perror("state_write_floor: timer");
    return 1;
  }
  for (uint64_t n = 0;; ++n) {
    uint64_t expirations;
    if (read(tfd, &expirations, sizeof expirations) < 0) {
      if (errno == EINTR) continue;
      perror("state_write_floor: timer");
      return 1;
    }
    /* A record that differs each second, as a changed use counter makes it. */
    memset(record, 'a' + (int)(n % 26), (size_t)size);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write_all(fd, record, (size_t)size) != 0 || fsync(fd) != 0 || close(fd) != 0 ||
        rename(tmp, rec) != 0 || fsync(dfd) != 0) {
      perror("state_write_floor: write");
      return 1;
    }
  }
}
