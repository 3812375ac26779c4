// Access tokens: what verifies, and what each kind of bad token is called.
// Tokens with chosen contents are signed here with HMAC-SHA-256 directly,
// so that authentic but malformed tokens can be made.
#include "auth/token.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "auth/secret.hpp"
#include "common/base64.hpp"

namespace vondrel {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

// A secret file made for the test, loaded as the node loads it, removed.
Secret load_secret(std::string_view name, std::string_view bytes) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("vondrel-token-test-" + std::to_string(::getpid()) + "-" + std::string(name));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto secret = Secret::load(path);
  std::filesystem::remove(path);
  if (!secret) ADD_FAILURE() << secret.error().message;
  return std::move(secret).value();
}

const Secret& test_secret() {
  static const Secret secret =
      load_secret("test", "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL");
  return secret;
}

const Secret& other_secret() {
  static const Secret secret =
      load_secret("other", "zyxwvutsrqponmlkjihgfedcba9876543210ZYXWVUTSRQPON");
  return secret;
}

// `signed_text` with its MAC under `secret` appended, as the node signs.
std::string sign(const Secret& secret, std::string_view signed_text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const auto key = secret.bytes();
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac,
       &length);
  return std::string(signed_text) + "." +
         base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

std::string account_field(std::string_view account) { return base64url_encode(account); }

// A token as the node issues it; the test fails when none is issued.
std::string issued(const Secret& secret, std::string_view account, std::int64_t expires_at) {
  auto token = issue_token(secret, account, expires_at);
  if (!token) {
    ADD_FAILURE() << account << ": " << token.error().message;
    return {};
  }
  return std::move(token).value();
}

TEST(Token, IssuedTokensVerifyWithTheirAccountAndExpiry) {
  const std::string accounts[] = {"a", "alice", std::string(kMaxAccountNameBytes, 'z'),
                                  "a.b_c@d+e-f", "ABCxyz0189"};
  for (const auto& account : accounts) {
    const std::string token = issued(test_secret(), account, kNow + 60);
    EXPECT_EQ(
        token.rfind("vt1." + account_field(account) + "." + std::to_string(kNow + 60) + ".", 0), 0u)
        << token;
    EXPECT_EQ(token.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
              std::string::npos)
        << token;
    const auto claims = verify_token(test_secret(), token, kNow);
    ASSERT_TRUE(claims.ok()) << account << ": " << claims.error().message;
    EXPECT_EQ(claims->account, account);
    EXPECT_EQ(claims->expires_at, kNow + 60);
    // The same text signed here verifies too: the format is as documented.
    EXPECT_EQ(sign(test_secret(), token.substr(0, token.rfind('.'))), token);
  }
}

TEST(Token, ExpiresAtItsExpiryInstant) {
  const std::string token = issued(test_secret(), "alice", kNow);
  struct Case {
    std::int64_t now;
    const char* outcome;  // nullptr: accepted
  };
  const Case cases[] = {
      {kNow - 86400, nullptr},
      {kNow - 1, nullptr},
      {kNow, "token expired"},
      {kNow + 1, "token expired"},
  };
  for (const auto& c : cases) {
    const auto claims = verify_token(test_secret(), token, c.now);
    if (c.outcome == nullptr) {
      EXPECT_TRUE(claims.ok()) << c.now << ": " << claims.error().message;
    } else {
      ASSERT_FALSE(claims.ok()) << c.now;
      EXPECT_EQ(claims.error().message, c.outcome) << c.now;
    }
  }
}

// Tokens whose signature does not fit what they say: each one is "invalid
// token", whatever else is wrong with it, because the MAC is checked first.
TEST(Token, ForgedTokensAreInvalid) {
  const std::string good = issued(test_secret(), "alice", kNow + 60);
  const auto last_dot = good.rfind('.');
  const std::string signed_text = good.substr(0, last_dot);
  const std::string mac = good.substr(last_dot + 1);
  // A different MAC of the right length that decodes: change its first digit.
  std::string other_mac = mac;
  other_mac[0] = other_mac[0] == 'A' ? 'B' : 'A';
  const std::string expiry = std::to_string(kNow + 60);

  const std::pair<const char*, std::string> cases[] = {
      {"altered MAC", signed_text + "." + other_mac},
      {"account swapped", "vt1." + account_field("mallory") + "." + expiry + "." + mac},
      {"expiry pushed out",
       "vt1." + account_field("alice") + "." + std::to_string(kNow + 61) + "." + mac},
      {"signed with another secret", issued(other_secret(), "alice", kNow + 60)},
      {"another version tag, same MAC", "vt2." + account_field("alice") + "." + expiry + "." + mac},
      {"malformed body, unsigned", "vt1.%%%.x." + mac},
  };
  for (const auto& [name, token] : cases) {
    const auto claims = verify_token(test_secret(), token, kNow);
    ASSERT_FALSE(claims.ok()) << name;
    EXPECT_EQ(claims.error().message, "invalid token") << name;
  }
}

