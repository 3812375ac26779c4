#include "http/http_bridge.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "http/curl_global.hpp"
#include "http/curl_request_setup.hpp"
#include "http/data_url.hpp"
#include "http/handle_table.hpp"
#include "http/header_rules.hpp"
#include "http/request_target.hpp"
#include "http/status_text.hpp"
#include "http/transfer.hpp"
#include "http/trusted_roots.hpp"
#include "web/url.hpp"

namespace vondrel {
namespace {

// The names of the headers that describe a request's body; they go when a
// redirect drops the body.
bool is_body_header(std::string_view name) {
  for (std::string_view body_header :
       {"content-type", "content-encoding", "content-language", "content-location"}) {
    if (equals_ignoring_ascii_case(name, body_header)) return true;
  }
  return false;
}

}  // namespace

HttpBridgeSettings HttpBridgeSettings::for_app(const AppConfig& config) {
  return HttpBridgeSettings{"vondrel-hub-bridge/" + std::string(config.version), {}};
}

// The bridge's one worker thread and everything it runs: a queue of commands
// from the calling threads, libcurl's multi handle, and the transfers in it.
class HttpBridge::Worker final : public TransferOwner {
 public:
  Worker(CookieJar& jar, HttpBridgeSettings settings);
  ~Worker();

  Result<uint64_t> create(const BridgeRequest& request, const UrlAllowList& allowed,
                          std::string_view page_origin);
  void send(uint64_t handle, SendCallback done, std::size_t whole_body_limit);
  Result<uint64_t> create_and_send(const BridgeRequest& request, const UrlAllowList& allowed,
                                   std::string_view page_origin, std::optional<uint64_t> tag,
                                   SendCallback done, std::size_t whole_body_limit);
  void cancel_tag(uint64_t tag);
  void read_body(uint64_t handle, std::size_t max_bytes, ReadCallback done);
  void cancel(uint64_t handle);
  void release_all();
  std::size_t open_handles() const { return table_.size(); }

  // TransferOwner; worker thread only.
  bool head_arrived(Transfer& transfer) override;
  void body_arrived(Transfer& transfer) override { satisfy_read(transfer); }

 private:
  struct Command {
    enum class Kind { kSend, kRead, kCancel, kCall } kind;
    std::shared_ptr<Transfer> transfer;
    SendCallback send_done;
    ReadCallback read_done;
    std::size_t max_bytes = 0;  // of a pull; of a whole body with the head
    std::function<void()> call;
  };

  void post(std::vector<Command> commands);
  void post_call(std::function<void()> call);
  void run();

  // Worker thread only.
  void start_send(const std::shared_ptr<Transfer>& transfer, SendCallback done);
  void start_read(const std::shared_ptr<Transfer>& transfer, std::size_t max_bytes,
                  ReadCallback done);
  void release(const std::shared_ptr<Transfer>& transfer);
  void detach(Transfer& transfer);
  void finish(Transfer& transfer, CURLcode code);
  // Takes the final answer's header section of `transfer` as the head; false
  // when it is refused (head_error says why).
  bool accept_head(Transfer& transfer);
  // Hands over the heads accepted since the last call (heads_due_).
  void hand_over_heads();
  // Hands the head of `transfer` to its send callback and files the answer
  // under a new response handle, or releases it at once when its whole body
  // goes with the head. False when the request was canceled meanwhile; the
  // transfer must then stop.
  bool deliver_head(Transfer& transfer);
  // Sends the next hop of a transfer whose answer was a redirect, or fails
  // its send saying why the redirect is not followed.
  void follow_redirect(const std::shared_ptr<Transfer>& transfer);
  // Sets `transfer` up for the hop its redirect leads to; the reason it may
  // not be followed, or empty.
  std::string set_up_next_hop(Transfer& transfer);
  // Ends a transfer whose head was not delivered: `done` gets `text`.
  void fail_send(Transfer& transfer, std::string text);
  CurlRequestSetup curl_setup() const {
    return {settings_.product_token, jar_.share_handle(), &trusted_roots_};
  }
  void satisfy_read(Transfer& transfer);
  // Drops the handle of `transfer` (its response handle once the head was
  // delivered, else its request handle) if the table still holds it.
  void forget(const Transfer& transfer);

