/*
 * Writes answers to clients over plain TCP or TLS, records them, and ends connections. An answer
 * first gets its connection and length headers, is then written piece by piece under a deadline,
 * and is recorded only after the write ends, so the log can tell a whole answer from a cut one.
 * The boolean result travels back up to the caller and says whether another request may follow.
 * Closing is a separate step, which the caller takes once no more answers are to be sent.
 */
#include "http/client_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <sstream>

#include "base/log.hpp"

namespace vondrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Set once per close, so it bounds the whole linger and not each read.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;

// Makes an awaited operation return its error beside the byte count instead of throwing, so a
// failed write still reports what it moved.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::string describe_remote(const tcp::socket& socket) {
  beast::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "?";
  const auto address = endpoint.address();
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
         std::to_string(endpoint.port());
}

void record_request(const Connection& connection, std::string_view method, std::string_view path,
                    Route route, unsigned status, std::size_t body_bytes, std::string_view account,
                    std::chrono::steady_clock::time_point started, std::size_t update_events,
                    bool incomplete) {
  // Counted before the check below, so the metrics stay complete when request lines are turned
  // off.
  connection.services.metrics.count_request(route, status);
  if (!log::request_lines_enabled()) return;
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  log::Line line("request");
  line.field("method", method)
      .field("path", path)
      .field("status", status)
      .field("bytes", body_bytes)
      .field("ms", took.count())
      .field("remote", connection.remote);
  if (!connection.client.empty()) line.field("client", connection.client);
  if (!account.empty()) line.field("account", account);
  // A listen request that was refused has no stream, so its line carries no update count.
  if (route == Route::listen && status == 200) line.field("updates", update_events);
  if (incomplete) line.field("incomplete", true);
  line.emit();
}

void record_request(const Connection& connection, const Request& request, Route route,
                    unsigned status, std::size_t body_bytes, std::string_view account,
                    std::chrono::steady_clock::time_point started, bool incomplete) {
  record_request(connection, request.method_string(), target_path(request.target()), route, status,
                 body_bytes, account, started, 0, incomplete);
}

// Must run before the header is serialized. The 204 case comes first, so a HEAD request answered
// with 204 carries no length either.
void finish_for_method(const Request& request, Response& response) {
  response.prepare_payload();
  if (response.result() == http::status::no_content) {
    response.erase(http::field::content_length);
  } else if (request.method() == http::verb::head) {
    // The size is taken before the body is cleared: a 120-byte body goes out as Content-Length 120
    // with no bytes after the header.
    const auto length = response.body().size();
    response.body().clear();
    response.content_length(length);
  }
}

template <class Stream, class Body>
asio::awaitable<bool> send(Stream& stream, http::response<Body>& response, std::size_t min_rate,
                           std::size_t* written) {
  using Clock = std::chrono::steady_clock;
  http::response_serializer<Body> serializer(response);
  const std::uint64_t size = response.payload_size().value_or(0);
  // The limit for the whole answer, fixed before the first write. With 8 MiB at 4096 bytes per
  // second it is 60 + 2048 = 2108 seconds. A rate of 0 is raised to 1 to avoid dividing by zero,
  // and a body of unknown size gets the 60 seconds alone.
  const auto end =
      Clock::now() + kAnswerWriteTimeout +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(size) / static_cast<double>(std::max<std::size_t>(min_rate, 1))));
  std::size_t total = 0;
  bool ok = true;
  while (!serializer.is_done()) {
    // Renewed for each partial write, so progress extends the stall limit but never past `end`.
    // With an empty body, a write begun at 50 seconds has until 60, not 65.
    beast::get_lowest_layer(stream).expires_at(std::min(Clock::now() + kAnswerStallTimeout, end));
    auto [error, bytes] = co_await http::async_write_some(stream, serializer, use_tuple);
    // Added before the error check, so bytes moved by a failing write still count.
    total += bytes;
    if (error) {
      ok = false;
      break;
    }
  }
  if (written != nullptr) *written = total;
  co_return ok;
}

