/*
 * Splits a data URL at its first comma into a media type and a payload, then turns the payload
 * into bytes, undoing percent-encoding before base64. The fragment is cut off first, so a comma
 * after "#" is not taken for the separator. Each failure returns an Error, and no state is kept
 * between calls.
 */
#include "http/data_url.hpp"

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/percent_encoding.hpp"
#include "http/header_rules.hpp"

namespace vondrel {
namespace {

bool is_ascii_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<DataUrlContent> decode_data_url(std::string_view url) {
  if (url.size() < 5 || !equals_ignoring_ascii_case(url.substr(0, 5), "data:")) {
    return Error{"not a data URL"};
  }
  std::string_view rest = url.substr(5);
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return Error{"invalid data URL: no \",\""};

  std::string media_type(trim(rest.substr(0, comma)));
  // "%" followed by anything but two hex digits is kept as written.
  std::string body = percent_decode_lenient(rest.substr(comma + 1));

  bool is_base64 = false;
  // Just the text after the last ";" is tested: "image/png; BASE64" leaves "image/png" and
  // decodes, while "text/plain;base64;charset=utf-8" leaves the body undecoded.
  std::size_t semicolon = media_type.rfind(';');
  if (semicolon != std::string::npos &&
      equals_ignoring_ascii_case(trim(std::string_view(media_type).substr(semicolon + 1)),
                                 "base64")) {
    is_base64 = true;
    media_type.resize(semicolon);
    media_type = std::string(trim(media_type));
  }
  if (is_base64) {
    std::optional<std::string> decoded = base64_decode(body);
    if (!decoded) return Error{"invalid data URL: the base64 data does not decode"};
    body = std::move(*decoded);
  }
  // ";charset=utf-8" becomes "text/plain;charset=utf-8", whereas ";base64" was cut to nothing
  // above and takes the full default below.
  if (!media_type.empty() && media_type.front() == ';') media_type.insert(0, "text/plain");
  if (media_type.empty()) media_type = "text/plain;charset=US-ASCII";
  return DataUrlContent{std::move(media_type), std::move(body)};
}

}  // namespace vondrel
