#include "api/record_version.hpp"

#include <optional>
#include <string>

#include "common/ascii.hpp"

namespace vondrel {

namespace {

// `digits` as a version: decimal digits only, no sign, no leading zero
// (but "0"), at most kMaxRecordVersion; nullopt otherwise.
std::optional<std::int64_t> decimal_version(std::string_view digits) {
  // 2^53 has 16 digits; more cannot fit, and bounding the length first
  // keeps the arithmetic below from overflowing.
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  std::int64_t version = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    version = version * 10 + (c - '0');
  }
  if (version > kMaxRecordVersion) return std::nullopt;
  return version;
}

}  // namespace

Result<std::int64_t> parse_if_version(std::string_view value) {
  const auto version = decimal_version(trim_blanks(value));
  if (!version) {
    return Error{std::string(kIfVersionHeader) +
                 " must be a record version: a decimal integer from 0 to 2^53"};
  }
  return *version;
}

Result<std::int64_t> parse_before_version(std::string_view value) {
  const auto version = decimal_version(value);
  if (!version || *version < 1) {
    return Error{std::string(kBeforeParameter) +
                 " must be a record version: a decimal integer from 1 to 2^53"};
  }
  return *version;
}

}  // namespace vondrel
