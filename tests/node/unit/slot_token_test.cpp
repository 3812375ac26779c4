// Slot tokens: what verifies where, what each kind of bad token is called;
// and which token forms a node's settings take. Authentic but malformed
// tokens are made by signing chosen texts with the issuer's key directly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "auth/secret.hpp"
#include "auth/signing_key.hpp"
#include "auth/token.hpp"
#include "auth/token_checker.hpp"
#include "common/base64.hpp"

namespace vondrel {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kLater = kNow + 3600;

// A key pair made as `signing-key create` makes it, in a folder of its own.
struct KeyPair {
  explicit KeyPair(const std::string& name) {
    folder = fs::temp_directory_path() /
             ("vondrel-slot-token-test-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    const auto created = create_signing_key_files(folder / "issuer.key", folder / "issuer.pub");
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().message);
    auto signing_key = SigningKey::load(folder / "issuer.key");
    auto verify_key = VerifyKey::load(folder / "issuer.pub");
    EXPECT_TRUE(signing_key.ok() && verify_key.ok());
    signing.emplace(std::move(signing_key).value());
    verify.emplace(std::move(verify_key).value());
  }
  ~KeyPair() { fs::remove_all(folder); }

  std::string issued(std::string_view account, std::int64_t expires_at, int slot) const {
    auto token = issue_slot_token(*signing, account, expires_at, slot);
    EXPECT_TRUE(token.ok());
    return token.ok() ? std::move(token).value() : std::string();
  }

  // `signed_text` with the issuer's signature appended.
  std::string signed_as_issuer(std::string_view signed_text) const {
    auto signature = signing->sign(signed_text);
    EXPECT_TRUE(signature.ok());
    return std::string(signed_text) + "." + base64url_encode(signature.value());
  }

  std::span<const VerifyKey> keys() const { return {&*verify, 1}; }

