#include "http/http_bridge.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/curl_global.hpp"
#include "http/data_url.hpp"
#include "http/header_rules.hpp"
#include "http/proxy_environment.hpp"
#include "http/status_text.hpp"
#include "http/trusted_roots.hpp"
#include "web/url.hpp"
#include "web/url_allow_list.hpp"
#include "common/ascii.hpp"

namespace vondrel {
namespace {

// An answer's body is buffered up to this many unread bytes; beyond it the
// transfer pauses until the page has read some of it.
constexpr std::size_t kBodyBufferLimit = std::size_t{1} << 20;

constexpr const char* kCanceled = "Request canceled";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request from create() to the end of its body. Built on the calling
// thread by create(); once published (in the handle table) only the worker
// thread touches it.
struct Transfer {
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }

  void* worker = nullptr;  // the HttpBridge::Worker, for the libcurl callbacks
  uint64_t request_handle = 0;
  std::string url;  // as sent (normalised, without a fragment)

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::optional<DataUrlContent> data_answer;  // data: URLs are answered without a transfer

  bool in_multi = false;
  bool released = false;  // canceled or released: nothing more is delivered
  HttpBridge::SendCallback send_done;

  // The header section being received; reset by each status line, so after
  // redirects and 1xx answers it holds the final answer's.
  uint16_t status = 0;
  HeaderList headers;
  bool head_delivered = false;
  bool saw_set_cookie = false;  // in any answer of the redirect chain
  std::string head_error;       // why the head was refused (the transfer was stopped)

  // Body bytes [buffer_start, buffer.size()) are unread.
  std::string buffer;
  std::size_t buffer_start = 0;
  bool paused = false;
  bool finished = false;  // no more bytes will arrive
  std::string body_error;
  HttpBridge::ReadCallback read_done;
  std::size_t read_max = 0;

  std::size_t buffered() const { return buffer.size() - buffer_start; }
};

enum class HandleKind {
  kRequest,          // created, not sent
  kCanceledRequest,  // canceled before send; the send that follows fails
  kSending,          // sent, head not yet delivered
  kResponse,         // head delivered; the body is buffered or being read
};

struct HandleEntry {
  HandleKind kind;
  std::shared_ptr<Transfer> transfer;  // null for kCanceledRequest
};

std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The scheme of `url`, lower case, or empty when it does not start with one.
std::string scheme_of(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = url.substr(0, colon);
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(scheme.front())) return {};
  for (char c : scheme) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return ascii_lower(scheme);
}

// libcurl's CURLOPT_SSL_CTX_FUNCTION: called on the worker thread for each
// TLS connection (to the server or to an HTTPS proxy) once libcurl has made
// its SSL_CTX, before the handshake (see TrustedRoots::install for what
// libcurl still does to the store afterwards).
CURLcode install_trusted_roots(CURL*, void* ssl_ctx, void* roots) {
  return static_cast<const TrustedRoots*>(roots)->install(ssl_ctx) ? CURLE_OK
                                                                    : CURLE_SSL_CACERT_BADFILE;
}

bool is_network_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_OPERATION_TIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::string detail_of(CURLcode code, const Transfer& transfer) {
  return transfer.error_buffer[0] ? std::string(transfer.error_buffer)
                                  : std::string(curl_easy_strerror(code));
}

std::string send_failure_text(CURLcode code, const Transfer& transfer) {
  if (is_network_failure(code)) return "error sending request for url (" + transfer.url + ")";
  if (code == CURLE_TOO_MANY_REDIRECTS) {
    return "too many redirects for url (" + transfer.url + "): " + detail_of(code, transfer);
  }
  return "request for url (" + transfer.url + ") failed: " + detail_of(code, transfer);
}

// Whether libcurl follows the answer whose header section just ended: it
// follows every 3xx answer with a non-empty location.
bool is_followed_redirect(const Transfer& transfer) {
  if (transfer.status < 300 || transfer.status >= 400) return false;
  return std::any_of(transfer.headers.begin(), transfer.headers.end(), [](const auto& header) {
    return header.first == "location" && !header.second.empty();
  });
}

}  // namespace

