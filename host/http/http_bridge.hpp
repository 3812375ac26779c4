#pragma once

// The host side of the page's HTTP bridge: one HttpBridge per window runs
// that window's requests on libcurl, one fresh connection per request.
//
// Handles. create() returns a request handle; a successful send() returns a
// response handle in the head; both are numbers unique within the bridge.
// create_and_send() does both steps in one call, for the page, which then
// names the request by a tag of its own until the head comes: each call
// between the page and the host costs it a trip through the web view's
// message channel, which for a small answer takes longer than the network.
// An answer's body waits, buffered up to a bound (the transfer is paused
// beyond it), until the page reads it with read_body(), unless it came whole
// with the head (send()'s whole_body_limit). An answer whose body is never
// read to its end is released, and its connection closed, only by:
//   - cancel(response handle), which the page sends when it drops the
//     response (or aborts the read);
//   - release_all(), which the shell calls when the window's page is replaced
//     (navigation, reload, web process crash);
//   - destruction of the HttpBridge, when the window goes away.
// Reading the body to its end (the pull that returns end = true) releases the
// handle as well.
//
// Inside: the handles and their states are a HandleTable
// (http/handle_table.hpp); each request is a Transfer (http/transfer.hpp),
// set up on libcurl by http/curl_request_setup.hpp and run by the bridge's
// worker.
//
// Threads. Every public function may be called from any thread and returns
// without waiting for the network. All network work and every callback run on
// the bridge's one worker thread; callbacks must not block (the shell hands
// the result to its main loop) and may call back into the bridge.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_config.hpp"
#include "common/status.hpp"
#include "http/bridge_request.hpp"
#include "http/cookie_jar.hpp"
#include "web/url_allow_list.hpp"

namespace vondrel {

struct HttpBridgeSettings {
  // Sent as the user-agent of every request whose page set none.
  std::string product_token;
  // PEM certificates trusted in addition to the built-in roots. Only tests
  // set it (to trust their own CA); the program leaves it empty.
  std::string extra_ca_pem;

  // The program's settings: product token "vondrel-hub-bridge/<version>"
  // from `config`, no extra certificates.
  static HttpBridgeSettings for_app(const AppConfig& config);
};

class HttpBridge {
 public:
  using SendCallback = std::function<void(Result<ResponseHead>)>;
  using ReadCallback = std::function<void(Result<BodyChunk>)>;

  // `jar` must outlive the bridge. Starts the worker thread.
  HttpBridge(CookieJar& jar, HttpBridgeSettings settings);

  // Stops the worker and aborts every transfer. Callbacks still pending are
  // destroyed without being called; none runs after the destructor returns.
  ~HttpBridge();

  HttpBridge(const HttpBridge&) = delete;
  HttpBridge& operator=(const HttpBridge&) = delete;

  // Checks `request` and prepares it; nothing goes over the network until
  // send(). Returns the request handle, or the reason it is refused:
  //   "invalid HTTP method: <method>"          method is not an HTTP token
  //   "invalid header name: <name>"            a header name is not a token
  //   "invalid header value for header <name>" a control byte other than tab, or 0x7F
  //   "scheme <scheme> not supported"           anything but http, https and data
  //   "url not allowed on the configured scope: <url>"
  //                                             not admitted by `allowed` (an http(s)
  //                                             URL that does not parse is not admitted)
  //   "invalid data URL: ..."                   a data: URL that does not decode
  // Headers the page may not set (is_forbidden_request_header) are dropped
  // silently. `page_origin`, when not empty, is sent as the origin header.
  // data: URLs are answered by the bridge itself (200, their content type and
  // decoded content), without the scope test.
  Result<uint64_t> create(const BridgeRequest& request, const UrlAllowList& allowed,
                          std::string_view page_origin);

