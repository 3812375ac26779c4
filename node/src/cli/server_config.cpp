#include "cli/server_config.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>
#include <tuple>

#include "auth/token.hpp"
#include "common/ascii.hpp"

namespace vondrel {
namespace {

// PostgresRecordStore::kMaxRecordIdBytes, without the store's headers.
constexpr std::size_t kMaxPostgresRecordIdBytes = 7680;

Result<std::uint64_t> parse_unsigned(const Setting& s, std::uint64_t min, std::uint64_t max) {
  const std::string_view text = s.value;
  std::uint64_t value = 0;
  if (text.empty() || text.size() > 12)
    return Error{s.origin + ": " + s.name + " must be a whole number"};
  for (char c : text) {
    if (c < '0' || c > '9') return Error{s.origin + ": " + s.name + " must be a whole number"};
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value < min || value > max) {
    return Error{s.origin + ": " + s.name + " must be between " + std::to_string(min) + " and " +
                 std::to_string(max)};
  }
  return value;
}

// A byte count: digits with an optional K/KiB, M/MiB or G/GiB suffix (powers of 1024).
Result<std::uint64_t> parse_size(const Setting& s, std::uint64_t min, std::uint64_t max) {
  std::string_view text = s.value;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const std::string_view suffix = text.substr(digits);
  std::uint64_t unit = 1;
  if (suffix.empty()) {
    unit = 1;
  } else if (equals_ignoring_ascii_case(suffix, "k") || equals_ignoring_ascii_case(suffix, "kib")) {
    unit = 1024;
  } else if (equals_ignoring_ascii_case(suffix, "m") || equals_ignoring_ascii_case(suffix, "mib")) {
    unit = 1024 * 1024;
  } else if (equals_ignoring_ascii_case(suffix, "g") || equals_ignoring_ascii_case(suffix, "gib")) {
    unit = 1024ull * 1024 * 1024;
  } else {
    return Error{s.origin + ": " + s.name + " must be a byte count such as 16777216, 64K or 16M"};
  }
  Setting number = s;
  number.value = std::string(text.substr(0, digits));
  auto value = parse_unsigned(number, 0, std::numeric_limits<std::uint32_t>::max());
  if (!value)
    return Error{s.origin + ": " + s.name + " must be a byte count such as 16777216, 64K or 16M"};
  const std::uint64_t bytes = *value * unit;
  if (bytes < min || bytes > max) {
    return Error{s.origin + ": " + s.name + " must be between " + std::to_string(min) + " and " +
                 std::to_string(max) + " bytes"};
  }
  return bytes;
}

// A date YYYY-MM-DD (UTC); the result is the Unix time its day ends, so a
// date names the last day something still holds.
Result<std::int64_t> parse_last_day(const Setting& s) {
  const Error bad{s.origin + ": " + s.name + " must be a date YYYY-MM-DD"};
  const std::string& v = s.value;
  if (v.size() != 10 || v[4] != '-' || v[7] != '-') return bad;
  int parts[3] = {0, 0, 0};
  for (int k = 0, at = 0; k < 3; ++k, ++at) {
    const int digits = k == 0 ? 4 : 2;
    for (int d = 0; d < digits; ++d, ++at) {
      const char c = v[static_cast<std::size_t>(at)];
      if (c < '0' || c > '9') return bad;
      parts[k] = parts[k] * 10 + (c - '0');
    }
  }
  const std::chrono::year_month_day day{std::chrono::year(parts[0]),
                                        std::chrono::month(static_cast<unsigned>(parts[1])),
                                        std::chrono::day(static_cast<unsigned>(parts[2]))};
  if (!day.ok()) return bad;
  const auto next = std::chrono::sys_days(day) + std::chrono::days(1);
  return std::chrono::duration_cast<std::chrono::seconds>(next.time_since_epoch()).count();
}

Result<bool> parse_bool(const Setting& s) {
  if (s.value == "true" || s.value == "yes" || s.value == "on" || s.value == "1") return true;
  if (s.value == "false" || s.value == "no" || s.value == "off" || s.value == "0") return false;
  return Error{s.origin + ": " + s.name + " must be true or false"};
}

bool is_known_name(std::string_view name) {
  const auto& names = server_setting_names();
  return std::any_of(names.begin(), names.end(),
                     [&](const SettingName& n) { return n.name == name; });
}

// The connection limits; nullopt when `s` is not one of them.
std::optional<Status> apply_connection_limit(ServerConfig& config, const Setting& s) {
  const auto seconds = [&](std::chrono::seconds& into, std::uint64_t max) -> Status {
    auto n = parse_unsigned(s, 1, max);
    if (!n) return n.error();
    into = std::chrono::seconds(*n);
    return Status::success();
  };
  const auto count = [&](std::size_t& into) -> Status {
    auto n = parse_unsigned(s, 1, 10000000);
    if (!n) return n.error();
    into = *n;
    return Status::success();
  };
  if (s.name == "max-connections") return count(config.max_connections);
  if (s.name == "max-connections-per-address") return count(config.max_connections_per_address);
  if (s.name == "ipv6-prefix-length") {
    auto n = parse_unsigned(s, 32, 128);
    if (!n) return n.error();
    config.ipv6_prefix_length = static_cast<unsigned>(*n);
    return Status::success();
  }
  if (s.name == "trusted-proxy") {
    auto network = parse_network(s.value);
    if (!network) return Error{s.origin + ": trusted-proxy: " + network.error().message};
    config.trusted_proxies.push_back(*network);
    return Status::success();
  }
  if (s.name == "connection-lifetime") return seconds(config.connection_lifetime, 7 * 86400);
  if (s.name == "max-requests-per-connection") return count(config.max_requests_per_connection);
  if (s.name == "idle-timeout") return seconds(config.idle_timeout, 3600);
  if (s.name == "header-timeout") return seconds(config.header_timeout, 600);
  if (s.name == "body-timeout") return seconds(config.body_timeout, 3600);
  if (s.name == "body-max-time") return seconds(config.body_max_time, 86400);
  if (s.name == "listen-write-timeout") return seconds(config.listen_write_timeout, 3600);
  if (s.name == "body-min-rate") {
    auto bytes = parse_size(s, 1, 1024ull * 1024 * 1024);
    if (!bytes) return bytes.error();
    config.body_min_rate = *bytes;
    return Status::success();
  }
  return std::nullopt;
}

Status apply(ServerConfig& config, const Setting& s) {
  const std::string& v = s.value;
  if (auto applied = apply_connection_limit(config, s)) return *applied;
  if (s.name == "listen") {
    auto address = parse_listen_address(v);
    if (!address) return Error{s.origin + ": " + address.error().message};
    config.listen = *address;
  } else if (s.name == "data") {
    config.data_dir = v;
  } else if (s.name == "database") {
    if (!v.starts_with("postgresql://") && !v.starts_with("postgres://")) {
      return Error{s.origin + ": database must be a postgresql:// URI"};
    }
    config.database = v;
  } else if (s.name == "secret-file") {
    config.secret_file = v;
  } else if (s.name == "token-key") {
    config.token_keys.push_back(v);
  } else if (s.name == "slot") {
    auto n = parse_unsigned(s, 1, kMaxSlot);
    if (!n) return n.error();
    config.slot = static_cast<int>(*n);
  } else if (s.name == "legacy-tokens-until") {
    auto until = parse_last_day(s);
    if (!until) return until.error();
    config.legacy_tokens_until = *until;
  } else if (s.name == "allow-origin") {
    if (v == "*" || v == "null") {
      return Error{s.origin + ": allow-origin takes exact origins; '" + v +
                   "' would admit any page"};
    }
    if (!is_origin(v)) {
      return Error{s.origin + ": '" + v + "' is not an origin of the form scheme://host[:port]"};
    }
    if (std::find(config.allowed_origins.begin(), config.allowed_origins.end(), v) ==
        config.allowed_origins.end()) {
      config.allowed_origins.push_back(v);
    }
  } else if (s.name == "max-body") {
    auto bytes = parse_size(s, 1024, 1024ull * 1024 * 1024);
    if (!bytes) return bytes.error();
    config.max_body_bytes = *bytes;
  } else if (s.name == "max-record-id") {
    auto n = parse_unsigned(s, 1, 65536);
    if (!n) return n.error();
    config.max_record_id_bytes = *n;
  } else if (s.name == "max-listeners-per-account") {
    auto n = parse_unsigned(s, 1, 1000000);
    if (!n) return n.error();
    config.max_listeners_per_account = *n;
  } else if (s.name == "max-listened-records-per-account") {
    auto n = parse_unsigned(s, 1, 100000000);
    if (!n) return n.error();
    config.max_listened_records_per_account = *n;
  } else if (s.name == "max-records-per-listen") {
    auto n = parse_unsigned(s, 1, 65536);
    if (!n) return n.error();
    config.max_records_per_listen = *n;
  } else if (s.name == "keep-alive") {
    auto n = parse_unsigned(s, 1, 3600);
    if (!n) return n.error();
    config.keep_alive = std::chrono::seconds(*n);
  } else if (s.name == "history") {
    auto n = parse_unsigned(s, 0, 1000);
    if (!n) return n.error();
    config.history_versions = static_cast<unsigned>(*n);
  } else if (s.name == "serve-app") {
    config.app_dir = v;
  } else if (s.name == "tls-cert") {
    config.tls_cert = v;
  } else if (s.name == "tls-key") {
    config.tls_key = v;
  } else if (s.name == "threads") {
    auto n = parse_unsigned(s, 1, 64);
    if (!n) return n.error();
    config.threads = static_cast<unsigned>(*n);
  } else if (s.name == "log-requests") {
    auto b = parse_bool(s);
    if (!b) return b.error();
    config.log_requests = *b;
  } else if (s.name == "max-waiting-bodies") {
    auto bytes = parse_size(s, 1024, 64ull * 1024 * 1024 * 1024);
    if (!bytes) return bytes.error();
    config.max_waiting_body_bytes = *bytes;
  } else if (s.name == "max-waiting-answers") {
    auto bytes = parse_size(s, 1024, 64ull * 1024 * 1024 * 1024);
    if (!bytes) return bytes.error();
    config.max_waiting_answer_bytes = *bytes;
  } else if (s.name == "max-waiting-bodies-per-account" ||
             s.name == "max-waiting-answers-per-account") {
    auto bytes = parse_size(s, 1024, 64ull * 1024 * 1024 * 1024);
    if (!bytes) return bytes.error();
    (s.name == "max-waiting-bodies-per-account" ? config.max_waiting_body_bytes_per_account
                                                : config.max_waiting_answer_bytes_per_account) =
        *bytes;
  } else if (s.name == "worker-threads") {
    auto n = parse_unsigned(s, 1, 64);
    if (!n) return n.error();
    config.worker_threads = static_cast<unsigned>(*n);
  } else if (s.name == "read-cache") {
    auto bytes = parse_size(s, 0, 64ull * 1024 * 1024 * 1024);
    if (!bytes) return bytes.error();
    config.read_cache_bytes = *bytes;
  } else if (s.name == "history-bytes") {
    auto bytes = parse_size(s, 0, 1ull << 40);
    if (!bytes) return bytes.error();
    config.history_bytes = *bytes;
  } else if (s.name == "account-stores-per-minute") {
    auto n = parse_unsigned(s, 1, 1000000000);
    if (!n) return n.error();
    config.account_stores_per_minute = *n;
  } else if (s.name == "account-bytes-per-minute") {
    auto bytes = parse_size(s, 1024, 1ull << 50);
    if (!bytes) return bytes.error();
    config.account_bytes_per_minute = *bytes;
  } else if (s.name == "account-quota") {
    auto bytes = parse_size(s, 0, 1ull << 50);
    if (!bytes) return bytes.error();
    config.account_quota = *bytes;
  } else if (s.name == "metrics-listen") {
    auto address = parse_listen_address(v);
    if (!address) return Error{s.origin + ": " + address.error().message};
    config.metrics_listen = *address;
  } else {
    return Error{s.origin + ": unknown setting '" + s.name + "'"};
  }
  return Status::success();
}

}  // namespace

const std::vector<SettingName>& server_setting_names() {
  static const std::vector<SettingName> names = {
      {"listen", false, "ADDR:PORT to listen on; port 0 picks a free port (required)"},
      {"data", false,
       "folder holding this node's SQLite database (required unless --database is given)"},
      {"database", false,
       "postgresql://USER@HOST:PORT/DB: keep the records in PostgreSQL, shared by the slot's "
       "node processes (default: SQLite in --data); a password is best kept in PGPASSFILE"},
      {"token-key", true,
       "the token issuer's public key (PEM): this node accepts slot tokens for --slot signed "
       "with its private key; a second one while the issuer's key is replaced"},
      {"slot", false, "the node slot this process serves, 1 to 99 (required with --token-key)"},
      {"secret-file", false,
       "the deployment's shared token secret: tokens of the earlier form (one of --token-key "
       "and --secret-file is required)"},
      {"legacy-tokens-until", false,
       "YYYY-MM-DD (UTC): the last day tokens of the earlier form are accepted beside "
       "--token-key (required when both are given)"},
      {"allow-origin", true,
       "a page origin admitted cross-origin, exactly as scheme://host[:port]"},
      {"max-body", false, "largest request body, e.g. 16M (default 16M)"},
      {"max-record-id", false, "longest record id in bytes (default 256)"},
      {"max-listeners-per-account", false, "open listen streams per account (default 100)"},
      {"max-listened-records-per-account", false,
       "records followed by all of an account's listen streams (default 4096)"},
      {"max-records-per-listen", false,
       "records one listen stream may follow with recordIds (default 256)"},
      {"keep-alive", false,
       "seconds between keep-alive comments on idle listen streams (default 15)"},
      {"history", false, "earlier versions kept per record (default 10)"},
      {"serve-app", false, "folder served at /app"},
      {"tls-cert", false, "certificate chain file (PEM) to serve HTTPS"},
      {"tls-key", false, "private key file (PEM) to serve HTTPS"},
      {"threads", false, "event-loop threads (default: the number of processors, at most 8)"},
      {"log-requests", false, "one log line per request: true or false (default true)"},
      {"max-waiting-bodies", false,
       "request bodies held in memory at once, in all, e.g. 128M (default 128M)"},
      {"max-waiting-answers", false,
       "answers held in memory until written, in all, e.g. 128M (default 128M)"},
      {"max-waiting-bodies-per-account", false,
       "of those request bodies, what one account may hold (default: half, at least "
       "max-body)"},
      {"max-waiting-answers-per-account", false,
       "of those answers, what one account may hold (default: half, at least max-body)"},
      {"worker-threads", false,
       "threads checking bodies and reading records (default: as --threads)"},
      {"read-cache", false,
       "current records kept in memory for reads, e.g. 64M; 0 turns it off (default 64M)"},
      {"max-connections", false, "open client connections in all (default 16384)"},
      {"max-connections-per-address", false,
       "open client connections per IPv4 address or IPv6 prefix (default 512)"},
      {"ipv6-prefix-length", false,
       "the IPv6 prefix counted as one client address, 32 to 128 (default 64)"},
      {"trusted-proxy", true,
       "ADDRESS[/PREFIX] of a reverse proxy whose X-Forwarded-For names the client: its "
       "connections count in max-connections only, its requests per forwarded client"},
      {"connection-lifetime", false,
       "seconds after which a connection takes no further request (default 600)"},
      {"max-requests-per-connection", false, "requests served on one connection (default 1000)"},
      {"idle-timeout", false, "seconds a connection may wait for its next request (default 60)"},
      {"header-timeout", false, "seconds a request header may take to arrive (default 10)"},
      {"body-timeout", false,
       "seconds a request body may take before body-min-rate applies (default 10)"},
      {"body-max-time", false,
       "seconds a request body may take in all, whatever its rate (default 60)"},
      {"body-min-rate", false,
       "slowest average request body, bytes per second, e.g. 4K (default 4K)"},
      {"listen-write-timeout", false,
       "seconds a listen stream's write may stay undelivered (default 30)"},
      {"history-bytes", false, "bytes of earlier versions kept per record, e.g. 32M (default 32M)"},
      {"account-stores-per-minute", false, "stores one account may make per minute (default 600)"},
      {"account-bytes-per-minute", false,
       "bytes one account may store per minute, at least max-body (default 256M)"},
      {"account-quota", false,
       "bytes of current and earlier versions one account may keep, at least max-body; "
       "0: no quota (default 1G)"},
      {"metrics-listen", false,
       "ADDR:PORT serving /metrics, e.g. 127.0.0.1:9401 (default: not served)"},
  };
  return names;
}

Result<std::vector<Setting>> read_config_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return Error{"cannot read config file " + path.string()};
  std::vector<Setting> settings;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string where = path.string() + ":" + std::to_string(number);
    const std::string_view text = trim_blanks(line);
    if (text.empty() || text.front() == '#') continue;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) return Error{where + ": expected `name = value`"};
    Setting s{std::string(trim_blanks(text.substr(0, equals))),
              std::string(trim_blanks(text.substr(equals + 1))), where};
    if (!is_known_name(s.name)) return Error{where + ": unknown setting '" + s.name + "'"};
    if (s.value.empty()) return Error{where + ": " + s.name + " has no value"};
    settings.push_back(std::move(s));
  }
  return settings;
}

