#include "http_session.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>

#include "listen_stream.hpp"
#include "log.hpp"
#include "parts_payload.hpp"
#include "streams.hpp"
#include "text_encoding.hpp"
#include "common/ascii.hpp"

namespace vondrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kFirstRequestTimeout = std::chrono::seconds(30);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kBodyTimeout = std::chrono::seconds(120);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// A request body the node will not use is read and dropped when it is at
// most this large, so the connection stays usable; a larger one closes it.
constexpr std::uint64_t kDiscardableBody = 64 * 1024;
constexpr std::size_t kBufferKeep = 64 * 1024;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The outcome of queuing a store: whether the writer took it, and the result.
struct StoreAnswer {
  bool queued = false;
  Result<std::int64_t> outcome;
};

// Queues a store on the record store's writer and completes, on the
// caller's executor, once it has been committed (or has failed).
template <class CompletionToken>
auto async_store(RecordStore& store, RecordKey key, std::string body, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(StoreAnswer)>(
      [&store](auto handler, RecordKey key, std::string body) {
        using Handler = decltype(handler);
        auto executor = asio::get_associated_executor(handler);
        using Work = decltype(asio::make_work_guard(executor));
        struct Pending {
          Handler handler;
          Work work;
        };
        auto pending = std::make_shared<Pending>(Pending{std::move(handler), asio::make_work_guard(executor)});
        Status queued =
            store.submit_replace(std::move(key), std::move(body), [pending](Result<std::int64_t> outcome) {
              Work work = std::move(pending->work);
              asio::post(asio::append(std::move(pending->handler), StoreAnswer{true, std::move(outcome)}));
            });
        if (!queued) {
          asio::post(asio::append(std::move(pending->handler), StoreAnswer{false, queued.error()}));
        }
      },
      token, std::move(key), std::move(body));
}

