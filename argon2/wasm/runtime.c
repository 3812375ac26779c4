/* Runtime for libargon2 as a freestanding WebAssembly module: an allocator
 * over the module's linear memory and the handful of C library functions the
 * library calls. Compiled with -ffreestanding so the compiler does not turn
 * these loops back into calls to themselves; with bulk memory enabled the
 * copies and fills become single memory.copy / memory.fill instructions.
 *
 * Allocation is a bump pointer: every hash allocates what it needs and the
 * caller resets the heap before the next hash, so nothing is ever freed one by
 * one. Memory grows on demand and is kept for the life of the instance. */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "libc/stdio.h"
#include "libc/stdlib.h"
#include "libc/string.h"

#define WASM_PAGE_SIZE 65536u
#define ALIGNMENT 16u
#define EXPORT(name) __attribute__((export_name(name)))

extern unsigned char __heap_base;
static uintptr_t heap_top = (uintptr_t)&__heap_base;

/* Forgets every allocation; the memory itself stays reserved. */
EXPORT("heap_reset") void heap_reset(void) { heap_top = (uintptr_t)&__heap_base; }

EXPORT("malloc") void* malloc(size_t size) {
  uintptr_t start = (heap_top + ALIGNMENT - 1) & ~(uintptr_t)(ALIGNMENT - 1);
  if (size > UINTPTR_MAX - start) return NULL;
  uintptr_t end = start + size;
  uintptr_t available = __builtin_wasm_memory_size(0) * WASM_PAGE_SIZE;
  if (end > available) {
    size_t pages = (end - available + WASM_PAGE_SIZE - 1) / WASM_PAGE_SIZE;
    if (__builtin_wasm_memory_grow(0, pages) == (size_t)-1) return NULL;
  }
  heap_top = end;
  return (void*)start;
}

EXPORT("free") void free(void* ptr) { (void)ptr; }

void* memcpy(void* dst, const void* src, size_t n) { return __builtin_memcpy(dst, src, n); }
void* memmove(void* dst, const void* src, size_t n) { return __builtin_memmove(dst, src, n); }
void* memset(void* dst, int c, size_t n) { return __builtin_memset(dst, c, n); }

size_t strlen(const char* s) {
  const char* p = s;
  while (*p) ++p;
  return (size_t)(p - s);
}

int strncmp(const char* a, const char* b, size_t n) {
  for (; n > 0; --n, ++a, ++b) {
    if (*a != *b) return (unsigned char)*a - (unsigned char)*b;
    if (*a == '\0') return 0;
  }
  return 0;
}

int sprintf(char* out, const char* format, ...) {
  /* Only "%lu" is ever used: write the number in decimal. */
  va_list args;
  va_start(args, format);
  unsigned long value = va_arg(args, unsigned long);
  va_end(args);
  char digits[24];
  int count = 0;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  out[count] = '\0';
  return count;
}
