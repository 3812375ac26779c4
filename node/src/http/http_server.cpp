#include "http/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string_view>
#include <variant>

#include "base/log.hpp"
#include "http/http_session.hpp"
#include "limits/client_network.hpp"

namespace vondrel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A burst's later refusals and failed accepts are summed up this often.
constexpr auto kBurstLogInterval = std::chrono::seconds(5);
// Back-off after a failed accept: doubled on each failure in a row, up to the maximum.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(10);
constexpr auto kLongestAcceptPause = std::chrono::milliseconds(1000);

// What a refused plain-HTTP client reads before the connection closes.
constexpr std::string_view kRefusalAnswer =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 32\r\n"
    "Retry-After: 5\r\n"
    "Connection: close\r\n"
    "\r\n"
    "{\"error\":\"too many connections\"}";

std::string_view refusal_reason(ConnectionAdmission::Refusal refusal) {
  return refusal == ConnectionAdmission::Refusal::total ? "max-connections"
                                                        : "max-connections-per-address";
}

}  // namespace

HttpServer::HttpServer(asio::io_context& io, std::vector<asio::io_context*> loops,
                       NodeServices& services, asio::ssl::context* tls, std::size_t max_connections)
    : loops_(std::move(loops)),
      services_(services),
      tls_(tls),
      acceptor_strand_(asio::make_strand(io)),
      acceptor_(acceptor_strand_),
      admission_(max_connections, services.config.max_connections_per_address,
                 services.config.ipv6_prefix_length),
      refusals_log_(acceptor_strand_, "connection_refused", kBurstLogInterval),
      accept_errors_log_(acceptor_strand_, "accept_error", kBurstLogInterval) {}

Result<tcp::endpoint> HttpServer::bind(const ListenAddress& address) {
  return bind_acceptor(acceptor_, address);
}

Result<tcp::endpoint> bind_acceptor(tcp::acceptor& acceptor, const ListenAddress& address) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address.host, ec);
  if (ec) return Error{"bad listen address " + address.host};
  const tcp::endpoint endpoint(ip, address.port);
  const std::string where =
      (ip.is_v6() ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
  if (acceptor.open(endpoint.protocol(), ec); ec)
    return Error{"cannot listen on " + where + ": " + ec.message()};
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    return Error{"cannot listen on " + where + ": " + ec.message()};
  }
  if (acceptor.bind(endpoint, ec); ec)
    return Error{"cannot listen on " + where + ": " + ec.message()};
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Error{"cannot listen on " + where + ": " + ec.message()};
  }
  auto bound = acceptor.local_endpoint(ec);
  if (ec) return Error{"cannot listen on " + where + ": " + ec.message()};
  return bound;
}

void HttpServer::start() {
  asio::co_spawn(acceptor_strand_, accept_loop(), log::ExceptionLogger{"accept_error"});
}

asio::awaitable<void> HttpServer::accept_loop() {
  const auto use_tuple = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer pause(acceptor_strand_);
  auto next_pause = kFirstAcceptPause;
  while (acceptor_.is_open()) {
    asio::io_context& loop = *loops_[next_loop_];
    next_loop_ = (next_loop_ + 1) % loops_.size();
    auto [error, accepted] = co_await acceptor_.async_accept(loop.get_executor(), use_tuple);
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) break;
    if (error) {
      // Out of descriptors or similar: the pending connections wait in the
      // backlog while the node backs off.
      services_.metrics.count_accept_error();
      accept_errors_log_.note(
          [message = error.message()](log::Line& line) { line.field("error", message); });
      pause.expires_after(next_pause);
      next_pause = std::min(next_pause * 2, kLongestAcceptPause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    next_pause = kFirstAcceptPause;
    tcp::socket socket(std::move(accepted));
    boost::system::error_code no_peer;
    const auto peer = socket.remote_endpoint(no_peer);
    if (no_peer) continue;  // gone already
    // A trusted proxy's connection counts in the total only; its clients
    // are counted request by request (serve_connection).
    const bool via_trusted_proxy = is_in_any(services_.config.trusted_proxies, peer.address());
    auto admitted = admission_.admit(peer.address(), !via_trusted_proxy);
    // When every place is taken, the connection idle longest makes room.
    if (std::get_if<ConnectionAdmission::Refusal>(&admitted) != nullptr &&
        std::get<ConnectionAdmission::Refusal>(admitted) == ConnectionAdmission::Refusal::total &&
        registry_.close_longest_idle()) {
      services_.metrics.count_idle_connection_closed();
      admitted = admission_.admit(peer.address(), !via_trusted_proxy, true);
    }
    if (auto* refusal = std::get_if<ConnectionAdmission::Refusal>(&admitted)) {
      refuse(socket, *refusal);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor,
                   serve_connection(std::move(socket),
                                    std::move(std::get<ConnectionAdmission::Ticket>(admitted)),
                                    via_trusted_proxy, services_, registry_, tls_),
                   log::ExceptionLogger{"connection_error"});
  }
  refusals_log_.stop();
  accept_errors_log_.stop();
}

void HttpServer::refuse(tcp::socket& socket, ConnectionAdmission::Refusal refusal) {
  services_.metrics.count_refused_connection(refusal == ConnectionAdmission::Refusal::per_address);
  refusals_log_.note([&](log::Line& line) {
    boost::system::error_code ignored;
    line.field("reason", refusal_reason(refusal))
        .field("address", socket.remote_endpoint(ignored).address().to_string());
  });
  boost::system::error_code ignored;
  if (tls_ == nullptr) {
    // One attempt, never a wait: a fresh socket's send buffer takes it.
    socket.non_blocking(true, ignored);
    socket.send(asio::buffer(kRefusalAnswer), 0, ignored);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  socket.close(ignored);
}

void HttpServer::begin_stop() {
  asio::post(acceptor_strand_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  services_.hub.close_all();
  registry_.close_waiting();
}

}  // namespace vondrel
