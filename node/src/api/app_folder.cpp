#include "api/app_folder.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/ascii.hpp"
#include "common/percent_encoding.hpp"

namespace vondrel {

namespace fs = std::filesystem;

Result<AppFolder> AppFolder::open(const fs::path& root) {
  std::error_code ec;
  fs::path resolved = fs::canonical(root, ec);
  if (ec) return Error{"cannot open app folder " + root.string() + ": " + ec.message()};
  if (!fs::is_directory(resolved, ec))
    return Error{"app folder " + root.string() + " is not a folder"};
  return AppFolder(std::move(resolved));
}

AppFolder::Lookup AppFolder::find(std::string_view encoded) const {
  const auto decoded = percent_decode(encoded, false);
  if (!decoded) return {Outcome::bad_path, {}, {}};
  std::string relative = *decoded;
  if (relative.empty() || relative.back() == '/') relative += "index.html";

  std::size_t start = 0;
  for (;;) {
    const std::size_t end = relative.find('/', start);
    const std::string_view segment = std::string_view(relative).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (segment.empty() || segment.front() == '.' || segment.find('\\') != std::string_view::npos ||
        segment.find('\0') != std::string_view::npos) {
      return {Outcome::bad_path, {}, {}};
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }

  std::error_code ec;
  const fs::path resolved = fs::canonical(root_ / relative, ec);
  if (ec) return {Outcome::not_found, {}, {}};
  // Inside the folder: the folder's path is a prefix of the file's, component by component.
  const auto [root_end, _] =
      std::mismatch(root_.begin(), root_.end(), resolved.begin(), resolved.end());
  if (root_end != root_.end()) return {Outcome::not_found, {}, {}};
  if (!fs::is_regular_file(resolved, ec)) return {Outcome::not_found, {}, {}};
  return {Outcome::found, resolved, content_type_for(resolved)};
}

std::string_view content_type_for(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".webmanifest", "application/manifest+json"},
  }};
  const std::string extension = file.extension().string();
  for (const auto& [suffix, type] : kTypes) {
    if (equals_ignoring_ascii_case(extension, suffix)) return type;
  }
  return "application/octet-stream";
}

}  // namespace vondrel
