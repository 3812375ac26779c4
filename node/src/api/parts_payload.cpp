#include "api/parts_payload.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <optional>
#include <vector>

namespace vondrel {

namespace json = boost::json;

namespace {

using json::error_code;
using json::string_view;

constexpr std::size_t kMaxDepth = 8;

// Appends `text` escaped as the JSON serializer escapes a string's content:
// '"' and '\' with a backslash, \b \t \n \f \r by name, the other control
// characters as \u00xx; every other byte as it is.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, at - plain));
    plain = at + 1;
    out.push_back('\\');
    switch (c) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\t':
        out.push_back('t');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\r':
        out.push_back('r');
        break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(plain));
}

// 64-bit FNV-1a over a key's decoded text, fed in pieces. Equal keys hash
// equal; two different keys of one object hashing equal would be refused
// as a duplicate (a crafted collision only refuses the sender's own body).
class KeyHash {
 public:
  void add(std::string_view text) {
    for (char c : text) {
      value_ ^= static_cast<unsigned char>(c);
      value_ *= 0x100000001b3ull;
    }
  }
  std::uint64_t take() {
    const std::uint64_t value = value_ ^ (value_ >> 29);
    value_ = kBasis;
    return value;
  }

 private:
  static constexpr std::uint64_t kBasis = 0xcbf29ce484222325ull;
  std::uint64_t value_ = kBasis;
};