  CookieJar& jar_;
  const HttpBridgeSettings settings_;
  // Parsed once; every TLS connection of this bridge (server or proxy)
  // verifies against it, on the worker thread.
  const TrustedRoots trusted_roots_;

  HandleTable<Transfer> table_;

  // The request handle of each tag of create_and_send() whose send has not
  // completed. Held while such a request is created and tagged, so that a
  // tag names its request from the moment it is in use.
  std::mutex tags_mutex_;
  std::unordered_map<uint64_t, uint64_t> tags_;

  std::mutex queue_mutex_;
  std::vector<Command> queue_;
  bool stopping_ = false;

  CURLM* multi_ = nullptr;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;  // in multi_
  // Transfers whose head was accepted and is yet to be handed over: at the
  // end of the worker's round, so that the bytes libcurl read together with
  // the header section are in the body by then.
  std::vector<std::shared_ptr<Transfer>> heads_due_;
  std::thread thread_;
};

HttpBridge::Worker::Worker(CookieJar& jar, HttpBridgeSettings settings)
    : jar_(jar), settings_(std::move(settings)), trusted_roots_(settings_.extra_ca_pem) {
  ensure_curl_global_init();
  multi_ = curl_multi_init();
  thread_ = std::thread(&Worker::run, this);
}

HttpBridge::Worker::~Worker() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  // The worker has left every transfer; whatever is left is destroyed here
  // with its callbacks, none of them called.
  queue_.clear();
  table_.take_all();
  curl_multi_cleanup(multi_);
}

// --- calls from any thread ---------------------------------------------------

Result<uint64_t> HttpBridge::Worker::create(const BridgeRequest& request,
                                            const UrlAllowList& allowed,
                                            std::string_view page_origin) {
  if (!is_http_token(request.method)) return Error{"invalid HTTP method: " + request.method};

  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    if (!is_http_token(name)) return Error{"invalid header name: " + name};
    if (is_forbidden_request_header(name)) continue;  // dropped, whatever its value
    if (!is_valid_header_value(value)) return Error{"invalid header value for header " + name};
    headers.emplace_back(name, std::string(trim_optional_whitespace(value)));
  }

  auto transfer = std::make_shared<Transfer>(*this);
  if (url_scheme(request.url) == "data") {
    Result<DataUrlContent> content = decode_data_url(request.url);
    if (!content) return content.error();
    transfer->url = request.url;
    transfer->data_answer = std::move(content).value();
  } else {
    Result<ParsedUrl> target = admit_url(request.url, allowed);
    if (!target) return target.error();
    transfer->url = target.value().serialize();
    transfer->first_url = transfer->url;
    transfer->method = request.method;
    transfer->has_body = request.body.has_value();
    transfer->page_origin = std::string(page_origin);
    transfer->allowed = allowed;
    if (!set_up_curl_request(*transfer, request, headers, page_origin, target.value(),
                             curl_setup())) {
      return Error{"request for url (" + transfer->url + ") failed: cannot set up the client"};
    }
    transfer->page_headers = std::move(headers);
  }
  return table_.add_request(std::move(transfer));
}

void HttpBridge::Worker::send(uint64_t handle, SendCallback done, std::size_t whole_body_limit) {
  Result<std::shared_ptr<Transfer>> transfer = table_.start_sending(handle);
  if (!transfer) {
    post_call([done = std::move(done), error = transfer.error()] { done(error); });
    return;
  }
  std::vector<Command> command;
  command.push_back({Command::Kind::kSend,
                     std::move(transfer).value(),
                     std::move(done),
                     {},
                     whole_body_limit,
                     {}});
  post(std::move(command));
}