  fs::path folder;
  std::optional<SigningKey> signing;
  std::optional<VerifyKey> verify;
};

const KeyPair& issuer() {
  static const KeyPair pair("issuer");
  return pair;
}

const KeyPair& stranger() {
  static const KeyPair pair("stranger");
  return pair;
}

std::string error_of(const Result<TokenClaims>& claims) {
  return claims.ok() ? "accepted" : claims.error().message;
}

TEST(SlotToken, VerifiesWithTheIssuersKeyForItsSlotOnly) {
  const std::string token = issuer().issued("alice@example", kLater, 2);
  const auto claims = verify_slot_token(issuer().keys(), 2, token, kNow);
  ASSERT_TRUE(claims.ok()) << error_of(claims);
  EXPECT_EQ(claims->account, "alice@example");
  EXPECT_EQ(claims->expires_at, kLater);

  EXPECT_EQ(error_of(verify_slot_token(issuer().keys(), 1, token, kNow)), "token for another node");
  EXPECT_EQ(error_of(verify_slot_token(issuer().keys(), 3, token, kNow)), "token for another node");
  EXPECT_EQ(error_of(verify_slot_token(stranger().keys(), 2, token, kNow)), "invalid token");
  EXPECT_EQ(error_of(verify_slot_token(issuer().keys(), 2,
                                       stranger().issued("alice@example", kLater, 2), kNow)),
            "invalid token");
  EXPECT_EQ(error_of(verify_slot_token(issuer().keys(), 2, token, kLater - 1)), "accepted");
  EXPECT_EQ(error_of(verify_slot_token(issuer().keys(), 2, token, kLater)), "token expired");
}

TEST(SlotToken, WhileTheIssuersKeyIsReplacedTokensOfEitherKeyVerify) {
  std::vector<VerifyKey> both;
  both.push_back(VerifyKey::load(issuer().folder / "issuer.pub").value());
  both.push_back(VerifyKey::load(stranger().folder / "issuer.pub").value());
  for (const KeyPair* pair : {&issuer(), &stranger()}) {
    EXPECT_EQ(error_of(verify_slot_token(both, 1, pair->issued("alice", kLater, 1), kNow)),
              "accepted");
  }
  EXPECT_EQ(error_of(verify_slot_token(both, 2, issuer().issued("alice", kLater, 1), kNow)),
            "token for another node");
}

TEST(SlotToken, AuthenticButMalformedTokensAreMalformed) {
  const std::string alice = base64url_encode("alice");
  const std::string expiry = std::to_string(kLater);
  const struct {
    std::string signed_text;
    std::string error;
  } cases[] = {
      {"vt2." + alice + "." + expiry + ".1", "accepted"},
      {"vt1." + alice + "." + expiry + ".1", "malformed token"},
      {"vt2." + alice + "." + expiry, "malformed token"},
      {"vt2." + alice + "." + expiry + ".1.extra", "malformed token"},
      {"vt2." + alice + "." + expiry + ".", "malformed token"},
      {"vt2." + alice + "." + expiry + ".001", "malformed token"},
      {"vt2." + alice + "." + expiry + ".+1", "malformed token"},
      {"vt2." + alice + "." + expiry + ".01", "accepted"},
      {"vt2." + alice + "." + expiry + ".2", "token for another node"},
      {"vt2." + alice + ".-5.1", "malformed token"},
      {"vt2." + base64url_encode("has space") + "." + expiry + ".1", "malformed token"},
      {"vt2.***." + expiry + ".1", "malformed token"},
  };
  for (const auto& c : cases) {
    const std::string token = issuer().signed_as_issuer(c.signed_text);
    EXPECT_EQ(error_of(verify_slot_token(issuer().keys(), 1, token, kNow)), c.error)
        << c.signed_text;
  }
  const std::string good = issuer().issued("alice", kLater, 1);
  for (const std::string& bad : {std::string(), good.substr(0, good.size() - 3), good + "A",
                                 std::string("vt2"), std::string(600, 'a')}) {
    EXPECT_EQ(error_of(verify_slot_token(issuer().keys(), 1, bad, kNow)), "malformed token") << bad;
  }
}

Secret test_secret() {
  const fs::path path = issuer().folder / "secret.key";
  fs::remove(path);
  EXPECT_TRUE(create_secret_file(path).ok());
  auto secret = Secret::load(path);
  EXPECT_TRUE(secret.ok());
  return std::move(secret).value();
}

TEST(TokenChecker, TakesTheFormsItsSettingsName) {
  const Secret probe = test_secret();
  const std::string shared = issue_token(probe, "alice", kLater).value();
  const std::string slot_one = issuer().issued("alice", kLater, 1);
  const struct {
    const char* settings;
    bool key;
    bool secret;
    std::optional<std::int64_t> legacy_until;
    std::string shared_result;
    std::string slot_result;
  } cases[] = {
      {"key only", true, false, std::nullopt, "this node takes no tokens of that form", "accepted"},
      {"secret only", false, true, std::nullopt, "accepted",
       "this node takes no tokens of that form"},
      {"secret only, until a time gone", false, true, kNow,
       "shared-secret tokens are no longer accepted", "this node takes no tokens of that form"},
      {"both, until later", true, true, kNow + 1, "accepted", "accepted"},
      {"both, until a time gone", true, true, kNow, "shared-secret tokens are no longer accepted",
       "accepted"},
  };
  for (const auto& c : cases) {
    std::vector<VerifyKey> keys;
    if (c.key) keys.push_back(VerifyKey::load(issuer().folder / "issuer.pub").value());
    std::optional<Secret> secret;
    if (c.secret) secret.emplace(Secret::load(issuer().folder / "secret.key").value());
    const TokenChecker checker(std::move(keys), 1, std::move(secret), c.legacy_until);
    EXPECT_EQ(error_of(checker.check(shared, kNow)), c.shared_result) << c.settings;
    EXPECT_EQ(error_of(checker.check(slot_one, kNow)), c.slot_result) << c.settings;
    EXPECT_EQ(error_of(checker.check("not-a-token-of-any-form", kNow)), "malformed token")
        << c.settings;
  }
}

TEST(TokenChecker, ATokenCheckedBeforeStillExpiresAndOtherSlotsStayRefused) {
  std::vector<VerifyKey> keys;
  keys.push_back(VerifyKey::load(issuer().folder / "issuer.pub").value());
  const TokenChecker checker(std::move(keys), 1, std::nullopt, std::nullopt);
  const std::string token = issuer().issued("alice", kLater, 1);
  EXPECT_EQ(error_of(checker.check(token, kNow)), "accepted");
  EXPECT_EQ(error_of(checker.check(token, kNow)), "accepted");
  EXPECT_EQ(error_of(checker.check(token, kLater)), "token expired");
  EXPECT_EQ(error_of(checker.check(issuer().issued("alice", kLater, 2), kNow)),
            "token for another node");
}

}  // namespace
}  // namespace vondrel
