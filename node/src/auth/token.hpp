// Access tokens, in two forms (URL-safe characters only; the signature
// covers everything before the last dot):
//
// Slot tokens: an account name, an expiry and the node slot the token is
// good for, signed with the issuer's Ed25519 key. A node holds only the
// public key: it can check tokens but not make them, and a token one node
// has seen is refused by the nodes of the other slots.
//   vt2.<base64url(account)>.<expiry, Unix seconds>.<slot>.<base64url(signature)>
// A user's tokens for the slots travel as one text, joined by '~'.
//
// Shared-secret tokens, the earlier form: an account name and an expiry
// with an HMAC-SHA-256 under the secret every node of a deployment holds,
// so any node can make a token the others accept.
//   vt1.<base64url(account)>.<expiry, Unix seconds>.<base64url(HMAC-SHA-256)>
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "auth/secret.hpp"
#include "auth/signing_key.hpp"
#include "common/status.hpp"

namespace vondrel {

inline constexpr std::size_t kMaxAccountNameBytes = 64;
inline constexpr int kMaxSlot = 99;
inline constexpr char kSlotTokenSeparator = '~';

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

// Requires is_valid_account_name(account) and 1 <= slot <= kMaxSlot. A slot
// token for `account` and `slot`, good until `expires_at`; or the error
// "cannot sign the token".
Result<std::string> issue_slot_token(const SigningKey& key, std::string_view account,
                                     std::int64_t expires_at, int slot);

// Checks a slot token against the issuer's public keys (signed with any of
// them) for the node slot `slot` at time `now`. The signature is checked
// before anything else in the token is trusted. Errors: "malformed token",
// "invalid token", "token for another node", "token expired".
Result<TokenClaims> verify_slot_token(std::span<const VerifyKey> keys, int slot,
                                      std::string_view token, std::int64_t now);

}  // namespace vondrel
