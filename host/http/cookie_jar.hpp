#pragma once

#include <curl/curl.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/status.hpp"

namespace vondrel {

// The process's one cookie store, shared by every request of every window.
// Matching, expiry and the rules for which cookie goes to which URL are
// libcurl's cookie engine: the jar owns a share handle that shares its
// cookies, and HttpBridge attaches each request to it. The jar's own lock
// (taken through the share's lock callbacks) guards the cookies; any thread
// may use the jar.
//
// On disk the jar is one file of persistent cookies (those with an expiry
// time; session cookies live only as long as the process). Each change is
// written back by the jar's writer thread, outside the cookie lock, into a
// new file that then replaces the old one.
class CookieJar {
 public:
  // Opens the store at `file` (the program passes
  // $XDG_DATA_HOME/<identifier>/.cookies): creates the parent folder when it
  // is missing, opens the file or creates it with mode 0600 (an existing
  // file's mode is tightened to 0600) and loads its cookies. Content that is
  // not a cookie store leaves the jar empty; it is not an error. Fails, with a
  // line saying what failed, when the folder cannot be created or the file
  // cannot be opened.
  static Result<std::unique_ptr<CookieJar>> open(const std::filesystem::path& file);

  // Waits for a pending write (as flush() does), then stops the writer. Every
  // HttpBridge using the jar must be destroyed first.
  ~CookieJar();

  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // The share handle a request's easy handle joins (CURLOPT_SHARE) to send
  // and receive this jar's cookies. Valid for the jar's lifetime.
  CURLSH* share_handle() const { return share_; }

  // Asks the writer thread to write the store back; returns at once. A write
  // asked for while an earlier one has not started yet is merged with it.
  void schedule_write();

  // Blocks until every write asked for before the call has finished. Fails,
  // saying why, when the last of them failed.
  Status flush();

 private:
  explicit CookieJar(std::filesystem::path file);

  void writer_loop();
  // Writes the persistent cookies to a temporary file and renames it over
  // the store.
  Status write_store();

  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock_share(CURL*, curl_lock_data data, void* self);

  const std::filesystem::path file_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST>
      share_locks_;  // one per shared kind; cookies are the jar lock
  CURLSH* share_ = nullptr;
  CURL* control_ = nullptr;  // loads and lists the cookies; used by open() and then only the writer

  std::mutex writer_mutex_;
  std::condition_variable writer_wake_;
  std::condition_variable writer_done_;
  uint64_t requested_ = 0;  // writes asked for
  uint64_t completed_ = 0;  // value of requested_ the last finished write covered
  Status last_write_;       // the outcome of the last finished write
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace vondrel
