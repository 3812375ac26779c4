// The deployment's shared signing secret: the bytes of one file that every
// node of a deployment holds. Tokens are signed and checked with it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/status.hpp"

namespace vondrel {

inline constexpr std::size_t kMinimumSecretBytes = 32;
inline constexpr std::size_t kMaximumSecretBytes = 4096;

class Secret {
 public:
  // Reads the secret file at `path`. Fails when it is missing, unreadable,
  // not a regular file, shorter than kMinimumSecretBytes, longer than
  // kMaximumSecretBytes, or made of fewer than eight distinct byte values.
  static Result<Secret> load(const std::filesystem::path& path);

  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&&) = delete;
  Secret(const Secret&) = delete;
  // Overwrites the bytes before releasing them.
  ~Secret();

  // The key bytes. Never log them.
  std::string_view bytes() const { return bytes_; }

  // True when the file's mode lets its group or others read it.
  bool readable_by_others() const { return readable_by_others_; }

 private:
  Secret() = default;
  std::string bytes_;
  bool readable_by_others_ = false;
};

// Creates a new secret file at `path`: mode 0600, 64 characters of base64url
// text from 48 random bytes, flushed to disk. Refuses when `path` already
// exists (also as a symbolic link), so a deployment's secret is never replaced
// by accident.
Status create_secret_file(const std::filesystem::path& path);

}  // namespace vondrel
