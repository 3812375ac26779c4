#include "http/http_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/range/iterator_range.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "api/app_file_answer.hpp"
#include "api/record_calls.hpp"
#include "base/log.hpp"
#include "http/client_connection.hpp"
#include "http/request_reading.hpp"
#include "http/streams.hpp"
#include "limits/client_network.hpp"
#include "listen/listen_stream.hpp"

namespace vondrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A listen request that has been accepted: what the stream needs once the
// request's own state (parser, buffer) is gone.
struct ListenHandoff {
  ListenHub::Subscription subscription;
  std::shared_ptr<ListenStreamState> state;
  StreamHead head;
  std::string account;
  std::chrono::steady_clock::time_point started;
  ConnectionAdmission::Ticket client_place{};  // a forwarded client's, for the stream's life
};

// A place for the client a trusted proxy forwarded `request` for (the last
// address its last X-Forwarded-For names; the proxy itself when that names
// none), or nothing when that client holds as many as it may.
std::optional<ConnectionAdmission::Ticket> admit_forwarded_client(const Request& request,
                                                                  Connection& connection) {
  std::optional<asio::ip::address> client;
  for (const auto& field : boost::make_iterator_range(request.equal_range("X-Forwarded-For")))
    client = forwarded_client(field.value());
  if (client) connection.client = client->to_string();
  auto admitted = connection.services.forwarded_clients->admit(client.value_or(connection.peer));
  if (auto* place = std::get_if<ConnectionAdmission::Ticket>(&admitted)) return std::move(*place);
  connection.services.metrics.count_refused_connection(
      std::get<ConnectionAdmission::Refusal>(admitted) ==
      ConnectionAdmission::Refusal::per_address);
  return std::nullopt;
}

// Registers the listen stream `plan` asks for, or answers 429 (the account's
// limit of streams or of records followed) or 503 (the node is stopping) and
// returns nothing.
template <class Stream>
asio::awaitable<std::optional<ListenHandoff>> accept_listen(
    Stream& stream, Connection& connection, const Request& request, RequestPlan& plan,
    std::chrono::steady_clock::time_point started) {
  NodeServices& services = connection.services;
  const bool several = !plan.keys.empty();
  auto state = std::make_shared<ListenStreamState>(co_await asio::this_coro::executor,
                                                   std::move(plan.record_ids));
  auto subscribed = several ? services.hub.subscribe(plan.keys, plan.account, state)
                            : services.hub.subscribe(plan.key, plan.account, state);
  if (auto* refusal = std::get_if<ListenHub::Refusal>(&subscribed)) {
    std::string message = "the node is stopping";
    unsigned status = 429;
    if (*refusal == ListenHub::Refusal::account_limit) {
      message = "too many open listen streams for this account";
    } else if (*refusal == ListenHub::Refusal::record_limit) {
      message = "this account's listen streams would follow more than " +
                std::to_string(services.config.max_listened_records_per_account) +
                " records (--max-listened-records-per-account)";
    } else {
      status = 503;
    }
    Response response = error_response(request, status, message, services);
    response.set(http::field::retry_after, "5");
    co_await send_answer(stream, connection, request, response, plan.route, plan.account, true,
                         started);
    co_return std::nullopt;
  }
  // Registered before the header goes out: once a client sees the 200, no
  // store of the record can be missed.
  co_return ListenHandoff{std::move(std::get<ListenHub::Subscription>(subscribed)),
                          std::move(state), listen_stream_head(request, services.cors),
                          std::move(plan.account), started};
}

template <class Stream>
asio::awaitable<void> run_listen_stream(Stream& stream, Connection& connection,
                                        ListenHandoff listen) {
  const ServerConfig& config = connection.services.config;
  const ListenSummary summary = co_await serve_listen_stream(
      stream, std::move(listen.head), listen.state,
      ListenTimes{config.keep_alive, config.listen_write_timeout}, connection.services.metrics);
  listen.subscription.release();
  record_request(connection, "GET", "/api/listen", Route::listen, summary.opened ? 200 : 499, 0,
                 listen.account, listen.started, summary.update_events);
}

