#include "cli/operator_commands.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <variant>
#include <vector>

#include "auth/secret.hpp"
#include "auth/signing_key.hpp"
#include "auth/token.hpp"
#include "cli/server_config.hpp"
#include "store/record_store.hpp"

namespace vondrel {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDefaultTokenDays = 30;
constexpr std::size_t kMaxCommandLineRecordId = 65536;

int complain(std::string_view message, int status) {
  std::fprintf(stderr, "vondrel-node: %.*s\n", static_cast<int>(message.size()), message.data());
  return status;
}

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string format_utc_millis(std::int64_t millis) {
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis % 1000));
  return buffer;
}

// The record's key for an operator command; keychains need --account.
Result<RecordKey> operator_record_key(const std::string& record_id,
                                      const std::optional<std::string>& account) {
  if (Status st = check_record_id(record_id, kMaxCommandLineRecordId); !st) return st.error();
  if (record_id == kKeychainRecordId) {
    if (!account) return Error{"`keychain` is private to each account: give --account NAME"};
    if (!is_valid_account_name(*account))
      return Error{"'" + *account + "' is not a valid account name"};
    return record_key_for(*account, record_id);
  }
  if (account)
    return Error{"--account applies only to the record `keychain`; other records are shared"};
  return record_key_for("", record_id);
}

// The store a history command names: the SQLite database in `data_dir`,
// or the PostgreSQL database `database`.
Result<std::unique_ptr<RecordStore>> open_existing_store(
    const std::string& data_dir, const std::optional<std::string>& database) {
  RecordStoreOptions options;
  if (database) {
    options.database_url = *database;
    options.connect_now = true;
  } else {
    options.sqlite_file = fs::path(data_dir) / "vondrel-node.db";
    std::error_code ec;
    if (!fs::exists(options.sqlite_file, ec)) return Error{"no node database in " + data_dir};
  }
  options.history_versions = 1000;  // restoring never drops versions the node keeps
  return open_record_store(options);
}

// What a history command works on: the record's key, its store (open), and
// its versions, newest first (never none).
struct RecordHistory {
  RecordKey key;
  std::unique_ptr<RecordStore> store;
  std::vector<RecordVersion> versions;
};

// The history of the record a history command names; the exit status, its
// complaint written, when there is none to work on.
template <class HistoryCommand>
std::variant<RecordHistory, int> open_history(const HistoryCommand& command) {
  auto key = operator_record_key(command.record_id, command.account);
  if (!key) return complain(key.error().message, 2);
  auto store = open_existing_store(command.data_dir, command.database);
  if (!store) return complain(store.error().message, 1);
  auto versions = (*store)->list_versions(*key);
  if (!versions) return complain(versions.error().message, 1);
  if (versions->empty()) return complain("the node holds nothing under that record id", 1);
  return RecordHistory{std::move(*key), std::move(*store), std::move(*versions)};
}

}  // namespace

int run_token_issue(const TokenIssueCommand& command) {
  if (!is_valid_account_name(command.account)) {
    return complain("account names are 1 to 64 characters: letters, digits and . _ @ + -", 2);
  }
  const std::int64_t now = unix_seconds_now();
  const std::int64_t expires_at = command.expires_at
                                      ? *command.expires_at
                                      : now + command.days.value_or(kDefaultTokenDays) * 86400;
  std::string line;
  if (!command.signing_key.empty()) {
    auto key = SigningKey::load(command.signing_key);
    if (!key) return complain(key.error().message, 1);
    if (key->readable_by_others()) {
      std::fprintf(stderr,
                   "vondrel-node: warning: the signing key file can be read by other users; "
                   "chmod 600 it\n");
    }
    for (int slot = 1; slot <= command.slots; ++slot) {
      const auto token = issue_slot_token(*key, command.account, expires_at, slot);
      if (!token) return complain(token.error().message, 1);
      if (slot > 1) line += kSlotTokenSeparator;
      line += token.value();
    }
  } else {
    auto secret = Secret::load(command.secret_file);
    if (!secret) return complain(secret.error().message, 1);
    const auto token = issue_token(*secret, command.account, expires_at);
    if (!token) return complain(token.error().message, 1);
    line = token.value();
  }
  if (expires_at <= now)
    std::fprintf(stderr, "vondrel-node: note: this token has already expired\n");
  std::cout << line << "\n";
  return std::cout.good() ? 0 : 1;
}

