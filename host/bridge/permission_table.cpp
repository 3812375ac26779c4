/*
 * Decides whether a page's call may run, gathers the URL scopes it runs with, and builds the grant
 * table for the main window. A call must first carry the process's key; then denied entries are
 * tried, then granted ones, and the scopes of the covering entries are joined with that of the
 * operation's group. Entries name their scope by index, so the scope list and the grants have to
 * be built together.
 */
#include "bridge/permission_table.hpp"

#include "app/app_config.hpp"
#include "assets/asset_origin.hpp"
#include "bridge/operations.hpp"
#include "web/deployment_scopes.hpp"

namespace vondrel {
namespace {

// "*" any run of characters, "?" one character, everything else literal.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Matches greedily and remembers only the latest "*". With "ma*n" and "main", the star first
  // takes nothing; "n" against "i" fails, so the star takes "i" and matching resumes at "n", which
  // fits.
  std::size_t p = 0, l = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (star != std::string_view::npos) {
      // Lets the last star swallow one more character and retries the pattern right behind it.
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Compares every byte whatever the first difference, so that the time taken
// does not tell a caller how much of a guessed key was right.
bool same_key(std::string_view given, std::string_view expected) {
  // The loop indexes both keys by the length of `given`, so the lengths must agree first.
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

// The page test comes first: an entry with a pattern never covers a local page, and one without
// never covers a remote page. An entry whose two label lists are both empty covers nothing.
bool covers(const GrantEntry& entry, bool local, const BridgeCall& call) {
  if (entry.remote_pages ? (local || !entry.remote_pages->matches(call.page_url)) : !local) {
    return false;
  }
  for (const auto* patterns : {&entry.window_labels, &entry.webview_labels}) {
    for (const std::string& pattern : *patterns) {
      if (label_matches(pattern, call.window_label)) return true;
    }
  }
  return false;
}

CheckResult refused(std::string_view operation) {
  return {Verdict::kRefused, {}, refusal_text(operation)};
}

}  // namespace

std::string refusal_text(std::string_view operation) {
  return std::string(operation) + " not allowed by the permission table";
}

PermissionTable::PermissionTable(std::string asset_origin, PermissionGrants grants)
    : asset_origin_(std::move(asset_origin)), grants_(std::move(grants)) {}

CheckResult PermissionTable::check(const BridgeCall& call, std::string_view process_key) const {
  // An empty process key drops every call; without this test it would equal the empty key of a
  // call that carries none.
  if (process_key.empty() || !same_key(call.key, process_key)) {
    return {Verdict::kDropped, {}, std::string(kWrongBridgeKeyNotice)};
  }
  const bool local = is_on_origin(asset_origin_, call.page_url);

  // Denials are tried before grants, so one covering denial wins however many grants cover the
  // same call.
  if (auto denied = grants_.denied.find(call.operation); denied != grants_.denied.end()) {
    for (const GrantEntry& entry : denied->second) {
      if (covers(entry, local, call)) return refused(call.operation);
    }
  }

  auto granted = grants_.granted.find(call.operation);
  if (granted == grants_.granted.end()) return refused(call.operation);
  CheckResult result{Verdict::kAllowed, {}, {}};
  // Kept apart from the scope because an entry without a scope still grants the operation. All
  // entries are visited, since each covering one may add its own scope.
  bool covered = false;
  for (const GrantEntry& entry : granted->second) {
    if (!covers(entry, local, call)) continue;
    covered = true;
    if (entry.scope && *entry.scope < grants_.scopes.size()) {
      result.scope.join(grants_.scopes[*entry.scope]);
    }
  }
  if (!covered) return refused(call.operation);
  auto global = grants_.global_scopes.find(operation::group_of(call.operation));
  if (global != grants_.global_scopes.end()) result.scope.join(global->second);
  return result;
}

Result<PermissionTable> window_capability_table(
    std::string asset_origin, std::string_view window_label,
    std::span<const std::string_view> url_allow_patterns) {
  PermissionGrants grants;
  ScopeValues url_scope_values;
  url_scope_values.allow.assign(url_allow_patterns.begin(), url_allow_patterns.end());
  Result<UrlAllowList> url_allow_list = UrlAllowList::from_scope(url_scope_values);
  if (!url_allow_list) return url_allow_list.error();
  grants.scopes.push_back(std::move(url_allow_list).value());
  // Index of the list just pushed; it must stay the first element for the HTTP grants to find
  // their scope.
  const std::size_t url_scope = 0;

  auto grant = [&](std::string_view name, std::optional<std::size_t> scope) {
    grants.granted[std::string(name)].push_back(
        GrantEntry{.remote_pages = std::nullopt,
                   .window_labels = {std::string(window_label)},
                   .webview_labels = {},
                   .scope = scope});
  };
  for (std::string_view name :
       {operation::kWindowMinimize, operation::kWindowMaximize, operation::kWindowUnmaximize,
        operation::kWindowIsMaximized, operation::kWindowClose, operation::kWindowStartDragging,
        operation::kWindowToggleMaximize, operation::kOpenerOpen, operation::kTokenRecall,
        operation::kTokenRemember, operation::kTokenForget}) {
    grant(name, std::nullopt);
  }
  for (std::string_view name : {operation::kHttpFetchCreate, operation::kHttpFetchSend,
                                operation::kHttpFetchReadBody, operation::kHttpFetchCancel}) {
    grant(name, url_scope);
  }
  // Empty lists, so joining a group's global scope adds no pattern to what the entries gave.
  for (const char* group : {"window", "http", "opener", "token"}) grants.global_scopes[group] = {};
  return PermissionTable(std::move(asset_origin), std::move(grants));
}

Result<PermissionTable> compiled_permission_table() {
  const AppConfig& config = compiled_app_config();
  return window_capability_table(std::string(config.asset_origin), config.main_window.label,
                                 compiled_url_allow_patterns());
}

}  // namespace vondrel
