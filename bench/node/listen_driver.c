// Fan-out load driver: holds N long-lived HTTP streams open on one server,
// then, on command, sends one publishing request and times, for every
// stream, the arrival of the event marker. One thread, one epoll set, raw
// sockets; the same program drives every server compared, so its own costs
// fall on both sides alike.
//
//   listen_driver --port P[,P...] --count N --subscribe FILE --publish FILE
//                 [--host 127.0.0.1] [--marker 'data: UPDATE'] [--parallel 256]
//                 [--open-timeout-ms 120000] [--round-timeout-ms 30000]
//
// With several ports the streams go to them in turn (stream i to port
// i mod n) and the publisher to the first.
//
// FILE holds a whole HTTP request, byte for byte. The driver opens N
// connections (at most --parallel of them waiting for their response head at
// once), sends the subscribe request on each, waits for a `200` head on all,
// then prints one JSON line and reads commands from standard input:
//
//   publish   connect, note the time, send the publish request; wait until
//             every stream has seen the marker once more (or the round times
//             out) and print one JSON line with the delivery times;
//   quit      close every connection (with a reset, so no TIME_WAIT is left
//             behind) and exit.
//
// Standard input closing counts as quit. Exit status 0, or 1 when the
// streams could not all be opened, or 2 for a usage error.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kHeadMax = 4096, kMaxAttempts = 3 };

enum ConnState { kIdle, kConnecting, kWaitingHead, kOpen, kFailed };

typedef struct {
  int fd;
  int attempts;
  enum ConnState state;
  uint16_t head_len;
  uint16_t match;    // marker bytes matched so far
  uint32_t markers;  // markers seen on this stream
  char* head;        // response head, only until it is complete
} Conn;

enum { kMaxPorts = 16 };

static struct {
  const char* host;
  int ports[kMaxPorts];  // streams go to them in turn; the publisher to the first
  int port_count;
  int count;
  int parallel;
  int open_timeout_ms;
  int round_timeout_ms;
  char* subscribe;
  size_t subscribe_len;
  char* publish;
  size_t publish_len;
  const char* marker;
  size_t marker_len;
  int* failure;  // KMP failure table of the marker
} opt;

static Conn* conns;
static int epfd;
static struct sockaddr_in targets[kMaxPorts];
static char readbuf[256 * 1024];

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "listen_driver: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  exit(2);
}

static char* read_file(const char* path, size_t* len) {
  FILE* f = fopen(path, "rb");
  if (!f) die("cannot open %s: %s", path, strerror(errno));
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* data = malloc((size_t)size + 1);
  if (!data || fread(data, 1, (size_t)size, f) != (size_t)size) die("cannot read %s", path);
  fclose(f);
  data[size] = 0;
  *len = (size_t)size;
  return data;
}

// Enough descriptors for every stream, the publisher and a margin.
static void raise_fd_limit(int needed) {
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if ((int)limit.rlim_cur >= needed) return;
  struct rlimit wanted = {(rlim_t)needed,
                          limit.rlim_max > (rlim_t)needed ? limit.rlim_max : (rlim_t)needed};
  if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    if ((int)limit.rlim_cur < needed) {
      fprintf(stderr,
              "listen_driver: need %d descriptors, the limit is %ld (raise it with ulimit -n)\n",
              needed, (long)limit.rlim_cur);
      exit(1);
    }
  }
}

