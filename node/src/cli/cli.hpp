// The command line of vondrel-node: which command to run and its options.
//
//   vondrel-node serve --listen ADDR:PORT (--data DIR | --database URI)
//       (--token-key FILE --slot N | --secret-file FILE) [--allow-origin ORIGIN]... [options]
//   vondrel-node token issue (--signing-key FILE [--slots N] | --secret-file FILE)
//       --account NAME [--days N | --expires-at UNIX_SECONDS]
//   vondrel-node signing-key create KEY_FILE PUBLIC_FILE
//   vondrel-node secret create [--if-missing] FILE
//   vondrel-node history list (--data DIR | --database URI) --record ID [--account NAME]
//   vondrel-node history restore (--data DIR | --database URI) --record ID --version N
//       [--account NAME]
//   vondrel-node quota show (--data DIR | --database URI) --account NAME
//       [--config FILE] [--account-quota BYTES]
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/server_config.hpp"
#include "common/status.hpp"

namespace vondrel {

struct ServeCommand {
  std::optional<std::string> config_file;
  std::vector<Setting> settings;  // in command-line order, config excluded
};

struct TokenIssueCommand {
  std::string signing_key;  // slot tokens, one per slot 1..slots; or
  int slots = 3;
  std::string secret_file;  // one token of the earlier form
  std::string account;
  std::optional<std::int64_t> days;
  std::optional<std::int64_t> expires_at;
};

struct SigningKeyCreateCommand {
  std::string private_path;
  std::string public_path;
};

struct SecretCreateCommand {
  std::string path;
  bool if_missing = false;  // an existing file is success, left untouched
};

struct HistoryListCommand {
  std::string data_dir;                 // the SQLite database's folder, or
  std::optional<std::string> database;  // a postgresql:// URI
  std::string record_id;
  std::optional<std::string> account;
};

struct HistoryRestoreCommand {
  std::string data_dir;  // or
  std::optional<std::string> database;
  std::string record_id;
  std::int64_t version = 0;
  std::optional<std::string> account;
};

struct QuotaShowCommand {
  std::string data_dir;  // or
  std::optional<std::string> database;
  std::string account;
  // Where the quota is read from: serve's config file, then the option;
  // neither given, the quota is not known.
  std::optional<std::string> config_file;
  std::vector<Setting> settings;
};

// `help`, `--help` or `-h`, for the whole program or one command.
struct HelpCommand {
  std::string text;
};

struct VersionCommand {};

using Command = std::variant<ServeCommand, TokenIssueCommand, SigningKeyCreateCommand,
                             SecretCreateCommand, HistoryListCommand, HistoryRestoreCommand,
                             QuotaShowCommand, HelpCommand, VersionCommand>;

// Parses argv (argv[0] is the program). Options are `--name VALUE` or
// `--name=VALUE`. The error names the problem; print it with usage_text().
Result<Command> parse_command_line(int argc, const char* const* argv);

// The program's usage summary.
std::string usage_text();

}  // namespace vondrel
