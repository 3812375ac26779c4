#include "cli/serve_command.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "auth/token_checker.hpp"
#include "base/log.hpp"
#include "http/http_server.hpp"
#include "http/metrics_listener.hpp"
#include "limits/account_quota.hpp"
#include "store/record_cache.hpp"
#include "store/record_store.hpp"

namespace vondrel {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr auto kStopDeadline = std::chrono::seconds(10);
// The exit status of a stop that did not wait for every connection: a
// second signal, or the deadline.
constexpr int kForcedStopStatus = 3;
constexpr std::string_view kDatabaseFileName = "vondrel-node.db";
constexpr std::string_view kLockFileName = "vondrel-node.lock";

int fail(std::string_view message, int status = 1) {
  log::Line("start_failed").field("error", message).emit();
  std::fprintf(stderr, "vondrel-node: %.*s\n", static_cast<int>(message.size()), message.data());
  return status;
}

// Creates the data folder (mode 0700) when missing; warns when an existing
// one is open to other users.
Status prepare_data_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec))
      return Error{"data folder " + dir.string() + " is not a folder"};
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
      log::Line("warning")
          .field("message", "the data folder can be entered by other users; chmod 700 it")
          .field("folder", dir.string())
          .field("mode", mode)
          .emit();
    }
    return Status::success();
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return Error{"cannot create data folder " + dir.string() + ": " + std::strerror(errno)};
  }
  return Status::success();
}

// Holds an exclusive lock on the data folder for the life of the process,
// so that two nodes never serve one database. Returns the descriptor.
Result<int> lock_data_dir(const fs::path& dir) {
  const fs::path lock_path = dir / kLockFileName;
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{"cannot open " + lock_path.string() + ": " + std::strerror(errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Error{"another vondrel-node is serving data folder " + dir.string()};
  }
  return fd;
}

// Thousands of open listen streams need as many descriptors: take the hard
// limit. Returns the limit in force.
rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// Descriptors kept free of client connections: the database's, the app
// folder's files, the event loop's own.
constexpr rlim_t kReservedDescriptors = 64;

// max-connections, lowered (with a warning) so that the connections cannot
// take the descriptors the node needs for everything else: beyond the
// limit a client is refused at once instead of accepts failing for all.
std::size_t connection_cap(const ServerConfig& config, rlim_t descriptors) {
  if (descriptors == RLIM_INFINITY ||
      config.max_connections + kReservedDescriptors <= descriptors) {
    return config.max_connections;
  }
  const std::size_t cap =
      descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
  log::Line("warning")
      .field("message", "max-connections lowered to fit the descriptor limit (ulimit -n)")
      .field("max_connections", cap)
      .field("descriptor_limit", static_cast<std::uint64_t>(descriptors))
      .emit();
  return std::max<std::size_t>(cap, 1);
}

Result<std::unique_ptr<asio::ssl::context>> make_tls_context(const ServerConfig& config) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                       ec);
  if (ec) return Error{"TLS: " + ec.message()};
  if (context->use_certificate_chain_file(config.tls_cert->string(), ec); ec) {
    return Error{"cannot use TLS certificate " + config.tls_cert->string() + ": " + ec.message()};
  }
  if (context->use_private_key_file(config.tls_key->string(), asio::ssl::context::pem, ec); ec) {
    return Error{"cannot use TLS key " + config.tls_key->string() + ": " + ec.message()};
  }
  return context;
}

std::string describe_endpoint(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
         std::to_string(endpoint.port());
}

// The token checker of `config`, its key files read; warns of a key file
// others may read and of a node taking only shared-secret tokens.
Result<std::unique_ptr<TokenChecker>> load_token_checker(const ServerConfig& config) {
  std::vector<VerifyKey> keys;
  for (const auto& path : config.token_keys) {
    auto loaded = VerifyKey::load(path);
    if (!loaded) return loaded.error();
    keys.push_back(std::move(*loaded));
  }
  std::optional<Secret> secret;
  if (!config.secret_file.empty()) {
    auto loaded = Secret::load(config.secret_file);
    if (!loaded) return loaded.error();
    if (loaded->readable_by_others()) {
      log::Line("warning")
          .field("message", "the secret file can be read by other users; chmod 600 it")
          .field("file", config.secret_file.string())
          .emit();
    }
    if (keys.empty()) {
      log::Line("warning")
          .field("message",
                 "tokens are checked with the shared secret only: whoever holds a node's secret "
                 "can make tokens every node accepts; move to token-key (node/README.md, Tokens)")
          .emit();
    }
    secret.emplace(std::move(*loaded));
  }
  return std::make_unique<TokenChecker>(std::move(keys), config.slot, std::move(secret),
                                        config.legacy_tokens_until);
}

}  // namespace

