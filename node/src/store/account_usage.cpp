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

}  // namespace vondrel