HttpBridgeSettings HttpBridgeSettings::for_app(const AppConfig& config) {
  return HttpBridgeSettings{"vondrel-hub-bridge/" + std::string(config.version), {}};
}

class HttpBridge::Worker {
 public:
  Worker(CookieJar& jar, HttpBridgeSettings settings);
  ~Worker();

  Result<uint64_t> create(const BridgeRequest& request, const UrlAllowList& allowed,
                          std::string_view page_origin);
  void send(uint64_t handle, SendCallback done);
  void read_body(uint64_t handle, std::size_t max_bytes, ReadCallback done);
  void cancel(uint64_t handle);
  void release_all();

 private:
  struct Command {
    enum class Kind { kSend, kRead, kCancel, kCall } kind;
    std::shared_ptr<Transfer> transfer;
    SendCallback send_done;
    ReadCallback read_done;
    std::size_t max_bytes = 0;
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
  bool deliver_head(Transfer& transfer);
  void satisfy_read(Transfer& transfer);
  void forget_response(const Transfer& transfer, uint64_t response_handle);

  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);

  bool configure(Transfer& transfer, const BridgeRequest& request,
                 const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view page_origin, std::string_view scheme);

  CookieJar& jar_;
  const HttpBridgeSettings settings_;
  // Parsed once; every TLS connection of this bridge (server or proxy)
  // verifies against it, on the worker thread.
  const TrustedRoots trusted_roots_;

  std::mutex table_mutex_;  // held only to add, look up or take a handle
  std::unordered_map<uint64_t, HandleEntry> table_;
  uint64_t next_handle_ = 1;

  std::mutex queue_mutex_;
  std::vector<Command> queue_;
  bool stopping_ = false;

  CURLM* multi_ = nullptr;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;  // in multi_
  std::thread thread_;
};

HttpBridge::Worker::Worker(CookieJar& jar, HttpBridgeSettings settings)
    : jar_(jar),
      settings_(std::move(settings)),
      trusted_roots_(settings_.extra_ca_pem) {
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
  table_.clear();
  curl_multi_cleanup(multi_);
}

// --- calls from any thread ---------------------------------------------------

Result<uint64_t> HttpBridge::Worker::create(const BridgeRequest& request,
                                            const UrlAllowList& allowed,
                                            std::string_view page_origin) {
  if (!is_http_token(request.method)) return Error{"invalid HTTP method: " + request.method};

  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers) {
    if (!is_http_token(name)) return Error{"invalid header name: " + name};
    if (is_forbidden_request_header(name)) continue;  // dropped, whatever its value
    if (!is_valid_header_value(value)) return Error{"invalid header value for header " + name};
    headers.emplace_back(name, std::string(trim_whitespace(value)));
  }

  auto transfer = std::make_shared<Transfer>();
  transfer->worker = this;
  std::string scheme = scheme_of(request.url);
  if (scheme == "data") {
    Result<DataUrlContent> content = decode_data_url(request.url);
    if (!content) return content.error();
    transfer->url = request.url;
    transfer->data_answer = std::move(content).value();
  } else {
    if (!scheme.empty() && scheme != "http" && scheme != "https") {
      return Error{"scheme " + scheme + " not supported"};
    }
    std::optional<ParsedUrl> parsed = parse_absolute_url(request.url);
    if (scheme.empty() || !parsed || !allowed.allows(*parsed)) {
      return Error{"url not allowed on the configured scope: " + request.url};
    }
    parsed->fragment.reset();
    transfer->url = parsed->serialize();
    if (!configure(*transfer, request, headers, page_origin, scheme)) {
      return Error{"request for url (" + transfer->url + ") failed: cannot set up the client"};
    }
  }

  std::lock_guard<std::mutex> lock(table_mutex_);
  uint64_t handle = next_handle_++;
  transfer->request_handle = handle;
  table_.emplace(handle, HandleEntry{HandleKind::kRequest, std::move(transfer)});
  return handle;
}

