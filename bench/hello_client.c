/* The C client of bench/serve_costs.py's "hello" part: sends each of two requests to its
 * port on a new connection, in turn, COUNT times, reads each answer until the server closes,
 * and prints the microseconds of each (connect to the last byte) as "A B" lines. Built by the
 * benchmark with the system's cc; the same client for the program and for nginx.
 *
 *   hello_client PORT_A REQUEST_FILE_A PORT_B REQUEST_FILE_B COUNT
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static char *slurp(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char *bytes = malloc(n > 0 ? (size_t)n : 1);
  if (!bytes || fread(bytes, 1, (size_t)n, f) != (size_t)n) {
    fclose(f);
    free(bytes);
    return NULL;
  }
  fclose(f);
  *size = (size_t)n;
  return bytes;
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

/* One exchange on a new connection; its microseconds, or -1 when it failed. */
static double exchange(int port, const char *request, size_t size) {
  static char answer[1 << 16];
  const double began = now_us();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr *)&to, sizeof to) != 0) {
    close(fd);
    return -1;
  }
  for (size_t sent = 0; sent < size;) {
    ssize_t n = send(fd, request + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    sent += (size_t)n;
  }
  size_t got = 0;
  for (;;) {
    ssize_t n = recv(fd, answer, sizeof answer, 0);
    if (n < 0) {
      close(fd);
      return -1;
    }
    if (n == 0) break;
    got += (size_t)n;
  }
  close(fd);
  return got > 0 ? now_us() - began : -1;
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: hello_client PORT_A REQUEST_A PORT_B REQUEST_B COUNT\n");
    return 2;
  }
  size_t size_a = 0, size_b = 0;
  char *a = slurp(argv[2], &size_a), *b = slurp(argv[4], &size_b);
  if (!a || !b) {
    fprintf(stderr, "hello_client: cannot read the requests\n");
    return 2;
  }
  const int port_a = atoi(argv[1]), port_b = atoi(argv[3]), count = atoi(argv[5]);
  for (int i = 0; i < count; ++i) {
    const double ta = exchange(port_a, a, size_a);
    const double tb = exchange(port_b, b, size_b);
    if (ta < 0 || tb < 0) {
      fprintf(stderr, "hello_client: exchange %d failed\n", i);
      return 1;
    }
    printf("%.1f %.1f\n", ta, tb);
  }
  return 0;
}
