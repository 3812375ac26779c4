#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assets/embedded_file.hpp"

namespace vondrel {

// The interface files compiled into the program: a read-only map from a path
// key ("/js/main.js") to one Brotli stream. Entries stay compressed for the
// life of the process; every lookup decompresses afresh and hands the copy to
// the caller. Safe to use from any thread (nothing is mutated).
class AssetTable {
 public:
  // `entries` must outlive the table (normally static data from the build).
  explicit AssetTable(std::span<const EmbeddedFile> entries) : entries_(entries) {}

  // The table built from the project's interface folder.
  static const AssetTable& embedded();

  // The decompressed bytes of `key`, or nothing when the key is absent or its
  // stream does not decompress to the end.
  std::optional<std::string> lookup(std::string_view key) const;

  bool contains(std::string_view key) const;
  std::span<const EmbeddedFile> entries() const { return entries_; }

 private:
  std::span<const EmbeddedFile> entries_;
};

// Decompresses one complete Brotli stream; nothing on a corrupt or truncated
// stream or on trailing bytes after its end.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

}  // namespace vondrel
