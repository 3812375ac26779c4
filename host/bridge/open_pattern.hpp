#pragma once

#include <string_view>

namespace vondrel {

// The open validation pattern: what the link opener accepts. An address
// passes when it begins with "mailto:", "tel:", "http://" or "https://" (in
// lower case), then one Unicode word character, then at least one more
// character, and holds no control character (C0, DEL or C1: no line break,
// tab or NUL can smuggle a second address to the desktop's handler) up to
// its very end.
//
// A word character is what PCRE2's \w is in UCP mode. In PCRE2 10.42 (the
// Debian 12 library) that is a letter or number of any script, or "_";
// combining marks and connector punctuation other than "_" are not word
// characters there (later PCRE2 releases count them as such).
inline constexpr std::string_view kOpenPattern =
    R"(\A((mailto:\w+)|(tel:\w+)|(https?://\w+))\P{Cc}+\z)";

// Whether `address` (UTF-8) matches kOpenPattern and, for a "mailto:"
// address, asks for no attachment: no query parameter's name begins with
// "attach" in any case, or holds a "%" (mail programs that honour such a
// parameter attach a local file; the names mail addresses use, such as
// "subject", "cc" or "body", need no encoding). Text that is not well-formed UTF-8 never matches.
// The pattern is compiled once, on first use; safe to call from any thread.
bool matches_open_pattern(std::string_view address);

}  // namespace vondrel
