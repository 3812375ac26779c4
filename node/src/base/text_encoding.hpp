// Small text codecs of the node: UTF-8 checks, JSON string literals and
// percent-decoding.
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

// Decodes %XX escapes; with `plus_is_space` also turns '+' into a space (the
// form encoding of query strings). Returns nullopt when a '%' is not followed
// by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

}  // namespace vondrel