bool is_http_parse_error(const beast::error_code& error) {
  return error.category() == http::make_error_code(http::error::bad_target).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

std::string describe_remote(const tcp::socket& socket) {
  beast::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "?";
  const auto address = endpoint.address();
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
         std::to_string(endpoint.port());
}

// Everything a connection keeps between requests.
struct Connection {
  NodeServices& services;
  ConnectionSlot& slot;
  std::string remote;
};

// The request-log line and the request counter, once per request.
void record_request(const Connection& connection, std::string_view method, std::string_view path, Route route,
                    unsigned status, std::size_t body_bytes, std::string_view account,
                    std::chrono::steady_clock::time_point started, std::size_t update_events = 0) {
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
  if (!account.empty()) line.field("account", account);
  if (route == Route::listen && status == 200) line.field("updates", update_events);
  line.emit();
}

void record_request(const Connection& connection, const Request& request, Route route, unsigned status,
                    std::size_t body_bytes, std::string_view account,
                    std::chrono::steady_clock::time_point started) {
  record_request(connection, request.method_string(), target_path(request.target()), route, status, body_bytes,
                 account, started);
}

template <class Stream, class Body>
asio::awaitable<bool> send(Stream& stream, http::response<Body>& response) {
  beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
  auto [error, bytes] = co_await http::async_write(stream, response, use_tuple);
  co_return !error;
}

// Ends the connection after an answer: stops sending, then reads and drops
// what the client is still sending (bounded in bytes and time), so that the
// client reads the answer instead of a connection reset.
asio::awaitable<void> close_gracefully(PlainStream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 16 * 1024> scratch;
  std::size_t drained = 0;
  stream.expires_after(kLingerTimeout);
  while (drained < kLingerBytes) {
    auto [error, bytes] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (error) break;
    drained += bytes;
  }
  stream.socket().close(ignored);
}

asio::awaitable<void> close_gracefully(TlsStream& stream) {
  beast::get_lowest_layer(stream).expires_after(kLingerTimeout);
  co_await stream.async_shutdown(use_tuple);
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().close(ignored);
}

// Sets the framing headers of `response`: its length, none for 204, and for
// HEAD the length of the body it leaves out.
void finish_for_method(const Request& request, Response& response) {
  response.prepare_payload();
  if (response.result() == http::status::no_content) {
    response.erase(http::field::content_length);
  } else if (request.method() == http::verb::head) {
    const auto length = response.body().size();
    response.body().clear();
    response.content_length(length);
  }
}

// Answers `request` with an error and reports whether the connection may
// serve another request.
template <class Stream>
asio::awaitable<bool> answer_error(Stream& stream, Connection& connection, const Request& request, Route route,
                                   unsigned status, std::string_view message,
                                   std::chrono::steady_clock::time_point started, bool must_close) {
  Response response = error_response(request, status, message, connection.services);
  if (must_close || connection.services.stopping) response.keep_alive(false);
  finish_for_method(request, response);
  const bool sent = co_await send(stream, response);
  record_request(connection, request, route, status, response.body().size(), {}, started);
  co_return sent && response.keep_alive();
}

asio::awaitable<Response> perform_store(Connection& connection, const Request& request, const RequestPlan& plan) {
  NodeServices& services = connection.services;
  auto body = canonical_parts_body(request.body());
  if (!body) co_return error_response(request, 400, body.error().message, services);
  const std::size_t bytes = request.body().size();
  auto answer = co_await async_store(services.store, plan.key, std::move(*body), asio::use_awaitable);
  if (!answer.queued) co_return error_response(request, 503, answer.outcome.error().message, services);
  if (!answer.outcome) co_return error_response(request, 500, "storage failure", services);
  services.metrics.count_store(bytes);
  services.hub.publish(plan.key);
  co_return json_response(request, 200, "{\"ok\":true,\"version\":" + std::to_string(*answer.outcome) + "}",
                          services);
}

// A listen request that has been accepted: what the stream needs once the
// request's own state (parser, buffer) is gone.
struct ListenHandoff {
  ListenHub::Subscription subscription;
  std::shared_ptr<ListenStreamState> state;
  StreamHead head;
  std::string account;
  std::chrono::steady_clock::time_point started;
};

// Registers the listen stream `plan` asks for, or answers 429 (the account's
// limit) or 503 (the node is stopping) and returns nothing.
template <class Stream>
asio::awaitable<std::optional<ListenHandoff>> accept_listen(Stream& stream, Connection& connection,
                                                            const Request& request, RequestPlan& plan,
                                                            std::chrono::steady_clock::time_point started) {
  NodeServices& services = connection.services;
  auto state = std::make_shared<ListenStreamState>(co_await asio::this_coro::executor);
  auto subscribed = services.hub.subscribe(plan.key, plan.account, state);
  if (auto* refusal = std::get_if<ListenHub::Refusal>(&subscribed)) {
    const bool limit = *refusal == ListenHub::Refusal::account_limit;
    Response response = error_response(
        request, limit ? 429 : 503, limit ? "too many open listen streams for this account" : "the node is stopping",
        services);
    response.set(http::field::retry_after, "5");
    response.keep_alive(false);
    finish_for_method(request, response);
    co_await send(stream, response);
    record_request(connection, request, plan.route, response.result_int(), response.body().size(), plan.account,
                   started);
    co_return std::nullopt;
  }
  // Registered before the header goes out: once a client sees the 200, no
  // store of the record can be missed.
  co_return ListenHandoff{std::move(std::get<ListenHub::Subscription>(subscribed)), std::move(state),
                          listen_stream_head(request, services.cors), std::move(plan.account), started};
}

template <class Stream>
asio::awaitable<void> run_listen_stream(Stream& stream, Connection& connection, ListenHandoff listen) {
  const ListenSummary summary = co_await serve_listen_stream(stream, std::move(listen.head), listen.state,
                                                             connection.services.config.keep_alive,
                                                             connection.services.metrics);
  listen.subscription.release();
  record_request(connection, "GET", "/api/listen", Route::listen, summary.opened ? 200 : 499, 0, listen.account,
                 listen.started, summary.update_events);
}

// Serves requests until the connection ends, or until a listen stream is
// accepted: that is returned, to run without this coroutine's per-request
// state.
template <class Stream>
asio::awaitable<std::optional<ListenHandoff>> serve_requests(Stream& stream, Connection& connection) {
  NodeServices& services = connection.services;
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    connection.slot.waiting_for_request = true;
    if (services.stopping) co_return std::nullopt;
    if (buffer.capacity() > kBufferKeep) buffer.shrink_to_fit();
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(services.config.max_body_bytes);
    beast::get_lowest_layer(stream).expires_after(first ? kFirstRequestTimeout : kIdleTimeout);
    auto [read_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    connection.slot.waiting_for_request = false;
    first = false;
    const auto started = std::chrono::steady_clock::now();
    Request& request = parser.get();

    if (read_error) {
      if (read_error == http::error::body_limit) {
        co_await answer_error(stream, connection, request, Route::unknown, 413, "request body too large", started,
                              true);
        co_await close_gracefully(stream);
      } else if (read_error == http::error::header_limit) {
        co_await answer_error(stream, connection, request, Route::unknown, 431, "request header too large",
                              started, true);
        co_await close_gracefully(stream);
      } else if (is_http_parse_error(read_error)) {
        co_await answer_error(stream, connection, request, Route::unknown, 400, "malformed request", started, true);
        co_await close_gracefully(stream);
      }
      co_return std::nullopt;  // closed, timed out or reset: nothing to answer
    }

    RequestPlan plan = plan_request(request, services);
    bool close_after = false;
    if (!parser.is_done()) {
      const auto length = parser.content_length();
      const bool small = length && *length <= kDiscardableBody;
      if (plan.action == Action::answer && !small) {
        close_after = true;  // answered without its (large or unknown) body
      } else {
        const auto expect = request.find(http::field::expect);
        if (expect != request.end() && equals_ignoring_ascii_case(expect->value(), "100-continue") &&
            plan.action != Action::answer) {
          beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [e, n] = co_await asio::async_write(stream, asio::buffer(kContinue), use_tuple);
          if (e) co_return std::nullopt;
        }
        // Room for the whole body (up to the size kept between requests), so
        // that it arrives in a few large reads instead of many small ones.
        if (length) buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length + 1024, kBufferKeep)));
        beast::get_lowest_layer(stream).expires_after(kBodyTimeout);
        auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (body_error == http::error::body_limit) {
          co_await answer_error(stream, connection, request, plan.route, 413, "request body too large", started,
                                true);
          co_await close_gracefully(stream);
          co_return std::nullopt;
        }
        if (body_error) {
          if (is_http_parse_error(body_error)) {
            co_await answer_error(stream, connection, request, plan.route, 400, "malformed request body", started,
                                  true);
            co_await close_gracefully(stream);
          }
          co_return std::nullopt;
        }
      }
    }

    bool keep_going = false;
    switch (plan.action) {
      case Action::listen:
        co_return co_await accept_listen(stream, connection, request, plan, started);

      case Action::app_file: {
        http::response<http::file_body> file_response{http::status::ok, request.version()};
        beast::error_code open_error;
        file_response.body().open(plan.file.c_str(), beast::file_mode::scan, open_error);
        if (open_error) {
          keep_going = co_await answer_error(stream, connection, request, plan.route, 404, "no such file", started,
                                             close_after);
          break;
        }
        file_response.set(http::field::content_type, plan.content_type);
        file_response.set(http::field::cache_control, "no-cache");
        file_response.set("X-Content-Type-Options", "nosniff");
        file_response.keep_alive(request.keep_alive() && !close_after && !services.stopping);
        file_response.prepare_payload();
        const auto size = file_response.body().size();
        bool sent = false;
        if (request.method() == http::verb::head) {
          http::response<http::empty_body> head{http::status::ok, request.version()};
          head.base() = file_response.base();
          head.content_length(size);
          beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
          auto [e, n] = co_await http::async_write(stream, head, use_tuple);
          sent = !e;
        } else {
          sent = co_await send(stream, file_response);
        }
        record_request(connection, request, plan.route, 200, size, {}, started);
        keep_going = sent && file_response.keep_alive();
        break;
      }

      default: {
        Response response;
        if (plan.action == Action::get_current) {
          response = answer_get_current(request, plan, services);
        } else if (plan.action == Action::store) {
          response = co_await perform_store(connection, request, plan);
        } else if (plan.action == Action::metrics) {
          response = answer_metrics(request, services);
        } else {
          response = std::move(plan.response);
        }
        if (close_after || services.stopping) response.keep_alive(false);
        finish_for_method(request, response);
        const bool sent = co_await send(stream, response);
        record_request(connection, request, plan.route, response.result_int(), response.body().size(),
                       plan.account, started);
        keep_going = sent && response.keep_alive();
        break;
      }
    }
    if (!keep_going) {
      if (close_after) co_await close_gracefully(stream);
      co_return std::nullopt;
    }
  }
}

