// The two headers that carry a record's version in this node:
//
//   Vondrel-Record-Version: N   on every answer to a read (0 when the node
//                               holds nothing) and to a store (the version
//                               stored, or on 409 the version that is current)
//   Vondrel-If-Version: N       on a store: store only if N is the record's
//                               current version (0: only if there is none)
//
// and one query parameter: getcurrent's `before=N` asks for the newest
// version kept that is older than N (1 to 2^53).
//
// N is a decimal integer from 0 to 2^53, the largest integer every client's
// numbers hold exactly.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/status.hpp"

namespace vondrel {

inline constexpr std::string_view kRecordVersionHeader = "Vondrel-Record-Version";
inline constexpr std::string_view kIfVersionHeader = "Vondrel-If-Version";
inline constexpr std::string_view kBeforeParameter = "before";

inline constexpr std::int64_t kMaxRecordVersion = std::int64_t{1} << 53;

// The version a Vondrel-If-Version value names: digits only, without a
// sign or leading zeros (but "0"), at most kMaxRecordVersion, with blanks
// around it allowed. Anything else is an error whose text says what is
// accepted.
Result<std::int64_t> parse_if_version(std::string_view value);

// The version a `before` query parameter names (after percent-decoding):
// digits only, without a sign, leading zeros or blanks, from 1 to
// kMaxRecordVersion (no version is older than 1, so 0 asks for nothing).
// Anything else is an error whose text says what is accepted.
Result<std::int64_t> parse_before_version(std::string_view value);

}  // namespace vondrel
