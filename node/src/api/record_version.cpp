#include "api/record_version.hpp"

#include <string>

#include "common/ascii.hpp"

namespace vondrel {

Result<std::int64_t> parse_if_version(std::string_view value) {
  const Error malformed{std::string(kIfVersionHeader) +
                        " must be a record version: a decimal integer from 0 to 2^53"};
  const std::string_view digits = trim_blanks(value);
  // 2^53 has 16 digits; more cannot fit, and bounding the length first
  // keeps the arithmetic below from overflowing.
  if (digits.empty() || digits.size() > 16) return malformed;
  if (digits.size() > 1 && digits.front() == '0') return malformed;
  std::int64_t version = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return malformed;
    version = version * 10 + (c - '0');
  }
  if (version > kMaxRecordVersion) return malformed;
  return version;
}

}  // namespace vondrel
