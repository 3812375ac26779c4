// The node's counters, served at /metrics in the Prometheus text format.
// Every counting call is thread-safe and lock-free.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vondrel {

enum class Route : std::size_t {
  get_current,
  store,
  listen,
  preflight,
  healthz,
  metrics,
  app,
  unknown,
  count_,
};

std::string_view route_label(Route route);

// Values sampled by the caller when rendering.
struct MetricsSample {
  std::size_t open_listen_streams = 0;
  std::size_t queued_writes = 0;
  std::size_t waiting_body_bytes = 0;
  std::size_t waiting_answer_bytes = 0;
  std::size_t read_cache_bytes = 0;
};

class Metrics {
 public:
  Metrics();

  void count_request(Route route, unsigned status);
  void count_store(std::size_t body_bytes);
  void count_read(std::size_t body_bytes);
  // A read answered from the cache of current records.
  void count_cached_read();
  void count_update_events(std::size_t events);
  // One group commit: how long it took and how many stores it held.
  void observe_commit(double seconds, std::size_t stores);
  void connection_opened();
  void connection_closed();
  // A connection turned away at accept: over the limit in all, or per address.
  void count_refused_connection(bool per_address);
  // An idle connection closed to make room for a new one.
  void count_idle_connection_closed();
  // An accept that failed (out of descriptors, say).
  void count_accept_error();
  // A listen stream ended because what was written to it went undelivered.
  void count_stalled_listen_stream();
  // A store refused with 507 because the disk is full.
  void count_disk_full_refusal();

  // The text for /metrics.
  std::string render(const MetricsSample& sample) const;

 private:
  static constexpr unsigned kStatusSlots = 600;
  static constexpr std::array<double, 12> kCommitBuckets = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5};

  std::array<std::array<std::atomic<std::uint64_t>, kStatusSlots>,
             static_cast<std::size_t>(Route::count_)>
      requests_{};
  std::atomic<std::uint64_t> stores_{0};
  std::atomic<std::uint64_t> store_bytes_{0};
  std::atomic<std::uint64_t> reads_{0};
  std::atomic<std::uint64_t> read_bytes_{0};
  std::atomic<std::uint64_t> cached_reads_{0};
  std::atomic<std::uint64_t> update_events_{0};
  std::array<std::atomic<std::uint64_t>, kCommitBuckets.size() + 1> commit_buckets_{};
  std::atomic<std::uint64_t> commit_count_{0};
  std::atomic<std::uint64_t> commit_nanoseconds_{0};
  std::atomic<std::uint64_t> committed_stores_{0};
  std::atomic<std::int64_t> open_connections_{0};
  std::atomic<std::uint64_t> connections_total_{0};
  std::atomic<std::uint64_t> refused_total_{0};
  std::atomic<std::uint64_t> refused_per_address_{0};
  std::atomic<std::uint64_t> idle_closed_for_room_{0};
  std::atomic<std::uint64_t> accept_errors_{0};
  std::atomic<std::uint64_t> stalled_listen_streams_{0};
  std::atomic<std::uint64_t> disk_full_refusals_{0};
  const std::int64_t start_time_seconds_;
};

}  // namespace vondrel
