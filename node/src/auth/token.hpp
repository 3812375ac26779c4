// Access tokens: an account name and an expiry, signed with HMAC-SHA-256
// under the deployment's secret, so that every node holding the same secret
// accepts the same token without a shared database.
//
// Format (URL-safe characters only):
//   vt1.<base64url(account)>.<expiry, Unix seconds>.<base64url(HMAC-SHA-256)>
// The MAC covers everything before the last dot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/secret.hpp"
#include "common/status.hpp"

namespace vondrel {

inline constexpr std::size_t kMaxAccountNameBytes = 64;

// Account names: 1 to kMaxAccountNameBytes characters out of letters,
// digits and ". _ @ + -".
bool is_valid_account_name(std::string_view name);

// Requires is_valid_account_name(account). Returns a token that verifies
// under `secret` until `expires_at` (Unix seconds, exclusive), or the error
// "cannot sign the token" when OpenSSL cannot compute the MAC.
Result<std::string> issue_token(const Secret& secret, std::string_view account,
                                std::int64_t expires_at);

struct TokenClaims {
  std::string account;
  std::int64_t expires_at = 0;
};

// Checks `token` against `secret` at time `now` (Unix seconds). The MAC is
// compared in constant time before anything else in the token is trusted.
// Errors: "malformed token", "invalid token" (wrong signature, other
// secret), "token expired", "cannot check the token" (OpenSSL cannot
// compute the MAC; no token is accepted then).
Result<TokenClaims> verify_token(const Secret& secret, std::string_view token, std::int64_t now);

}  // namespace vondrel