bool HttpBridge::Worker::configure(Transfer& transfer, const BridgeRequest& request,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   std::string_view page_origin, std::string_view scheme) {
  CURL* easy = curl_easy_init();
  if (!easy) return false;
  transfer.easy = easy;

  // Headers: the page's, then what the bridge adds, then lines that only
  // stop libcurl from adding its own ("Name:" removes a header; "Name;"
  // sends one with an empty value).
  bool has_user_agent = false, has_accept = false, has_range = false, has_content_type = false;
  auto add_line = [&transfer](const std::string& line) {
    transfer.header_list = curl_slist_append(transfer.header_list, line.c_str());
  };
  for (const auto& [name, value] : headers) {
    has_user_agent = has_user_agent || equals_ignoring_ascii_case(name, "user-agent");
    has_accept = has_accept || equals_ignoring_ascii_case(name, "accept");
    has_range = has_range || equals_ignoring_ascii_case(name, "range");
    has_content_type = has_content_type || equals_ignoring_ascii_case(name, "content-type");
    add_line(value.empty() ? name + ";" : name + ": " + value);
  }
  const std::string& method = request.method;
  if (!request.body && (equals_ignoring_ascii_case(method, "POST") ||
                        equals_ignoring_ascii_case(method, "PUT"))) {
    add_line("content-length: 0");
  }
  if (has_range) add_line("accept-encoding: identity");
  if (!has_user_agent) add_line("user-agent: " + settings_.product_token);
  if (!page_origin.empty()) add_line("origin: " + std::string(page_origin));
  if (!has_accept) add_line("accept: */*");
  add_line("Expect:");
  if (!has_content_type) add_line("Content-Type:");
  if (!transfer.header_list) return false;

  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_buffer));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.header_list));
  set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Worker::on_header));
  set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Worker::on_body));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));

  // Method and body. POST goes through libcurl's POST so that redirects turn
  // it into a GET as browsers do.
  if (request.body) {
    transfer.request_body = *request.body;
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(transfer.request_body.size())));
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.request_body.data()));
    if (method != "POST") set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()));
  } else if (method == "GET") {
    set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
  } else if (method == "HEAD") {
    set(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
  } else if (method == "POST") {
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}));
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, ""));
  } else {
    set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()));
  }

  // One client per request: a fresh connection, closed afterwards.
  set(curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L));
  set(curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L));
  set(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
  // Bodies pass through as the server coded them.
  set(curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  // libcurl cannot wait for a connection without a limit; this is 24 days.
  set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX)));
  set(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  // The jar's cookies; an empty cookie file name turns the cookie engine on
  // for this handle without reading any file.
  set(curl_easy_setopt(easy, CURLOPT_SHARE, jar_.share_handle()));
  set(curl_easy_setopt(easy, CURLOPT_COOKIEFILE, ""));

  // Proxies: libcurl reads most of these variables itself but not
  // HTTP_PROXY in upper case, so the choice is made here for every request.
  // It is made for the first URL's scheme and kept across redirects.
  ProxyChoice proxy = proxy_from_environment(scheme);
  set(curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str()));

  // TLS 1.2 or 1.3 against the bridge's roots only. libcurl is given no CA
  // file, folder or blob (so it reads none of its own or the system's), and
  // the callback puts the bridge's store, parsed once, in each connection's
  // SSL_CTX in place of the empty one libcurl made. libcurl's cache of CA
  // stores is off: no store of its choosing is swapped in later.
  set(curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                       static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3)));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr)));
  set(curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr)));
  set(curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr)));
  set(curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr)));
  set(curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &install_trusted_roots));
  set(curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &trusted_roots_));
  return ok;
}

void HttpBridge::Worker::send(uint64_t handle, SendCallback done) {
  std::shared_ptr<Transfer> transfer;
  const char* error = nullptr;
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    auto it = table_.find(handle);
    if (it == table_.end()) {
      error = "unknown request handle (already answered, released or never created)";
    } else if (it->second.kind == HandleKind::kCanceledRequest) {
      table_.erase(it);
      error = kCanceled;
    } else if (it->second.kind == HandleKind::kSending) {
      error = "the request was already sent";
    } else if (it->second.kind == HandleKind::kResponse) {
      error = "not a request handle";
    } else {
      it->second.kind = HandleKind::kSending;
      transfer = it->second.transfer;
    }
  }
  if (error) {
    post_call([done = std::move(done), error] { done(Error{error}); });
    return;
  }
  std::vector<Command> command;
  command.push_back({Command::Kind::kSend, std::move(transfer), std::move(done), {}, 0, {}});
  post(std::move(command));
}

