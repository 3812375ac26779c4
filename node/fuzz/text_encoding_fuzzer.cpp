// The node's text codecs, which see every record id, query string and app
// path a client sends, and every text the node writes into JSON: percent
// decoding, the UTF-8 check, JSON string literals, and base64url (tokens).
// The first byte picks the codec; the rest is the text.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text_encoding.hpp"
#include "common/base64.hpp"
#include "common/percent_encoding.hpp"
#include "common/utf8.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace vondrel;
namespace json = boost::json;

void check_percent_decode(std::string_view text, bool plus_is_space) {
  const auto decoded = percent_decode(text, plus_is_space);
  if (!decoded) {
    FUZZ_CHECK(text.find('%') != std::string_view::npos);
    return;
  }
  FUZZ_CHECK(decoded->size() <= text.size());
  if (text.find('%') == std::string_view::npos &&
      !(plus_is_space && text.find('+') != std::string_view::npos)) {
    FUZZ_CHECK(*decoded == text);
  }
  // Every byte written as an escape decodes back to itself.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (unsigned char c : *decoded) {
    escaped += '%';
    escaped += kHex[c >> 4];
    escaped += kHex[c & 0xF];
  }
  const auto again = percent_decode(escaped, plus_is_space);
  FUZZ_CHECK(again && *again == *decoded);
}

// The JSON parser's UTF-8 check is the reference: with every ASCII byte
// replaced by 'a' (which never changes whether a sequence is well-formed),
// the text is a valid JSON string exactly when it is valid UTF-8.
void check_utf8(std::string_view text) {
  std::string literal = "\"";
  for (char c : text) literal += static_cast<unsigned char>(c) < 0x80 ? 'a' : c;
  literal += '"';
  boost::system::error_code ec;
  json::parse(literal, ec);
  FUZZ_CHECK(is_valid_utf8(text) == !ec);
}

void check_json_string(std::string_view text) {
  std::string literal;
  append_json_string(literal, text);
  boost::system::error_code ec;
  const json::value parsed = json::parse(literal, ec);
  FUZZ_CHECK(!ec && parsed.is_string());
  if (is_valid_utf8(text)) FUZZ_CHECK(parsed.get_string() == text);

  const json::value error = json::parse(json_error(text), ec);
  FUZZ_CHECK(!ec && error.is_object() && error.as_object().size() == 1);
  FUZZ_CHECK(error.as_object().at("error") == parsed);
}

void check_base64url(std::string_view text) {
  if (const auto decoded = base64url_decode(text)) {
    // One accepted encoding per byte string.
    FUZZ_CHECK(base64url_encode(*decoded) == text);
  }
  const auto round_trip = base64url_decode(base64url_encode(text));
  FUZZ_CHECK(round_trip && *round_trip == text);
}

void check_base64(std::string_view text) {
  if (const auto decoded = base64_decode(text)) {
    const auto again = base64_decode(base64_encode(*decoded));
    FUZZ_CHECK(again && *again == *decoded);
  }
  const auto round_trip = base64_decode(base64_encode(text));
  FUZZ_CHECK(round_trip && *round_trip == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      check_percent_decode(text, true);
      break;
    case 1:
      check_percent_decode(text, false);
      break;
    case 2:
      check_utf8(text);
      break;
    case 3:
      check_json_string(text);
      break;
    case 4:
      check_base64url(text);
      break;
    case 5:
      check_base64(text);
      break;
  }
  return 0;
}
