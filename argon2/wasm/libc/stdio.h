#pragma once
/* Only the "%lu" conversion is supported: libargon2 uses it for the numbers
 * of the encoded hash. */
int sprintf(char* out, const char* format, ...);