static void close_conn(Conn* c, bool reset) {
  if (c->fd < 0) return;
  if (reset) {
    struct linger lg = {1, 0};
    setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  c->fd = -1;
  free(c->head);
  c->head = NULL;
  c->head_len = 0;
}

// Starts a non-blocking connect for connection `index`.
static bool start_connect(int index) {
  Conn* c = &conns[index];
  c->attempts++;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const struct sockaddr_in* target = &targets[index % opt.port_count];
  int rc = connect(fd, (const struct sockaddr*)target, sizeof *target);
  if (rc != 0 && errno != EINPROGRESS) {
    close(fd);
    return false;
  }
  c->fd = fd;
  c->state = kConnecting;
  c->head = malloc(kHeadMax);
  c->head_len = 0;
  struct epoll_event ev = {.events = EPOLLOUT, .data.u32 = (uint32_t)index};
  epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  return true;
}

// Counts markers in `data`, carrying a partial match across reads.
static void scan(Conn* c, const char* data, size_t len) {
  size_t m = c->match;
  for (size_t i = 0; i < len; i++) {
    while (m > 0 && data[i] != opt.marker[m]) m = (size_t)opt.failure[m - 1];
    if (data[i] == opt.marker[m]) m++;
    if (m == opt.marker_len) {
      c->markers++;
      m = (size_t)opt.failure[m - 1];
    }
  }
  c->match = (uint16_t)m;
}

// Collects the response head; returns 1 when complete with status 200, 0
// while incomplete, -1 on anything else. The bytes after the head are scanned.
static int take_head(Conn* c, const char* data, size_t len) {
  size_t room = kHeadMax - c->head_len;
  size_t take = len < room ? len : room;
  memcpy(c->head + c->head_len, data, take);
  size_t before = c->head_len;
  c->head_len = (uint16_t)(c->head_len + take);
  char* end = memmem(c->head, c->head_len, "\r\n\r\n", 4);
  if (!end) return c->head_len == kHeadMax ? -1 : 0;
  size_t head_bytes = (size_t)(end - c->head) + 4;
  bool ok = c->head_len >= 12 && memcmp(c->head, "HTTP/1.", 7) == 0 &&
            memcmp(c->head + 8, " 200", 4) == 0;
  if (!ok) {
    c->head[c->head_len - 1] = 0;
    fprintf(stderr, "listen_driver: refused: %.*s\n", (int)strcspn(c->head, "\r\n"), c->head);
    return -1;
  }
  size_t rest_offset = head_bytes - before;  // into `data`
  free(c->head);
  c->head = NULL;
  if (rest_offset < len) scan(c, data + rest_offset, len - rest_offset);
  return 1;
}

static int compare_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double percentile(const double* sorted, int n, double p) {
  if (n == 0) return -1;
  int rank = (int)(p / 100.0 * n + 0.999999) - 1;
  if (rank < 0) rank = 0;
  if (rank >= n) rank = n - 1;
  return sorted[rank];
}

// Opens every stream. Returns how many are open.
static int open_all(double* took_ms) {
  int next = 0, pending = 0, open = 0, failed = 0;
  double started = now_ms();
  struct epoll_event events[1024];
  while (open + failed < opt.count) {
    while (pending < opt.parallel && next < opt.count) {
      if (start_connect(next)) {
        pending++;
      } else {
        conns[next].state = kFailed;
        failed++;
      }
      next++;
    }
    if (now_ms() - started > opt.open_timeout_ms) break;
    int n = epoll_wait(epfd, events, 1024, 100);
    for (int i = 0; i < n; i++) {
      int index = (int)events[i].data.u32;
      Conn* c = &conns[index];
      bool retry = false;
      if (c->state == kConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || (events[i].events & (EPOLLERR | EPOLLHUP))) {
          retry = true;
        } else {
          ssize_t w = write(c->fd, opt.subscribe, opt.subscribe_len);
          if (w != (ssize_t)opt.subscribe_len) {
            retry = true;
          } else {
            c->state = kWaitingHead;
            struct epoll_event ev = {.events = EPOLLIN | EPOLLRDHUP, .data.u32 = (uint32_t)index};
            epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
          }
        }
      } else if (c->state == kWaitingHead) {
        ssize_t r = read(c->fd, readbuf, sizeof readbuf);
        int head = r > 0 ? take_head(c, readbuf, (size_t)r) : -1;
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) head = 0;
        if (head == 1) {
          c->state = kOpen;
          pending--;
          open++;
          struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)index};
          epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
        } else if (head < 0) {
          retry = true;
        }
      } else if (c->state == kOpen) {
        ssize_t r = read(c->fd, readbuf, sizeof readbuf);
        if (r > 0) {
          scan(c, readbuf, (size_t)r);
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          close_conn(c, false);  // the server ended an open stream: counted as failed
          c->state = kFailed;
          open--;
          failed++;
        }
      }
      if (retry) {
        close_conn(c, true);
        pending--;
        if (c->attempts < kMaxAttempts && start_connect(index)) {
          pending++;
        } else {
          c->state = kFailed;
          failed++;
        }
      }
    }
  }
  *took_ms = now_ms() - started;
  return open;
}

