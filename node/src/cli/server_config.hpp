// The settings of `vondrel-node serve`, from a config file and the command
// line, checked once at start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.hpp"
#include "limits/client_network.hpp"

namespace vondrel {

// One setting as written: the option's name without leading dashes, and
// its value text. `origin` names where it came from, for error messages.
struct Setting {
  std::string name;
  std::string value;
  std::string origin;
};

struct ListenAddress {
  std::string host;  // an IP address literal, without brackets
  std::uint16_t port = 0;
};

struct ServerConfig {
  ListenAddress listen;
  std::filesystem::path data_dir;  // may stay empty with `database`
  // A postgresql:// URI: the records are kept in that PostgreSQL database,
  // shared with the slot's other node processes. Unset: SQLite in data_dir.
  std::optional<std::string> database;
  // Tokens (node/README.md, "Tokens"): the issuer's public keys (more than
  // one while the issuer's key is replaced) and the node slot this process
  // serves (1 to 99), for slot tokens; the shared secret for tokens of the
  // earlier form, which with token keys end at `legacy_tokens_until` (Unix
  // seconds, exclusive). One form at least.
  std::vector<std::filesystem::path> token_keys;
  int slot = 0;
  std::filesystem::path secret_file;  // may stay empty with token_keys
  std::optional<std::int64_t> legacy_tokens_until;
  std::vector<std::string> allowed_origins;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  std::size_t max_record_id_bytes = 256;
  std::size_t max_listeners_per_account = 100;
  // Records followed by all of an account's listen streams, and by one stream.
  std::size_t max_listened_records_per_account = 4096;
  std::size_t max_records_per_listen = 256;
  std::chrono::seconds keep_alive{15};
  unsigned history_versions = 10;
  std::optional<std::filesystem::path> app_dir;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  unsigned threads = 1;
  bool log_requests = true;
  // Memory held for clients (node/README.md, "Memory"): request bodies
  // being received or waiting for their store, answers waiting to be
  // written; and the threads that check bodies and read records.
  std::size_t max_waiting_body_bytes = 128 * 1024 * 1024;
  std::size_t max_waiting_answer_bytes = 128 * 1024 * 1024;
  // What one account may hold of each; unset: half, at least max-body.
  std::optional<std::size_t> max_waiting_body_bytes_per_account;
  std::optional<std::size_t> max_waiting_answer_bytes_per_account;
  std::size_t body_share() const;
  std::size_t answer_share() const;
  unsigned worker_threads = 1;
  // Current bodies of recently read records kept in memory (record_cache.hpp);
  // 0 turns the cache off.
  std::size_t read_cache_bytes = 64 * 1024 * 1024;

  // Connections: how many, for how long, and how slowly a client may send.
  std::size_t max_connections = 16384;
  std::size_t max_connections_per_address = 512;  // per IPv4 address, per IPv6 prefix
  unsigned ipv6_prefix_length = 64;
  // Reverse proxies whose X-Forwarded-For the node believes: their own
  // connections count in max_connections only, and each request they
  // forward counts, while it runs, for the client it names.
  std::vector<Network> trusted_proxies;
  std::chrono::seconds connection_lifetime{600};
  std::size_t max_requests_per_connection = 1000;
  std::chrono::seconds idle_timeout{60};
  std::chrono::seconds header_timeout{10};
  std::chrono::seconds body_timeout{10};
  std::chrono::seconds body_max_time{60};  // a body's whole time, whatever its rate
  std::size_t body_min_rate = 4 * 1024;    // bytes per second, after body_timeout
  std::chrono::seconds listen_write_timeout{30};

  // Disk: history by bytes, each account's stores per minute and total.
  std::uint64_t history_bytes = 32 * 1024 * 1024;  // bytes of earlier versions kept per record
  std::uint64_t account_stores_per_minute = 600;
  std::uint64_t account_bytes_per_minute = 256 * 1024 * 1024;  // at least max_body_bytes
  // Bytes of current and earlier versions each account may keep in all
  // (account_usage.hpp); 0: no quota. At least max_body_bytes.
  std::uint64_t account_quota = 1024ull * 1024 * 1024;
  std::optional<ListenAddress> metrics_listen;  // /metrics is served only there; off when unset
};

// The names `serve` accepts, as options (`--name VALUE`) and as config file
// keys, and whether a name may be given more than once.
struct SettingName {
  std::string_view name;
  bool repeatable;
  std::string_view help;
};
const std::vector<SettingName>& server_setting_names();

// Reads a config file of `name = value` lines; blank lines and lines whose
// first non-blank character is '#' are skipped. Fails on a line without '=',
// an unknown name, or an empty value, naming the file and line.
Result<std::vector<Setting>> read_config_file(const std::filesystem::path& path);

// Builds the configuration: the defaults, then `from_file`, then
// `from_command_line` (a later value replaces an earlier one; for
// allow-origin, the command line's list replaces the file's). Checks every
// value and that listen, data and secret-file are present.
Result<ServerConfig> build_server_config(const std::vector<Setting>& from_file,
                                         const std::vector<Setting>& from_command_line);

// The account quota `settings` set (the last account-quota among them),
// the default when none does; fails on a value serve would refuse.
Result<std::uint64_t> account_quota_setting(const std::vector<Setting>& settings);

// Parses "HOST:PORT" with HOST an IPv4 literal, "localhost", or an IPv6
// literal in brackets.
Result<ListenAddress> parse_listen_address(std::string_view text);

// True for "scheme://host[:port]" with nothing after the authority.
bool is_origin(std::string_view text);

}  // namespace vondrel
