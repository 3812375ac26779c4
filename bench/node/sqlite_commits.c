// Reference for the store benchmark: what one durable SQLite commit per
// store costs on this disk. A loop of transactions, each replacing one row
// with a body of the given size, in a database in WAL mode with
// synchronous=FULL (the node's own settings), for a bounded time.
//
//   sqlite_commits DATABASE SECONDS BODY_BYTES
//
// Prints one JSON object: commits, seconds, commits per second and the
// commit latency percentiles in milliseconds. The database is left for the
// caller to remove.
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fprintf(stderr, "sqlite_commits: %s: %s\n", what, sqlite3_errmsg(db));
    exit(1);
  }
}

static int compare_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double percentile(const double* sorted, long n, double p) {
  long rank = (long)(p / 100.0 * (double)n + 0.999999) - 1;
  if (rank < 0) rank = 0;
  if (rank >= n) rank = n - 1;
  return sorted[rank];
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: sqlite_commits DATABASE SECONDS BODY_BYTES\n");
    return 2;
  }
  const double seconds = atof(argv[2]);
  const long bytes = atol(argv[3]);
  if (seconds <= 0 || seconds > 600 || bytes < 0 || bytes > 16 * 1024 * 1024) {
    fprintf(stderr, "sqlite_commits: SECONDS in (0, 600], BODY_BYTES in [0, 16M]\n");
    return 2;
  }
  sqlite3* db;
  check(sqlite3_open(argv[1], &db), db, "open");
  check(
      sqlite3_exec(db,
                   "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                   "CREATE TABLE IF NOT EXISTS r (id TEXT PRIMARY KEY, version INTEGER, body TEXT)",
                   NULL, NULL, NULL),
      db, "setup");
  char* body = malloc((size_t)bytes + 1);
  memset(body, 'x', (size_t)bytes);
  body[bytes] = 0;

  sqlite3_stmt *begin, *upsert, *commit;
  check(sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, NULL), db, "prepare");
  check(sqlite3_prepare_v2(
            db,
            "INSERT INTO r (id, version, body) VALUES ('one', 1, ?1) "
            "ON CONFLICT (id) DO UPDATE SET version = version + 1, body = excluded.body",
            -1, &upsert, NULL),
        db, "prepare");
  check(sqlite3_prepare_v2(db, "COMMIT", -1, &commit, NULL), db, "prepare");
  sqlite3_bind_text(upsert, 1, body, (int)bytes, SQLITE_STATIC);

  long capacity = 1 << 16, commits = 0;
  double* latency = malloc(sizeof(double) * (size_t)capacity);
  const double start = now_ms();
  const double end = start + seconds * 1e3;
  double t = start;
  while (t < end) {
    check(sqlite3_step(begin), db, "begin");
    sqlite3_reset(begin);
    check(sqlite3_step(upsert), db, "upsert");
    sqlite3_reset(upsert);
    check(sqlite3_step(commit), db, "commit");
    sqlite3_reset(commit);
    const double done = now_ms();
    if (commits == capacity) {
      capacity *= 2;
      latency = realloc(latency, sizeof(double) * (size_t)capacity);
    }
    latency[commits++] = done - t;
    t = done;
  }
  const double took = (t - start) / 1e3;
  qsort(latency, (size_t)commits, sizeof(double), compare_double);
  printf(
      "{\"commits\":%ld,\"seconds\":%.3f,\"perSecond\":%.1f,\"p50Ms\":%.3f,\"p99Ms\":%.3f,"
      "\"maxMs\":%.3f,"
      "\"bodyBytes\":%ld,\"sqlite\":\"%s\"}\n",
      commits, took, commits / took, percentile(latency, commits, 50),
      percentile(latency, commits, 99), latency[commits - 1], bytes, sqlite3_libversion());
  sqlite3_finalize(begin);
  sqlite3_finalize(upsert);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  free(body);
  free(latency);
  return 0;
}
