/* Native libargon2 as the reference for the page's Argon2 script: prints the
 * raw Argon2id v1.3 hash (t = 2, m = 32768 KiB, p = 1, 64 bytes) of a password
 * and a salt given as hex, as hex. A failure prints libargon2's message and
 * code on standard error and exits with 1.
 *
 *   argon2_reference PASSWORD_HEX SALT_HEX
 *   argon2_reference --repeat N PASSWORD_HEX SALT_HEX   (prints ms per hash)
 */
#include <argon2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static unsigned char *from_hex(const char *hex, size_t *length) {
  size_t n = strlen(hex) / 2;
  unsigned char *bytes = malloc(n ? n : 1);
  for (size_t i = 0; i < n; i++) sscanf(hex + 2 * i, "%2hhx", &bytes[i]);
  *length = n;
  return bytes;
}

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int main(int argc, char **argv) {
  int repeat = 0;
  int arg = 1;
  if (argc == 5 && strcmp(argv[1], "--repeat") == 0) {
    repeat = atoi(argv[2]);
    arg = 3;
  } else if (argc != 3) {
    fprintf(stderr, "usage: argon2_reference [--repeat N] PASSWORD_HEX SALT_HEX\n");
    return 2;
  }
  size_t pass_length, salt_length;
  unsigned char *pass = from_hex(argv[arg], &pass_length);
  unsigned char *salt = from_hex(argv[arg + 1], &salt_length);
  unsigned char hash[64];
  int runs = repeat > 0 ? repeat : 1;
  for (int run = 0; run < runs; run++) {
    double start = now_ms();
    int code = argon2id_hash_raw(2, 32768, 1, pass, pass_length, salt, salt_length, hash,
                                 sizeof hash);
    double elapsed = now_ms() - start;
    if (code != ARGON2_OK) {
      fprintf(stderr, "%s (%d)\n", argon2_error_message(code), code);
      return 1;
    }
    if (repeat > 0) printf("%.3f\n", elapsed);
  }
  if (repeat == 0) {
    for (size_t i = 0; i < sizeof hash; i++) printf("%02x", hash[i]);
    printf("\n");
  }
  return 0;
}