template <class Stream>
asio::awaitable<bool> send_answer(Stream& stream, Connection& connection, const Request& request,
                                  Response& response, Route route, std::string_view account,
                                  bool must_close, std::chrono::steady_clock::time_point started) {
  // Settled before the write, because the header carries it and the return value below reads it
  // back.
  if (must_close || connection.services.stopping) response.keep_alive(false);
  finish_for_method(request, response);
  std::size_t written = 0;
  const bool sent =
      co_await send(stream, response, connection.services.config.body_min_rate, &written);
  // An answer that did not go out whole is logged with what its reader took.
  std::size_t body_bytes = response.body().size();
  // `written` includes the header, so its size is taken off. With a 200-byte header and a
  // 1000-byte body, 700 bytes written log as 500, and 150 written log as 0.
  if (!sent) {
    std::ostringstream header;
    header << response.base();
    const std::size_t header_bytes = header.str().size();
    body_bytes = written > header_bytes ? std::min(body_bytes, written - header_bytes) : 0;
  }
  record_request(connection, request, route, response.result_int(), body_bytes, account, started,
                 !sent);
  co_return sent&& response.keep_alive();
}

// The references and `message` are not copied into the coroutine, so what they refer to must live
// until the await ends. The empty account leaves that field out of the log line.
template <class Stream>
asio::awaitable<bool> answer_error(Stream& stream, Connection& connection, const Request& request,
                                   Route route, unsigned status, std::string_view message,
                                   std::chrono::steady_clock::time_point started, bool must_close) {
  Response response = error_response(request, status, message, connection.services);
  co_return co_await send_answer(stream, connection, request, response, route, {}, must_close,
                                 started);
}

asio::awaitable<void> close_gracefully(PlainStream& stream) {
  beast::error_code ignored;
  // Sending ends first, so the client sees the end of the answer while its own data is still being
  // read. Closing with unread data could make TCP reset the connection and lose the answer.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 16 * 1024> scratch;
  std::size_t drained = 0;
  stream.expires_after(kLingerTimeout);
  // Checked before each read, so the total can pass the limit by just under one 16 KiB buffer.
  while (drained < kLingerBytes) {
    auto [error, bytes] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    // The client's own close arrives here as an end-of-file error, as does the timeout.
    if (error) break;
    drained += bytes;
  }
  stream.socket().close(ignored);
}

asio::awaitable<void> close_gracefully(TlsStream& stream) {
  beast::get_lowest_layer(stream).expires_after(kLingerTimeout);
  // The result is dropped: whether the shutdown completes, fails or times out, the socket is
  // closed next.
  co_await stream.async_shutdown(use_tuple);
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().close(ignored);
}

// The templates are defined in this source file, so other files can link only against the
// combinations instantiated here. Sending another body type needs its own entry.
#define VONDREL_FOR_STREAM(Stream)                                                              \
  template asio::awaitable<bool> send(Stream&, http::response<http::string_body>&, std::size_t, \
                                      std::size_t*);                                            \
  template asio::awaitable<bool> send(Stream&, http::response<http::file_body>&, std::size_t,   \
                                      std::size_t*);                                            \
  template asio::awaitable<bool> send(Stream&, http::response<http::empty_body>&, std::size_t,  \
                                      std::size_t*);                                            \
  template asio::awaitable<bool> send_answer(Stream&, Connection&, const Request&, Response&,   \
                                             Route, std::string_view, bool,                     \
                                             std::chrono::steady_clock::time_point);            \
  template asio::awaitable<bool> answer_error(Stream&, Connection&, const Request&, Route,      \
                                              unsigned, std::string_view,                       \
                                              std::chrono::steady_clock::time_point, bool);
VONDREL_FOR_STREAM(PlainStream)
VONDREL_FOR_STREAM(TlsStream)
#undef VONDREL_FOR_STREAM

}  // namespace vondrel
