// What every connection of a running node shares. Everything here outlives
// every connection.
#pragma once

#include <atomic>

#include "api/app_folder.hpp"
#include "auth/token_checker.hpp"
#include "base/metrics.hpp"
#include "base/worker_pool.hpp"
#include "cli/server_config.hpp"
#include "http/cors.hpp"
#include "limits/account_quota.hpp"
#include "limits/connection_admission.hpp"
#include "limits/memory_budget.hpp"
#include "listen/listen_hub.hpp"
#include "store/record_cache.hpp"
#include "store/record_store.hpp"

namespace vondrel {

struct NodeServices {
  const ServerConfig& config;
  const TokenChecker& tokens;
  RecordStore& store;
  ListenHub& hub;
  const CorsPolicy& cors;
  Metrics& metrics;
  WorkerPool& workers;    // body checks and record reads
  WaitingBytes& waiting;  // bounds on bodies and answers held
  AccountQuota& quota;
  RecordCache& cache;  // current records recently read; kept current by the store's writer
  const AppFolder* app = nullptr;  // null when no app folder is served
  // Requests from trusted proxies, counted per forwarded client; null when
  // no proxy is trusted.
  ConnectionAdmission* forwarded_clients = nullptr;
  std::atomic<bool> stopping{false};
};

}  // namespace vondrel