Result<uint64_t> HttpBridge::Worker::create_and_send(const BridgeRequest& request,
                                                     const UrlAllowList& allowed,
                                                     std::string_view page_origin,
                                                     std::optional<uint64_t> tag, SendCallback done,
                                                     std::size_t whole_body_limit) {
  Result<uint64_t> handle = Error{};
  if (!tag) {
    handle = create(request, allowed, page_origin);
  } else {
    std::lock_guard<std::mutex> lock(tags_mutex_);
    if (tags_.count(*tag)) return Error{"the tag " + std::to_string(*tag) + " is in use"};
    handle = create(request, allowed, page_origin);
    if (!handle) return handle;
    tags_.emplace(*tag, handle.value());
    // The tag is free again before the caller learns how the send ended.
    done = [this, tag = *tag, handle = handle.value(),
            done = std::move(done)](Result<ResponseHead> result) {
      {
        std::lock_guard<std::mutex> lock(tags_mutex_);
        auto it = tags_.find(tag);
        if (it != tags_.end() && it->second == handle) tags_.erase(it);
      }
      done(std::move(result));
    };
  }
  if (handle) send(handle.value(), std::move(done), whole_body_limit);
  return handle;
}

void HttpBridge::Worker::cancel_tag(uint64_t tag) {
  uint64_t handle = 0;
  {
    std::lock_guard<std::mutex> lock(tags_mutex_);
    auto it = tags_.find(tag);
    if (it == tags_.end()) return;
    handle = it->second;
  }
  cancel(handle);
}

void HttpBridge::Worker::read_body(uint64_t handle, std::size_t max_bytes, ReadCallback done) {
  Result<std::shared_ptr<Transfer>> transfer =
      max_bytes > 0 ? table_.response(handle) : Error{"max_bytes must be at least 1"};
  if (!transfer) {
    post_call([done = std::move(done), error = transfer.error()] { done(error); });
    return;
  }
  std::vector<Command> command;
  command.push_back(
      {Command::Kind::kRead, std::move(transfer).value(), {}, std::move(done), max_bytes, {}});
  post(std::move(command));
}

void HttpBridge::Worker::cancel(uint64_t handle) {
  // An unsent request's transfer ends here, outside the table's lock; a sent
  // one is released by the worker.
  HandleTable<Transfer>::Removed removed = table_.cancel(handle);
  if (removed.sent) {
    std::vector<Command> command;
    command.push_back({Command::Kind::kCancel, std::move(removed.payload), {}, {}, 0, {}});
    post(std::move(command));
  }
}

void HttpBridge::Worker::release_all() {
  {
    std::lock_guard<std::mutex> lock(tags_mutex_);
    tags_.clear();
  }
  std::vector<Command> commands;
  for (HandleTable<Transfer>::Removed& removed : table_.take_all()) {
    if (removed.sent) {
      commands.push_back({Command::Kind::kCancel, std::move(removed.payload), {}, {}, 0, {}});
    }
  }
  if (!commands.empty()) post(std::move(commands));
}

void HttpBridge::Worker::post(std::vector<Command> commands) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (stopping_) return;
    for (Command& command : commands) queue_.push_back(std::move(command));
  }
  curl_multi_wakeup(multi_);
}

void HttpBridge::Worker::post_call(std::function<void()> call) {
  std::vector<Command> command;
  command.push_back({Command::Kind::kCall, nullptr, {}, {}, 0, std::move(call)});
  post(std::move(command));
}

// --- the worker thread -------------------------------------------------------

