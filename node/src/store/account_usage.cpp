#include "store/account_usage.hpp"

#include <cstdint>
#include <string>

namespace vondrel {

bool quota_needs_check(std::uint64_t quota, std::int64_t before, std::uint64_t bytes) {
  if (quota == 0) return false;
  const std::uint64_t used = before > 0 ? static_cast<std::uint64_t>(before) : 0;
  return used > quota || bytes > quota - used;
}

QuotaVerdict judge_quota(std::uint64_t quota, std::int64_t before, const AccountUsage& after) {
  const std::int64_t total = after.total();
  if (quota == 0 || total <= before || total < 0 || static_cast<std::uint64_t>(total) <= quota)
    return {};
  const std::int64_t excess = total - static_cast<std::int64_t>(quota);
  // Dropping every earlier version it stored must bring it within the
  // quota; otherwise nothing is dropped.
  if (after.history_bytes < excess) return {QuotaVerdict::Kind::refuse, excess};
  return {QuotaVerdict::Kind::trim, excess};
}

Error over_quota_error(std::uint64_t quota) {
  return Error::over_quota("this account's storage quota (" + std::to_string(quota) +
                           " bytes) is used up");
}

void UsageLedger::begin_batch() {
  read_.clear();
  batch_.clear();
  store_.clear();
}

bool UsageLedger::knows(const std::string& account) const { return read_.contains(account); }

void UsageLedger::know(const std::string& account, AccountUsage stored) { read_[account] = stored; }

void UsageLedger::begin_store() { store_.clear(); }

void UsageLedger::add(std::map<std::string, AccountUsage, std::less<>>& to,
                      std::string_view account, std::int64_t current, std::int64_t history) {
  auto at = to.find(account);
  if (at == to.end()) at = to.emplace(std::string(account), AccountUsage{}).first;
  at->second.current_bytes += current;
  at->second.history_bytes += history;
}

void UsageLedger::charge(std::string_view account, std::int64_t current, std::int64_t history) {
  add(store_, account, current, history);
}

void UsageLedger::keep_store() {
  for (const auto& [account, change] : store_)
    add(batch_, account, change.current_bytes, change.history_bytes);
  store_.clear();
}

void UsageLedger::drop_store() { store_.clear(); }

AccountUsage UsageLedger::usage(const std::string& account) const {
  AccountUsage usage;
  if (auto at = read_.find(account); at != read_.end()) usage = at->second;
  for (const auto* changes : {&batch_, &store_}) {
    if (auto at = changes->find(account); at != changes->end()) {
      usage.current_bytes += at->second.current_bytes;
      usage.history_bytes += at->second.history_bytes;
    }
  }
  return usage;
}

std::vector<std::pair<std::string, AccountUsage>> UsageLedger::changes() const {
  std::vector<std::pair<std::string, AccountUsage>> changes;
  for (const auto& [account, change] : batch_) {
    if (change != AccountUsage{}) changes.emplace_back(account, change);
  }
  return changes;
}

}  // namespace vondrel
