/* A listen-stream client that stops reading: connects to 127.0.0.1:PORT
 * with the smallest receive buffer the kernel allows, asks for
 * GET /api/listen?recordId=ID with the bearer TOKEN, reads the answer's
 * header, prints its status line on standard output, and then reads nothing
 * more until it is killed. What the node writes afterwards fills the tiny
 * receive window and stays unacknowledged.
 *
 *   stalled_listener PORT TOKEN RECORD_ID_URL_ENCODED
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s PORT TOKEN RECORD_ID\n", argv[0]);
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return perror("socket"), 1;
  int smallest = 1; /* the kernel rounds it up to its minimum */
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
  struct sockaddr_in node = {0};
  node.sin_family = AF_INET;
  node.sin_port = htons((unsigned short)atoi(argv[1]));
  node.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&node, sizeof node) != 0) return perror("connect"), 1;

  char request[4096];
  const int length = snprintf(request, sizeof request,
                              "GET /api/listen?recordId=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Authorization: Bearer %s\r\nAccept: text/event-stream\r\n\r\n",
                              argv[3], argv[2]);
  if (length <= 0 || (size_t)length >= sizeof request)
    return fprintf(stderr, "arguments too long\n"), 2;
  if (write(fd, request, (size_t)length) != length) return perror("write"), 1;

  /* One byte at a time, so that nothing past the header is taken in. */
  char header[8192];
  size_t got = 0;
  while (got + 1 < sizeof header) {
    const ssize_t n = read(fd, header + got, 1);
    if (n <= 0) return fprintf(stderr, "connection ended before the header\n"), 1;
    got += (size_t)n;
    if (got >= 4 && memcmp(header + got - 4, "\r\n\r\n", 4) == 0) break;
  }
  header[got] = '\0';
  char* line_end = strstr(header, "\r\n");
  if (line_end) *line_end = '\0';
  printf("%s\n", header);
  fflush(stdout);
  for (;;) pause();
}