Result<ServerConfig> build_server_config(const std::vector<Setting>& from_file,
                                         const std::vector<Setting>& from_command_line) {
  ServerConfig config;
  config.threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  config.worker_threads = config.threads;
  const bool command_line_origins =
      std::any_of(from_command_line.begin(), from_command_line.end(),
                  [](const Setting& s) { return s.name == "allow-origin"; });
  for (const auto& s : from_file) {
    if (s.name == "allow-origin" && command_line_origins) continue;
    if (Status st = apply(config, s); !st) return st.error();
  }
  for (const auto& s : from_command_line) {
    if (Status st = apply(config, s); !st) return st.error();
  }
  if (config.listen.host.empty()) return Error{"listen is required, e.g. --listen 127.0.0.1:8401"};
  if (config.data_dir.empty() && !config.database)
    return Error{"data is required, e.g. --data /var/lib/vondrel-node (or give --database)"};
  if (config.database && config.max_record_id_bytes > kMaxPostgresRecordIdBytes) {
    return Error{"with database, max-record-id must be at most " +
                 std::to_string(kMaxPostgresRecordIdBytes) +
                 ": a record id travels in PostgreSQL notifications"};
  }
  const bool has_token_keys = !config.token_keys.empty();
  if (!has_token_keys && config.secret_file.empty())
    return Error{"token-key (with slot) or secret-file is required"};
  if (has_token_keys && config.slot == 0)
    return Error{"slot is required with token-key: the node slot this process serves (1 to 99)"};
  if (!has_token_keys && config.slot != 0) return Error{"slot goes with token-key"};
  if (config.legacy_tokens_until && config.secret_file.empty())
    return Error{"legacy-tokens-until goes with secret-file"};
  if (has_token_keys && !config.secret_file.empty() && !config.legacy_tokens_until) {
    return Error{
        "with both token-key and secret-file, legacy-tokens-until is required: the last day "
        "tokens of the earlier form are accepted"};
  }
  if (config.max_waiting_body_bytes < config.max_body_bytes) {
    return Error{
        "max-waiting-bodies must be at least max-body, or the largest body could never be taken"};
  }
  if (config.max_waiting_answer_bytes < config.max_body_bytes) {
    return Error{
        "max-waiting-answers must be at least max-body, or the largest record could never be read"};
  }
  if (config.max_records_per_listen > config.max_listened_records_per_account) {
    return Error{
        "max-records-per-listen must be at most max-listened-records-per-account, or a stream of "
        "that many records could never be opened"};
  }
  if (config.body_max_time < config.body_timeout)
    return Error{"body-max-time must be at least body-timeout"};
  for (const auto& [name, share, total] :
       {std::tuple{"max-waiting-bodies-per-account", config.max_waiting_body_bytes_per_account,
                   config.max_waiting_body_bytes},
        std::tuple{"max-waiting-answers-per-account", config.max_waiting_answer_bytes_per_account,
                   config.max_waiting_answer_bytes}}) {
    if (share && (*share < config.max_body_bytes || *share > total)) {
      return Error{std::string(name) +
                   " must be at least max-body and at most the total it is a share of"};
    }
  }
  if (config.account_bytes_per_minute < config.max_body_bytes) {
    return Error{
        "account-bytes-per-minute must be at least max-body, or the largest store could never be "
        "made"};
  }
  if (config.account_quota != 0 && config.account_quota < config.max_body_bytes) {
    return Error{
        "account-quota must be 0 (no quota) or at least max-body, or the largest store could "
        "never be kept"};
  }
  if (config.tls_cert.has_value() != config.tls_key.has_value()) {
    return Error{"tls-cert and tls-key go together: give both or neither"};
  }
  return config;
}

