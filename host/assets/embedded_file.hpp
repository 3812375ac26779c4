#pragma once

#include <cstddef>

namespace vondrel {

// One file compiled into the program by the build (see tools/embed_files.cpp).
// `data` points at `size` bytes with static storage duration; whether they are
// a Brotli stream or the file itself depends on the table they belong to.
struct EmbeddedFile {
  const char* key;
  const unsigned char* data;
  std::size_t size;
};

}  // namespace vondrel
