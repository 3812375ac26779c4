#pragma once

#include <string>
#include <string_view>

namespace vondrel {

// The type recognised from the first bytes of `content`, or an empty view when
// no signature matches. Knows PNG, GIF, JPEG, WebP, PDF, WebAssembly and HTML
// (a doctype or one of the usual opening tags after optional white space).
std::string_view sniff_content_type(std::string_view content);

// The type for the text after the last "." of `path`; "text/html" for any
// extension the table does not name (and for a path without one).
std::string_view content_type_for_extension(std::string_view path);

// The type served for `content` requested as `requested_path`: the signature
// first, unless the path names an SVG file; the extension when no signature is
// recognised or the signature says plain text.
std::string content_type_for(std::string_view content, std::string_view requested_path);

}  // namespace vondrel
