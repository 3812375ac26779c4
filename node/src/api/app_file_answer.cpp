#include "api/app_file_answer.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>

namespace vondrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

template <class Stream>
asio::awaitable<bool> send_app_file(Stream& stream, Connection& connection, const Request& request,
                                    const RequestPlan& plan, bool must_close,
                                    std::chrono::steady_clock::time_point started) {
  http::response<http::file_body> response{http::status::ok, request.version()};
  beast::error_code open_error;
  response.body().open(plan.file.c_str(), beast::file_mode::scan, open_error);
  if (open_error) {
    co_return co_await answer_error(stream, connection, request, plan.route, 404, "no such file",
                                    started, must_close);
  }
  response.set(http::field::content_type, plan.content_type);
  response.set(http::field::cache_control, "no-cache");
  response.set("X-Content-Type-Options", "nosniff");
  // No other site may frame the app (and so trick clicks on it); the second
  // header is for browsers that do not know frame-ancestors.
  response.set("Content-Security-Policy", "frame-ancestors 'none'");
  response.set(http::field::x_frame_options, "DENY");
  response.keep_alive(request.keep_alive() && !must_close && !connection.services.stopping);
  response.prepare_payload();
  const auto size = response.body().size();
  bool sent = false;
  if (request.method() == http::verb::head) {
    http::response<http::empty_body> head{http::status::ok, request.version()};
    head.base() = response.base();
    head.content_length(size);
    sent = co_await send(stream, head);
  } else {
    sent = co_await send(stream, response);
  }
  record_request(connection, request, plan.route, 200, size, {}, started);
  co_return sent&& response.keep_alive();
}

template asio::awaitable<bool> send_app_file(PlainStream&, Connection&, const Request&,
                                             const RequestPlan&, bool,
                                             std::chrono::steady_clock::time_point);
template asio::awaitable<bool> send_app_file(TlsStream&, Connection&, const Request&,
                                             const RequestPlan&, bool,
                                             std::chrono::steady_clock::time_point);

}  // namespace vondrel
