#include "auth/key_file.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

KeyFileBytes::KeyFileBytes(KeyFileBytes&& other) noexcept
    : bytes_(std::move(other.bytes_)), readable_by_others_(other.readable_by_others_) {
  other.bytes_.clear();
}

KeyFileBytes::~KeyFileBytes() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

Result<KeyFileBytes> read_key_file(const std::filesystem::path& path, std::size_t max_bytes,
                                   std::string_view what, std::string_view hint) {
  const std::string name = std::string(what) + " " + path.string();
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    std::string message = "cannot open " + name + ": " + describe_errno(errno);
    if (!hint.empty()) message += " (" + std::string(hint) + ")";
    return Error{std::move(message)};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Error{"cannot inspect " + name};
  if (!S_ISREG(info.st_mode)) return Error{name + " is not a regular file"};
  const std::string too_large = name + " is larger than " + std::to_string(max_bytes) + " bytes";
  if (info.st_size > static_cast<off_t>(max_bytes)) return Error{too_large};
  KeyFileBytes file;
  file.bytes_.resize(max_bytes + 1);
  std::size_t filled = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), file.bytes_.data() + filled, file.bytes_.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error{"cannot read " + name + ": " + describe_errno(errno)};
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    if (filled > max_bytes) return Error{too_large};
  }
  file.bytes_.resize(filled);
  file.readable_by_others_ = (info.st_mode & (S_IRWXG | S_IRWXO)) != 0;
  return file;
}

Status create_key_file(const std::filesystem::path& path, std::string_view text, mode_t mode,
                       std::string_view refusal) {
  const std::string name = path.string();
  FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == EEXIST) return Error{name + " already exists; " + std::string(refusal)};
    return Error{"cannot create " + name + ": " + describe_errno(error)};
  }
  // The umask can only narrow the mode; make it exact all the same.
  bool written = ::fchmod(fd.get(), mode) == 0;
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
  written = written && ::fsync(fd.get()) == 0;
  written = fd.close_now() && written;
  if (!written) {
    const int error = errno;
    ::unlink(path.c_str());
    return Error{"cannot write " + name + ": " + describe_errno(error)};
  }
  return Status::success();
}

}  // namespace vondrel
