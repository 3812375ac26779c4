#include "http/request_reading.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/range/iterator_range.hpp>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "api/record_version.hpp"
#include "common/ascii.hpp"

namespace vondrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// A request body the node will not use is read and dropped when it is at
// most this large, so the connection stays usable; a larger one closes it.
constexpr std::uint64_t kDiscardableBody = 64 * 1024;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool is_http_parse_error(const beast::error_code& error) {
  return error.category() == http::make_error_code(http::error::bad_target).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

bool asks_to_continue(const Request& request) {
  const auto expect = request.find(http::field::expect);
  return expect != request.end() && equals_ignoring_ascii_case(expect->value(), "100-continue");
}

}  // namespace

std::optional<std::string_view> framing_fault(const Request& request) {
  std::size_t encodings = 0;
  for (const auto& field :
       boost::make_iterator_range(request.equal_range(http::field::transfer_encoding))) {
    ++encodings;
    if (!equals_ignoring_ascii_case(trim_blanks(field.value()), "chunked"))
      return "unsupported Transfer-Encoding";
  }
  if (encodings > 1) return "unsupported Transfer-Encoding";
  std::optional<std::string_view> length;
  for (const auto& field :
       boost::make_iterator_range(request.equal_range(http::field::content_length))) {
    if (encodings > 0) return "Transfer-Encoding and Content-Length together";
    const std::string_view value = trim_blanks(field.value());
    if (length && *length != value) return "differing Content-Length headers";
    length = value;
  }
  const auto authorizations = request.equal_range(http::field::authorization);
  if (std::distance(authorizations.first, authorizations.second) > 1)
    return "more than one Authorization header";
  // Which of two conditions a proxy in front would act on is anyone's guess.
  const auto if_versions = request.equal_range(kIfVersionHeader);
  if (std::distance(if_versions.first, if_versions.second) > 1)
    return "more than one Vondrel-If-Version header";
  return std::nullopt;
}

template <class Stream>
asio::awaitable<void> refuse_unreadable_header(Stream& stream, Connection& connection,
                                               const Request& request,
                                               const beast::error_code& error,
                                               std::chrono::steady_clock::time_point started) {
  unsigned status = 0;
  std::string_view message;
  if (error == http::error::body_limit) {
    status = 413;
    message = "request body too large";
  } else if (error == http::error::header_limit) {
    status = 431;
    message = "request header too large";
  } else if (is_http_parse_error(error)) {
    status = 400;
    message = "malformed request";
  } else {
    co_return;  // closed, timed out or reset: nothing to answer
  }
  co_await answer_error(stream, connection, request, Route::unknown, status, message, started,
                        true);
  co_await close_gracefully(stream);
}

template <class Stream>
asio::awaitable<BodyOutcome> read_request_body(Stream& stream, beast::flat_buffer& buffer,
                                               RequestParser& parser, const RequestPlan& plan,
                                               Connection& connection,
                                               std::chrono::steady_clock::time_point started) {
  if (parser.is_done()) co_return BodyOutcome::complete;
  const auto length = parser.content_length();
  const bool small = length && *length <= kDiscardableBody;
  if (plan.action == Action::answer && !small) co_return BodyOutcome::left_unread;

  const Request& request = parser.get();
  if (plan.action != Action::answer && asks_to_continue(request)) {
    beast::get_lowest_layer(stream).expires_after(kAnswerWriteTimeout);
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [error, bytes] = co_await asio::async_write(stream, asio::buffer(kContinue), use_tuple);
    if (error) co_return BodyOutcome::ended;
  }
  // Room for the whole body (up to the size kept between requests), so that
  // it arrives in a few large reads instead of many small ones.
  if (length)
    buffer.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(*length + 1024, kKeptBufferBytes)));
  // The body may take body-timeout, and 1/body-min-rate of a second more for
  // each byte that has arrived, but never more than body-max-time in all: a
  // client that keeps to the rate is cut only there, so that no body holds
  // its memory longer.
  const ServerConfig& config = connection.services.config;
  const auto body_started = std::chrono::steady_clock::now();
  std::uint64_t arrived = 0;
  beast::error_code error;
  while (!parser.is_done()) {
    const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(arrived) /
                                      static_cast<double>(config.body_min_rate)));
    beast::get_lowest_layer(stream).expires_at(
        std::min(body_started + config.body_timeout + earned, body_started + config.body_max_time));
    auto [read_error, bytes] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    if (read_error) {
      error = read_error;
      break;
    }
    arrived += bytes;
  }
  if (!error) co_return BodyOutcome::complete;
  if (error == http::error::body_limit) {
    co_await answer_error(stream, connection, request, plan.route, 413, "request body too large",
                          started, true);
    co_await close_gracefully(stream);
  } else if (is_http_parse_error(error)) {
    co_await answer_error(stream, connection, request, plan.route, 400, "malformed request body",
                          started, true);
    co_await close_gracefully(stream);
  }
  co_return BodyOutcome::ended;
}

template asio::awaitable<void> refuse_unreadable_header(PlainStream&, Connection&, const Request&,
                                                        const beast::error_code&,
                                                        std::chrono::steady_clock::time_point);
template asio::awaitable<void> refuse_unreadable_header(TlsStream&, Connection&, const Request&,
                                                        const beast::error_code&,
                                                        std::chrono::steady_clock::time_point);
template asio::awaitable<BodyOutcome> read_request_body(PlainStream&, beast::flat_buffer&,
                                                        RequestParser&, const RequestPlan&,
                                                        Connection&,
                                                        std::chrono::steady_clock::time_point);
template asio::awaitable<BodyOutcome> read_request_body(TlsStream&, beast::flat_buffer&,
                                                        RequestParser&, const RequestPlan&,
                                                        Connection&,
                                                        std::chrono::steady_clock::time_point);

}  // namespace vondrel
