#include "auth/signing_key.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <sys/stat.h>
#include <unistd.h>

#include "auth/key_file.hpp"

namespace vondrel {
namespace {

// PEM files of a key are a few hundred bytes.
constexpr std::size_t kMaxKeyFileBytes = 16 * 1024;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

Bio memory_bio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The text a memory BIO holds; wiped by the caller when it is secret.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

bool is_ed25519(const Pkey& key) { return key && EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519; }

}  // namespace

Result<SigningKey> SigningKey::load(const std::filesystem::path& path) {
  auto file =
      read_key_file(path, kMaxKeyFileBytes, "signing key file",
                    "create one with `vondrel-node signing-key create KEY_FILE PUBLIC_FILE`");
  if (!file) return file.error();
  Bio bio = memory_bio(file->bytes());
  SigningKey key;
  if (bio) key.key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!is_ed25519(key.key_))
    return Error{"signing key file " + path.string() + " holds no Ed25519 private key"};
  key.readable_by_others_ = file->readable_by_others();
  return key;
}

Result<std::string> SigningKey::sign(std::string_view text) const {
  DigestContext ctx(EVP_MD_CTX_new());
  std::string signature(kEd25519SignatureBytes, '\0');
  std::size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
      length != kEd25519SignatureBytes) {
    return Error{"cannot sign the token"};
  }
  return signature;
}

Result<VerifyKey> VerifyKey::load(const std::filesystem::path& path) {
  auto file = read_key_file(path, kMaxKeyFileBytes, "token key file",
                            "the public key written by `vondrel-node signing-key create`");
  if (!file) return file.error();
  auto key = from_pem(file->bytes());
  if (!key) return Error{"token key file " + path.string() + ": " + key.error().message};
  return key;
}

Result<VerifyKey> VerifyKey::from_pem(std::string_view pem) {
  Bio bio = memory_bio(pem);
  VerifyKey key;
  if (bio) key.key_.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!is_ed25519(key.key_)) return Error{"holds no Ed25519 public key"};
  return key;
}

bool VerifyKey::verifies(std::string_view text, std::string_view signature) const {
  if (signature.size() != kEd25519SignatureBytes) return false;
  DigestContext ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(text.data()),
                          text.size()) == 1;
}

Status create_signing_key_files(const std::filesystem::path& private_path,
                                const std::filesystem::path& public_path) {
  if (std::filesystem::exists(std::filesystem::symlink_status(public_path))) {
    return Error{public_path.string() + " already exists; refusing to overwrite a key"};
  }
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return Error{"cannot make a key pair"};
  Bio private_bio(BIO_new(BIO_s_mem()));
  Bio public_bio(BIO_new(BIO_s_mem()));
  if (!private_bio || !public_bio ||
      PEM_write_bio_PrivateKey(private_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1 ||
      PEM_write_bio_PUBKEY(public_bio.get(), key.get()) != 1) {
    return Error{"cannot write the key pair"};
  }
  std::string private_text = bio_text(private_bio.get());
  auto created = create_key_file(private_path, private_text, 0600, "refusing to overwrite a key");
  OPENSSL_cleanse(private_text.data(), private_text.size());
  if (!created) return created;
  auto published =
      create_key_file(public_path, bio_text(public_bio.get()), 0644, "refusing to overwrite a key");
  if (!published) ::unlink(private_path.c_str());  // no private key without its public one
  return published;
}

}  // namespace vondrel
