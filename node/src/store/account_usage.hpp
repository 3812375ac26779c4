// What each account keeps on a node, and the rule its total quota follows.
//
// An account's usage is the bytes of the records' current versions it
// stored plus those of the earlier versions kept that it stored, whatever
// namespace they are in: a shared record's versions count for whoever
// stored each, a keychain's for its owner. The stores keep these sums in
// the database, changed in the transaction that changes the versions.
//
// A store by an account is judged against the quota in its transaction:
//   - when the usage before it plus the store's bytes stays within the
//     quota, it cannot take the account over: no further look;
//   - otherwise the store is applied and the account's usage read again:
//     within the quota, or not above what it was before (a store that
//     shrinks a record), it stands; over it, the account's own oldest
//     earlier versions are dropped when dropping them can bring it back
//     within the quota; when not, the store is refused and undone.
#pragma once

#include <cstdint>
#include <string>

#include "common/status.hpp"

namespace vondrel {

struct AccountUsage {
  std::int64_t current_bytes = 0;  // of the current versions it stored
  std::int64_t history_bytes = 0;  // of the earlier versions kept that it stored
  std::int64_t total() const { return current_bytes + history_bytes; }
};

// True when a store of `bytes` by an account that uses `before` bytes must
// be checked once applied; never with `quota` 0 (no quota).
bool quota_needs_check(std::uint64_t quota, std::int64_t before, std::uint64_t bytes);

struct QuotaVerdict {
  enum class Kind { fits, trim, refuse };
  Kind kind = Kind::fits;
  // trim: the bytes of the account's earlier versions to drop, at least.
  std::int64_t excess = 0;
};

// The verdict on a store applied by an account that used `before` bytes
// and now uses `after`.
QuotaVerdict judge_quota(std::uint64_t quota, std::int64_t before, const AccountUsage& after);

// The error a store over its account's quota fails with (kind over_quota).
Error over_quota_error(std::uint64_t quota);

}  // namespace vondrel