// Serves requests until the connection ends, or until a listen stream is
// accepted: that is returned, to run without this coroutine's per-request
// state. Each request: read its header, plan it, read its body as far as the
// plan needs it, answer, write the answer.
template <class Stream>
asio::awaitable<std::optional<ListenHandoff>> serve_requests(Stream& stream,
                                                             Connection& connection) {
  NodeServices& services = connection.services;
  const ServerConfig& config = services.config;
  const auto lifetime_end = connection.opened + config.connection_lifetime;
  beast::flat_buffer buffer;
  for (std::size_t served = 0;; ++served) {
    connection.slot.set_waiting_for_request(true);
    if (services.stopping) co_return std::nullopt;
    if (buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();

    // Read. Between requests: wait for the next one's first bytes, at most
    // until the idle timeout or the end of the connection's life.
    if (served > 0 && buffer.size() == 0) {
      beast::get_lowest_layer(stream).expires_at(
          std::min(std::chrono::steady_clock::now() + config.idle_timeout, lifetime_end));
      auto [idle_error, bytes] = co_await stream.async_read_some(
          buffer.prepare(beast::read_size(buffer, 65536)), use_tuple);
      if (idle_error) co_return std::nullopt;
      buffer.commit(bytes);
    }
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(config.max_body_bytes);
    beast::get_lowest_layer(stream).expires_after(config.header_timeout);
    auto [read_error, header_bytes] =
        co_await http::async_read_header(stream, buffer, parser, use_tuple);
    connection.slot.set_waiting_for_request(false);
    const auto started = std::chrono::steady_clock::now();
    Request& request = parser.get();
    if (read_error) {
      co_await refuse_unreadable_header(stream, connection, request, read_error, started);
      co_return std::nullopt;
    }
    if (const auto fault = framing_fault(request)) {
      co_await answer_error(stream, connection, request, Route::unknown, 400, *fault, started,
                            true);
      co_await close_gracefully(stream);
      co_return std::nullopt;
    }

    // A request a trusted proxy forwarded counts, while it runs, for the
    // client it names.
    ConnectionAdmission::Ticket client_place;
    connection.client.clear();
    if (connection.via_trusted_proxy && services.forwarded_clients != nullptr) {
      auto placed = admit_forwarded_client(request, connection);
      if (!placed) {
        Response response = refuse_busy(request, "too many connections", services);
        co_await send_answer(stream, connection, request, response, Route::unknown, {}, true,
                             started);
        co_await close_gracefully(stream);
        co_return std::nullopt;
      }
      client_place = std::move(*placed);
    }

    // Plan.
    RequestPlan plan = plan_request(request, services);

    // Body. A store's is reserved first: beyond the bound on waiting bodies
    // the client is refused at once and its body is left unread.
    MemoryBudget::Reservation held;  // the store's body, or the read's answer, until done with
    if (plan.action == Action::store) {
      // An account whose allowance for the minute is used up is refused at
      // its header: its body is not read.
      if (const auto wait = services.quota.used_up(plan.account)) {
        Response response =
            error_response(request, 429, "this account's stores per minute are used up", services);
        response.set(http::field::retry_after, std::to_string(wait->count()));
        co_await send_answer(stream, connection, request, response, plan.route, plan.account, true,
                             started);
        co_await close_gracefully(stream);
        co_return std::nullopt;
      }
      const auto declared = parser.content_length();
      auto reserved = reserve_store_body(declared ? std::optional(*declared) : std::nullopt,
                                         plan.account, services);
      if (!reserved) {
        Response response =
            refuse_busy(request, "the node holds too many request bodies; retry shortly", services);
        co_await send_answer(stream, connection, request, response, plan.route, plan.account, true,
                             started);
        co_await close_gracefully(stream);
        co_return std::nullopt;
      }
      held = std::move(*reserved);
    }
    const BodyOutcome body =
        co_await read_request_body(stream, buffer, parser, plan, connection, started);
    if (body == BodyOutcome::ended) co_return std::nullopt;
    // The connection's last request: its body was left unread, or it has
    // reached its limit of requests or of life.
    const bool close_after = body == BodyOutcome::left_unread ||
                             served + 1 >= config.max_requests_per_connection ||
                             std::chrono::steady_clock::now() >= lifetime_end;

    // Answer and write.
    bool keep_going = false;
    if (plan.action == Action::listen) {
      auto listen = co_await accept_listen(stream, connection, request, plan, started);
      if (listen) listen->client_place = std::move(client_place);
      co_return listen;
    } else if (plan.action == Action::app_file) {
      keep_going = co_await send_app_file(stream, connection, request, plan, close_after, started);
    } else {
      Response response;
      if (plan.action == Action::store) {
        response = co_await answer_store(request, plan.key, plan.expected_version, plan.account,
                                         std::move(request.body()), services);
        held.release();
      } else if (plan.action == Action::get_current && plan.before) {
        response = co_await answer_get_before(request, plan.key, *plan.before, plan.account,
                                              services, held);
      } else if (plan.action == Action::get_current) {
        response = co_await answer_get_current(request, plan.key, plan.account, services, held);
      } else {
        response = std::move(plan.response);  // planned in full
      }
      keep_going = co_await send_answer(stream, connection, request, response, plan.route,
                                        plan.account, close_after, started);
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
        connection.slot.set_waiting_for_request(true);
        beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
        auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (error) co_return;
      }
    }
    auto listen = co_await serve_requests(stream, connection);
    if (listen) co_await run_listen_stream(stream, connection, std::move(*listen));
  } catch (const std::exception& error) {
    log::Line("connection_error")
        .field("remote", connection.remote)
        .field("error", error.what())
        .emit();
  }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, ConnectionAdmission::Ticket ticket,
                                       bool via_trusted_proxy, NodeServices& services,
                                       ConnectionRegistry& registry, asio::ssl::context* tls) {
  auto slot = registry.add(socket.get_executor());
  services.metrics.connection_opened();
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::error_code no_peer;
  Connection connection{services,
                        *slot,
                        describe_remote(socket),
                        socket.remote_endpoint(no_peer).address(),
                        via_trusted_proxy,
                        {},
                        std::chrono::steady_clock::now()};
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
  ticket.release();
}

}  // namespace vondrel
