/*
 * A slow disk for one kind of file, for the durability tests: loaded into a
 * real vondrel-node with LD_PRELOAD, it makes every write to a SQLite
 * write-ahead log (a file whose name ends in "-wal") wait a while first.
 *
 * That widens the moment between a store reaching the writer and the store
 * being in the log, so a node that acknowledged stores before committing
 * them would lose acknowledged stores to a SIGKILL; a correct node loses none.
 *
 * VONDREL_WAL_WRITE_DELAY_US sets the wait per write (default 3000 µs).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*pwrite64_fn)(int, const void*, size_t, off_t);

static int is_write_ahead_log(int fd) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 4) return 0;
  target[n] = '\0';
  return strcmp(target + n - 4, "-wal") == 0;
}

static void wait_a_while(void) {
  const char* setting = getenv("VONDREL_WAL_WRITE_DELAY_US");
  const long micros = setting ? atol(setting) : 3000;
  struct timespec pause = {micros / 1000000, (micros % 1000000) * 1000};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
  static pwrite64_fn real_pwrite64;
  if (!real_pwrite64) real_pwrite64 = (pwrite64_fn)dlsym(RTLD_NEXT, "pwrite64");
  if (is_write_ahead_log(fd)) wait_a_while();
  return real_pwrite64(fd, buffer, count, offset);
}