// Tokens that are not tokens at all, and authentic tokens (signed with the
// right secret) whose contents break the format: each is "malformed token".
TEST(Token, MalformedTokensAreMalformed) {
  const std::string good = issued(test_secret(), "alice", kNow + 60);
  const std::string mac = good.substr(good.rfind('.') + 1);
  const std::string alice = account_field("alice");
  const std::string expiry = std::to_string(kNow + 60);
  // The MAC's 43rd digit carries two unused bits, zero in the one accepted
  // spelling; the next digit up sets one and spells the same bytes.
  std::string respelled_mac = mac;
  respelled_mac.back() = static_cast<char>(respelled_mac.back() + 1);

  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"no dot", "vt1"},
      {"garbage", "not-a-token-at-all-but-long-enough"},
      {"MAC missing", "vt1." + alice + "." + expiry + "."},
      {"MAC one digit short", good.substr(0, good.size() - 1)},
      {"MAC one digit long", good + "A"},
      {"MAC with padding", good + "="},
      {"MAC spelled with unused bits set", good.substr(0, good.rfind('.') + 1) + respelled_mac},
      {"MAC in the standard alphabet", "vt1." + alice + "." + expiry + ".+/" + mac.substr(2)},
      {"longer than 512 characters", std::string(513, 'A')},
      {"signed, one field", sign(test_secret(), "vt1")},
      {"signed, two fields", sign(test_secret(), "vt1." + alice)},
      {"signed, other version tag", sign(test_secret(), "vt2." + alice + "." + expiry)},
      {"signed, account not base64url", sign(test_secret(), "vt1.al+ce." + expiry)},
      {"signed, account empty", sign(test_secret(), "vt1.." + expiry)},
      {"signed, account not a valid name",
       sign(test_secret(), "vt1." + account_field("has space") + "." + expiry)},
      {"signed, account too long",
       sign(test_secret(),
            "vt1." + account_field(std::string(kMaxAccountNameBytes + 1, 'a')) + "." + expiry)},
      {"signed, expiry empty", sign(test_secret(), "vt1." + alice + ".")},
      {"signed, expiry negative", sign(test_secret(), "vt1." + alice + ".-5")},
      {"signed, expiry with a sign", sign(test_secret(), "vt1." + alice + ".+" + expiry)},
      {"signed, expiry not a number", sign(test_secret(), "vt1." + alice + ".12a")},
      {"signed, expiry with a dot", sign(test_secret(), "vt1." + alice + "." + expiry + ".5")},
      {"signed, expiry of 19 digits", sign(test_secret(), "vt1." + alice + ".1000000000000000000")},
  };
  for (const auto& [name, token] : cases) {
    const auto claims = verify_token(test_secret(), token, kNow);
    ASSERT_FALSE(claims.ok()) << name << ": " << token;
    EXPECT_EQ(claims.error().message, "malformed token") << name << ": " << token;
  }

  // The largest expiry the format takes: 18 digits.
  const auto far = verify_token(test_secret(),
                                sign(test_secret(), "vt1." + alice + ".999999999999999999"), kNow);
  ASSERT_TRUE(far.ok()) << far.error().message;
  EXPECT_EQ(far->expires_at, 999'999'999'999'999'999);
}

// In a process whose only OpenSSL provider is the "null" provider, which
// has no algorithms, prints what issuing a token and checking `token` come
// to, and exits.
[[noreturn]] void issue_and_check_without_hmac(const std::string& token) {
  // No configuration file may load a provider of its own first.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  if (OSSL_PROVIDER_load(nullptr, "null") == nullptr) {
    std::fprintf(stderr, "the null provider does not load\n");
    std::exit(1);
  }
  if (EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr)) {
    EVP_MD_free(sha256);
    std::fprintf(stderr, "SHA-256 is still there\n");
    std::exit(1);
  }
  const auto issuing = issue_token(test_secret(), "alice", kNow + 60);
  const auto checking = verify_token(test_secret(), token, kNow);
  std::fprintf(stderr, "issued: %s\nchecked: %s\n",
               issuing ? issuing->c_str() : issuing.error().message.c_str(),
               checking ? checking->account.c_str() : checking.error().message.c_str());
  std::exit(0);
}

// When OpenSSL computes no HMAC at all, no token is issued and none is
// accepted: not even one whose MAC is the all-zero bytes an unwritten MAC
// buffer holds. Run in a fresh process (the death test's "threadsafe"
// style re-runs the test binary), since a provider once loaded in this one
// stays loaded; nothing before EXPECT_EXIT may use OpenSSL.
TEST(TokenDeathTest, NothingIsIssuedOrAcceptedWhenNoMacCanBeComputed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string zero_mac_token = "vt1." + account_field("alice") + "." +
                                     std::to_string(kNow + 60) + "." +
                                     base64url_encode(std::string(32, '\0'));
  EXPECT_EXIT(issue_and_check_without_hmac(zero_mac_token), ::testing::ExitedWithCode(0),
              "^issued: cannot sign the token\nchecked: cannot check the token\n$");
}

TEST(Token, AccountNames) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"a", true},
      {std::string(kMaxAccountNameBytes, 'a'), true},
      {std::string(kMaxAccountNameBytes + 1, 'a'), false},
      {"Alice.Smith_1@example+tag-2", true},
      {"has space", false},
      {"semi;colon", false},
      {"slash/", false},
      {"tilde~", false},
      {"colon:", false},
      {"\xC3\xBC", false},  // ü
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_account_name(name), valid) << name;
}

}  // namespace
}  // namespace vondrel
