/* The few C library declarations libargon2 needs, for the freestanding
 * WebAssembly build (implemented in ../runtime.c). */
#pragma once
#include <stddef.h>
void* malloc(size_t size);
void free(void* ptr);