// The events of one parse of a store body, checked against the parts shape
// as they come: nothing of the document is built but the kept text itself.
// Document depth: 0 outside any container, 1 inside the top object, 2 in
// the `parts` list, 3 inside a part.
class PartsHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // What the parse found: the first shape error in the order the checks are
  // listed in parts_payload.hpp, a duplicate key, and the kept text.
  std::optional<std::string> shape_error;
  bool duplicate_key = false;
  bool other_top_member = false;  // a member of the top object besides `parts`
  std::string kept;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) {
    if (!seen_top_object_) return true;
    if (!seen_parts_) fail("body has no `parts` member");
    return true;
  }

  bool on_object_begin(error_code&) {
    if (depth_ == 0) {
      seen_top_object_ = true;
    } else if (depth_ == 1 && member_ == Member::parts) {
      parts_not_list();
    } else if (depth_ == 2 && in_parts_) {
      begin_part();
    } else if (depth_ == 3 && in_part_) {
      part_member_not_scalar();
    }
    open_object();
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    close_object();
    if (depth_ == 2 && in_part_) end_part();
    return true;
  }

  bool on_array_begin(error_code&) {
    if (depth_ == 0) {
      fail("body must be a JSON object");
    } else if (depth_ == 1 && member_ == Member::parts) {
      seen_parts_ = true;
      in_parts_ = true;
    } else if (depth_ == 2) {
      element_not_object();
    } else if (depth_ == 3 && in_part_) {
      part_member_not_scalar();
    }
    ++depth_;
    member_ = Member::other;
    return true;
  }
  bool on_array_end(std::size_t n, error_code&) {
    --depth_;
    if (depth_ == 1 && in_parts_) {
      in_parts_ = false;
      if (n == 0 || n > kPartIndices) {
        // The count is checked before any part.
        if (!shape_error || first_error_in_parts_) shape_error = "`parts` must hold 1 to 3 parts";
      }
    }
    return true;
  }

  bool on_key_part(string_view piece, std::size_t, error_code&) {
    key_hash_.add(piece);
    if (key_text_.size() <= kLongestNamedKey) {
      key_text_.append(piece.data(),
                       std::min(piece.size(), kLongestNamedKey + 1 - key_text_.size()));
    }
    return true;
  }
  bool on_key(string_view piece, std::size_t, error_code& ec) {
    on_key_part(piece, 0, ec);
    keys_.push_back(key_hash_.take());
    member_ = Member::other;
    if (depth_ == 1 && key_text_ == "parts") member_ = Member::parts;
    if (depth_ == 1 && key_text_ != "parts") other_top_member = true;
    if (depth_ == 3 && in_part_ && key_text_ == "i") member_ = Member::i;
    if (depth_ == 3 && in_part_ && key_text_ == "d") member_ = Member::d;
    key_text_.clear();
    return true;
  }

  bool on_string_part(string_view piece, std::size_t, error_code&) {
    if (depth_ == 3 && member_ == Member::d && collecting()) append_escaped(kept, piece);
    return true;
  }
  bool on_string(string_view piece, std::size_t, error_code& ec) {
    on_string_part(piece, 0, ec);
    if (depth_ == 3 && member_ == Member::d)
      part_.has_string_d = true;  // member_ is i or d only in a part
    scalar();
    return true;
  }

  bool on_number_part(string_view piece, error_code&) {
    if (!in_number_) number_negative_ = !piece.empty() && piece.front() == '-';
    in_number_ = true;
    return true;
  }
  bool on_int64(std::int64_t value, string_view piece, error_code& ec) {
    on_number_part(piece, ec);
    if (depth_ == 3 && member_ == Member::i) {
      part_.i = number_negative_ || value > kPartIndices ? kPartIndices : static_cast<int>(value);
      part_.i_kind = IndexKind::integer;
    }
    return end_number();
  }
  bool on_uint64(std::uint64_t value, string_view piece, error_code& ec) {
    on_number_part(piece, ec);
    if (depth_ == 3 && member_ == Member::i) {
      part_.i = value >= kPartIndices ? kPartIndices : static_cast<int>(value);
      part_.i_kind = IndexKind::integer;
    }
    return end_number();
  }
  bool on_double(double, string_view piece, error_code& ec) {
    on_number_part(piece, ec);
    if (depth_ == 3 && member_ == Member::i) part_.i_kind = IndexKind::other;
    return end_number();
  }
  bool on_bool(bool, error_code&) {
    if (depth_ == 3 && member_ == Member::i) part_.i_kind = IndexKind::other;
    scalar();
    return true;
  }
  bool on_null(error_code&) {
    if (depth_ == 3 && member_ == Member::i) part_.i_kind = IndexKind::other;
    scalar();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  enum class Member { other, parts, i, d };
  enum class IndexKind { missing, integer, other };
  struct Part {
    IndexKind i_kind = IndexKind::missing;
    int i = 0;  // kPartIndices when out of range or negative (also -0)
    bool has_string_d = false;
    std::size_t digit_at = 0;  // where the index's digit goes in `kept`
  };
  static constexpr std::size_t kLongestNamedKey = 5;  // "parts"

  // The kept text is only built while no error has been found.
  bool collecting() const { return !shape_error; }

  void fail(std::string message) {
    if (shape_error) return;
    shape_error = std::move(message);
    std::string().swap(kept);  // no longer needed
  }
  // An error found inside the list: a wrong count found later still wins.
  void fail_in_parts(std::string message) {
    if (shape_error) return;
    fail(std::move(message));
    first_error_in_parts_ = true;
  }

  void parts_not_list() {
    seen_parts_ = true;
    fail("`parts` must be a list");
  }

  // A scalar value at the depth it appears in.
  void scalar() {
    if (depth_ == 0) fail("body must be a JSON object");
    if (depth_ == 1 && member_ == Member::parts) parts_not_list();
    if (depth_ == 2) element_not_object();
    member_ = Member::other;
  }
  bool end_number() {
    in_number_ = false;
    scalar();
    return true;
  }

  void element_not_object() {
    if (in_parts_) fail_in_parts("each part must be an object");
  }
  // An object or list as the value of a part's member.
  void part_member_not_scalar() {
    if (member_ == Member::i) part_.i_kind = IndexKind::other;
  }

  void begin_part() {
    part_ = Part{};
    in_part_ = true;
    if (!collecting()) return;
    kept.append(parts_written_ == 0 ? "{\"parts\":[{\"i\":" : ",{\"i\":");
    part_.digit_at = kept.size();
    kept.append("0,\"d\":\"");
  }
  void end_part() {
    in_part_ = false;
    if (part_.i_kind != IndexKind::integer) return fail_in_parts("each part needs an integer `i`");
    if (part_.i >= kPartIndices) return fail_in_parts("part index `i` must be 0, 1 or 2");
    const auto index = static_cast<std::size_t>(part_.i);
    if (seen_indices_.test(index)) {
      return fail_in_parts("part index " + std::to_string(index) + " appears twice");
    }
    seen_indices_.set(index);
    if (!part_.has_string_d) return fail_in_parts("each part needs a string `d`");
    if (!collecting()) return;
    kept[part_.digit_at] = static_cast<char>('0' + part_.i);
    kept.append("\"}");
    ++parts_written_;
  }

  // Duplicate keys: the hashes of the keys of every open object, each
  // object's after the enclosing one's; checked when the object ends.
  void open_object() {
    object_starts_.push_back(keys_.size());
    ++depth_;
    member_ = Member::other;
  }
  void close_object() {
    const std::size_t start = object_starts_.back();
    object_starts_.pop_back();
    std::sort(keys_.begin() + static_cast<std::ptrdiff_t>(start), keys_.end());
    if (std::adjacent_find(keys_.begin() + static_cast<std::ptrdiff_t>(start), keys_.end()) !=
        keys_.end()) {
      duplicate_key = true;
    }
    keys_.resize(start);
    --depth_;
    member_ = Member::other;
  }

  std::size_t depth_ = 0;
  Member member_ = Member::other;  // the member whose value comes next
  bool seen_top_object_ = false;
  bool seen_parts_ = false;
  bool in_parts_ = false;  // inside the `parts` list
  bool in_part_ = false;   // inside one of its objects
  bool first_error_in_parts_ = false;
  bool in_number_ = false;
  bool number_negative_ = false;
  Part part_;
  std::size_t parts_written_ = 0;
  std::bitset<kPartIndices> seen_indices_;
  KeyHash key_hash_;
  std::string key_text_;  // the key's first bytes, enough to tell the named keys
  std::vector<std::uint64_t> keys_;
  std::vector<std::size_t> object_starts_;
};

}  // namespace

Result<std::string> canonical_parts_body(std::string_view body) {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  json::basic_parser<PartsHandler> parser(options);
  error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec || used != body.size()) return Error{"body is not valid JSON"};
  PartsHandler& found = parser.handler();
  if (found.duplicate_key) return Error{"body has a key twice in one object"};
  if (found.shape_error) return Error{std::move(*found.shape_error)};
  if (found.other_top_member) return Error{"body may hold no member but `parts`"};
  found.kept.append("]}");
  return std::move(found.kept);
}

}  // namespace vondrel
