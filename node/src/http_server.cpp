#include "http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "http_session.hpp"
#include "log.hpp"

namespace vondrel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

HttpServer::HttpServer(asio::io_context& io, NodeServices& services, asio::ssl::context* tls)
    : io_(io), services_(services), tls_(tls), acceptor_strand_(asio::make_strand(io)), acceptor_(acceptor_strand_) {}

Result<tcp::endpoint> HttpServer::bind(const ListenAddress& address) { return bind_acceptor(acceptor_, address); }

Result<tcp::endpoint> bind_acceptor(tcp::acceptor& acceptor, const ListenAddress& address) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address.host, ec);
  if (ec) return Error{"bad listen address " + address.host};
  const tcp::endpoint endpoint(ip, address.port);
  const std::string where = (ip.is_v6() ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
  if (acceptor.open(endpoint.protocol(), ec); ec) return Error{"cannot listen on " + where + ": " + ec.message()};
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    return Error{"cannot listen on " + where + ": " + ec.message()};
  }
  if (acceptor.bind(endpoint, ec); ec) return Error{"cannot listen on " + where + ": " + ec.message()};
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Error{"cannot listen on " + where + ": " + ec.message()};
  }
  auto bound = acceptor.local_endpoint(ec);
  if (ec) return Error{"cannot listen on " + where + ": " + ec.message()};
  return bound;
}

void HttpServer::start() {
  asio::co_spawn(acceptor_strand_, accept_loop(), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log::Line("accept_error").field("error", e.what()).emit();
    }
  });
}

asio::awaitable<void> HttpServer::accept_loop() {
  const auto use_tuple = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer pause(acceptor_strand_);
  while (acceptor_.is_open()) {
    auto [error, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), use_tuple);
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) break;
    if (error) {
      // Out of file descriptors or similar: say so, wait a little, go on.
      log::Line("accept_error").field("error", error.message()).emit();
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(socket), services_, registry_, tls_),
                   [](std::exception_ptr error) {
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       log::Line("connection_error").field("error", e.what()).emit();
                     }
                   });
  }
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