int run_signing_key_create(const SigningKeyCreateCommand& command) {
  if (Status st = create_signing_key_files(command.private_path, command.public_path); !st)
    return complain(st.error().message, 1);
  std::fprintf(stderr,
               "vondrel-node: created %s (the issuer's private key, mode 0600: keep it off the "
               "nodes) and %s (give it to every node as token-key)\n",
               command.private_path.c_str(), command.public_path.c_str());
  return 0;
}

int run_secret_create(const SecretCreateCommand& command) {
  if (command.if_missing) {
    // Whatever is there (a file, a link) is kept; serve checks it when it loads it.
    std::error_code error;
    if (fs::exists(fs::symlink_status(command.path, error))) {
      std::fprintf(stderr, "vondrel-node: %s exists; left as it is\n", command.path.c_str());
      return 0;
    }
  }
  if (Status st = create_secret_file(command.path); !st) return complain(st.error().message, 1);
  std::fprintf(stderr, "vondrel-node: created %s (mode 0600); give the same file to every node\n",
               command.path.c_str());
  return 0;
}

int run_history_list(const HistoryListCommand& command) {
  auto opened = open_history(command);
  if (const int* status = std::get_if<int>(&opened)) return *status;
  for (const auto& v : std::get<RecordHistory>(opened).versions) {
    std::cout << v.version << '\t' << format_utc_millis(v.stored_at_ms) << '\t' << v.bytes << '\t'
              << (v.current ? "current" : "earlier") << '\n';
  }
  return std::cout.good() ? 0 : 1;
}

int run_history_restore(const HistoryRestoreCommand& command) {
  auto opened = open_history(command);
  if (const int* status = std::get_if<int>(&opened)) return *status;
  const RecordHistory& history = std::get<RecordHistory>(opened);
  if (history.versions.front().version == command.version) {
    std::cout << "version " << command.version << " is already the current one\n";
    return 0;
  }
  auto restored = history.store->restore_now(history.key, command.version);
  if (!restored) return complain(restored.error().message, 1);
  std::cout << "restored version " << command.version << " as version " << *restored << '\n';
  return 0;
}

int run_quota_show(const QuotaShowCommand& command) {
  if (!is_valid_account_name(command.account))
    return complain("'" + command.account + "' is not a valid account name", 2);
  std::optional<std::uint64_t> quota;
  if (command.config_file || !command.settings.empty()) {
    std::vector<Setting> settings;
    if (command.config_file) {
      auto from_file = read_config_file(*command.config_file);
      if (!from_file) return complain(from_file.error().message, 2);
      settings = std::move(*from_file);
    }
    settings.insert(settings.end(), command.settings.begin(), command.settings.end());
    auto set = account_quota_setting(settings);
    if (!set) return complain(set.error().message, 2);
    quota = *set;
  }
  auto store = open_existing_store(command.data_dir, command.database);
  if (!store) return complain(store.error().message, 1);
  auto usage = (*store)->account_usage(command.account);
  if (!usage) return complain(usage.error().message, 1);
  std::cout << "current\t" << usage->current_bytes << "\nhistory\t" << usage->history_bytes
            << "\ntotal\t" << usage->total() << '\n';
  if (quota) {
    if (*quota == 0) {
      std::cout << "quota\tnone\n";
    } else {
      std::cout << "quota\t" << *quota << '\n';
    }
  }
  return std::cout.good() ? 0 : 1;
}

}  // namespace vondrel
