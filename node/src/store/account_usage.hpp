// What each account keeps on a node, and the rule its total quota follows.
//
// An account's usage is the bytes of the records' current versions it
// stored plus those of the earlier versions kept that it stored, whatever
// namespace they are in: each version of a shared record counts for
// whoever stored it, a keychain's for its owner.
//
// The sums live in the database's account_usage table, but no statement of
// a store touches it: the writer follows each store's changes in memory (a
// UsageLedger: the versions it writes, moves to the earlier ones and
// drops) and adds the batch's changes to the table once per account, in
// the batch's transaction, just before its commit. At the start of each
// batch the ledger forgets what it read; an account's sums are read from
// the table again the first time a store of the batch needs them, so a
// change committed by another process (an operator's restore, another node
// on the same PostgreSQL database) is seen from the next batch on.
//
// A store by an account is judged against the quota in its transaction:
//   - when the usage before it plus the store's bytes stays within the
//     quota, it cannot take the account over: no further look;
//   - otherwise the store is applied and the account's usage looked at
//     again: within the quota, or not above what it was before (a store
//     that shrinks a record), it stands; over it, the account's own oldest
//     earlier versions are dropped when dropping them can bring it back
//     within the quota; when not, the store is refused and undone.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/status.hpp"

namespace vondrel {

struct AccountUsage {
  std::int64_t current_bytes = 0;  // of the current versions it stored
  std::int64_t history_bytes = 0;  // of the earlier versions kept that it stored
  std::int64_t total() const { return current_bytes + history_bytes; }
  bool operator==(const AccountUsage&) const = default;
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

// The writer's view of the accounts' usage during one batch: the sums read
// from the database for the accounts it looked at, and the changes the
// batch's stores made, per account. Used by the writer thread only.
class UsageLedger {
 public:
  // A new batch: nothing read, nothing changed.
  void begin_batch();
  // True when `account`'s sums were read in this batch.
  bool knows(const std::string& account) const;
  // `account`'s sums as the database holds them (before this batch's changes).
  void know(const std::string& account, AccountUsage stored);

  // The changes of one store follow, until keep_store() or drop_store().
  void begin_store();
  // A change of the store under way: `current` and `history` bytes more
  // (or fewer, when negative) for `account`.
  void charge(std::string_view account, std::int64_t current, std::int64_t history);
  // The store stands: its changes join the batch's.
  void keep_store();
  // The store was undone: its changes are forgotten.
  void drop_store();

  // What `account` uses now: as read, plus the batch's and the store's
  // changes. Only for an account it knows().
  AccountUsage usage(const std::string& account) const;

  // The batch's changes (the stores kept), per account in the order of
  // their names, those that add up to nothing left out. Writing them in
  // one order keeps two processes' batches from locking rows crosswise.
  std::vector<std::pair<std::string, AccountUsage>> changes() const;

 private:
  static void add(std::map<std::string, AccountUsage, std::less<>>& to, std::string_view account,
                  std::int64_t current, std::int64_t history);

  std::unordered_map<std::string, AccountUsage> read_;
  std::map<std::string, AccountUsage, std::less<>> batch_;
  std::map<std::string, AccountUsage, std::less<>> store_;
};

}  // namespace vondrel
