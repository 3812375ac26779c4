#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vondrel {

// Standard base64 with padding: how bytes cross the bridge as text.
std::string base64_encode(std::string_view bytes);

// Appends the base64 encoding of `bytes` to `out`.
void base64_append(std::string& out, std::string_view bytes);

// Decodes standard base64. White space is ignored and "=" padding is
// optional, but only at the end; nullopt for any other character or a
// length no encoding produces.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vondrel
