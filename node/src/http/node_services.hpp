// What every connection of a running node shares. Everything here outlives
// every connection.
#pragma once

#include <atomic>

#include "account_quota.hpp"
#include "app_folder.hpp"
#include "cors.hpp"
#include "listen_hub.hpp"
#include "memory_budget.hpp"
#include "metrics.hpp"
#include "record_cache.hpp"
#include "record_store.hpp"
#include "secret.hpp"
#include "server_config.hpp"
#include "worker_pool.hpp"

namespace vondrel {

struct NodeServices {
  const ServerConfig& config;
  const Secret& secret;
  RecordStore& store;
  ListenHub& hub;
  const CorsPolicy& cors;
  Metrics& metrics;
  WorkerPool& workers;    // body checks and record reads
  WaitingBytes& waiting;  // bounds on bodies and answers held
  AccountQuota& quota;
  RecordCache& cache;  // current records recently read; kept current by the store's writer
  const AppFolder* app = nullptr;  // null when no app folder is served
  std::atomic<bool> stopping{false};
};

}  // namespace vondrel
