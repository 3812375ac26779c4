// JSON string literals, written without a JSON library: for log lines and
// error answers.
#pragma once

#include <string>
#include <string_view>

namespace vondrel {

// Appends `text` to `out` as a JSON string literal, quotes included. Control
// characters are escaped; each byte that is not part of well-formed UTF-8
// becomes U+FFFD, so the result is always valid JSON whatever the input.
void append_json_string(std::string& out, std::string_view text);

// The JSON object {"error": message}, for error answers.
std::string json_error(std::string_view message);

}  // namespace vondrel
