// The web app's files, served below /app from one folder on disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/status.hpp"

namespace vondrel {

class AppFolder {
 public:
  // `root` must be an existing folder; it is resolved once (symbolic links
  // included) and every file served must resolve to a place inside it.
  static Result<AppFolder> open(const std::filesystem::path& root);

  enum class Outcome { found, not_found, bad_path };
  struct Lookup {
    Outcome outcome = Outcome::not_found;
    std::filesystem::path file;     // when found: the resolved file
    std::string_view content_type;  // when found
  };

  // Maps `encoded`, the request path below "/app/" as sent (percent-encoded,
  // no query; empty for the folder itself), to a regular file in the folder.
  // An empty path or one ending in '/' means that folder's index.html. A path
  // with an empty, "." or ".." segment, a segment starting with '.', a
  // backslash or a NUL (also when percent-encoded) is a bad path; a path
  // that resolves outside the folder, or to anything but a regular file, is
  // not found.
  Lookup find(std::string_view encoded) const;

 private:
  explicit AppFolder(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

// The Content-Type for a file name, by its extension;
// "application/octet-stream" for unknown ones.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace vondrel
