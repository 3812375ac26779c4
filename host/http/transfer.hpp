#pragma once

// One request of the HTTP bridge, from create() to the end of its body: the
// libcurl easy handle that runs it, the head being received and the body
// waiting to be read.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/data_url.hpp"
#include "http/http_bridge.hpp"
#include "web/url_allow_list.hpp"

namespace vondrel {

// An answer's body is buffered up to this many unread bytes; beyond it the
// transfer pauses until the page has read some of it.
inline constexpr std::size_t kBodyBufferLimit = std::size_t{1} << 20;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Transfer;

// Who runs transfers: the bridge's worker. A transfer's libcurl callbacks
// report to it, on the worker thread, from inside curl_multi_perform or
// curl_easy_pause. The owner outlives every transfer it runs.
class TransferOwner {
 public:
  // The header section of the final answer has arrived in `transfer`
  // (status and headers). The owner hands it on once libcurl has taken in
  // what came with it. False when the head is refused or the request was
  // canceled meanwhile: the transfer must stop.
  virtual bool head_arrived(Transfer& transfer) = 0;

  // Bytes were added to `transfer.body`.
  virtual void body_arrived(Transfer& transfer) = 0;

 protected:
  ~TransferOwner() = default;
};

// The unread bytes of an answer's body, oldest first.
class BodyBuffer {
 public:
  // Unread bytes.
  std::size_t size() const { return bytes_.size() - start_; }

  void append(const char* data, std::size_t count) { bytes_.append(data, count); }

  // Replaces the content with `bytes`, all unread.
  void assign(std::string bytes) {
    bytes_ = std::move(bytes);
    start_ = 0;
  }

  // Takes the first min(max, size()) unread bytes.
  std::string take(std::size_t max);

  // Drops every byte and frees the memory.
  void release();

 private:
  // Invariant: start_ <= bytes_.size(); bytes [start_, bytes_.size()) are
  // unread, those before start_ were taken and are dropped now and then.
  std::string bytes_;
  std::size_t start_ = 0;
};

// One request from create() to the end of its body.
//
// Threads: built on the calling thread by HttpBridge::create(); once its
// request handle is in the handle table, only the worker thread touches it
// (libcurl's callbacks included).
//
// Lifetime: shared by the handle table, the worker's queued commands and,
// while it is in libcurl's multi handle, the worker's set of running
// transfers. The transfer owns its easy handle; the easy handle's
// CURLOPT_PRIVATE, CURLOPT_HEADERDATA and CURLOPT_WRITEDATA point at the
// transfer (see of()), so they stay valid as long as the easy handle does.
//
// Invariants:
//   - A data: URL has `data_answer` and never an easy handle; any other
//     request has `easy` until its transfer ends.
//   - in_multi implies easy != nullptr.
//   - head_complete: the final answer's header section has ended and was
//     accepted; from then on `status` and `headers` are the final answer's
//     and do not change, and body bytes that arrive are the answer's. The
//     head is delivered (response_handle set) after that, once libcurl has
//     returned.
//   - response_handle is 0 until the head is delivered.
//   - send_done is set only between the send and the head's delivery,
//     read_done only after it, and at most one pull is pending.
//   - released: nothing more is delivered and no callback is pending.
//   - paused: libcurl holds back body bytes because the buffer reached
//     kBodyBufferLimit; only a pull resumes the transfer.
//   - body_error is set only once `finished`.
class Transfer {
 public:
  explicit Transfer(TransferOwner& owner) : owner_(owner) {}
  ~Transfer();

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The transfer an easy handle of the bridge belongs to.
  static Transfer& of(CURL* easy);

  // libcurl's CURLOPT_HEADERFUNCTION and CURLOPT_WRITEFUNCTION; `user` is
  // the Transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);

  bool head_delivered() const { return response_handle != 0; }

  // Drops the easy handle of a hop whose answer was a redirect, and what was
  // received of that answer, before the next hop to `next_url` is set up.
  void clear_for_next_hop(std::string next_url);

  // The page's error text for a transfer that ended with `code` before its
  // head was delivered.
  std::string send_failure_text(CURLcode code) const;

  // The page's error text for a body that broke off with `code`.
  std::string body_failure_text(CURLcode code) const;

  // --- the request ---
  uint64_t request_handle = 0;   // the handle create() returned
  uint64_t response_handle = 0;  // the handle the head was delivered with; 0 before
  std::string url;               // of the hop being sent (normalised, without a fragment)

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;  // CURLOPT_HTTPHEADER; lives as long as `easy`
  std::string request_body;           // CURLOPT_POSTFIELDS points into it
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::optional<DataUrlContent> data_answer;  // data: URLs are answered without a transfer

  // --- redirects ---
  // The bridge follows redirects itself: each hop is a new easy handle, set
  // up from these, for an address that passed the same scope as the first.
  std::string first_url;    // the request's own URL, as sent
  std::string method;       // of the hop being sent
  bool has_body = false;    // the hop sends request_body
  HeaderList page_headers;  // the page's headers, checked, as the hop sends them
  std::string page_origin;  // sent as the origin header when not empty
  UrlAllowList allowed;     // every hop's URL must pass it
  int redirects = 0;        // followed so far
  std::string location;     // of the redirect answer that stopped the hop; empty when none

  bool in_multi = false;
  bool released = false;  // canceled or released: nothing more is delivered
  HttpBridge::SendCallback send_done;
  // A body that is complete when the head is delivered, and holds at most
  // this many bytes, goes with the head (send()'s whole_body_limit).
  std::size_t whole_body_limit = 0;

  // --- the head ---
  // The header section being received; reset by each status line, so after
  // 1xx answers it holds the final answer's.
  uint16_t status = 0;
  HeaderList headers;
  bool head_complete = false;   // the final answer's header section ended and was accepted
  bool saw_set_cookie = false;  // in any answer of the redirect chain
  std::string head_error;       // why the head was refused (the transfer was stopped)

  // --- the body ---
  BodyBuffer body;
  bool paused = false;
  bool finished = false;  // no more bytes will arrive
  std::string body_error;
  HttpBridge::ReadCallback read_done;
  std::size_t read_max = 0;  // of the pending pull

 private:
  // The location the answer whose header section just ended leads to, when
  // it is a redirect; empty when it is not one.
  std::string redirect_location() const;

  TransferOwner& owner_;
};

}  // namespace vondrel
