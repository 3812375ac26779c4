#include "parts_payload.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <bitset>

namespace vondrel {

namespace json = boost::json;

Result<std::string> canonical_parts_body(std::string_view body) {
  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = 8;
  const json::value document = json::parse(body, ec, {}, options);
  if (ec) return Error{"body is not valid JSON"};
  const json::object* top = document.if_object();
  if (top == nullptr) return Error{"body must be a JSON object"};
  const json::value* parts_value = top->if_contains("parts");
  if (parts_value == nullptr) return Error{"body has no `parts` member"};
  const json::array* parts = parts_value->if_array();
  if (parts == nullptr) return Error{"`parts` must be a list"};
  if (parts->empty() || parts->size() > kPartIndices) return Error{"`parts` must hold 1 to 3 parts"};

  json::array kept;
  kept.reserve(parts->size());
  std::bitset<kPartIndices> seen;
  for (const json::value& element : *parts) {
    const json::object* part = element.if_object();
    if (part == nullptr) return Error{"each part must be an object"};
    const json::value* index = part->if_contains("i");
    const json::value* data = part->if_contains("d");
    if (index == nullptr || !(index->is_int64() || index->is_uint64())) {
      return Error{"each part needs an integer `i`"};
    }
    const bool in_range = index->is_int64() ? (index->get_int64() >= 0 && index->get_int64() < kPartIndices)
                                            : index->get_uint64() < kPartIndices;
    if (!in_range) return Error{"part index `i` must be 0, 1 or 2"};
    const auto i = static_cast<std::size_t>(index->is_int64() ? index->get_int64()
                                                              : static_cast<std::int64_t>(index->get_uint64()));
    if (seen.test(i)) return Error{"part index " + std::to_string(i) + " appears twice"};
    seen.set(i);
    if (data == nullptr || !data->is_string()) return Error{"each part needs a string `d`"};
    json::object clean;
    clean.reserve(2);
    clean.emplace("i", static_cast<std::int64_t>(i));
    clean.emplace("d", data->get_string());
    kept.emplace_back(std::move(clean));
  }
  json::object canonical;
  canonical.emplace("parts", std::move(kept));
  return json::serialize(canonical);
}

}  // namespace vondrel
