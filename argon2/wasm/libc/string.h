/*
 * Declares the memory and string functions that runtime.c defines for the freestanding module.
 */
#pragma once
#include <stddef.h>
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
size_t strlen(const char* s);
int strncmp(const char* a, const char* b, size_t n);