void HttpBridge::Worker::run() {
  for (;;) {
    std::vector<Command> commands;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (stopping_) break;
      commands.swap(queue_);
    }
    for (Command& command : commands) {
      switch (command.kind) {
        case Command::Kind::kSend:
          command.transfer->whole_body_limit = command.max_bytes;
          start_send(command.transfer, std::move(command.send_done));
          break;
        case Command::Kind::kRead:
          start_read(command.transfer, command.max_bytes, std::move(command.read_done));
          break;
        case Command::Kind::kCancel:
          release(command.transfer);
          break;
        case Command::Kind::kCall:
          command.call();
          break;
      }
    }

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      finish(Transfer::of(message->easy_handle), message->data.result);
    }
    hand_over_heads();
    // libcurl shortens the wait to its own next timeout; a posted command
    // ends it through curl_multi_wakeup.
    curl_multi_poll(multi_, nullptr, 0, 60'000, nullptr);
  }
  for (auto& [raw, transfer] : active_) curl_multi_remove_handle(multi_, transfer->easy);
  active_.clear();
  heads_due_.clear();
}

void HttpBridge::Worker::start_send(const std::shared_ptr<Transfer>& transfer, SendCallback done) {
  if (transfer->released) {
    done(Error{std::string(kRequestCanceled)});
    return;
  }
  transfer->send_done = std::move(done);
  if (transfer->data_answer) {
    transfer->status = 200;
    transfer->headers = {{"content-type", transfer->data_answer->content_type}};
    transfer->body.assign(std::move(transfer->data_answer->body));
    transfer->finished = true;
    if (accept_head(*transfer)) {
      heads_due_.push_back(transfer);
    } else {
      fail_send(*transfer, transfer->head_error);
    }
    return;
  }
  if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
    SendCallback callback = std::move(transfer->send_done);
    forget(*transfer);
    callback(Error{"request for url (" + transfer->url + ") failed: cannot start the transfer"});
    return;
  }
  transfer->in_multi = true;
  active_.emplace(transfer.get(), transfer);
}

void HttpBridge::Worker::start_read(const std::shared_ptr<Transfer>& transfer,
                                    std::size_t max_bytes, ReadCallback done) {
  if (transfer->released) {
    done(Error{std::string(kRequestCanceled)});
    return;
  }
  if (transfer->read_done) {
    done(Error{"a read of this body is already pending"});
    return;
  }
  transfer->read_done = std::move(done);
  transfer->read_max = max_bytes;
  satisfy_read(*transfer);
  if (transfer->paused && transfer->in_multi && transfer->body.size() < kBodyBufferLimit) {
    // May call on_body at once with the bytes held back.
    transfer->paused = false;
    curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
  }
}

void HttpBridge::Worker::detach(Transfer& transfer) {
  if (!transfer.in_multi) return;
  curl_multi_remove_handle(multi_, transfer.easy);
  transfer.in_multi = false;
  active_.erase(&transfer);  // may drop the last reference but the caller's
}

void HttpBridge::Worker::release(const std::shared_ptr<Transfer>& transfer) {
  detach(*transfer);
  if (transfer->released) return;
  transfer->released = true;
  transfer->body.release();
  SendCallback send_done = std::move(transfer->send_done);
  ReadCallback read_done = std::move(transfer->read_done);
  transfer->send_done = nullptr;
  transfer->read_done = nullptr;
  if (send_done) send_done(Error{std::string(kRequestCanceled)});
  if (read_done) read_done(Error{std::string(kRequestCanceled)});
}

void HttpBridge::Worker::finish(Transfer& transfer, CURLcode code) {
  std::shared_ptr<Transfer> keep = active_.count(&transfer) ? active_[&transfer] : nullptr;
  detach(transfer);
  if (transfer.saw_set_cookie) jar_.schedule_write();
  if (transfer.released) return;

  if (!transfer.location.empty() && keep) {
    // The hop was stopped at the end of a redirect's header section.
    follow_redirect(keep);
    return;
  }
  if (!transfer.head_complete) {
    // The header section of the final answer never arrived complete, or it
    // was refused.
    if (code == CURLE_OK && transfer.head_error.empty() && transfer.status >= 200 &&
        accept_head(transfer)) {
      // An answer that ended before the end of its header section reached
      // the header callback: it is the final one, and it is complete.
      transfer.finished = true;
      curl_easy_cleanup(transfer.easy);
      transfer.easy = nullptr;
      heads_due_.push_back(keep);
      return;
    }
    fail_send(transfer,
              transfer.head_error.empty() ? transfer.send_failure_text(code) : transfer.head_error);
    return;
  }

  transfer.finished = true;
  if (code != CURLE_OK) transfer.body_error = transfer.body_failure_text(code);
  curl_easy_cleanup(transfer.easy);
  transfer.easy = nullptr;
  satisfy_read(transfer);
}