void HttpBridge::Worker::read_body(uint64_t handle, std::size_t max_bytes, ReadCallback done) {
  std::shared_ptr<Transfer> transfer;
  if (max_bytes > 0) {
    std::lock_guard<std::mutex> lock(table_mutex_);
    auto it = table_.find(handle);
    if (it != table_.end() && it->second.kind == HandleKind::kResponse) {
      transfer = it->second.transfer;
    }
  }
  if (!transfer) {
    const char* error = max_bytes == 0 ? "max_bytes must be at least 1"
                                       : "unknown response handle (read to its end, released or "
                                         "never answered)";
    post_call([done = std::move(done), error] { done(Error{error}); });
    return;
  }
  std::vector<Command> command;
  command.push_back({Command::Kind::kRead, std::move(transfer), {}, std::move(done), max_bytes, {}});
  post(std::move(command));
}

void HttpBridge::Worker::cancel(uint64_t handle) {
  std::shared_ptr<Transfer> transfer;  // an unsent request's transfer ends here, outside the lock
  bool reached_worker = false;
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    auto it = table_.find(handle);
    if (it == table_.end() || it->second.kind == HandleKind::kCanceledRequest) return;
    transfer = std::move(it->second.transfer);
    if (it->second.kind == HandleKind::kRequest) {
      // Not sent: keep a mark so that the send that follows fails as canceled.
      it->second = HandleEntry{HandleKind::kCanceledRequest, nullptr};
    } else {
      reached_worker = true;
      table_.erase(it);
    }
  }
  if (reached_worker) {
    std::vector<Command> command;
    command.push_back({Command::Kind::kCancel, std::move(transfer), {}, {}, 0, {}});
    post(std::move(command));
  }
}

void HttpBridge::Worker::release_all() {
  std::unordered_map<uint64_t, HandleEntry> taken;
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    taken.swap(table_);
  }
  std::vector<Command> commands;
  for (auto& [handle, entry] : taken) {
    if (entry.kind == HandleKind::kSending || entry.kind == HandleKind::kResponse) {
      commands.push_back({Command::Kind::kCancel, std::move(entry.transfer), {}, {}, 0, {}});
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
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      finish(*transfer, message->data.result);
    }
    // libcurl shortens the wait to its own next timeout; a posted command
    // ends it through curl_multi_wakeup.
    curl_multi_poll(multi_, nullptr, 0, 60'000, nullptr);
  }
  for (auto& [raw, transfer] : active_) curl_multi_remove_handle(multi_, transfer->easy);
  active_.clear();
}

void HttpBridge::Worker::start_send(const std::shared_ptr<Transfer>& transfer, SendCallback done) {
  if (transfer->released) {
    done(Error{kCanceled});
    return;
  }
  transfer->send_done = std::move(done);
  if (transfer->data_answer) {
    transfer->status = 200;
    transfer->headers = {{"content-type", transfer->data_answer->content_type}};
    transfer->buffer = std::move(transfer->data_answer->body);
    transfer->finished = true;
    deliver_head(*transfer);
    return;
  }
  if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
    SendCallback callback = std::move(transfer->send_done);
    forget_response(*transfer, 0);
    callback(Error{"request for url (" + transfer->url +
                                              ") failed: cannot start the transfer"});
    return;
  }
  transfer->in_multi = true;
  active_.emplace(transfer.get(), transfer);
}