  // Sends the request of `request_handle` and calls `done` once, on the
  // worker thread, with the head of the final answer (after redirects, at
  // most 10) as soon as its header section has arrived, or with an error:
  //   "Request canceled"                       cancel() or release_all() came first
  //   "error sending request for url (<url>)"  resolving, connecting, TLS or the
  //                                             connection failed (<url>: that hop's)
  //   "too many redirects for url (<url>): ..." an 11th redirect in a row
  //   a redirect that is not followed, for the reasons of next_redirect_hop
  //   (http/request_target.hpp): its location outside the scope ("url not
  //   allowed on the configured scope: <location>", as create() says), from
  //   https to http, or a body to another origin
  //   "invalid UTF-8 in the value of response header <name>"
  //   another "... for url (<url>): <reason>"   any other failure
  //
  // Redirects (301, 302, 303, 307, 308 with a location) are followed by the
  // bridge, each to an address that passes `allowed` of create() exactly as
  // the first did; the location is never asked otherwise. 303 turns anything
  // but GET and HEAD into a GET, 301 and 302 a POST, dropping the body and
  // the headers that describe it; 307 and 308 keep method and body. The
  // authorization header is not sent to another origin than the one before.
  // The head's url is the last hop's. Cookies the redirect answers set are
  // kept, as they come from addresses in the scope.
  // A request handle is sent at most once; sending it again, or sending an
  // unknown handle, is an error. The body of a successful answer waits under
  // the head's response_handle; but when `whole_body_limit` is not 0 and the
  // whole body, of at most that many bytes, has arrived by the time the head
  // is handed over (the usual case for a small answer, which comes in one
  // piece), it comes with the head as its whole_body, and the response
  // handle is released at once. The head is never held back for its body:
  // it waits only until libcurl has taken in what arrived together with it.
  void send(uint64_t request_handle, SendCallback done, std::size_t whole_body_limit = 0);

  // create() and send() in one call, for a caller that sends at once: the
  // request is refused as create() refuses it (nothing is sent then, and
  // `done` is not called), else sent as send() sends it. Returns its
  // request handle. Until its send completes, cancel_tag(`tag`) cancels it
  // as cancel() would its request handle: `tag` is a number of the caller's
  // choosing, which must not name another of its requests whose send has not
  // completed ("the tag <tag> is in use" otherwise).
  Result<uint64_t> create_and_send(const BridgeRequest& request, const UrlAllowList& allowed,
                                   std::string_view page_origin, std::optional<uint64_t> tag,
                                   SendCallback done, std::size_t whole_body_limit = 0);

  // Pulls body bytes of `response_handle`. `done` is called once, on the
  // worker thread, as soon as at least one byte is buffered (with 1 to
  // `max_bytes` bytes), or once the body is complete; end = true marks the
  // pull that hands out the last bytes of a complete body (possibly none),
  // or with an error when the transfer
  // broke off. The pull with end = true, and an error, release the handle.
  // Only one pull per handle may be outstanding: the caller issues the next
  // one after the previous callback ran (a second concurrent pull fails).
  // `max_bytes` must be at least 1. An unknown or released handle is an
  // error.
  void read_body(uint64_t response_handle, std::size_t max_bytes, ReadCallback done);

  // A request handle whose send has not completed: its pending or future
  // send fails with "Request canceled". A response handle: the answer is
  // released (transfer aborted, buffer freed) and a pending pull fails with
  // "Request canceled". Unknown handles are ignored.
  void cancel(uint64_t handle);

  // The request create_and_send() tagged `tag`, while its send has not
  // completed, as cancel() cancels its request handle. Unknown tags are
  // ignored.
  void cancel_tag(uint64_t tag);

  // Cancels every handle of the bridge, as cancel() would each, and forgets
  // every tag; for when the window's page has been replaced.
  void release_all();

  // Handles the bridge holds now (requests not yet answered, answers not yet
  // read to their end or released). Any thread.
  std::size_t open_handles() const;

 private:
  class Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace vondrel
