// Decoding of %XX escapes (hexadecimal digits of either case), in the two
// ways the program reads them. Both give bytes, which need not be UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vondrel {

// Strict: nullopt when a "%" is not followed by two hexadecimal digits
// within `text`. With `plus_is_space` "+" also becomes a space (the form
// encoding of query strings).
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// Lenient: a "%" not followed by two hexadecimal digits is kept as written,
// and so is "+".
std::string percent_decode_lenient(std::string_view text);

}  // namespace vondrel
