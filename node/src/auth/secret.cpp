#include "auth/secret.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <cstring>

#include "common/base64.hpp"

namespace vondrel {
namespace {

std::string describe_errno(int error) { return std::strerror(error); }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a failed close can mean lost data).
  bool close_now() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

Secret::Secret(Secret&& other) noexcept
    : bytes_(std::move(other.bytes_)), readable_by_others_(other.readable_by_others_) {
  other.bytes_.clear();
}

Secret::~Secret() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

Result<Secret> Secret::load(const std::filesystem::path& path) {
  const std::string name = path.string();
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return Error{"cannot open secret file " + name + ": " + describe_errno(errno) +
                 " (create one with `vondrel-node secret create FILE`)"};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Error{"cannot inspect secret file " + name};
  if (!S_ISREG(info.st_mode)) return Error{"secret file " + name + " is not a regular file"};
  if (info.st_size > static_cast<off_t>(kMaximumSecretBytes)) {
    return Error{"secret file " + name + " is larger than " + std::to_string(kMaximumSecretBytes) +
                 " bytes"};
  }
  Secret secret;
  secret.bytes_.resize(kMaximumSecretBytes + 1);
  std::size_t filled = 0;
  for (;;) {
    const ssize_t got =
        ::read(fd.get(), secret.bytes_.data() + filled, secret.bytes_.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error{"cannot read secret file " + name + ": " + describe_errno(errno)};
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    if (filled > kMaximumSecretBytes) {
      return Error{"secret file " + name + " is larger than " +
                   std::to_string(kMaximumSecretBytes) + " bytes"};
    }
  }
  secret.bytes_.resize(filled);
  if (filled < kMinimumSecretBytes) {
    return Error{"secret file " + name + " holds " + std::to_string(filled) + " bytes; at least " +
                 std::to_string(kMinimumSecretBytes) +
                 " are needed (create one with `vondrel-node secret create FILE`)"};
  }
  std::bitset<256> seen;
  for (char c : secret.bytes_) seen.set(static_cast<unsigned char>(c));
  if (seen.count() < 8) {
    return Error{"secret file " + name +
                 " is too uniform to be a secret (fewer than 8 distinct bytes)"};
  }
  secret.readable_by_others_ = (info.st_mode & (S_IRWXG | S_IRWXO)) != 0;
  return secret;
}

Status create_secret_file(const std::filesystem::path& path) {
  const std::string name = path.string();
  std::array<unsigned char, 48> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return Error{"the system's random source failed"};
  }
  std::string text = base64url_encode(
      std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
  OPENSSL_cleanse(random.data(), random.size());

  FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    const int error = errno;
    OPENSSL_cleanse(text.data(), text.size());
    if (error == EEXIST) return Error{name + " already exists; refusing to overwrite a secret"};
    return Error{"cannot create " + name + ": " + describe_errno(error)};
  }
  // The umask can only narrow 0600; make the mode exact all the same.
  bool written = ::fchmod(fd.get(), 0600) == 0;
  std::size_t offset = 0;
  while (written && offset < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + offset, text.size() - offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    offset += static_cast<std::size_t>(n);
  }
  OPENSSL_cleanse(text.data(), text.size());
  written = written && ::fsync(fd.get()) == 0;
  written = fd.close_now() && written;
  if (!written) {
    ::unlink(path.c_str());
    return Error{"cannot write " + name + ": " + describe_errno(errno)};
  }
  return Status::success();
}

}  // namespace vondrel