// One publish: returns after every open stream saw one marker more, or on
// the round's time-out.
static void publish_round(int round) {
  static double* latency;
  if (!latency) latency = malloc(sizeof(double) * (size_t)opt.count);
  uint32_t* goal = malloc(sizeof(uint32_t) * (size_t)opt.count);
  int open = 0, lost = 0;
  for (int i = 0; i < opt.count; i++) {
    goal[i] = conns[i].markers + 1;
    if (conns[i].state == kOpen) open++;
  }

  int pub = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(pub, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (pub < 0 || connect(pub, (struct sockaddr*)&targets[0], sizeof targets[0]) != 0) {
    printf("{\"event\":\"round\",\"round\":%d,\"error\":\"cannot connect the publisher: %s\"}\n",
           round, strerror(errno));
    fflush(stdout);
    if (pub >= 0) close(pub);
    free(goal);
    return;
  }
  fcntl(pub, F_SETFL, fcntl(pub, F_GETFL) | O_NONBLOCK);
  struct epoll_event pev = {.events = EPOLLIN, .data.u32 = UINT32_MAX};
  epoll_ctl(epfd, EPOLL_CTL_ADD, pub, &pev);

  const double t0 = now_ms();
  ssize_t sent = write(pub, opt.publish, opt.publish_len);
  int received = 0, status = 0;
  double ack_ms = -1;
  char ack_head[512];
  size_t ack_len = 0;
  bool pub_done = sent != (ssize_t)opt.publish_len;
  struct epoll_event events[1024];
  while ((received + lost < open || !pub_done) && now_ms() - t0 < opt.round_timeout_ms) {
    int n = epoll_wait(epfd, events, 1024, 50);
    const double t = now_ms();
    for (int i = 0; i < n; i++) {
      if (events[i].data.u32 == UINT32_MAX) {
        ssize_t r = read(pub, readbuf, sizeof readbuf);
        if (r > 0 && ack_len < sizeof ack_head - 1) {
          size_t take =
              (size_t)r < sizeof ack_head - 1 - ack_len ? (size_t)r : sizeof ack_head - 1 - ack_len;
          memcpy(ack_head + ack_len, readbuf, take);
          ack_len += take;
          ack_head[ack_len] = 0;
          if (ack_ms < 0 && strstr(ack_head, "\r\n")) {
            ack_ms = t - t0;
            if (ack_len > 12) status = atoi(ack_head + 9);
          }
        }
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
          pub_done = true;
          epoll_ctl(epfd, EPOLL_CTL_DEL, pub, NULL);
        } else if (ack_ms >= 0 && strstr(ack_head, "\r\n\r\n")) {
          pub_done = true;  // the head is enough; the connection is closed below
          epoll_ctl(epfd, EPOLL_CTL_DEL, pub, NULL);
        }
        continue;
      }
      int index = (int)events[i].data.u32;
      Conn* c = &conns[index];
      if (c->state != kOpen) continue;
      ssize_t r = read(c->fd, readbuf, sizeof readbuf);
      if (r > 0) {
        bool had = c->markers >= goal[index];
        scan(c, readbuf, (size_t)r);
        if (!had && c->markers >= goal[index]) latency[received++] = t - t0;
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (c->markers < goal[index]) lost++;
        c->state = kFailed;
        close_conn(c, false);
      }
    }
  }
  epoll_ctl(epfd, EPOLL_CTL_DEL, pub, NULL);
  close(pub);

  qsort(latency, (size_t)received, sizeof(double), compare_double);
  printf(
      "{\"event\":\"round\",\"round\":%d,\"streams\":%d,\"received\":%d,\"closed\":%d,"
      "\"publishStatus\":%d,"
      "\"ackMs\":%.3f,\"firstMs\":%.3f,\"p50Ms\":%.3f,\"p90Ms\":%.3f,\"p99Ms\":%.3f,\"maxMs\":%.3f}"
      "\n",
      round, open, received, lost, status, ack_ms, received ? latency[0] : -1,
      percentile(latency, received, 50), percentile(latency, received, 90),
      percentile(latency, received, 99), received ? latency[received - 1] : -1);
  fflush(stdout);
  free(goal);
}

static void usage(void) {
  die("usage: listen_driver --port P[,P...] --count N --subscribe FILE --publish FILE [--host "
      "ADDR] "
      "[--marker TEXT] "
      "[--parallel N] [--open-timeout-ms MS] [--round-timeout-ms MS]");
}

