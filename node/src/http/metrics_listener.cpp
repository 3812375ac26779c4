#include "http/metrics_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>

#include "api/api_routes.hpp"
#include "base/log.hpp"
#include "http/client_connection.hpp"
#include "http/http_server.hpp"

namespace vondrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr log::ExceptionLogger kLogFailure{"metrics_listener_error"};

}  // namespace

MetricsListener::MetricsListener(asio::io_context& io, NodeServices& services)
    : io_(io),
      services_(services),
      acceptor_strand_(asio::make_strand(io)),
      acceptor_(acceptor_strand_) {}

Result<tcp::endpoint> MetricsListener::bind(const ListenAddress& address) {
  return bind_acceptor(acceptor_, address);
}

void MetricsListener::start() { asio::co_spawn(acceptor_strand_, accept_loop(), kLogFailure); }

void MetricsListener::begin_stop() {
  asio::post(acceptor_strand_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  registry_.close_waiting();
}

asio::awaitable<void> MetricsListener::accept_loop() {
  while (acceptor_.is_open()) {
    auto [error, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), use_tuple);
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) break;
    if (error) continue;
    if (registry_.size() >= kMaxConnections) continue;  // the socket closes as it goes out of scope
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket)), kLogFailure);
  }
}

asio::awaitable<void> MetricsListener::serve(tcp::socket socket) {
  auto slot = registry_.add(socket.get_executor());
  beast::tcp_stream stream(std::move(socket));
  slot->close = [&stream] { stream.socket().close(); };
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(0);
    slot->set_waiting_for_request(true);
    if (services_.stopping.load()) break;
    stream.expires_after(kReadTimeout);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
    slot->set_waiting_for_request(false);
    if (read_error) break;
    const Request& request = parser.get();

    Response response;
    if (target_path(request.target()) != "/metrics") {
      response = error_response(request, 404, "no such path", services_);
    } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
      response = error_response(request, 405, "method not allowed", services_);
      response.set(http::field::allow, "GET, HEAD");
    } else {
      response = answer_metrics(request, services_);
    }
    services_.metrics.count_request(Route::metrics, response.result_int());
    const bool keep_alive = response.keep_alive() && !services_.stopping.load();
    response.keep_alive(keep_alive);
    finish_for_method(request, response);
    stream.expires_after(kWriteTimeout);
    auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
    if (write_error || !keep_alive) break;
  }
  slot->close = nullptr;
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  registry_.remove(slot);
}

}  // namespace vondrel