void HttpBridge::Worker::fail_send(Transfer& transfer, std::string text) {
  SendCallback done = std::move(transfer.send_done);
  transfer.send_done = nullptr;
  transfer.released = true;
  forget(transfer);
  if (done) done(Error{std::move(text)});
}

void HttpBridge::Worker::follow_redirect(const std::shared_ptr<Transfer>& transfer) {
  std::string refused = set_up_next_hop(*transfer);
  if (refused.empty()) {
    if (curl_multi_add_handle(multi_, transfer->easy) == CURLM_OK) {
      transfer->in_multi = true;
      active_.emplace(transfer.get(), transfer);
      return;
    }
    refused = "request for url (" + transfer->url + ") failed: cannot start the transfer";
  }
  fail_send(*transfer, std::move(refused));
}

std::string HttpBridge::Worker::set_up_next_hop(Transfer& transfer) {
  if (++transfer.redirects > kMaxRedirects) {
    return "too many redirects for url (" + transfer.first_url + "): more than " +
           std::to_string(kMaxRedirects) + " in a row";
  }
  std::optional<ParsedUrl> from = parse_absolute_url(transfer.url);
  if (!from) return "url not allowed on the configured scope: " + transfer.url;
  Result<RedirectHop> hop = next_redirect_hop(*from, transfer.status, transfer.location,
                                              transfer.method, transfer.has_body, transfer.allowed);
  if (!hop) return hop.error().message;

  HeaderList& headers = transfer.page_headers;
  auto drop = [&headers](auto&& predicate) {
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const auto& header) { return predicate(header.first); }),
                  headers.end());
  };
  if (!hop.value().keeps_body) {
    drop(is_body_header);
    transfer.has_body = false;
    transfer.request_body.clear();
  }
  // Credentials the page gave for one origin are not handed to another.
  if (!hop.value().same_origin) {
    drop([](const std::string& name) { return equals_ignoring_ascii_case(name, "authorization"); });
  }
  transfer.method = hop.value().method;
  transfer.clear_for_next_hop(hop.value().target.serialize());

  BridgeRequest request{transfer.method, transfer.url, {}, std::nullopt};
  if (transfer.has_body) request.body = std::move(transfer.request_body);
  if (!set_up_curl_request(transfer, request, headers, transfer.page_origin, hop.value().target,
                           curl_setup())) {
    return "request for url (" + transfer.url + ") failed: cannot set up the client";
  }
  return {};
}

bool HttpBridge::Worker::head_arrived(Transfer& transfer) {
  // libcurl reports only on transfers in multi_, each held in active_.
  auto held = active_.find(&transfer);
  if (transfer.released || held == active_.end() || !accept_head(transfer)) return false;
  heads_due_.push_back(held->second);
  return true;
}

bool HttpBridge::Worker::accept_head(Transfer& transfer) {
  for (const auto& [name, value] : transfer.headers) {
    if (!is_valid_utf8(value) || !is_valid_utf8(name)) {
      transfer.head_error = "invalid UTF-8 in the value of response header " + name;
      return false;
    }
  }
  transfer.head_complete = true;
  return true;
}

void HttpBridge::Worker::hand_over_heads() {
  std::vector<std::shared_ptr<Transfer>> due;
  due.swap(heads_due_);
  for (const std::shared_ptr<Transfer>& transfer : due) {
    // A transfer released meanwhile had its send answered then.
    if (transfer->released) continue;
    if (!deliver_head(*transfer)) detach(*transfer);
  }
}

