#include "auth/token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.hpp"

namespace vondrel {
namespace {

constexpr std::string_view kVersionTag = "vt1";
constexpr std::string_view kSlotVersionTag = "vt2";
constexpr std::size_t kMaxSlotDigits = 2;
constexpr std::size_t kMacBytes = 32;
constexpr std::size_t kMaxTokenLength = 512;
constexpr std::size_t kMaxExpiryDigits = 18;

// HMAC-SHA-256 keyed with one secret, set up once per thread: looking the
// algorithm up and keying it again for every request would cost more than
// the MAC itself.
class ThreadMac {
 public:
  ThreadMac() = default;
  ThreadMac(const ThreadMac&) = delete;
  ThreadMac& operator=(const ThreadMac&) = delete;
  ~ThreadMac() {
    OPENSSL_cleanse(key_.data(), key_.size());
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }

  // False when OpenSSL fails; the caller then takes the one-shot path.
  bool compute(std::string_view key, std::string_view text,
               std::array<unsigned char, kMacBytes>& out) {
    if (ctx_ == nullptr || key != key_) {
      if (!rekey(key)) return false;
    } else if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) {  // the same key again
      return false;
    }
    std::size_t length = 0;
    return EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(text.data()), text.size()) ==
               1 &&
           EVP_MAC_final(ctx_, out.data(), &length, out.size()) == 1 && length == kMacBytes;
  }

 private:
  bool rekey(std::string_view key) {
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
    if (mac_ == nullptr) mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac_ == nullptr) return false;
    EVP_MAC_CTX_free(ctx_);
    ctx_ = EVP_MAC_CTX_new(mac_);
    if (ctx_ == nullptr) return false;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     params) != 1) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = nullptr;
      return false;
    }
    key_.assign(key);
    return true;
  }

  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
  std::string key_;  // the key ctx_ holds; wiped when replaced
};

using Mac = std::array<unsigned char, kMacBytes>;

// HMAC-SHA-256 of `signed_text` under `secret`, or nothing when OpenSSL
// computes it on neither path: then no token is issued or accepted.
std::optional<Mac> mac_of(const Secret& secret, std::string_view signed_text) {
  Mac mac{};
  thread_local ThreadMac keyed;
  if (keyed.compute(secret.bytes(), signed_text, mac)) return mac;
  unsigned int length = 0;
  const auto key = secret.bytes();
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
           mac.data(), &length) == nullptr ||
      length != kMacBytes) {
    return std::nullopt;
  }
  return mac;
}

bool is_account_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '@' || c == '+' || c == '-';
}

// The decimal number `text` (digits only, at most `max_digits`), or nothing.
std::optional<std::int64_t> decimal(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// `text` split at its dots.
std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto dot = text.find('.');
    fields.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return fields;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

bool is_valid_account_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxAccountNameBytes) return false;
  for (char c : name) {
    if (!is_account_character(c)) return false;
  }
  return true;
}

Result<std::string> issue_token(const Secret& secret, std::string_view account,
                                std::int64_t expires_at) {
  std::string token(kVersionTag);
  token += '.';
  token += base64url_encode(account);
  token += '.';
  token += std::to_string(expires_at);
  const auto mac = mac_of(secret, token);
  if (!mac) return Error{"cannot sign the token"};
  token += '.';
  token +=
      base64url_encode(std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
  return token;
}

Result<TokenClaims> verify_token(const Secret& secret, std::string_view token, std::int64_t now) {
  const Error malformed{"malformed token"};
  if (token.empty() || token.size() > kMaxTokenLength) return malformed;
  const auto last_dot = token.rfind('.');
  if (last_dot == std::string_view::npos) return malformed;
  const std::string_view signed_text = token.substr(0, last_dot);
  const auto presented = base64url_decode(token.substr(last_dot + 1));
  if (!presented || presented->size() != kMacBytes) return malformed;
  const auto expected = mac_of(secret, signed_text);
  if (!expected) return Error{"cannot check the token"};
  if (CRYPTO_memcmp(expected->data(), presented->data(), kMacBytes) != 0) {
    return Error{"invalid token"};
  }

  // Authentic from here on: parse what the secret's holder signed.
  const auto first_dot = signed_text.find('.');
  const auto second_dot =
      signed_text.find('.', first_dot == std::string_view::npos ? 0 : first_dot + 1);
  if (first_dot == std::string_view::npos || second_dot == std::string_view::npos) return malformed;
  if (signed_text.substr(0, first_dot) != kVersionTag) return malformed;
  auto account = base64url_decode(signed_text.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!account || !is_valid_account_name(*account)) return malformed;
  const std::string_view expiry_text = signed_text.substr(second_dot + 1);
  const auto expires_at = decimal(expiry_text, kMaxExpiryDigits);
  if (!expires_at) return malformed;
  if (now >= *expires_at) return Error{"token expired"};
  return TokenClaims{std::move(*account), *expires_at};
}

Result<std::string> issue_slot_token(const SigningKey& key, std::string_view account,
                                     std::int64_t expires_at, int slot) {
  std::string token(kSlotVersionTag);
  token += '.';
  token += base64url_encode(account);
  token += '.';
  token += std::to_string(expires_at);
  token += '.';
  token += std::to_string(slot);
  auto signature = key.sign(token);
  if (!signature) return signature.error();
  token += '.';
  token += base64url_encode(*signature);
  return token;
}

Result<TokenClaims> verify_slot_token(std::span<const VerifyKey> keys, int slot,
                                      std::string_view token, std::int64_t now) {
  const Error malformed{"malformed token"};
  if (token.empty() || token.size() > kMaxTokenLength) return malformed;
  const auto last_dot = token.rfind('.');
  if (last_dot == std::string_view::npos) return malformed;
  const std::string_view signed_text = token.substr(0, last_dot);
  const auto signature = base64url_decode(token.substr(last_dot + 1));
  if (!signature || signature->size() != kEd25519SignatureBytes) return malformed;
  const bool signed_by_issuer = std::any_of(keys.begin(), keys.end(), [&](const VerifyKey& key) {
    return key.verifies(signed_text, *signature);
  });
  if (!signed_by_issuer) return Error{"invalid token"};

  // Signed by the issuer from here on.
  const auto fields = fields_of(signed_text);
  if (fields.size() != 4 || fields[0] != kSlotVersionTag) return malformed;
  auto account = base64url_decode(fields[1]);
  if (!account || !is_valid_account_name(*account)) return malformed;
  const auto expires_at = decimal(fields[2], kMaxExpiryDigits);
  const auto token_slot = decimal(fields[3], kMaxSlotDigits);
  if (!expires_at || !token_slot) return malformed;
  if (*token_slot != slot) return Error{"token for another node"};
  if (now >= *expires_at) return Error{"token expired"};
  return TokenClaims{std::move(*account), *expires_at};
}

}  // namespace vondrel