void HttpBridge::Worker::start_read(const std::shared_ptr<Transfer>& transfer,
                                    std::size_t max_bytes, ReadCallback done) {
  if (transfer->released) {
    done(Error{kCanceled});
    return;
  }
  if (transfer->read_done) {
    done(Error{"a read of this body is already pending"});
    return;
  }
  transfer->read_done = std::move(done);
  transfer->read_max = max_bytes;
  satisfy_read(*transfer);
  if (transfer->paused && transfer->in_multi && transfer->buffered() < kBodyBufferLimit) {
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
  transfer->buffer.clear();
  transfer->buffer.shrink_to_fit();
  transfer->buffer_start = 0;
  SendCallback send_done = std::move(transfer->send_done);
  ReadCallback read_done = std::move(transfer->read_done);
  transfer->send_done = nullptr;
  transfer->read_done = nullptr;
  if (send_done) send_done(Error{kCanceled});
  if (read_done) read_done(Error{kCanceled});
}

void HttpBridge::Worker::finish(Transfer& transfer, CURLcode code) {
  std::shared_ptr<Transfer> keep = active_.count(&transfer) ? active_[&transfer] : nullptr;
  detach(transfer);
  if (transfer.saw_set_cookie) jar_.schedule_write();
  if (transfer.released) return;

  if (!transfer.head_delivered) {
    // The header section of the final answer never arrived complete, or it
    // was refused.
    if (code == CURLE_OK && transfer.head_error.empty() && transfer.status >= 200) {
      // An answer that ended where libcurl did not go on (a 3xx it did not
      // follow): it is the final one.
      transfer.finished = true;
      if (deliver_head(transfer)) {
        curl_easy_cleanup(transfer.easy);
        transfer.easy = nullptr;
        satisfy_read(transfer);
        return;
      }
      if (transfer.released) return;  // canceled meanwhile
    }
    std::string text = transfer.head_error.empty() ? send_failure_text(code, transfer)
                                                   : transfer.head_error;
    SendCallback done = std::move(transfer.send_done);
    transfer.send_done = nullptr;
    transfer.released = true;
    forget_response(transfer, 0);
    if (done) done(Error{text});
    return;
  }

  transfer.finished = true;
  if (code != CURLE_OK) {
    transfer.body_error = "error reading a body from connection: " + detail_of(code, transfer);
  }
  curl_easy_cleanup(transfer.easy);
  transfer.easy = nullptr;
  satisfy_read(transfer);
}

// Hands the collected head to the send callback and files the answer under
// a new response handle. False when the head is refused or the request was
// canceled meanwhile; the transfer must then stop.
bool HttpBridge::Worker::deliver_head(Transfer& transfer) {
  for (const auto& [name, value] : transfer.headers) {
    if (!is_valid_utf8(value) || !is_valid_utf8(name)) {
      transfer.head_error = "invalid UTF-8 in the value of response header " + name;
      return false;
    }
  }
  ResponseHead head;
  head.status = transfer.status;
  head.status_text = std::string(status_text_for(transfer.status));
  head.headers = transfer.headers;
  if (transfer.easy) {
    char* effective = nullptr;
    curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective);
    head.url = effective ? effective : transfer.url;
  } else {
    head.url = transfer.url;
  }

  bool canceled = false;
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    auto it = table_.find(transfer.request_handle);
    if (it == table_.end() || it->second.transfer.get() != &transfer) {
      canceled = true;  // cancel() or release_all() took the request first
    } else {
      std::shared_ptr<Transfer> keep = std::move(it->second.transfer);
      table_.erase(it);
      head.response_handle = next_handle_++;
      table_.emplace(head.response_handle, HandleEntry{HandleKind::kResponse, std::move(keep)});
    }
  }
  SendCallback done = std::move(transfer.send_done);
  transfer.send_done = nullptr;
  if (canceled) {
    transfer.released = true;
    if (done) done(Error{kCanceled});
    return false;
  }
  transfer.head_delivered = true;
  transfer.request_handle = head.response_handle;  // from now on the answer's handle
  if (transfer.saw_set_cookie) jar_.schedule_write();
  if (done) done(std::move(head));
  return true;
}