bool HttpBridge::Worker::deliver_head(Transfer& transfer) {
  ResponseHead head;
  head.status = transfer.status;
  head.status_text = std::string(status_text_for(transfer.status));
  head.headers = transfer.headers;
  head.url = transfer.url;  // the last hop's

  // cancel() or release_all() may have taken the request first.
  std::optional<uint64_t> response_handle =
      table_.file_response(transfer.request_handle, &transfer);
  SendCallback done = std::move(transfer.send_done);
  transfer.send_done = nullptr;
  if (!response_handle) {
    transfer.released = true;
    if (done) done(Error{std::string(kRequestCanceled)});
    return false;
  }
  transfer.response_handle = *response_handle;
  head.response_handle = *response_handle;
  if (transfer.finished && transfer.body_error.empty() && transfer.whole_body_limit > 0 &&
      transfer.body.size() <= transfer.whole_body_limit) {
    head.whole_body = transfer.body.take(transfer.body.size());
    transfer.released = true;
    forget(transfer);
  }
  if (transfer.saw_set_cookie) jar_.schedule_write();
  if (done) done(std::move(head));
  return true;
}

void HttpBridge::Worker::satisfy_read(Transfer& transfer) {
  if (!transfer.read_done) return;
  ReadCallback done = std::move(transfer.read_done);
  transfer.read_done = nullptr;
  if (transfer.body.size() > 0) {
    BodyChunk chunk{transfer.body.take(transfer.read_max), false};
    // The last bytes of a complete body carry the end mark with them, which
    // saves the page a round trip for every small answer.
    if (transfer.finished && transfer.body.size() == 0 && transfer.body_error.empty()) {
      chunk.end = true;
      transfer.released = true;
      forget(transfer);
    }
    done(std::move(chunk));
  } else if (transfer.finished) {
    transfer.released = true;
    forget(transfer);
    if (transfer.body_error.empty()) {
      done(BodyChunk{{}, true});
    } else {
      done(Error{transfer.body_error});
    }
  } else {
    transfer.read_done = std::move(done);  // waits for bytes
  }
}

void HttpBridge::Worker::forget(const Transfer& transfer) {
  const uint64_t handle =
      transfer.head_delivered() ? transfer.response_handle : transfer.request_handle;
  table_.forget(handle, &transfer);  // what it hands back is destroyed outside the table's lock
}

// --- HttpBridge ----------------------------------------------------------------

HttpBridge::HttpBridge(CookieJar& jar, HttpBridgeSettings settings)
    : worker_(std::make_unique<Worker>(jar, std::move(settings))) {}

HttpBridge::~HttpBridge() = default;

Result<uint64_t> HttpBridge::create(const BridgeRequest& request, const UrlAllowList& allowed,
                                    std::string_view page_origin) {
  return worker_->create(request, allowed, page_origin);
}

void HttpBridge::send(uint64_t request_handle, SendCallback done, std::size_t whole_body_limit) {
  worker_->send(request_handle, std::move(done), whole_body_limit);
}

Result<uint64_t> HttpBridge::create_and_send(const BridgeRequest& request,
                                             const UrlAllowList& allowed,
                                             std::string_view page_origin,
                                             std::optional<uint64_t> tag, SendCallback done,
                                             std::size_t whole_body_limit) {
  return worker_->create_and_send(request, allowed, page_origin, tag, std::move(done),
                                  whole_body_limit);
}

void HttpBridge::cancel_tag(uint64_t tag) { worker_->cancel_tag(tag); }

void HttpBridge::read_body(uint64_t response_handle, std::size_t max_bytes, ReadCallback done) {
  worker_->read_body(response_handle, max_bytes, std::move(done));
}

void HttpBridge::cancel(uint64_t handle) { worker_->cancel(handle); }

void HttpBridge::release_all() { worker_->release_all(); }

std::size_t HttpBridge::open_handles() const { return worker_->open_handles(); }

}  // namespace vondrel
