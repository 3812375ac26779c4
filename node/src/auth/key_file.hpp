// The small files keys live in: read whole with a size bound, and created
// anew (never over an existing file), flushed to disk, with an exact mode.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/status.hpp"

namespace vondrel {

// A key file's bytes, overwritten before they are released.
class KeyFileBytes {
 public:
  KeyFileBytes() = default;
  KeyFileBytes(KeyFileBytes&& other) noexcept;
  KeyFileBytes& operator=(KeyFileBytes&&) = delete;
  KeyFileBytes(const KeyFileBytes&) = delete;
  ~KeyFileBytes();

  std::string_view bytes() const { return bytes_; }
  // True when the file's mode lets its group or others read it.
  bool readable_by_others() const { return readable_by_others_; }

 private:
  friend Result<KeyFileBytes> read_key_file(const std::filesystem::path&, std::size_t,
                                            std::string_view, std::string_view);
  std::string bytes_;
  bool readable_by_others_ = false;
};

// Reads the regular file at `path`, at most `max_bytes` of it. Errors name
// the file as `what` (say, "secret file") and end a failure to open it with
// `hint` when that is not empty.
Result<KeyFileBytes> read_key_file(const std::filesystem::path& path, std::size_t max_bytes,
                                   std::string_view what, std::string_view hint = {});

// Creates `path` with `text` and mode `mode`, flushed to disk. Refuses when
// `path` already exists (also as a symbolic link): `refusal` then ends the
// error ("refusing to overwrite a secret").
Status create_key_file(const std::filesystem::path& path, std::string_view text, mode_t mode,
                       std::string_view refusal);

}  // namespace vondrel
