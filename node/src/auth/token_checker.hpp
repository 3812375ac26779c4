// What a node accepts as an access token: slot tokens for its own slot,
// checked with the issuer's public key; and, while a deployment moves over
// or before it has, shared-secret tokens.
//
// Shared-secret tokens are accepted when the node holds the secret and
// either has no public keys (a deployment that has not moved yet) or the
// moving-over date (`legacy_until`) has not passed.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/secret.hpp"
#include "auth/signing_key.hpp"
#include "auth/token.hpp"
#include "common/status.hpp"

namespace vondrel {

class TokenChecker {
 public:
  // `keys` (the issuer's public keys) with the node's `slot`, and/or
  // `secret`; `legacy_until` (Unix seconds, exclusive) ends the
  // shared-secret tokens when keys are held too.
  TokenChecker(std::vector<VerifyKey> keys, int slot, std::optional<Secret> secret,
               std::optional<std::int64_t> legacy_until);

  // The claims of `token` at time `now`, or why it is refused: the errors of
  // verify_slot_token and verify_token, and "shared-secret tokens are no
  // longer accepted" / "this node takes no tokens of that form".
  Result<TokenClaims> check(std::string_view token, std::int64_t now) const;

  // Whether shared-secret tokens are accepted at `now`.
  bool accepts_shared_secret_tokens(std::int64_t now) const;

 private:
  std::vector<VerifyKey> keys_;
  int slot_ = 0;
  std::optional<Secret> secret_;
  std::optional<std::int64_t> legacy_until_;

  // Slot tokens whose signature checked out, with their claims: a client
  // sends the same token with every request, and a signature check costs
  // far more than a look-up. Emptied when full.
  mutable std::mutex verified_mutex_;
  mutable std::unordered_map<std::string, TokenClaims> verified_;
};

}  // namespace vondrel