int main(int argc, char** argv) {
  opt.host = "127.0.0.1";
  opt.marker = "data: UPDATE";
  opt.parallel = 256;
  opt.open_timeout_ms = 120000;
  opt.round_timeout_ms = 30000;
  const char* subscribe_file = NULL;
  const char* publish_file = NULL;
  for (int i = 1; i < argc; i++) {
    if (i + 1 >= argc) usage();
    const char* name = argv[i];
    const char* value = argv[++i];
    if (!strcmp(name, "--host"))
      opt.host = value;
    else if (!strcmp(name, "--port")) {
      for (const char* p = value; *p && opt.port_count < kMaxPorts; p = strchr(p, ',') + 1) {
        opt.ports[opt.port_count++] = atoi(p);
        if (!strchr(p, ',')) break;
      }
    } else if (!strcmp(name, "--count"))
      opt.count = atoi(value);
    else if (!strcmp(name, "--parallel"))
      opt.parallel = atoi(value);
    else if (!strcmp(name, "--subscribe"))
      subscribe_file = value;
    else if (!strcmp(name, "--publish"))
      publish_file = value;
    else if (!strcmp(name, "--marker"))
      opt.marker = value;
    else if (!strcmp(name, "--open-timeout-ms"))
      opt.open_timeout_ms = atoi(value);
    else if (!strcmp(name, "--round-timeout-ms"))
      opt.round_timeout_ms = atoi(value);
    else
      usage();
  }
  bool ports_ok = opt.port_count > 0;
  for (int i = 0; i < opt.port_count; i++) ports_ok = ports_ok && opt.ports[i] > 0;
  if (!ports_ok || opt.count <= 0 || opt.parallel <= 0 || !subscribe_file || !publish_file) usage();
  opt.marker_len = strlen(opt.marker);
  if (opt.marker_len == 0 || opt.marker_len > 60000) usage();
  opt.failure = calloc(opt.marker_len, sizeof(int));
  for (size_t i = 1, k = 0; i < opt.marker_len; i++) {
    while (k > 0 && opt.marker[i] != opt.marker[k]) k = (size_t)opt.failure[k - 1];
    if (opt.marker[i] == opt.marker[k]) k++;
    opt.failure[i] = (int)k;
  }
  opt.subscribe = read_file(subscribe_file, &opt.subscribe_len);
  opt.publish = read_file(publish_file, &opt.publish_len);

  for (int i = 0; i < opt.port_count; i++) {
    targets[i].sin_family = AF_INET;
    targets[i].sin_port = htons((uint16_t)opt.ports[i]);
    if (inet_pton(AF_INET, opt.host, &targets[i].sin_addr) != 1)
      die("bad IPv4 address %s", opt.host);
  }

  raise_fd_limit(opt.count + 64);
  conns = calloc((size_t)opt.count, sizeof(Conn));
  for (int i = 0; i < opt.count; i++) conns[i].fd = -1;
  epfd = epoll_create1(EPOLL_CLOEXEC);

  double open_ms = 0;
  int open = open_all(&open_ms);
  printf("{\"event\":\"ready\",\"open\":%d,\"wanted\":%d,\"openMs\":%.1f}\n", open, opt.count,
         open_ms);
  fflush(stdout);
  if (open < opt.count) {
    for (int i = 0; i < opt.count; i++) close_conn(&conns[i], true);
    return 1;
  }

  // Commands; meanwhile the streams are drained (keep-alive comments and
  // the like) so that no buffer fills up.
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  struct epoll_event sev = {.events = EPOLLIN, .data.u32 = UINT32_MAX - 1};
  epoll_ctl(epfd, EPOLL_CTL_ADD, 0, &sev);
  char command[256];
  size_t command_len = 0;
  int round = 0;
  bool quit = false;
  struct epoll_event events[1024];
  while (!quit) {
    int n = epoll_wait(epfd, events, 1024, 1000);
    for (int i = 0; i < n && !quit; i++) {
      if (events[i].data.u32 == UINT32_MAX - 1) {
        ssize_t r = read(0, command + command_len, sizeof command - 1 - command_len);
        if (r <= 0) {
          if (r == 0 || (errno != EAGAIN && errno != EINTR)) quit = true;
          continue;
        }
        command_len += (size_t)r;
        char* newline;
        while ((newline = memchr(command, '\n', command_len)) != NULL) {
          *newline = 0;
          if (!strcmp(command, "publish")) {
            epoll_ctl(epfd, EPOLL_CTL_DEL, 0, NULL);
            publish_round(++round);
            epoll_ctl(epfd, EPOLL_CTL_ADD, 0, &sev);
          } else if (!strcmp(command, "quit")) {
            quit = true;
          } else if (command[0] != 0) {
            fprintf(stderr, "listen_driver: unknown command %s\n", command);
          }
          size_t used = (size_t)(newline - command) + 1;
          memmove(command, newline + 1, command_len - used);
          command_len -= used;
          if (quit) break;
        }
        if (command_len == sizeof command - 1) command_len = 0;
        continue;
      }
      Conn* c = &conns[events[i].data.u32];
      if (c->state != kOpen) continue;
      ssize_t r = read(c->fd, readbuf, sizeof readbuf);
      if (r > 0) {
        scan(c, readbuf, (size_t)r);
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        c->state = kFailed;
        close_conn(c, false);
      }
    }
  }
  int still_open = 0;
  for (int i = 0; i < opt.count; i++) {
    if (conns[i].state == kOpen) still_open++;
    close_conn(&conns[i], true);
  }
  printf("{\"event\":\"done\",\"open\":%d}\n", still_open);
  fflush(stdout);
  return 0;
}
