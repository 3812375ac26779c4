/*
 * A disk that fills up on demand, for the full-disk tests: loaded into a
 * real vondrel-node with LD_PRELOAD, it fails every write to a SQLite
 * database file (a name ending in ".db", ".db-wal" or ".db-journal") with
 * ENOSPC while the file named by VONDREL_FULL_DISK_FLAG exists. Removing
 * that file frees the space again. Other files (the -shm index, logs,
 * sockets) are written as usual.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef ssize_t (*write_fn)(int, const void*, size_t);

static int ends_with(const char* text, size_t length, const char* suffix) {
  const size_t n = strlen(suffix);
  return length >= n && memcmp(text + length - n, suffix, n) == 0;
}

static int is_database_file(int fd) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  return ends_with(target, (size_t)n, ".db") || ends_with(target, (size_t)n, ".db-wal") ||
         ends_with(target, (size_t)n, ".db-journal");
}

static int disk_is_full(int fd) {
  const char* flag = getenv("VONDREL_FULL_DISK_FLAG");
  if (flag == NULL || access(flag, F_OK) != 0) return 0;
  return is_database_file(fd);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
  static pwrite_fn real;
  if (!real) real = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite64");
  if (disk_is_full(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buffer, count, offset);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  static pwrite_fn real;
  if (!real) real = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite");
  if (disk_is_full(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buffer, count, offset);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  static write_fn real;
  if (!real) real = (write_fn)dlsym(RTLD_NEXT, "write");
  if (disk_is_full(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buffer, count);
}