template <class Stream>
asio::awaitable<void> run_session(Stream& stream, Connection& connection, bool handshake) {
  try {
    if (handshake) {
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        connection.slot.waiting_for_request = true;
        beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
        auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (error) co_return;
      }
    }
    auto listen = co_await serve_requests(stream, connection);
    if (listen) co_await run_listen_stream(stream, connection, std::move(*listen));
  } catch (const std::exception& error) {
    log::Line("connection_error").field("remote", connection.remote).field("error", error.what()).emit();
  }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, NodeServices& services, ConnectionRegistry& registry,
                                       asio::ssl::context* tls) {
  auto slot = registry.add(socket.get_executor());
  services.metrics.connection_opened();
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  Connection connection{services, *slot, describe_remote(socket)};
  if (tls != nullptr) {
    TlsStream stream(std::move(socket), *tls);
    slot->close = [&stream] {
      beast::error_code e;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, e);
    };
    co_await run_session(stream, connection, true);
    slot->close = nullptr;
  } else {
    PlainStream stream(std::move(socket));
    slot->close = [&stream] {
      beast::error_code e;
      stream.socket().shutdown(tcp::socket::shutdown_both, e);
    };
    co_await run_session(stream, connection, false);
    slot->close = nullptr;
  }
  registry.remove(slot);
  services.metrics.connection_closed();
}

}  // namespace vondrel
