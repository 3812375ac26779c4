/* Native libargon2 as the reference for the page's Argon2 script: prints the
 * raw Argon2id v1.3 hash (t = 2, m = 32768 KiB, p = 1, 64 bytes) of a password
 * and a salt given as hex, as hex. A failure prints libargon2's message and
 * code on standard error and exits with 1.
 *
 *   argon2_reference PASSWORD_HEX SALT_HEX
 *   argon2_reference --repeat N PASSWORD_HEX SALT_HEX   (prints ms per hash)
 *
 * With --repeat the hash memory is allocated once and reused, as a
 * long-running program (or a WebAssembly instance) keeps it: the figures are
 * the hash itself, not the first touch of 32 MiB of fresh pages.
 */
#include <argon2.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static unsigned char* from_hex(const char* hex, size_t* length) {
  size_t n = strlen(hex) / 2;
  unsigned char* bytes = malloc(n ? n : 1);
  for (size_t i = 0; i < n; i++) sscanf(hex + 2 * i, "%2hhx", &bytes[i]);
  *length = n;
  return bytes;
}

/* One 32 MiB block area, reused by every hash of the run. */
static uint8_t* kept_memory;
static size_t kept_size;

static int keep_allocate(uint8_t** memory, size_t bytes) {
  if (kept_memory == NULL) {
    kept_memory = malloc(bytes);
    kept_size = bytes;
  }
  if (kept_memory == NULL || bytes > kept_size) return -1;
  *memory = kept_memory;
  return 0;
}

static void keep_free(uint8_t* memory, size_t bytes) {
  (void)memory;
  (void)bytes;
}

/* Time cost, memory in KiB and lanes of every hash of the run. */
static uint32_t t_cost = 2, m_cost = 32768, lanes = 1;

static int hash_once(int reuse_memory, const unsigned char* pass, size_t pass_length,
                     const unsigned char* salt, size_t salt_length, unsigned char* hash,
                     size_t hash_length) {
  if (!reuse_memory) {
    return argon2id_hash_raw(t_cost, m_cost, lanes, pass, pass_length, salt, salt_length, hash,
                             hash_length);
  }
  argon2_context context = {
      .out = hash,
      .outlen = (uint32_t)hash_length,
      .pwd = (uint8_t*)pass,
      .pwdlen = (uint32_t)pass_length,
      .salt = (uint8_t*)salt,
      .saltlen = (uint32_t)salt_length,
      .t_cost = 2,
      .m_cost = 32768,
      .lanes = 1,
      .threads = 1,
      .version = ARGON2_VERSION_13,
      .allocate_cbk = keep_allocate,
      .free_cbk = keep_free,
      .flags = ARGON2_DEFAULT_FLAGS,
  };
  return argon2_ctx(&context, Argon2_id);
}

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  int repeat = 0;
  int arg = 1;
  size_t hash_length = 64;
  if (argc == 5 && strcmp(argv[1], "--repeat") == 0) {
    repeat = atoi(argv[2]);
    arg = 3;
  } else if (argc == 8 && strcmp(argv[1], "--params") == 0) {
    t_cost = (uint32_t)strtoul(argv[2], NULL, 10);
    m_cost = (uint32_t)strtoul(argv[3], NULL, 10);
    lanes = (uint32_t)strtoul(argv[4], NULL, 10);
    hash_length = strtoul(argv[5], NULL, 10);
    arg = 6;
  } else if (argc != 3) {
    fprintf(stderr,
            "usage: argon2_reference [--params T M P LENGTH | --repeat N] PASSWORD_HEX SALT_HEX\n");
    return 2;
  }
  if (hash_length < 1 || hash_length > 1024) {
    fprintf(stderr, "hash length must be 1 to 1024 bytes\n");
    return 2;
  }
  size_t pass_length, salt_length;
  unsigned char* pass = from_hex(argv[arg], &pass_length);
  unsigned char* salt = from_hex(argv[arg + 1], &salt_length);
  unsigned char hash[1024];
  int runs = repeat > 0 ? repeat : 1;
  for (int run = 0; run < runs; run++) {
    double start = now_ms();
    int code = hash_once(repeat > 0, pass, pass_length, salt, salt_length, hash, hash_length);
    double elapsed = now_ms() - start;
    if (code != ARGON2_OK) {
      fprintf(stderr, "%s (%d)\n", argon2_error_message(code), code);
      return 1;
    }
    if (repeat > 0) printf("%.3f\n", elapsed);
  }
  if (repeat == 0) {
    for (size_t i = 0; i < hash_length; i++) printf("%02x", hash[i]);
    printf("\n");
  }
  return 0;
}
