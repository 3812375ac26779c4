// /metrics on a listen address of its own (the `metrics-listen` setting,
// meant for loopback), apart from the public listener, which does not serve
// it. GET or HEAD /metrics gets the Prometheus text; any other path 404,
// any other method 405. Connections are kept alive between scrapes, each
// read is bounded in time and size, and at most kMaxConnections are open at
// once (more are closed at once).
//
// Threads: the accept loop runs on a strand of its own, each connection on
// its own strand of the shared io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "cli/server_config.hpp"
#include "common/status.hpp"
#include "http/connection_registry.hpp"
#include "http/node_services.hpp"

namespace vondrel {

class MetricsListener {
 public:
  static constexpr std::size_t kMaxConnections = 16;

  // `io` and `services` must outlive the listener.
  MetricsListener(boost::asio::io_context& io, NodeServices& services);

  // Binds and listens; returns the bound endpoint.
  Result<boost::asio::ip::tcp::endpoint> bind(const ListenAddress& address);

  // Starts accepting. Requires a successful bind().
  void start();

  // Thread-safe. Stops accepting and closes the connections that wait for
  // a request; a scrape under way finishes.
  void begin_stop();

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& io_;
  NodeServices& services_;
  boost::asio::strand<boost::asio::io_context::executor_type> acceptor_strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  ConnectionRegistry registry_;
};

}  // namespace vondrel
