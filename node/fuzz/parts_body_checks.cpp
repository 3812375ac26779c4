#include "parts_body_checks.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <bitset>
#include <cstdint>
#include <string>

#include "api/parts_payload.hpp"
#include "common/utf8.hpp"
#include "fuzz_check.hpp"

namespace vondrel::fuzz {

namespace json = boost::json;

namespace {

// The `i` of a part as a small integer, or -1 when it is not one.
std::int64_t index_of(const json::value& index) {
  if (index.is_int64()) return index.get_int64();
  if (index.is_uint64() && index.get_uint64() < 16)
    return static_cast<std::int64_t>(index.get_uint64());
  return -1;
}

// The canonical text: {"parts":[{"i":n,"d":"…"},…]} and nothing else.
void check_canonical_shape(const json::value& canonical) {
  const json::object* top = canonical.if_object();
  FUZZ_CHECK(top != nullptr);
  FUZZ_CHECK(top->size() == 1);
  const json::value* parts_value = top->if_contains("parts");
  FUZZ_CHECK(parts_value != nullptr && parts_value->is_array());
  const json::array& parts = parts_value->get_array();
  FUZZ_CHECK(!parts.empty() && parts.size() <= static_cast<std::size_t>(kPartIndices));
  std::bitset<kPartIndices> seen;
  for (const json::value& element : parts) {
    const json::object* part = element.if_object();
    FUZZ_CHECK(part != nullptr);
    FUZZ_CHECK(part->size() == 2);
    const json::value* index = part->if_contains("i");
    const json::value* data = part->if_contains("d");
    FUZZ_CHECK(index != nullptr && index->is_int64());
    const std::int64_t i = index->get_int64();
    FUZZ_CHECK(i >= 0 && i < kPartIndices);
    FUZZ_CHECK(!seen.test(static_cast<std::size_t>(i)));
    seen.set(static_cast<std::size_t>(i));
    FUZZ_CHECK(data != nullptr && data->is_string());
  }
}

}  // namespace

void check_parts_body(std::string_view body) {
  const auto canonical = canonical_parts_body(body);
  if (!canonical.ok()) {
    FUZZ_CHECK(!canonical.error().message.empty());
    return;
  }
  const std::string& text = canonical.value();

  // Accepted: the sent body is UTF-8 JSON, read here without the node's
  // nesting limit, holding `parts` alone, and the canonical text carries its
  // parts as sent.
  FUZZ_CHECK(is_valid_utf8(body));
  FUZZ_CHECK(is_valid_utf8(text));
  boost::system::error_code ec;
  const json::value sent = json::parse(body, ec);
  FUZZ_CHECK(!ec);
  const json::value kept = json::parse(text, ec);
  FUZZ_CHECK(!ec);
  check_canonical_shape(kept);

  FUZZ_CHECK(sent.as_object().size() == 1);  // nothing beside `parts`
  const json::array& sent_parts = sent.as_object().at("parts").as_array();
  const json::array& kept_parts = kept.as_object().at("parts").as_array();
  FUZZ_CHECK(sent_parts.size() == kept_parts.size());
  for (std::size_t n = 0; n < sent_parts.size(); ++n) {
    const json::object& sent_part = sent_parts[n].as_object();
    const json::object& kept_part = kept_parts[n].as_object();
    FUZZ_CHECK(index_of(sent_part.at("i")) == kept_part.at("i").get_int64());
    FUZZ_CHECK(sent_part.at("d").as_string() == kept_part.at("d").as_string());
  }

  // The canonical text is a fixed point: stored as a body, it is kept as is.
  const auto again = canonical_parts_body(text);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value() == text);
}

}  // namespace vondrel::fuzz
