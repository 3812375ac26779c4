// The signing secret the fuzz targets run with: fixed bytes, so that the
// seed corpus can carry tokens that verify (issued for 4102444800, in 2100).
// Loaded from a file in a private temporary folder, as a node loads its own.
#pragma once

#include <filesystem>
#include <string_view>

#include "auth/secret.hpp"

namespace vondrel::fuzz {

inline constexpr std::string_view kFuzzSecretText =
    "fuzz-secret-0123456789-abcdefghijklmnopqrstuvwxyz";

// A temporary folder, created at construction and removed with everything
// in it at destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `folder`/`name` and loads it as a Secret; aborts when
// that fails.
Secret load_secret_text(const std::filesystem::path& folder, std::string_view name,
                        std::string_view text);

}  // namespace vondrel::fuzz
