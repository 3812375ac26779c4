/*
 * Keeps the HTTP cookies in a libcurl share and mirrors the persistent ones to a file. Opening
 * reads the file into the share through a control handle and then starts a writer thread. Change
 * requests only raise a counter; the thread lists the cookies and replaces the file, one write
 * covering all requests made before it began. Flushing waits for the counter to be caught up, and
 * destruction lets pending writes finish before the handles go.
 */
#include "http/cookie_jar.hpp"

#include "http/curl_global.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <system_error>
#include <vector>

namespace vondrel {
namespace {

// Holds no tab, so the loader skips it as a line without a cookie.
constexpr std::string_view kStoreHeader =
    "# HTTP cookie store of the HTTP bridge; rewritten on every change\n";

std::string errno_text(int error_number) { return std::strerror(error_number); }

bool read_all(int fd, std::string& out) {
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, std::string_view bytes) {
  // A write may take only part of the bytes, so the rest is offered again until none is left.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The expiry field (the fifth of seven tab-separated fields) of a cookie line
// as libcurl lists it; 0 for a session cookie.
long long expiry_of(std::string_view line) {
  // Drops four fields with their tabs. For "host, FALSE, /, TRUE, 1700000000, name, value", split
  // by tabs, what remains starts at 1700000000. A line with too few fields or a non-digit in this
  // one yields 0 and is treated like a session cookie.
  for (int field = 0; field < 4; ++field) {
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return 0;
    line.remove_prefix(tab + 1);
  }
  long long value = 0;
  for (char c : line.substr(0, line.find('\t'))) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

CookieJar::CookieJar(std::filesystem::path file) : file_(std::move(file)) {}

Result<std::unique_ptr<CookieJar>> CookieJar::open(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path folder = file.parent_path();
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error{"cannot create the folder " + folder.string() + ": " + ec.message()};
  }

  // Creates an empty store on the first start and refuses a symbolic link as the last path
  // component. The mode here applies only to a new file; the fchmod below also narrows an existing
  // one.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return Error{"cannot open the cookie store " + file.string() + ": " + errno_text(errno)};
  std::string content;
  bool read_ok = ::fchmod(fd, 0600) == 0 && read_all(fd, content);
  // Saved before close, which may change errno.
  int read_errno = errno;
  ::close(fd);
  if (!read_ok) {
    return Error{"cannot read the cookie store " + file.string() + ": " + errno_text(read_errno)};
  }

  ensure_curl_global_init();
  // Lives on the heap from the start because its address goes to the share's callbacks and to the
  // writer thread. On an early error return the destructor copes with null handles and a thread
  // that never started.
  std::unique_ptr<CookieJar> jar(new CookieJar(file));
  jar->share_ = curl_share_init();
  jar->control_ = curl_easy_init();
  if (!jar->share_ || !jar->control_) return Error{"cannot set up the cookie engine"};
  // The lock callbacks are in place before any handle joins the share, so each access to the
  // cookies is locked.
  curl_share_setopt(jar->share_, CURLSHOPT_LOCKFUNC, &CookieJar::lock_share);
  curl_share_setopt(jar->share_, CURLSHOPT_UNLOCKFUNC, &CookieJar::unlock_share);
  curl_share_setopt(jar->share_, CURLSHOPT_USERDATA, jar.get());
  curl_share_setopt(jar->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_easy_setopt(jar->control_, CURLOPT_SHARE, jar->share_);

  // Each line of the store is one cookie in libcurl's listing format; lines
  // without a tab (comments, the header, anything unrecognisable) carry none,
  // and libcurl itself skips lines it cannot parse.
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The test is for a tab and not for a leading "#", because libcurl marks HttpOnly cookies with
    // a "#HttpOnly_" prefix. It also keeps a bare word such as "ALL" from reaching libcurl as a
    // command that erases the cookies. A NUL would cut the line short in c_str().
    if (line.find('\t') == std::string::npos || line.find('\0') != std::string::npos) continue;
    curl_easy_setopt(jar->control_, CURLOPT_COOKIELIST, line.c_str());
  }

  // Started last: the thread uses the control handle, which must not be in use by two threads at
  // once.
  jar->writer_ = std::thread(&CookieJar::writer_loop, jar.get());
  return jar;
}

CookieJar::~CookieJar() {
  if (writer_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(writer_mutex_);
      stopping_ = true;
    }
    writer_wake_.notify_all();
    writer_.join();
  }
  // The control handle goes first, since libcurl refuses to free a share that a handle is still
  // attached to.
  if (control_) curl_easy_cleanup(control_);
  if (share_) curl_share_cleanup(share_);
}

void CookieJar::lock_share(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<CookieJar*>(self)->share_locks_.at(data).lock();
}

void CookieJar::unlock_share(CURL*, curl_lock_data data, void* self) {
  static_cast<CookieJar*>(self)->share_locks_.at(data).unlock();
}

void CookieJar::schedule_write() {
  {
    std::lock_guard<std::mutex> lock(writer_mutex_);
    ++requested_;
  }
  writer_wake_.notify_all();
}

Status CookieJar::flush() {
  std::unique_lock<std::mutex> lock(writer_mutex_);
  // Later requests do not prolong the wait. If a running write covers request 2 and the target is
  // 3, its end is not enough and the wait lasts until the next write. The status returned is that
  // of the latest finished write.
  uint64_t target = requested_;
  writer_done_.wait(lock, [&] { return completed_ >= target; });
  return last_write_;
}

void CookieJar::writer_loop() {
  std::unique_lock<std::mutex> lock(writer_mutex_);
  for (;;) {
    writer_wake_.wait(lock, [&] { return stopping_ || requested_ > completed_; });
    // When stopping with requests still open, the counters differ and the write is done before the
    // thread ends.
    if (requested_ == completed_) return;  // stopping, nothing left to write
    // Everything asked for up to now is covered by this one write.
    uint64_t covers = requested_;
    // Released during the disk work so that scheduling a write does not wait for it.
    lock.unlock();
    Status written = write_store();
    lock.lock();
    // Set to the count taken before the write, so requests made meanwhile cause another one. A
    // failed write counts as completed too; it is reported through the status and not retried by
    // itself.
    completed_ = covers;
    last_write_ = std::move(written);
    writer_done_.notify_all();
  }
}

Status CookieJar::write_store() {
  // The listing is taken under the cookie lock (libcurl takes it through the
  // share); the file is written after it is released.
  curl_slist* cookies = nullptr;
  if (curl_easy_getinfo(control_, CURLINFO_COOKIELIST, &cookies) != CURLE_OK) {
    return Error{"cannot list the cookies"};
  }
  std::string content(kStoreHeader);
  long long now = static_cast<long long>(std::time(nullptr));
  for (curl_slist* item = cookies; item; item = item->next) {
    long long expiry = expiry_of(item->data);
    if (expiry == 0 || expiry <= now) continue;  // session or already expired
    content.append(item->data).push_back('\n');
  }
  curl_slist_free_all(cookies);

  // Placed beside the store so that the rename stays within one file system and swaps the file in
  // one step.
  std::string temp = file_.string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return Error{"cannot create " + temp + ": " + errno_text(errno)};
  // Synced before the rename, so that the store's name does not come to point at data not yet on
  // disk.
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, content) && ::fsync(fd) == 0;
  int write_errno = errno;
  // close stands first so that it runs even after a failed write.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    return Error{"cannot write " + temp + ": " + errno_text(write_errno)};
  }
  if (::rename(temp.c_str(), file_.c_str()) != 0) {
    int rename_errno = errno;
    ::unlink(temp.c_str());
    return Error{"cannot replace " + file_.string() + ": " + errno_text(rename_errno)};
  }
  return Status::success();
}

}  // namespace vondrel
