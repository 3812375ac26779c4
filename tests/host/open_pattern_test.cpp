#include "bridge/open_pattern.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vondrel {
namespace {

TEST(OpenPattern, AcceptsTheFourSchemesFollowedByAWordCharacterAndMore) {
  const std::pair<std::string, bool> cases[] = {
      // mailto: a word character, then at least one more character.
      {"mailto:ab", true},
      {"mailto:a", false},
      {"mailto:", false},
      {"mailto:a@example.net", true},
      {"mailto:_x", true},  // connector punctuation is a word character
      {"mailto:.ab", false},
      {"Mailto:ab", false},
      // tel: the same; "+" is no word character.
      {"tel:12", true},
      {"tel:1", false},
      {"tel:+1", false},
      {"tel:+4930123456", false},
      {"tel:0-30", true},
      // http and https, in lower case only.
      {"https://x.y", true},
      {"http://xy", true},
      {"http://x", false},
      {"https://", false},
      {"HTTPS://x.y", false},
      {"Http://x.y", false},
      {"https:/x.y", false},
      {"https://[::1]/", false},  // a bracket is no word character
      {"https://-x.y", false},
      // Word characters in the Unicode sense: letters and digits of any
      // script, and "_".
      {"http://\xC3\xA9.x", true},                    // é
      {"https://\xE6\x97\xA5\xE6\x9C\xAC.jp", true},  // 日本
      {"https://\xD0\x96x", true},                    // Ж
      {"https://\xD9\xA1\xD9\xA2", true},             // Arabic-Indic digits 1 2
      {"https://_x", true},
      {"https://\xE2\x80\x94x", false},  // em dash, punctuation
      {"https://\xC2\xA0x", false},      // no-break space
      // Other schemes, and text before the scheme.
      {"ftp://x.y", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"vondrel://localhost/inspector.html", false},
      {" https://x.y", false},
      {"xhttps://x.y", false},
      {"", false},
      // Up to the very end, no control character: no second address after
      // a line break, no tab, NUL, DEL or C1 control.
      {"https://xy", true},
      {"https://x\n", false},
      {"https://x\ny", false},
      {"https://xy\n", false},
      {"https://x.y\nmore", false},
      {"https://a\nfile:///etc/passwd", false},
      {"https://x\r", false},
      {"https://x.y\r\n", false},
      {"https://x\t", false},
      {std::string("https://x\0", 10), false},
      {std::string("https://x\0y", 11), false},
      {"https://x\x7F", false},
      {"https://x\xC2\x85", false},        // NEL, a C1 control
      {"https://x.y/a b?c=d#e", true},     // a space is no control
      {"https://x.y/\xE2\x80\xA8", true},  // the line separator is no control
      // A mail address may not ask for an attachment.
      {"mailto:a@b.c?subject=hi&body=x", true},
      {"mailto:a@b.c?attach=/etc/passwd", false},
      {"mailto:a@b.c?subject=x&Attachment=file:///etc/passwd", false},
      {"mailto:a@b.c?ATTACH", false},
      {"mailto:a@b.c?%61ttach=/etc/passwd", false},
      {"mailto:a@b.c?body=attach", true},  // only names count
      {"https://x.y/?attach=1", true},     // only for mail addresses
      // Text that is not UTF-8 never matches.
      {"https://x\xFF", false},
      {"https://xy\xC3", false},
      {"mailto:ab\xED\xA0\x80", false},  // an encoded surrogate
      {"https://\xC0\xAFxy", false},     // an overlong encoding
  };
  for (const auto& [text, match] : cases) {
    EXPECT_EQ(matches_open_pattern(text), match) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace vondrel
