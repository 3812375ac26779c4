// Small text codecs shared by the node: UTF-8 checks, JSON string literals,
// base64url and percent-decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vondrel {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Appends `text` to `out` as a JSON string literal, quotes included. Control
// characters are escaped; bytes that are not well-formed UTF-8 become U+FFFD,
// so the result is always valid JSON whatever the input.
void append_json_string(std::string& out, std::string_view text);

// The JSON object {"error": message}, for error answers.
std::string json_error(std::string_view message);

// base64url (RFC 4648 §5) without padding.
std::string base64url_encode(std::string_view bytes);

// Decodes unpadded base64url. Returns nullopt for any character outside the
// alphabet, for padding, for an impossible length and for non-zero trailing
// bits, so every byte string has exactly one accepted encoding.
std::optional<std::string> base64url_decode(std::string_view text);

// Decodes %XX escapes; with `plus_is_space` also turns '+' into a space (the
// form encoding of query strings). Returns nullopt when a '%' is not followed
// by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// ASCII case-insensitive equality.
bool iequals_ascii(std::string_view a, std::string_view b);

// `text` without leading and trailing spaces and tabs.
std::string_view trim_blanks(std::string_view text);

}  // namespace vondrel
