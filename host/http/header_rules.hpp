#pragma once

#include <string>
#include <string_view>

namespace vondrel {

// Whether `text` is a non-empty HTTP token (the grammar of methods and header
// names: letters, digits and !#$%&'*+-.^_`|~).
bool is_http_token(std::string_view text);

// Whether `value` may be sent as a header value: no byte below 0x20 other than
// horizontal tab (so no CR or LF) and no 0x7F.
bool is_valid_header_value(std::string_view value);

// `text` without the spaces and horizontal tabs around it (the optional white
// space around a header value).
std::string_view trim_optional_whitespace(std::string_view text);

// Whether the page may not set a request header of this name (any case): the
// names the network layer or the bridge itself decides (host, cookie, origin,
// content-length, ...) and every name starting with "proxy-" or "sec-".
bool is_forbidden_request_header(std::string_view name);

}  // namespace vondrel
