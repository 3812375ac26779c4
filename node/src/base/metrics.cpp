#include "base/metrics.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vondrel {
namespace {

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// One sample line: name, optional {labels}, the value's text.
void append_sample(std::string& out, std::string_view name, std::string_view labels,
                   std::string_view value) {
  out.append(name);
  if (!labels.empty()) {
    out.push_back('{');
    out.append(labels);
    out.push_back('}');
  }
  out.push_back(' ');
  out.append(value);
  out.push_back('\n');
}

void append_line(std::string& out, std::string_view name, std::string_view labels, double value) {
  char number[48];
  std::snprintf(number, sizeof number, "%.9g", value);
  append_sample(out, name, labels, number);
}

void append_line(std::string& out, std::string_view name, std::string_view labels,
                 std::uint64_t value) {
  append_sample(out, name, labels, std::to_string(value));
}

void append_header(std::string& out, std::string_view name, std::string_view type,
                   std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

}  // namespace

std::string_view route_label(Route route) {
  switch (route) {
    case Route::get_current:
      return "getcurrent";
    case Route::store:
      return "hereyouare";
    case Route::listen:
      return "listen";
    case Route::preflight:
      return "preflight";
    case Route::healthz:
      return "healthz";
    case Route::metrics:
      return "metrics";
    case Route::app:
      return "app";
    case Route::unknown:
      return "unknown";
    case Route::count_:
      break;
  }
  return "unknown";
}

Metrics::Metrics() : start_time_seconds_(unix_seconds_now()) {}

void Metrics::count_request(Route route, unsigned status) {
  const auto r = static_cast<std::size_t>(route);
  if (r >= requests_.size() || status >= kStatusSlots) return;
  requests_[r][status].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::count_store(std::size_t body_bytes) {
  stores_.fetch_add(1, std::memory_order_relaxed);
  store_bytes_.fetch_add(body_bytes, std::memory_order_relaxed);
}

void Metrics::count_read(std::size_t body_bytes) {
  reads_.fetch_add(1, std::memory_order_relaxed);
  read_bytes_.fetch_add(body_bytes, std::memory_order_relaxed);
}

void Metrics::count_cached_read() { cached_reads_.fetch_add(1, std::memory_order_relaxed); }

void Metrics::count_update_events(std::size_t events) {
  update_events_.fetch_add(events, std::memory_order_relaxed);
}

void Metrics::observe_commit(double seconds, std::size_t stores) {
  std::size_t bucket = 0;
  while (bucket < kCommitBuckets.size() && seconds > kCommitBuckets[bucket]) ++bucket;
  commit_buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  commit_count_.fetch_add(1, std::memory_order_relaxed);
  commit_nanoseconds_.fetch_add(static_cast<std::uint64_t>(seconds * 1e9),
                                std::memory_order_relaxed);
  committed_stores_.fetch_add(stores, std::memory_order_relaxed);
}

void Metrics::connection_opened() {
  open_connections_.fetch_add(1, std::memory_order_relaxed);
  connections_total_.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::connection_closed() { open_connections_.fetch_sub(1, std::memory_order_relaxed); }

void Metrics::count_refused_connection(bool per_address) {
  (per_address ? refused_per_address_ : refused_total_).fetch_add(1, std::memory_order_relaxed);
}

void Metrics::count_idle_connection_closed() {
  idle_closed_for_room_.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::count_accept_error() { accept_errors_.fetch_add(1, std::memory_order_relaxed); }

void Metrics::count_stalled_listen_stream() {
  stalled_listen_streams_.fetch_add(1, std::memory_order_relaxed);
}
void Metrics::count_disk_full_refusal() {
  disk_full_refusals_.fetch_add(1, std::memory_order_relaxed);
}

std::string Metrics::render(const MetricsSample& sample) const {
  std::string out;
  out.reserve(4096);

  append_header(out, "vondrel_http_requests_total", "counter",
                "HTTP requests answered, by route and status.");
  for (std::size_t r = 0; r < requests_.size(); ++r) {
    for (unsigned status = 0; status < kStatusSlots; ++status) {
      const std::uint64_t n = requests_[r][status].load(std::memory_order_relaxed);
      if (n == 0) continue;
      const std::string labels = "route=\"" + std::string(route_label(static_cast<Route>(r))) +
                                 "\",status=\"" + std::to_string(status) + "\"";
      append_line(out, "vondrel_http_requests_total", labels, n);
    }
  }

  append_header(out, "vondrel_stores_total", "counter", "Stores committed and acknowledged.");
  append_line(out, "vondrel_stores_total", "", stores_.load());
  append_header(out, "vondrel_store_bytes_total", "counter", "Bytes of record parts stored.");
  append_line(out, "vondrel_store_bytes_total", "", store_bytes_.load());
  append_header(out, "vondrel_reads_total", "counter", "Reads of a record's current parts.");
  append_line(out, "vondrel_reads_total", "", reads_.load());
  append_header(out, "vondrel_read_bytes_total", "counter",
                "Bytes of record parts answered to reads.");
  append_line(out, "vondrel_read_bytes_total", "", read_bytes_.load());

  append_header(out, "vondrel_listen_streams_open", "gauge", "Listen streams open now.");
  append_line(out, "vondrel_listen_streams_open", "",
              static_cast<std::uint64_t>(sample.open_listen_streams));
  append_header(out, "vondrel_listen_update_events_total", "counter",
                "UPDATE events written to listen streams.");
  append_line(out, "vondrel_listen_update_events_total", "", update_events_.load());

  append_header(out, "vondrel_connections_open", "gauge", "Client connections open now.");
  append_line(out, "vondrel_connections_open", "",
              static_cast<std::uint64_t>(std::max<std::int64_t>(0, open_connections_.load())));
  append_header(out, "vondrel_connections_total", "counter", "Client connections accepted.");
  append_line(out, "vondrel_connections_total", "", connections_total_.load());
  append_header(out, "vondrel_connections_refused_total", "counter",
                "Connections refused at accept, by the limit they were over.");
  append_line(out, "vondrel_connections_refused_total", "limit=\"max-connections\"",
              refused_total_.load());
  append_line(out, "vondrel_connections_refused_total", "limit=\"max-connections-per-address\"",
              refused_per_address_.load());
  append_header(out, "vondrel_idle_connections_closed_total", "counter",
                "Idle connections closed to make room for new ones when every place was taken.");
  append_line(out, "vondrel_idle_connections_closed_total", "", idle_closed_for_room_.load());
  append_header(out, "vondrel_accept_errors_total", "counter",
                "Accepts that failed, e.g. out of descriptors.");
  append_line(out, "vondrel_accept_errors_total", "", accept_errors_.load());
  append_header(out, "vondrel_listen_streams_stalled_total", "counter",
                "Listen streams ended because their writes went undelivered.");
  append_line(out, "vondrel_listen_streams_stalled_total", "", stalled_listen_streams_.load());

  append_header(out, "vondrel_disk_full_refusals_total", "counter",
                "Stores refused with 507 because the node's disk was full.");
  append_line(out, "vondrel_disk_full_refusals_total", "", disk_full_refusals_.load());

  append_header(out, "vondrel_store_queue_depth", "gauge", "Stores waiting for the writer.");
  append_line(out, "vondrel_store_queue_depth", "",
              static_cast<std::uint64_t>(sample.queued_writes));

  append_header(
      out, "vondrel_waiting_body_bytes", "gauge",
      "Bytes of request bodies held now, from their header until their store is answered.");
  append_line(out, "vondrel_waiting_body_bytes", "",
              static_cast<std::uint64_t>(sample.waiting_body_bytes));
  append_header(out, "vondrel_waiting_answer_bytes", "gauge",
                "Bytes of answers held now until they are written.");
  append_line(out, "vondrel_waiting_answer_bytes", "",
              static_cast<std::uint64_t>(sample.waiting_answer_bytes));

  append_header(out, "vondrel_read_cache_bytes", "gauge",
                "Bytes of current records kept in memory for reads.");
  append_line(out, "vondrel_read_cache_bytes", "",
              static_cast<std::uint64_t>(sample.read_cache_bytes));
  append_header(out, "vondrel_read_cache_hits_total", "counter",
                "Reads answered from the records kept in memory.");
  append_line(out, "vondrel_read_cache_hits_total", "", cached_reads_.load());

  append_header(out, "vondrel_commit_seconds", "histogram",
                "Duration of one group commit, fsync included.");
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b < kCommitBuckets.size(); ++b) {
    cumulative += commit_buckets_[b].load();
    char bound[32];
    std::snprintf(bound, sizeof bound, "%g", kCommitBuckets[b]);
    append_line(out, "vondrel_commit_seconds_bucket", "le=\"" + std::string(bound) + "\"",
                cumulative);
  }
  cumulative += commit_buckets_.back().load();
  append_line(out, "vondrel_commit_seconds_bucket", "le=\"+Inf\"", cumulative);
  append_line(out, "vondrel_commit_seconds_sum", "",
              static_cast<double>(commit_nanoseconds_.load()) / 1e9);
  append_line(out, "vondrel_commit_seconds_count", "", commit_count_.load());
  append_header(out, "vondrel_committed_stores_total", "counter",
                "Writes committed; divided by vondrel_commit_seconds_count, the mean group size.");
  append_line(out, "vondrel_committed_stores_total", "", committed_stores_.load());

  append_header(out, "process_start_time_seconds", "gauge",
                "Start time of the process, Unix seconds.");
  append_line(out, "process_start_time_seconds", "",
              static_cast<std::uint64_t>(start_time_seconds_));
  return out;
}

}  // namespace vondrel
