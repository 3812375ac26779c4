#include "auth/token_checker.hpp"

namespace vondrel {
namespace {

constexpr std::size_t kMaxVerifiedTokens = 4096;

bool has_tag(std::string_view token, std::string_view tag) {
  return token.size() > tag.size() && token.starts_with(tag) && token[tag.size()] == '.';
}

}  // namespace

TokenChecker::TokenChecker(std::vector<VerifyKey> keys, int slot, std::optional<Secret> secret,
                           std::optional<std::int64_t> legacy_until)
    : keys_(std::move(keys)),
      slot_(slot),
      secret_(std::move(secret)),
      legacy_until_(legacy_until) {}

bool TokenChecker::accepts_shared_secret_tokens(std::int64_t now) const {
  if (!secret_) return false;
  if (legacy_until_ && now >= *legacy_until_) return false;
  return keys_.empty() || legacy_until_.has_value();
}

Result<TokenClaims> TokenChecker::check(std::string_view token, std::int64_t now) const {
  if (has_tag(token, "vt2")) {
    if (keys_.empty()) return Error{"this node takes no tokens of that form"};
    {
      std::lock_guard lock(verified_mutex_);
      const auto known = verified_.find(std::string(token));
      if (known != verified_.end()) {
        if (now >= known->second.expires_at) return Error{"token expired"};
        return known->second;
      }
    }
    auto claims = verify_slot_token(keys_, slot_, token, now);
    if (claims) {
      std::lock_guard lock(verified_mutex_);
      if (verified_.size() >= kMaxVerifiedTokens) verified_.clear();
      verified_.emplace(std::string(token), *claims);
    }
    return claims;
  }
  if (has_tag(token, "vt1")) {
    if (!secret_) return Error{"this node takes no tokens of that form"};
    if (!accepts_shared_secret_tokens(now))
      return Error{"shared-secret tokens are no longer accepted"};
    return verify_token(*secret_, token, now);
  }
  return Error{"malformed token"};
}

}  // namespace vondrel
