// base64 in its two alphabets: standard (how bytes cross the desktop
// program's bridge as text) and base64url (how the node writes tokens and
// secrets).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vondrel {

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

// Appends the standard base64 encoding of `bytes` to `out`.
void base64_append(std::string& out, std::string_view bytes);

// Decodes standard base64. White space is ignored and "=" padding is
// optional, but only at the end; nullopt for any other character or a
// length no encoding produces.
std::optional<std::string> base64_decode(std::string_view text);

// base64url (RFC 4648 §5) without padding.
std::string base64url_encode(std::string_view bytes);

// Decodes unpadded base64url. Returns nullopt for any character outside the
// alphabet, for padding, for an impossible length and for non-zero trailing
// bits, so every byte string has exactly one accepted encoding.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace vondrel
