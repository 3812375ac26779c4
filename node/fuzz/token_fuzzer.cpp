// Tokens, as presented in any Authorization header. The first byte picks
// what the rest is:
//   0: a whole token, checked as it is. Only tokens issued with the secret
//      may verify; the fuzzer cannot forge one, so anything that verifies
//      must be exactly what issue_token makes for its claims.
//   1: the signed text of a token; the target signs it with the node's
//      secret, so that what follows the signature check is reached.
//   2: the signed text again, signed with another secret: never accepted.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/token.hpp"
#include "common/base64.hpp"
#include "fuzz_check.hpp"
#include "fuzz_secret.hpp"

namespace {

using namespace vondrel;

constexpr std::int64_t kNow = 1'700'000'000;

struct Secrets {
  fuzz::TempFolder folder;
  Secret node = fuzz::load_secret_text(folder.path(), "node.key", fuzz::kFuzzSecretText);
  Secret other =
      fuzz::load_secret_text(folder.path(), "other.key", "another-deployment's-secret-0123456789");
};

const Secrets& secrets() {
  static const Secrets instance;
  return instance;
}

// `signed_text` + "." + base64url(HMAC-SHA-256 of it under `secret`).
std::string sign(const Secret& secret, std::string_view signed_text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const auto key = secret.bytes();
  FUZZ_CHECK(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                  reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                  mac, &length) != nullptr);
  return std::string(signed_text) + "." +
         base64url_encode(std::string_view(reinterpret_cast<char*>(mac), length));
}

// What holds for every token the node accepts.
void check_accepted(const TokenClaims& claims) {
  FUZZ_CHECK(is_valid_account_name(claims.account));
  FUZZ_CHECK(claims.expires_at > kNow);
  // The claims make a token of their own that verifies to the same claims.
  const auto token = issue_token(secrets().node, claims.account, claims.expires_at);
  FUZZ_CHECK(token.ok());
  const auto reissued = verify_token(secrets().node, token.value(), kNow);
  FUZZ_CHECK(reissued.ok());
  FUZZ_CHECK(reissued->account == claims.account && reissued->expires_at == claims.expires_at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto claims = verify_token(secrets().node, rest, kNow);
      if (!claims.ok()) break;
      check_accepted(claims.value());
      const auto token = issue_token(secrets().node, claims->account, claims->expires_at);
      FUZZ_CHECK(token.ok() && rest == token.value());
      break;
    }
    case 1: {
      const std::string token = sign(secrets().node, rest);
      const auto claims = verify_token(secrets().node, token, kNow);
      if (!claims.ok()) break;
      check_accepted(claims.value());
      // What was signed names that account, in the one encoding there is.
      const std::string prefix = "vt1." + base64url_encode(claims->account) + ".";
      FUZZ_CHECK(rest.starts_with(prefix));
      break;
    }
    case 2: {
      const auto claims = verify_token(secrets().node, sign(secrets().other, rest), kNow);
      FUZZ_CHECK(!claims.ok());
      break;
    }
  }
  return 0;
}