int run_serve(const ServeCommand& command) {
  std::vector<Setting> from_file;
  if (command.config_file) {
    auto settings = read_config_file(*command.config_file);
    if (!settings) return fail(settings.error().message, 2);
    from_file = std::move(*settings);
  }
  auto built = build_server_config(from_file, command.settings);
  if (!built) return fail(built.error().message, 2);
  const ServerConfig config = std::move(*built);
  log::set_request_lines_enabled(config.log_requests);

  auto tokens = load_token_checker(config);
  if (!tokens) return fail(tokens.error().message);
  // With PostgreSQL the data folder is optional; when given it is locked
  // all the same, so that one folder is one process.
  if (!config.data_dir.empty()) {
    if (Status st = prepare_data_dir(config.data_dir); !st) return fail(st.error().message);
    auto lock = lock_data_dir(config.data_dir);
    if (!lock) return fail(lock.error().message);
  }

  std::optional<AppFolder> app;
  if (config.app_dir) {
    auto opened = AppFolder::open(*config.app_dir);
    if (!opened) return fail(opened.error().message);
    app.emplace(std::move(*opened));
  }
  std::unique_ptr<asio::ssl::context> tls;
  if (config.tls_cert) {
    auto context = make_tls_context(config);
    if (!context) return fail(context.error().message);
    tls = std::move(*context);
  }

  RecordStoreOptions store_options;
  store_options.database_url = config.database;
  if (!config.database) store_options.sqlite_file = config.data_dir / kDatabaseFileName;
  store_options.history_versions = config.history_versions;
  store_options.history_bytes = config.history_bytes;
  store_options.account_quota = config.account_quota;
  auto store = open_record_store(store_options);
  if (!store) return fail(store.error().message);

  std::signal(SIGPIPE, SIG_IGN);
  const std::size_t max_connections = connection_cap(config, raise_descriptor_limit());

  Metrics metrics;
  (*store)->set_commit_observer(
      [&metrics](double seconds, std::size_t stores) { metrics.observe_commit(seconds, stores); });
  ListenHub hub(config.max_listeners_per_account, config.max_listened_records_per_account);
  CorsPolicy cors(config.allowed_origins);
  // Large buffers (request bodies, answers) get pages of their own that go
  // back to the system when freed, so that memory once held for many
  // bodies at once is not kept after them.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  WorkerPool workers(config.worker_threads);
  WaitingBytes waiting{MemoryBudget(config.max_waiting_body_bytes, config.body_share()),
                       MemoryBudget(config.max_waiting_answer_bytes, config.answer_share())};
  AccountQuota quota(config.account_stores_per_minute, config.account_bytes_per_minute);
  // Reads of recently read records are answered from memory. A store drops
  // the record's copy before it is acknowledged (answer_store); a change
  // made by another process is caught by the store's check that each answer
  // from memory makes first. A store without such a check keeps nothing.
  auto outside_changes = (*store)->outside_change_check();
  if (!outside_changes) return fail(outside_changes.error().message);
  RecordCache cache(*outside_changes ? config.read_cache_bytes : 0, outside_changes->get());
  NodeServices services{config,
                        **tokens,
                        **store,
                        hub,
                        cors,
                        metrics,
                        workers,
                        waiting,
                        quota,
                        cache,
                        app ? &*app : nullptr};
  ConnectionAdmission forwarded_clients(max_connections, config.max_connections_per_address,
                                        config.ipv6_prefix_length);
  if (!config.trusted_proxies.empty()) services.forwarded_clients = &forwarded_clients;

  // Changes made by other processes (restores made with `vondrel-node
  // history restore` while the node runs) reach the record's listeners like
  // a store does, without a version: the news of them does not carry one.
  ChangeHandlers changes;
  changes.on_change = [&hub, &cache](const RecordKey& key, ChangeHandlers::Kind kind) {
    cache.forget(key);
    const std::size_t told = hub.publish(key);
    if (kind == ChangeHandlers::Kind::restore) {
      log::Line("restore_announced").field("listeners", told).emit();
    }
  };
  changes.on_resync = [&hub, &cache] {
    cache.clear();
    const std::size_t told = hub.publish_all();
    log::Line("listeners_resynced").field("listeners", told).emit();
  };
  if (Status st = (*store)->watch_changes(std::move(changes)); !st) return fail(st.error().message);
  // On every way out the watch ends before the hub it tells goes.
  struct CloseStore {
    RecordStore& store;
    ~CloseStore() { store.close(); }
  } close_store{**store};

  // One event loop per thread, each run by that thread alone: the first
  // (run by this thread) also holds the acceptor, the signals and /metrics.
  // A connection stays on the loop it was given; what other threads hand it
  // (a worker's result, a commit, an announcement) is posted to that loop.
  asio::io_context io(1);
  std::vector<std::unique_ptr<asio::io_context>> other_loops;
  std::vector<asio::io_context*> loops{&io};
  for (unsigned i = 1; i < config.threads; ++i) {
    other_loops.push_back(std::make_unique<asio::io_context>(1));
    loops.push_back(other_loops.back().get());
  }
  // The other loops may have no connection for a while: they run until the
  // node has stopped.
  using LoopWork = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<LoopWork> keep_running;
  for (auto& loop : other_loops) keep_running.push_back(asio::make_work_guard(*loop));
  const auto stop_loops = [&] {
    io.stop();
    for (auto& loop : other_loops) loop->stop();
  };
  HttpServer server(io, loops, services, tls.get(), max_connections);
  auto bound = server.bind(config.listen);
  if (!bound) return fail(bound.error().message);
  std::optional<MetricsListener> metrics_listener;
  std::optional<asio::ip::tcp::endpoint> metrics_bound;
  if (config.metrics_listen) {
    metrics_listener.emplace(io, services);
    auto endpoint = metrics_listener->bind(*config.metrics_listen);
    if (!endpoint) return fail(endpoint.error().message);
    metrics_bound = *endpoint;
  }

  bool forced = false;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer drain_timer(io);
  std::function<void(const boost::system::error_code&, int)> on_signal;
  on_signal = [&](const boost::system::error_code& error, int signal_number) {
    if (error) return;
    if (services.stopping.exchange(true)) {
      // A second signal: stop now.
      forced = true;
      stop_loops();
      return;
    }
    log::Line("stopping").field("signal", signal_number == SIGTERM ? "SIGTERM" : "SIGINT").emit();
    server.begin_stop();
    if (metrics_listener) metrics_listener->begin_stop();
    signals.async_wait(on_signal);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
          while (server.open_connections() > 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
              log::Line("stop_deadline")
                  .field("open_connections", server.open_connections())
                  .emit();
              forced = true;
              stop_loops();
              co_return;
            }
            drain_timer.expires_after(std::chrono::milliseconds(20));
            co_await drain_timer.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          signals.cancel();
          for (auto& work : keep_running) work.reset();
        },
        asio::detached);
  };
  signals.async_wait(on_signal);
  server.start();
  if (metrics_listener) metrics_listener->start();

  const std::string where = describe_endpoint(*bound);
  // Before "listening on", which tells a supervisor that the node is up.
  if (metrics_bound) std::cout << "metrics on " << describe_endpoint(*metrics_bound) << std::endl;
  std::cout << "listening on " << where << std::endl;
  log::Line("started")
      .field("listen", where)
      .field("tls", tls != nullptr)
      .field("data", config.data_dir.string())
      .field("store", config.database ? "postgresql" : "sqlite")
      .field("threads", config.threads)
      .field("worker_threads", config.worker_threads)
      .field("allowed_origins", config.allowed_origins.size())
      .field("history", config.history_versions)
      .field("max_connections", max_connections)
      .field("metrics", metrics_bound ? describe_endpoint(*metrics_bound) : std::string("off"))
      .emit();

  std::vector<std::thread> threads;
  for (auto& loop : other_loops) threads.emplace_back([&loop] { loop->run(); });
  io.run();
  for (auto& thread : threads) thread.join();
  workers.join();

  // Every request is answered; let the writer finish what it holds.
  (*store)->close();
  log::Line("stopped").field("forced", forced).emit();
  if (forced) {
    // Coroutines cut off by the deadline still reference the services:
    // leave without unwinding them. The database is closed by now.
    std::fflush(nullptr);
    std::_Exit(kForcedStopStatus);
  }
  return 0;
}

}  // namespace vondrel
