#include "cli/cli.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <string_view>

#include "auth/token.hpp"

namespace vondrel {
namespace {

struct OptionSpec {
  std::string_view name;
  bool repeatable = false;
  bool flag = false;  // takes no value; present or not
};

struct ParsedOptions {
  std::vector<Setting> settings;  // every option, in order
  std::vector<std::string> positional;
  bool help = false;

  const Setting* find(std::string_view name) const {
    const Setting* found = nullptr;
    for (const auto& s : settings) {
      if (s.name == name) found = &s;
    }
    return found;
  }
};

Result<ParsedOptions> parse_options(std::span<const char* const> args,
                                    const std::vector<OptionSpec>& specs,
                                    std::string_view command) {
  ParsedOptions parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    if (arg.substr(0, 2) != "--" || arg.size() == 2) {
      if (!arg.empty() && arg.front() == '-') {
        return Error{std::string(command) + ": unknown option '" + std::string(arg) + "'"};
      }
      parsed.positional.emplace_back(arg);
      continue;
    }
    std::string_view name = arg.substr(2);
    std::optional<std::string> value;
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      value = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
    }
    const auto spec = std::find_if(specs.begin(), specs.end(),
                                   [&](const OptionSpec& s) { return s.name == name; });
    if (spec == specs.end()) {
      return Error{std::string(command) + ": unknown option '--" + std::string(name) + "'"};
    }
    if (spec->flag) {
      if (value)
        return Error{std::string(command) + ": --" + std::string(name) + " takes no value"};
      value = "true";
    } else if (!value) {
      if (i + 1 >= args.size())
        return Error{std::string(command) + ": --" + std::string(name) + " needs a value"};
      value = args[++i];
    }
    if (!spec->repeatable && parsed.find(name) != nullptr) {
      return Error{std::string(command) + ": --" + std::string(name) + " given more than once"};
    }
    parsed.settings.push_back(
        Setting{std::string(name), std::move(*value), "--" + std::string(name)});
  }
  return parsed;
}

