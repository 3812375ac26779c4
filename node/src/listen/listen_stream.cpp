#include "listen/listen_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "http/streams.hpp"
#include "listen/delivery_watch.hpp"

namespace vondrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kUpdateEvent = "data: UPDATE\n\n";
// Ends the version named by an earlier event: an event-stream client keeps
// the last "id" it saw for the events without one.
constexpr std::string_view kNoVersionLine = "id:\n";
constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// `payload` framed for the wire: as one HTTP/1.1 chunk, or as it is.
void frame(std::string& wire, std::string_view payload, bool chunked) {
  wire.clear();
  if (chunked) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
    wire += size;
    wire += payload;
    wire += "\r\n";
  } else {
    wire += payload;
  }
}

// Unblocks the other half of the stream (a pending read ends) without
// freeing the socket under it.
template <class Stream>
void shut_down_socket(Stream& stream) {
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

template <class Stream>
asio::awaitable<void> write_events(Stream& stream, ListenStreamState& state,
                                   const ListenTimes& times, bool chunked, ListenSummary& summary,
                                   Metrics& metrics) {
  using Clock = std::chrono::steady_clock;
  DeliveryWatch watch(beast::get_lowest_layer(stream).socket().native_handle(),
                      times.write_timeout);
  watch.wrote(Clock::now());  // the header
  auto next_keep_alive = Clock::now() + times.keep_alive;
  std::string wire;
  std::string payload;
  for (;;) {
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
      co_return;  // the client went away
    if (const auto now = Clock::now(); now >= watch.next_check() && !watch.delivering(now)) {
      // What was written has not reached the client for the limit: it is gone.
      summary.stalled = true;
      metrics.count_stalled_listen_stream();
      shut_down_socket(stream);
      co_return;
    }
    std::size_t events = 0;
    if (state.pending_updates == 0 && state.closing) {
      // Stores announced before the stop have gone out: end the stream properly.
      if (chunked) {
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
        co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), use_tuple);
      }
      shut_down_socket(stream);
      co_return;
    }
    if (state.pending_updates > 0) {
      events = take_update_events(state, payload);
    } else {
      state.wakeup.expires_at(std::min(next_keep_alive, watch.next_check()));
      auto [waited] = co_await state.wakeup.async_wait(use_tuple);
      if (waited || Clock::now() < next_keep_alive)
        continue;  // news, or time to look at the delivery
      payload = kKeepAliveComment;
    }
    frame(wire, payload, chunked);
    beast::get_lowest_layer(stream).expires_after(times.write_timeout);
    auto [written, bytes] = co_await asio::async_write(stream, asio::buffer(wire), use_tuple);
    if (written) {
      shut_down_socket(stream);
      co_return;
    }
    const auto now = Clock::now();
    watch.wrote(now);
    next_keep_alive = now + times.keep_alive;
    summary.update_events += events;
    if (events > 0) metrics.count_update_events(events);
  }
}

// Reads (and discards) whatever the client sends, until it closes the
// connection or the socket is shut down.
template <class Stream>
asio::awaitable<void> watch_for_hangup(Stream& stream) {
  std::array<char, 64> scratch;
  for (;;) {
    beast::get_lowest_layer(stream).expires_never();
    auto [error, bytes] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (error) co_return;
  }
}

// take_update_events() for a stream that names its records: one event per
// pending record, the oldest first.
std::size_t take_named_events(ListenStreamState& state, std::string& payload) {
  const std::size_t events = std::min(state.queue.size(), kMaxEventsPerWrite);
  for (std::size_t i = 0; i < events; ++i) {
    auto& record = state.records[state.queue[i]];
    payload += "id:";
    if (!record.pending_unversioned && record.newest_version > 0) {
      payload += ' ';
      payload += std::to_string(record.newest_version);
    }
    payload += "\ndata: UPDATE\ndata: ";
    payload += record.id;
    payload += "\n\n";
    record.pending = false;
    record.pending_unversioned = false;
  }
  state.queue.erase(state.queue.begin(), state.queue.begin() + events);
  state.pending_updates = state.queue.size();
  return events;
}

}  // namespace