void HttpBridge::Worker::satisfy_read(Transfer& transfer) {
  if (!transfer.read_done) return;
  ReadCallback done = std::move(transfer.read_done);
  transfer.read_done = nullptr;
  if (transfer.buffered() > 0) {
    std::size_t count = std::min(transfer.buffered(), transfer.read_max);
    BodyChunk chunk{transfer.buffer.substr(transfer.buffer_start, count), false};
    transfer.buffer_start += count;
    if (transfer.buffer_start == transfer.buffer.size()) {
      transfer.buffer.clear();
      transfer.buffer_start = 0;
    } else if (transfer.buffer_start >= kBodyBufferLimit / 4) {
      transfer.buffer.erase(0, transfer.buffer_start);
      transfer.buffer_start = 0;
    }
    // The last bytes of a complete body carry the end mark with them, which
    // saves the page a round trip for every small answer.
    if (transfer.finished && transfer.buffered() == 0 && transfer.body_error.empty()) {
      chunk.end = true;
      transfer.released = true;
      forget_response(transfer, transfer.request_handle);
    }
    done(std::move(chunk));
  } else if (transfer.finished) {
    transfer.released = true;
    forget_response(transfer, transfer.request_handle);
    if (transfer.body_error.empty()) {
      done(BodyChunk{{}, true});
    } else {
      done(Error{transfer.body_error});
    }
  } else {
    transfer.read_done = std::move(done);  // waits for bytes
  }
}

// Drops the table entry of `transfer` (under `handle`, or its request handle
// when 0) if it is still there.
void HttpBridge::Worker::forget_response(const Transfer& transfer, uint64_t handle) {
  std::shared_ptr<Transfer> dropped;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(table_mutex_);
  auto it = table_.find(handle ? handle : transfer.request_handle);
  if (it != table_.end() && it->second.transfer.get() == &transfer) {
    dropped = std::move(it->second.transfer);
    table_.erase(it);
  }
}

size_t HttpBridge::Worker::on_header(char* data, size_t size, size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  Worker& worker = *static_cast<Worker*>(transfer.worker);
  const size_t total = size * count;
  if (transfer.head_delivered || transfer.released) return total;  // trailers

  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.substr(0, 5) == "HTTP/") {
    // A status line starts an answer: "HTTP/1.1 200 OK", "HTTP/2 200".
    transfer.headers.clear();
    transfer.status = 0;
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      if (code.size() == 3 && std::all_of(code.begin(), code.end(),
                                          [](char c) { return c >= '0' && c <= '9'; })) {
        transfer.status = static_cast<uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 +
                                                (code[2] - '0'));
      }
    }
    return total;
  }
  if (line.empty()) {
    // The end of a header section: informational answers and redirects
    // libcurl follows are not the final answer.
    if (transfer.status < 200 || is_followed_redirect(transfer)) return total;
    return worker.deliver_head(transfer) ? total : 0;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous value.
    if (!transfer.headers.empty()) {
      transfer.headers.back().second.append(" ").append(trim_whitespace(line));
    }
    return total;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  std::string name = ascii_lower(line.substr(0, colon));
  if (name == "set-cookie") transfer.saw_set_cookie = true;
  transfer.headers.emplace_back(std::move(name), std::string(trim_whitespace(line.substr(colon + 1))));
  return total;
}

size_t HttpBridge::Worker::on_body(char* data, size_t size, size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  Worker& worker = *static_cast<Worker*>(transfer.worker);
  const size_t total = size * count;
  if (transfer.released) return 0;             // stops the transfer
  if (!transfer.head_delivered) return total;  // the body of an answer that is not the final one
  if (transfer.buffered() >= kBodyBufferLimit) {
    // libcurl keeps these bytes and offers them again after the pause.
    transfer.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer.buffer.append(data, total);
  worker.satisfy_read(transfer);
  return total;
}

// --- HttpBridge ----------------------------------------------------------------

HttpBridge::HttpBridge(CookieJar& jar, HttpBridgeSettings settings)
    : worker_(std::make_unique<Worker>(jar, std::move(settings))) {}

HttpBridge::~HttpBridge() = default;

Result<uint64_t> HttpBridge::create(const BridgeRequest& request, const UrlAllowList& allowed,
                                    std::string_view page_origin) {
  return worker_->create(request, allowed, page_origin);
}

void HttpBridge::send(uint64_t request_handle, SendCallback done) {
  worker_->send(request_handle, std::move(done));
}

void HttpBridge::read_body(uint64_t response_handle, std::size_t max_bytes, ReadCallback done) {
  worker_->read_body(response_handle, max_bytes, std::move(done));
}

void HttpBridge::cancel(uint64_t handle) { worker_->cancel(handle); }

void HttpBridge::release_all() { worker_->release_all(); }

}  // namespace vondrel
