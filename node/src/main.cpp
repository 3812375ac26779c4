// vondrel-node: the storage node of Vondrel Doruvu Hub.
#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>

#include "cli/cli.hpp"
#include "cli/operator_commands.hpp"
#include "cli/serve_command.hpp"

int main(int argc, char** argv) {
  using namespace vondrel;
  auto command = parse_command_line(argc, argv);
  if (!command) {
    std::fprintf(stderr, "vondrel-node: %s\n\n%s", command.error().message.c_str(),
                 usage_text().c_str());
    return 2;
  }
  return std::visit(
      [](const auto& c) -> int {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ServeCommand>) {
          return run_serve(c);
        } else if constexpr (std::is_same_v<C, TokenIssueCommand>) {
          return run_token_issue(c);
        } else if constexpr (std::is_same_v<C, SigningKeyCreateCommand>) {
          return run_signing_key_create(c);
        } else if constexpr (std::is_same_v<C, SecretCreateCommand>) {
          return run_secret_create(c);
        } else if constexpr (std::is_same_v<C, HistoryListCommand>) {
          return run_history_list(c);
        } else if constexpr (std::is_same_v<C, HistoryRestoreCommand>) {
          return run_history_restore(c);
        } else if constexpr (std::is_same_v<C, QuotaShowCommand>) {
          return run_quota_show(c);
        } else if constexpr (std::is_same_v<C, VersionCommand>) {
          std::printf("vondrel-node %s\n", VONDREL_NODE_VERSION);
          return 0;
        } else {
          std::fputs(c.text.c_str(), stdout);
          return 0;
        }
      },
      *command);
}