Result<std::int64_t> parse_integer(const Setting& s, bool allow_negative) {
  std::string_view text = s.value;
  bool negative = false;
  if (allow_negative && !text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 15) return Error{s.origin + " needs a whole number"};
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error{s.origin + " needs a whole number"};
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

Result<std::string> required(const ParsedOptions& options, std::string_view name,
                             std::string_view command) {
  const Setting* s = options.find(name);
  if (s == nullptr || s->value.empty()) {
    return Error{std::string(command) + ": --" + std::string(name) + " is required"};
  }
  return s->value;
}

std::optional<std::string> optional_value(const ParsedOptions& options, std::string_view name) {
  const Setting* s = options.find(name);
  if (s == nullptr) return std::nullopt;
  return s->value;
}

// The store an operator command works on: --data DIR (SQLite) or --database
// URI (PostgreSQL), exactly one of them. `data` is empty for PostgreSQL.
struct StoreLocation {
  std::string data;
  std::optional<std::string> database;
};

Result<StoreLocation> store_location(const ParsedOptions& options, const std::string& command) {
  auto data = optional_value(options, "data");
  auto database = optional_value(options, "database");
  if (data.has_value() == database.has_value())
    return Error{command + ": give --data DIR or --database URI"};
  if (data && data->empty()) return Error{command + ": --data is required"};
  if (database && !database->starts_with("postgresql://") && !database->starts_with("postgres://"))
    return Error{command + ": --database must be a postgresql:// URI"};
  return StoreLocation{data.value_or(""), std::move(database)};
}

Result<Command> parse_serve(std::span<const char* const> args) {
  std::vector<OptionSpec> specs{{"config", false}};
  for (const auto& n : server_setting_names()) specs.push_back({n.name, n.repeatable});
  auto options = parse_options(args, specs, "serve");
  if (!options) return options.error();
  if (options->help) return Command{HelpCommand{usage_text()}};
  if (!options->positional.empty())
    return Error{"serve: unexpected argument '" + options->positional.front() + "'"};
  ServeCommand command;
  for (auto& s : options->settings) {
    if (s.name == "config") {
      command.config_file = s.value;
    } else {
      command.settings.push_back(std::move(s));
    }
  }
  return Command{std::move(command)};
}

Result<Command> parse_token(std::span<const char* const> args) {
  if (args.empty() || std::string_view(args[0]) != "issue") {
    return Error{"token: expected `token issue`"};
  }
  auto options = parse_options(
      args.subspan(1),
      {{"signing-key"}, {"slots"}, {"secret-file"}, {"account"}, {"days"}, {"expires-at"}},
      "token issue");
  if (!options) return options.error();
  if (options->help) return Command{HelpCommand{usage_text()}};
  if (!options->positional.empty())
    return Error{"token issue: unexpected argument '" + options->positional.front() + "'"};
  TokenIssueCommand command;
  const auto signing_key = optional_value(*options, "signing-key");
  const auto secret_file = optional_value(*options, "secret-file");
  if (signing_key.has_value() == secret_file.has_value())
    return Error{"token issue: give --signing-key or --secret-file"};
  if (signing_key) command.signing_key = *signing_key;
  if (secret_file) command.secret_file = *secret_file;
  if (const Setting* slots = options->find("slots")) {
    if (!signing_key) return Error{"token issue: --slots goes with --signing-key"};
    auto n = parse_integer(*slots, false);
    if (!n) return n.error();
    if (*n < 1 || *n > kMaxSlot) return Error{"token issue: --slots must be 1 to 99"};
    command.slots = static_cast<int>(*n);
  }
  auto account = required(*options, "account", "token issue");
  if (!account) return account.error();
  command.account = *account;
  if (const Setting* days = options->find("days")) {
    auto n = parse_integer(*days, false);
    if (!n) return n.error();
    if (*n > 36500) return Error{"token issue: --days must be at most 36500"};
    command.days = *n;
  }
  if (const Setting* at = options->find("expires-at")) {
    auto n = parse_integer(*at, false);
    if (!n) return n.error();
    command.expires_at = *n;
  }
  if (command.days && command.expires_at)
    return Error{"token issue: give --days or --expires-at, not both"};
  return Command{std::move(command)};
}

Result<Command> parse_signing_key(std::span<const char* const> args) {
  if (args.empty() || std::string_view(args[0]) != "create")
    return Error{"signing-key: expected `signing-key create KEY_FILE PUBLIC_FILE`"};
  auto options = parse_options(args.subspan(1), {}, "signing-key create");
  if (!options) return options.error();
  if (options->help) return Command{HelpCommand{usage_text()}};
  if (options->positional.size() != 2)
    return Error{"signing-key create: expected KEY_FILE and PUBLIC_FILE"};
  return Command{SigningKeyCreateCommand{options->positional[0], options->positional[1]}};
}

Result<Command> parse_secret(std::span<const char* const> args) {
  if (args.empty() || std::string_view(args[0]) != "create")
    return Error{"secret: expected `secret create FILE`"};
  auto options = parse_options(args.subspan(1), {{"if-missing", false, true}}, "secret create");
  if (!options) return options.error();
  if (options->help) return Command{HelpCommand{usage_text()}};
  if (options->positional.size() != 1) return Error{"secret create: expected one FILE"};
  return Command{
      SecretCreateCommand{options->positional.front(), options->find("if-missing") != nullptr}};
}

Result<Command> parse_history(std::span<const char* const> args) {
  if (args.empty()) return Error{"history: expected `history list` or `history restore`"};
  const std::string_view action = args[0];
  if (action != "list" && action != "restore")
    return Error{"history: expected `history list` or `history restore`"};
  const std::string command_name = "history " + std::string(action);
  std::vector<OptionSpec> specs{{"data"}, {"database"}, {"record"}, {"account"}};
  if (action == "restore") specs.push_back({"version"});
  auto options = parse_options(args.subspan(1), specs, command_name);
  if (!options) return options.error();
  if (options->help) return Command{HelpCommand{usage_text()}};
  if (!options->positional.empty())
    return Error{command_name + ": unexpected argument '" + options->positional.front() + "'"};
  auto store = store_location(*options, command_name);
  if (!store) return store.error();
  const Setting* record = options->find("record");
  if (record == nullptr) return Error{command_name + ": --record is required"};
  if (action == "list") {
    return Command{HistoryListCommand{store->data, store->database, record->value,
                                      optional_value(*options, "account")}};
  }
  const Setting* version = options->find("version");
  if (version == nullptr) return Error{command_name + ": --version is required"};
  auto n = parse_integer(*version, false);
  if (!n) return n.error();
  return Command{HistoryRestoreCommand{store->data, store->database, record->value, *n,
                                       optional_value(*options, "account")}};
}

Result<Command> parse_quota(std::span<const char* const> args) {
  if (args.empty() || std::string_view(args[0]) != "show")
    return Error{"quota: expected `quota show`"};
  const std::string command_name = "quota show";
  auto options = parse_options(args.subspan(1),
                               {{"data"}, {"database"}, {"account"}, {"config"}, {"account-quota"}},
                               command_name);
  if (!options) return options.error();
  if (options->help) return Command{HelpCommand{usage_text()}};
  if (!options->positional.empty())
    return Error{command_name + ": unexpected argument '" + options->positional.front() + "'"};
  auto store = store_location(*options, command_name);
  if (!store) return store.error();
  auto account = required(*options, "account", command_name);
  if (!account) return account.error();
  QuotaShowCommand command{
      store->data, store->database, *account, optional_value(*options, "config"), {}};
  if (const Setting* quota = options->find("account-quota")) command.settings.push_back(*quota);
  return Command{std::move(command)};
}

}  // namespace

