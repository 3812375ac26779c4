// UTF-8 checks. Well-formed means what Unicode allows: no overlong forms, no
// UTF-16 surrogates (U+D800–U+DFFF), nothing above U+10FFFF, no sequence cut
// short and no continuation byte on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vondrel {

// The bytes that start at one position of a text.
struct Utf8Sequence {
  // A well-formed sequence's length; for an ill-formed one, the length of
  // its maximal ill-formed subpart: the bytes that begin a well-formed
  // sequence without completing it, or the one byte that begins none.
  std::size_t length = 0;
  bool well_formed = false;
};

// The sequence at text[pos]. Requires pos < text.size().
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// `text` with each maximal ill-formed subpart replaced by one U+FFFD, so
// "\xE2\x82" (a euro sign cut short) gives one replacement character and a
// surrogate's three bytes give three.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace vondrel
