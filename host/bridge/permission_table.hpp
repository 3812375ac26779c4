#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.hpp"
#include "web/url_allow_list.hpp"
#include "web/url_pattern.hpp"

namespace vondrel {

// One grant (or denial) of an operation: which calls it covers and which
// scope values it hands on.
struct GrantEntry {
  // Which pages: without a pattern, local pages only (served from the asset
  // origin); with one, remote pages whose address matches it.
  std::optional<UrlPattern> remote_pages;
  // Glob patterns ("*" any run of characters, "?" one character, otherwise
  // literal and case-sensitive) for the label of the calling window.
  std::vector<std::string> window_labels;
  // Glob patterns for the label of the calling web view. Every window holds
  // one web view labelled like the window, so they are matched against the
  // window's label too. An entry covers a call when any pattern of either
  // list matches.
  std::vector<std::string> webview_labels;
  // Index into the scope table, or none. An index past its end adds nothing.
  std::optional<std::size_t> scope;
};

using GrantMap = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

// Everything a permission table is made of, compiled: patterns are parsed
// before the grants are put together, so a check only matches.
struct PermissionGrants {
  GrantMap granted;                  // operation "group:operation" → its grants
  GrantMap denied;                   // same layout; a matching entry refuses the call
  std::vector<UrlAllowList> scopes;  // the scope table, by index
  std::map<std::string, UrlAllowList, std::less<>> global_scopes;  // by group, for every call
};

// One call of a page into the host, as the bridge received it. The views must
// stay valid during the check.
struct BridgeCall {
  std::string_view operation;     // "group:operation"
  std::string_view window_label;  // the window whose page made the call
  std::string_view page_url;      // the calling page's address, as the web view reports it
  std::string_view key;           // the bridge key the call carries
};

// What to do with a call.
enum class Verdict {
  kAllowed,  // run the operation with `CheckResult::scope`
  kRefused,  // reject the call's promise with `CheckResult::message`
  kDropped,  // send no reply; write `CheckResult::message` as one line on stderr
};

struct CheckResult {
  Verdict verdict = Verdict::kRefused;
  UrlAllowList scope;   // kAllowed: the scope values gathered for the operation
  std::string message;  // kRefused: the page's error text; kDropped: the notice
};

// The notice for a call that carries another key than the process's.
inline constexpr std::string_view kWrongBridgeKeyNotice =
    "bridge call dropped: it does not carry this process's bridge key";

// The page's error text for a refused call of `operation`:
// "<operation> not allowed by the permission table".
std::string refusal_text(std::string_view operation);

// The compiled grants of the bridge. Read-only once built: checks need no
// lock and may run on any thread.
class PermissionTable {
 public:
  // `asset_origin` is the asset origin without a trailing slash
  // ("vondrel://localhost"); pages on it are local, all others remote.
  PermissionTable(std::string asset_origin, PermissionGrants grants);

  // Checks one call. `process_key` is the key the host created for this
  // process; a call carrying any other key (or an empty one) is dropped
  // before anything else is looked at. Otherwise the call is refused when a
  // denied entry of its operation covers it, or when no granted entry does;
  // when allowed, the scope values of every covering granted entry and of
  // the operation's group are joined into the result.
  CheckResult check(const BridgeCall& call, std::string_view process_key) const;

  const PermissionGrants& grants() const { return grants_; }

 private:
  std::string asset_origin_;
  PermissionGrants grants_;
};

// The window capability, the only grant: to the window `window_label`, for
// local pages only, the window operations, the HTTP bridge's four operations
// (scoped to `url_allow_patterns` as the allow list, nothing denied), the
// link opener's open and the three operations of the remembered token. The
// denied table and the global scopes of the window, http, opener and token
// groups are empty. Fails when a pattern does not parse:
// "URL pattern '<pattern>' does not parse: <reason>".
Result<PermissionTable> window_capability_table(
    std::string asset_origin, std::string_view window_label,
    std::span<const std::string_view> url_allow_patterns);

// The window capability for the compiled configuration: its asset origin, its
// main window and the URL allow-list of the deployment settings.
Result<PermissionTable> compiled_permission_table();

}  // namespace vondrel