Result<Command> parse_command_line(int argc, const char* const* argv) {
  std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  if (args.size() < 2) return Error{"no command given"};
  const std::string_view command = args[1];
  const auto rest = args.subspan(2);
  if (command == "help" || command == "--help" || command == "-h")
    return Command{HelpCommand{usage_text()}};
  if (command == "--version" || command == "version") return Command{VersionCommand{}};
  if (command == "serve") return parse_serve(rest);
  if (command == "token") return parse_token(rest);
  if (command == "signing-key") return parse_signing_key(rest);
  if (command == "secret") return parse_secret(rest);
  if (command == "history") return parse_history(rest);
  if (command == "quota") return parse_quota(rest);
  return Error{"unknown command '" + std::string(command) + "'"};
}

std::string usage_text() {
  std::string text =
      "usage:\n"
      "  vondrel-node serve --listen ADDR:PORT (--data DIR | --database URI)\n"
      "      (--token-key FILE --slot N | --secret-file FILE) [--allow-origin ORIGIN]... "
      "[options]\n"
      "  vondrel-node token issue (--signing-key FILE [--slots N] | --secret-file FILE)\n"
      "      --account NAME [--days N | --expires-at UNIX_SECONDS]\n"
      "  vondrel-node signing-key create KEY_FILE PUBLIC_FILE\n"
      "  vondrel-node secret create [--if-missing] FILE\n"
      "  vondrel-node history list (--data DIR | --database URI) --record ID [--account NAME]\n"
      "  vondrel-node history restore (--data DIR | --database URI) --record ID --version N "
      "[--account NAME]\n"
      "  vondrel-node quota show (--data DIR | --database URI) --account NAME [--config FILE]\n"
      "      [--account-quota BYTES]\n"
      "\n"
      "serve options (also `name = value` lines in --config FILE; options given here win):\n";
  for (const auto& n : server_setting_names()) {
    std::string line = "  --" + std::string(n.name);
    line.resize(std::max<std::size_t>(line.size() + 1, 30), ' ');
    text += line + std::string(n.help) + (n.repeatable ? " (repeatable)" : "") + "\n";
  }
  text +=
      "  --config FILE               read settings from FILE\n"
      "\n"
      "token issue: --days defaults to 30; --expires-at sets the expiry as Unix seconds.\n"
      "  With --signing-key it prints the account's tokens for slots 1 to --slots (default 3)\n"
      "  as one line, joined by '~': what the user enters; each node takes its slot's token.\n"
      "signing-key create: the token issuer's key pair, KEY_FILE (private, mode 0600; keep it\n"
      "  off the nodes) and PUBLIC_FILE (for every node's --token-key). Never replaces a file.\n"
      "secret create: never replaces an existing FILE; with --if-missing an existing FILE is\n"
      "  left as it is and the command succeeds (for a service's start-up step).\n"
      "history: --account selects an account's private keychain (record id `keychain`);\n"
      "  --data or --database names the store, as for serve.\n"
      "quota show: the bytes the account keeps (current and earlier versions it stored) and,\n"
      "  from serve's --config FILE and/or --account-quota, its quota.\n"
      "database: a libpq URI; its password is best not on the command line: use PGPASSFILE\n"
      "  (or PGPASSWORD, or the config file, mode 0600).\n";
  return text;
}

}  // namespace vondrel
