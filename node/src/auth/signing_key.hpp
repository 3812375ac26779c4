// The issuer's Ed25519 key pair. The private key (the signing key) stays
// with whoever issues tokens, on a machine of the operator's choice; a node
// holds only the public key (the verify key) and so can check tokens but
// never make one. Both are PEM files as OpenSSL writes them.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/status.hpp"

namespace vondrel {

inline constexpr std::size_t kEd25519SignatureBytes = 64;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

class SigningKey {
 public:
  // Reads a private key file. Fails unless it is an Ed25519 private key.
  static Result<SigningKey> load(const std::filesystem::path& path);

  // The Ed25519 signature of `text`, or an error when OpenSSL fails.
  Result<std::string> sign(std::string_view text) const;

  // True when the file's mode lets its group or others read it.
  bool readable_by_others() const { return readable_by_others_; }

 private:
  SigningKey() = default;
  Pkey key_;
  bool readable_by_others_ = false;
};

class VerifyKey {
 public:
  // Reads a public key file. Fails unless it is an Ed25519 public key.
  static Result<VerifyKey> load(const std::filesystem::path& path);
  // From PEM text (as `load` reads it).
  static Result<VerifyKey> from_pem(std::string_view pem);

  // Whether `signature` is the key's signature of `text`. False also when
  // OpenSSL fails: then nothing verifies.
  bool verifies(std::string_view text, std::string_view signature) const;

 private:
  VerifyKey() = default;
  Pkey key_;
};

// Creates a new key pair: the private key at `private_path` (mode 0600) and
// the public key at `public_path` (mode 0644). Refuses when either exists.
Status create_signing_key_files(const std::filesystem::path& private_path,
                                const std::filesystem::path& public_path);

}  // namespace vondrel
