// One open listen stream: a 200 text/event-stream answer that stays open and
// carries "data: UPDATE\n\n" for each store of its record, preceded by
// "id: VERSION\n" when the record's version after the store is known, and
// ": keep-alive\n\n" when idle.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/api_routes.hpp"
#include "base/metrics.hpp"
#include "http/cors.hpp"
#include "listen/listen_hub.hpp"

namespace vondrel {

// The stream's side of the hub. The hub may call on_update() and on_close()
// from any thread; both only hand the news to the stream's event loop.
class ListenStreamState final : public UpdateSink,
                                public std::enable_shared_from_this<ListenStreamState> {
 public:
  // `executor` is the connection's (its event loop's); the members below are
  // used only there.
  explicit ListenStreamState(boost::asio::any_io_executor executor);

  void on_update(std::optional<std::int64_t> version) override;
  void on_close() override;

  boost::asio::steady_timer wakeup;  // waits for the next keep-alive; cancelled by news
  std::size_t pending_updates = 0;   // stores not yet written to the stream
  // Among the pending stores, one whose version is not known: the record
  // may be past every version announced so far.
  bool pending_unversioned = false;
  // The newest version announced to this stream, written or pending (0:
  // none). Announcements arrive from several threads, so an older version
  // can come after a newer one; the stream then names the newer one again,
  // which the record has reached either way.
  std::int64_t newest_version = 0;
  bool named_version = false;  // an "id:" line with a version was written
  bool closing = false;        // the node is stopping
};

// Updates that pile up while a write is under way go out together, at most
// this many events per write; the rest are dropped (a client reads the
// record once for all of them anyway).
constexpr std::size_t kMaxEventsPerWrite = 16;

// Puts into `payload` the events announcing the stores pending on `state`
// (at most kMaxEventsPerWrite) and marks them taken. Returns how many.
std::size_t take_update_events(ListenStreamState& state, std::string& payload);

// How a finished stream went, for the request log.
struct ListenSummary {
  bool opened = false;            // the 200 header was sent
  bool stalled = false;           // ended because its writes went undelivered
  std::size_t update_events = 0;  // "data: UPDATE" events written
};

// A stream's timing settings.
struct ListenTimes {
  std::chrono::seconds keep_alive;     // a comment after this long without an event
  std::chrono::seconds write_timeout;  // how long written bytes may go undelivered
};

using StreamHead = boost::beast::http::response<boost::beast::http::empty_body>;

// The header of a listen stream answering `request`: 200, text/event-stream,
// no caching, the CORS headers; chunked for HTTP/1.1, or for HTTP/1.0 a
// stream that ends with the connection.
StreamHead listen_stream_head(const Request& request, const CorsPolicy& cors);

// Writes `head` and then the stream's events until the client goes away, a
// write fails, the node stops (the stream is then ended properly, after the
// updates announced before the stop), or the client no longer takes what is
// written: a write that does not complete within `times.write_timeout`, or
// bytes that wait that long in the socket's send queue with none of them
// acknowledged (a client that stopped reading, or is gone without a word).
// Must run on the connection's event loop, with `state` registered in the hub
// for the stream's record. The connection cannot be used for another request
// afterwards.
template <class Stream>
boost::asio::awaitable<ListenSummary> serve_listen_stream(Stream& stream, StreamHead head,
                                                          std::shared_ptr<ListenStreamState> state,
                                                          const ListenTimes& times,
                                                          Metrics& metrics);

}  // namespace vondrel
