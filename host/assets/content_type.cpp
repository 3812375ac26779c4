/*
 * Chooses a media type from a file's bytes and its path. content_type_for asks sniff_content_type
 * for a signature and turns to the extension table when there is none, so PNG bytes requested as
 * "/a.txt" are served as image/png, while unrecognised text there becomes text/plain.
 */
#include "assets/content_type.hpp"
#include "common/ascii.hpp"

#include <array>
#include <utility>

namespace vondrel {
namespace {

bool starts_with_bytes(std::string_view content, std::string_view prefix) {
  // substr clamps to the content's length, so content shorter than the prefix compares unequal.
  return content.substr(0, prefix.size()) == prefix;
}

// Case-insensitive comparison of `content` at `pos` with a lower-case `word`.
bool matches_at(std::string_view content, std::size_t pos, std::string_view word) {
  // `pos` must not exceed content.size(), or the unsigned subtraction would wrap; the caller's
  // white space loop stops at the size.
  if (content.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(content[pos + i]) != word[i]) return false;
  }
  return true;
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// An HTML document starts with a comment, or with a doctype or one of these
// tags followed by a space or ">".
bool looks_like_html(std::string_view content) {
  static constexpr std::array<std::string_view, 18> kOpenings = {
      "<!doctype html", "<html", "<head",  "<script", "<iframe", "<h1",   "<div", "<font",
      "<table",         "<a",    "<style", "<title",  "<b",      "<body", "<br",  "<p",
      "<!--",           "<meta"};
  std::size_t pos = 0;
  while (pos < content.size() && is_html_space(content[pos])) ++pos;
  for (std::string_view opening : kOpenings) {
    if (!matches_at(content, pos, opening)) continue;
    std::size_t end = pos + opening.size();
    if (opening == "<!--") return true;
    // The following character keeps a short tag from matching a longer one: "<p>" is accepted,
    // "<pre>" is not. A tag that ends the content does not count.
    if (end < content.size() && (content[end] == ' ' || content[end] == '>')) return true;
  }
  return false;
}

}  // namespace

std::string_view sniff_content_type(std::string_view content) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(content, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  // The sv suffix keeps the length of the literal; read as a C string it would end at the leading
  // NUL and the empty prefix would match any content.
  if (starts_with_bytes(content, "\0asm"sv)) return "application/wasm";
  if (starts_with_bytes(content, "GIF87a"sv) || starts_with_bytes(content, "GIF89a"sv)) {
    return "image/gif";
  }
  if (starts_with_bytes(content, "\xff\xd8\xff"sv)) return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF size and are skipped. The length test comes first because substr(8)
  // throws on content shorter than 8 bytes.
  if (starts_with_bytes(content, "RIFF"sv) && content.size() >= 12 &&
      content.substr(8, 4) == "WEBP"sv) {
    return "image/webp";
  }
  if (starts_with_bytes(content, "%PDF-"sv)) return "application/pdf";
  if (looks_like_html(content)) return "text/html";
  return {};
}

std::string_view content_type_for_extension(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  }};
  // Only the last dot counts: "/js/app.min.js" gives "js". The comparison below is exact, so the
  // table's lower-case names match lower-case extensions only.
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  std::string_view extension = path.substr(dot + 1);
  for (const auto& [name, type] : kTypes) {
    if (extension == name) return type;
  }
  return "text/html";
}

std::string content_type_for(std::string_view content, std::string_view requested_path) {
  // An SVG file may open with a "<!--" comment, which looks_like_html would report as HTML. The
  // size test keeps the subtraction from wrapping on paths shorter than four characters.
  bool is_svg =
      requested_path.size() >= 4 && requested_path.substr(requested_path.size() - 4) == ".svg";
  if (!is_svg) {
    std::string_view sniffed = sniff_content_type(content);
    if (!sniffed.empty() && sniffed != "text/plain") return std::string(sniffed);
  }
  return std::string(content_type_for_extension(requested_path));
}

}  // namespace vondrel
