#include "auth/secret.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <bitset>

#include "auth/key_file.hpp"
#include "common/base64.hpp"

namespace vondrel {

Secret::Secret(Secret&& other) noexcept
    : bytes_(std::move(other.bytes_)), readable_by_others_(other.readable_by_others_) {
  other.bytes_.clear();
}

Secret::~Secret() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

Result<Secret> Secret::load(const std::filesystem::path& path) {
  const std::string name = path.string();
  auto file = read_key_file(path, kMaximumSecretBytes, "secret file",
                            "create one with `vondrel-node secret create FILE`");
  if (!file) return file.error();
  const std::string_view bytes = file->bytes();
  if (bytes.size() < kMinimumSecretBytes) {
    return Error{"secret file " + name + " holds " + std::to_string(bytes.size()) +
                 " bytes; at least " + std::to_string(kMinimumSecretBytes) +
                 " are needed (create one with `vondrel-node secret create FILE`)"};
  }
  std::bitset<256> seen;
  for (char c : bytes) seen.set(static_cast<unsigned char>(c));
  if (seen.count() < 8) {
    return Error{"secret file " + name +
                 " is too uniform to be a secret (fewer than 8 distinct bytes)"};
  }
  Secret secret;
  secret.bytes_.assign(bytes);
  secret.readable_by_others_ = file->readable_by_others();
  return secret;
}

Status create_secret_file(const std::filesystem::path& path) {
  std::array<unsigned char, 48> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return Error{"the system's random source failed"};
  }
  std::string text = base64url_encode(
      std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
  OPENSSL_cleanse(random.data(), random.size());
  auto created = create_key_file(path, text, 0600, "refusing to overwrite a secret");
  OPENSSL_cleanse(text.data(), text.size());
  return created;
}

}  // namespace vondrel