namespace {

std::size_t share_of(std::optional<std::size_t> set, std::size_t total, std::size_t max_body) {
  if (set) return *set;
  return std::min(total, std::max(total / 2, max_body));
}

}  // namespace

std::size_t ServerConfig::body_share() const {
  return share_of(max_waiting_body_bytes_per_account, max_waiting_body_bytes, max_body_bytes);
}

std::size_t ServerConfig::answer_share() const {
  return share_of(max_waiting_answer_bytes_per_account, max_waiting_answer_bytes, max_body_bytes);
}

Result<std::uint64_t> account_quota_setting(const std::vector<Setting>& settings) {
  ServerConfig config;
  for (const auto& s : settings) {
    if (s.name != "account-quota") continue;
    if (Status st = apply(config, s); !st) return st.error();
  }
  return config.account_quota;
}

Result<ListenAddress> parse_listen_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) {
    return Error{"listen address '" + std::string(text) + "' must be ADDR:PORT"};
  }
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error{"write an IPv6 listen address in brackets, e.g. [::1]:8401"};
  }
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (ec)
    return Error{"listen address '" + std::string(text) + "' needs an IP address before the port"};
  Setting port_setting{"listen", std::string(text.substr(colon + 1)), "listen"};
  auto port = parse_unsigned(port_setting, 0, 65535);
  if (!port) return Error{"listen address '" + std::string(text) + "' has no valid port"};
  return ListenAddress{host, static_cast<std::uint16_t>(*port)};
}

bool is_origin(std::string_view text) {
  const auto separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return false;
  const std::string_view scheme = text.substr(0, separator);
  if (!(scheme[0] >= 'a' && scheme[0] <= 'z')) return false;
  for (char c : scheme) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  const std::string_view authority = text.substr(separator + 3);
  if (authority.empty()) return false;
  for (char c : authority) {
    if (c == '/' || c == '?' || c == '#' || c == '@' || static_cast<unsigned char>(c) <= 0x20 ||
        static_cast<unsigned char>(c) >= 0x7F) {
      return false;
    }
  }
  return true;
}

}  // namespace vondrel
