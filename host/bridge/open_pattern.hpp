#pragma once

#include <string_view>

namespace vondrel {

// The open validation pattern: what the link opener accepts. An address
// passes when it begins with "mailto:", "tel:", "http://" or "https://" (in
// lower case), then one Unicode word character, then at least one more
// character that is not a line feed; whatever follows does not matter.
//
// A word character is what PCRE2's \w is in UCP mode. In PCRE2 10.42 (the
// Debian 12 library) that is a letter or number of any script, or "_";
// combining marks and connector punctuation other than "_" are not word
// characters there (later PCRE2 releases count them as such).
inline constexpr std::string_view kOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// Whether `address` (UTF-8) matches kOpenPattern. Text that is not
// well-formed UTF-8 never matches. The pattern is compiled once, on first
// use; safe to call from any thread.
bool matches_open_pattern(std::string_view address);

}  // namespace vondrel