std::size_t take_update_events(ListenStreamState& state, std::string& payload) {
  payload.clear();
  if (!state.records.empty()) return take_named_events(state, payload);
  const std::size_t events = std::min(state.pending_updates, kMaxEventsPerWrite);
  state.pending_updates = 0;
  // The events name the newest version announced, unless a store of
  // unknown version is among them: that one may have gone past it.
  std::string id_line;
  if (!state.pending_unversioned && state.newest_version > 0) {
    id_line = "id: " + std::to_string(state.newest_version) + "\n";
    state.named_version = true;
  } else if (state.named_version) {
    id_line = kNoVersionLine;
  }
  state.pending_unversioned = false;
  for (std::size_t i = 0; i < events; ++i) {
    payload += id_line;
    payload += kUpdateEvent;
  }
  return events;
}

ListenStreamState::ListenStreamState(asio::any_io_executor executor,
                                     std::vector<std::string> named_records)
    : wakeup(std::move(executor)) {
  records.resize(named_records.size());
  for (std::size_t i = 0; i < named_records.size(); ++i)
    records[i].id = std::move(named_records[i]);
}

void ListenStreamState::on_update(std::size_t record, std::optional<std::int64_t> version) {
  asio::post(wakeup.get_executor(), [self = shared_from_this(), record, version] {
    if (self->records.empty()) {
      ++self->pending_updates;
      if (version) {
        self->newest_version = std::max(self->newest_version, *version);
      } else {
        self->pending_unversioned = true;
      }
    } else if (record < self->records.size()) {
      auto& news = self->records[record];
      if (version) {
        news.newest_version = std::max(news.newest_version, *version);
      } else {
        news.pending_unversioned = true;
      }
      if (!news.pending) {
        news.pending = true;
        self->queue.push_back(record);
        self->pending_updates = self->queue.size();
      }
    }
    self->wakeup.cancel();
  });
}

void ListenStreamState::on_close() {
  asio::post(wakeup.get_executor(), [self = shared_from_this()] {
    self->closing = true;
    self->wakeup.cancel();
  });
}

StreamHead listen_stream_head(const Request& request, const CorsPolicy& cors) {
  StreamHead head{http::status::ok, request.version()};
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  head.set("X-Content-Type-Options", "nosniff");
  head.set("X-Accel-Buffering", "no");  // tells reverse proxies not to buffer the stream
  cors.add_response_headers(request, head);
  if (request.version() >= 11) {
    head.chunked(true);
  } else {
    head.keep_alive(false);  // HTTP/1.0: the stream ends with the connection
  }
  return head;
}

template <class Stream>
asio::awaitable<ListenSummary> serve_listen_stream(Stream& stream, StreamHead head,
                                                   std::shared_ptr<ListenStreamState> state,
                                                   const ListenTimes& times, Metrics& metrics) {
  using namespace asio::experimental::awaitable_operators;
  ListenSummary summary;
  const bool chunked = head.chunked();
  {
    http::response_serializer<http::empty_body> serializer{head};
    beast::get_lowest_layer(stream).expires_after(times.write_timeout);
    auto [error, bytes] = co_await http::async_write_header(stream, serializer, use_tuple);
    if (error) co_return summary;
  }
  head = {};  // the header's storage is not needed while the stream is open
  summary.opened = true;
  try {
    co_await (write_events(stream, *state, times, chunked, summary, metrics) ||
              watch_for_hangup(stream));
  } catch (const std::exception&) {
    // Cancellation surfacing as an exception: the stream is over either way.
  }
  shut_down_socket(stream);
  co_return summary;
}

template asio::awaitable<ListenSummary> serve_listen_stream<PlainStream>(
    PlainStream&, StreamHead, std::shared_ptr<ListenStreamState>, const ListenTimes&, Metrics&);
template asio::awaitable<ListenSummary> serve_listen_stream<TlsStream>(
    TlsStream&, StreamHead, std::shared_ptr<ListenStreamState>, const ListenTimes&, Metrics&);

}  // namespace vondrel
