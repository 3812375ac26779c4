// One open listen stream: a 200 text/event-stream answer that stays open and
// carries "data: UPDATE\n\n" for each store of its record, preceded by
// "id: VERSION\n" when the record's version after the store is known, and
// ": keep-alive\n\n" when idle.
//
// A stream that follows several records names the record of each
// announcement in a second data line, after an "id:" line that is always
// there (empty when the version is not known):
//   "id: VERSION\ndata: UPDATE\ndata: RECORD-ID\n\n"
// Stores of one record that pile up go out as one announcement; those of
// different records stay apart, in the order their records were first
// announced since the last write.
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
#include <vector>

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
  // used only there. `named_records`: the ids of the records the stream
  // follows, in the order of the keys it is subscribed with, when it names
  // them (the form for several records); empty for a stream of one record.
  explicit ListenStreamState(boost::asio::any_io_executor executor,
                             std::vector<std::string> named_records = {});

  void on_update(std::size_t record, std::optional<std::int64_t> version) override;
  void on_close() override;

  boost::asio::steady_timer wakeup;  // waits for the next keep-alive; cancelled by news
  // Stores not yet written to the stream; for a stream that names its
  // records, the records with such stores.
  std::size_t pending_updates = 0;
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

  // A stream that names its records: the fields above per record (its
  // pending stores count one, in `queue` once).
  struct RecordNews {
    std::string id;
    std::int64_t newest_version = 0;
    bool pending = false;
    bool pending_unversioned = false;
  };
  std::vector<RecordNews> records;
  // The pending records, first announced first. A vector, not a deque: an
  // empty deque already holds a block, and most streams follow one record.
  std::vector<std::size_t> queue;
};

// Updates that pile up while a write is under way go out together, at most
// this many events per write; for a stream of one record the rest are
// dropped (a client reads the record once for all of them anyway), for one
// of several they wait for the next write.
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
// for the stream's records. The connection cannot be used for another request
// afterwards.
template <class Stream>
boost::asio::awaitable<ListenSummary> serve_listen_stream(Stream& stream, StreamHead head,
                                                          std::shared_ptr<ListenStreamState> state,
                                                          const ListenTimes& times,
                                                          Metrics& metrics);

}  // namespace vondrel
