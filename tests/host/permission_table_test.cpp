/*
 * Checks how a bridge call is judged from four inputs: operation, window label, page address and
 * key. The fixture builds the compiled table and asks it about granted, refused and wrongly keyed
 * calls, comparing the verdict, the message and the gathered URL scope. The later tests build
 * tables of their own, from a given pattern list or from hand-written grants, to reach rules the
 * compiled table does not use. The two operation lists below serve both as inputs and as the exact
 * set of names the compiled table may grant.
 */
#include "bridge/permission_table.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "bridge/operations.hpp"
#include "web/deployment_scopes.hpp"

namespace vondrel {
namespace {

// Stands for both the caller's key and the process's key unless a test passes another. It has to
// contain a lower-case letter, or the upper-cased variant in the wrong-key test would equal it and
// be accepted.
constexpr std::string_view kKey = "4f1c9a07d2b8e6a35c0d9e7b1a2f3c4d";

// Operations granted without URL patterns. A newly granted operation has to join this list or the
// next one, because CompiledTableHoldsTheWindowCapabilityAlone compares their union with the
// table's names for equality.
const std::string_view kUnscopedOperations[] = {
    operation::kWindowMinimize,       operation::kWindowMaximize, operation::kWindowUnmaximize,
    operation::kWindowIsMaximized,    operation::kWindowClose,    operation::kWindowStartDragging,
    operation::kWindowToggleMaximize, operation::kOpenerOpen,     operation::kTokenRecall,
    operation::kTokenRemember,        operation::kTokenForget,
};
// Operations whose allowed result must carry the compiled URL patterns; the grant test checks the
// scope of each one.
const std::string_view kHttpOperations[] = {
    operation::kHttpFetchCreate,
    operation::kHttpFetchSend,
    operation::kHttpFetchReadBody,
    operation::kHttpFetchCancel,
};

// Copies the views into owned strings so that the result compares directly with a scope's allow
// list. The comparison is element by element, so the order of the patterns counts too.
std::vector<std::string> compiled_patterns() {
  std::span<const std::string_view> patterns = compiled_url_allow_patterns();
  return {patterns.begin(), patterns.end()};
}

// `scope` compiled; the tests' patterns must parse.
UrlAllowList compiled(const ScopeValues& scope) {
  Result<UrlAllowList> list = UrlAllowList::from_scope(scope);
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
  // void. After a failure the helper goes on with an empty list instead of taking the value of a
  // failed result.
  EXPECT_TRUE(list) << list.error().message;
  return list ? std::move(list).value() : UrlAllowList{};
}

class PermissionTableTest : public ::testing::Test {
 protected:
  // GoogleTest constructs a new fixture object for each test, so every test gets a freshly built
  // table.
  PermissionTable table = compiled_permission_table().value();

  // With the default key both sides match, so the verdict depends on the other three inputs alone.
  // Only the wrong-key test passes the last argument.
  CheckResult check(std::string_view op, std::string_view label, std::string_view page,
                    std::string_view key = kKey) const {
    // The key inside the call is what the caller presented; the second argument is what the
    // process expects.
    return table.check({.operation = op, .window_label = label, .page_url = page, .key = key},
                       kKey);
  }
};

TEST_F(PermissionTableTest, GrantsTheWindowCapabilityToMainOnTheAssetOrigin) {
  // A missing path, a query with a fragment, and upper-case scheme and host all still count as the
  // asset origin.
  const char* pages[] = {"vondrel://localhost/", "vondrel://localhost",
                         "vondrel://localhost/index.html?join=x#token=y",
                         "VONDREL://LOCALHOST/inspector.html"};
  for (const char* page : pages) {
    for (std::string_view op : kUnscopedOperations) {
      // The trace lasts until the end of the loop body, so a failure names just its own operation
      // and page. The view is turned into a string first because it cannot be joined with a
      // literal by "+".
      SCOPED_TRACE(std::string(op) + " from " + page);
      CheckResult result = check(op, "main", page);
      EXPECT_EQ(result.verdict, Verdict::kAllowed) << result.message;
      // An empty scope does not mean refusal: the verdict alone decides, and these operations have
      // no patterns to hand on.
      EXPECT_TRUE(result.scope.values().allow.empty());
      EXPECT_TRUE(result.scope.values().deny.empty());
    }
    for (std::string_view op : kHttpOperations) {
      SCOPED_TRACE(std::string(op) + " from " + page);
      CheckResult result = check(op, "main", page);
      EXPECT_EQ(result.verdict, Verdict::kAllowed) << result.message;
      // The scope travels with the verdict, so the code that performs the request can test its URL
      // against these patterns.
      EXPECT_EQ(result.scope.values().allow, compiled_patterns());
      EXPECT_TRUE(result.scope.values().deny.empty());
    }
  }
}

struct RefusalCase {
  std::string_view operation;
  const char* label;
  const char* page;
};

// Each row differs from a granted call in one input only: the label, the page or the operation.
// The key is right throughout, so the expected verdict is kRefused and not kDropped, and a row
// that passes shows that this one input is enough to refuse.
TEST_F(PermissionTableTest, RefusesOtherWindowsOriginsAndOperations) {
  const RefusalCase cases[] = {
      // Another window label, even one that resembles the main window's.
      {operation::kWindowMinimize, "other", "vondrel://localhost/"},
      {operation::kWindowClose, "main2", "vondrel://localhost/"},
      {operation::kHttpFetchSend, "Main", "vondrel://localhost/"},
      {operation::kOpenerOpen, "", "vondrel://localhost/"},
      {operation::kWindowMaximize, "main ", "vondrel://localhost/"},
      // Another origin: the node that serves the web app, any web site.
      {operation::kWindowMinimize, "main", "http://127.0.0.1:8401/app/"},
      {operation::kHttpFetchCreate, "main", "http://127.0.0.1:8401/app/"},
      {operation::kOpenerOpen, "main", "https://example.net/"},
      {operation::kWindowIsMaximized, "main", "https://example.net/vondrel://localhost/"},
      // The remembered token goes to the page of the asset origin alone.
      {operation::kTokenRecall, "main", "http://127.0.0.1:8401/app/"},
      {operation::kTokenRecall, "main", "https://example.net/"},
      {operation::kTokenRemember, "main", "https://example.net/"},
      {operation::kTokenForget, "main", "https://example.net/"},
      {operation::kTokenRecall, "main", "vondrel://localhost.example/"},
      {operation::kTokenRecall, "main", "about:srcdoc"},
      {operation::kTokenRecall, "main", "blob:vondrel://localhost/5d2e7f3a"},
      {operation::kTokenRecall, "other", "vondrel://localhost/"},
      {"token:list", "main", "vondrel://localhost/"},
      // Addresses that only look like the asset origin, and those of frames
      // and documents without an origin of their own.
      {operation::kWindowClose, "main", "vondrel://localhost.example/"},
      {operation::kWindowClose, "main", "vondrel://localhost:8080/"},
      {operation::kWindowClose, "main", "vondrel://localhost@example.net/"},
      {operation::kWindowClose, "main", "vondrel:/localhost/"},
      {operation::kHttpFetchSend, "main", "about:blank"},
      {operation::kHttpFetchSend, "main", "about:srcdoc"},
      {operation::kHttpFetchSend, "main", "data:text/html,<script>x()</script>"},
      {operation::kHttpFetchSend, "main", "blob:vondrel://localhost/5d2e7f3a"},
      {operation::kHttpFetchSend, "main", ""},
      // Operations outside the capability, from the right window and page.
      {"window:set_size", "main", "vondrel://localhost/"},
      {"window:create", "main", "vondrel://localhost/"},
      {"webview:create", "main", "vondrel://localhost/"},
      {"opener:open_path", "main", "vondrel://localhost/"},
      {"shell:execute", "main", "vondrel://localhost/"},
      {"window", "main", "vondrel://localhost/"},
      {"", "main", "vondrel://localhost/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " / '" + c.label + "' / " + c.page);
    CheckResult result = check(c.operation, c.label, c.page);
    EXPECT_EQ(result.verdict, Verdict::kRefused);
    // The text depends on the operation alone, whichever of the three inputs caused the refusal.
    EXPECT_EQ(result.message, refusal_text(c.operation));
    EXPECT_TRUE(result.scope.values().allow.empty());
  }
}

// Spells the messages out, where the test above compares with refusal_text() and would follow any
// change in its wording. The rows are refused for the window, the page and the operation in turn.
TEST_F(PermissionTableTest, RefusalTextNamesTheOperation) {
  const std::pair<RefusalCase, const char*> cases[] = {
      {{operation::kWindowMinimize, "other", "vondrel://localhost/"},
       "window:minimize not allowed by the permission table"},
      {{operation::kHttpFetchSend, "main", "https://example.net/"},
       "http:fetch_send not allowed by the permission table"},
      {{"window:set_position", "main", "vondrel://localhost/"},
       "window:set_position not allowed by the permission table"},
  };
  for (const auto& [call, text] : cases) {
    EXPECT_EQ(check(call.operation, call.label, call.page).message, text);
  }
}

TEST_F(PermissionTableTest, DropsCallsWithAnotherKey) {
  const std::string key(kKey);
  std::string flipped = key;
  // Changes the last character and keeps the length: this key ends in 'd', so the copy ends in
  // '0'. The condition makes sure the character differs even if the key ended in '0'.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  std::string upper = key;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Covers an empty key, a short one, one differing only in its last character, the key with a
  // character added or removed, another letter case, and NUL bytes of the right length. A
  // comparison that stopped at the shorter length would accept the longer or the shortened key.
  const std::string wrong_keys[] = {"",
                                    "wrong",
                                    flipped,
                                    key + "0",
                                    key.substr(0, key.size() - 1),
                                    upper,
                                    std::string(key.size(), '\0')};
  for (const std::string& wrong : wrong_keys) {
    // Dropped before anything else is looked at, granted operation or not.
    for (std::string_view op : {operation::kWindowMinimize, std::string_view("window:set_size")}) {
      SCOPED_TRACE(std::string(op) + " with key '" + wrong + "'");
      CheckResult result = check(op, "main", "vondrel://localhost/", wrong);
      EXPECT_EQ(result.verdict, Verdict::kDropped);
      // The notice is the same for a granted and an ungranted operation, unlike a refusal, which
      // names the operation.
      EXPECT_EQ(result.message, kWrongBridgeKeyNotice);
      EXPECT_TRUE(result.scope.values().allow.empty());
    }
  }
  // Keeps the notice on a single line.
  EXPECT_EQ(std::string_view(kWrongBridgeKeyNotice).find('\n'), std::string_view::npos);

  // A process without a key accepts no call, not even one without a key.
  CheckResult result =
      table.check({operation::kWindowMinimize, "main", "vondrel://localhost/", ""}, "");
  // Here the two keys are equal, both empty, so comparing them alone would let the call through;
  // an empty process key has to be rejected in its own right.
  EXPECT_EQ(result.verdict, Verdict::kDropped);
}

TEST_F(PermissionTableTest, CompiledTableHoldsTheWindowCapabilityAlone) {
  const PermissionGrants& grants = table.grants();
  // Sets make the comparison independent of the order in which either side lists its names.
  // Equality catches a missing grant as well as an extra one.
  std::set<std::string> granted;
  for (const auto& [name, entries] : grants.granted) granted.insert(name);
  std::set<std::string> expected;
  for (std::string_view op : kUnscopedOperations) expected.emplace(op);
  for (std::string_view op : kHttpOperations) expected.emplace(op);
  EXPECT_EQ(granted, expected);
  EXPECT_TRUE(grants.denied.empty());
  for (const char* group : {"window", "http", "opener", "token"}) {
    auto global = grants.global_scopes.find(group);
    // The group must be present even though its scope is empty. ASSERT ends the test here, since
    // the next line dereferences the iterator.
    ASSERT_NE(global, grants.global_scopes.end()) << group;
    EXPECT_TRUE(global->second.values().allow.empty() && global->second.values().deny.empty())
        << group;
  }
}

// Uses a list of its own to show that the scope comes from the argument, in the given order, and
// not from the patterns compiled into the program.
TEST(PermissionTable, HttpScopeIsTheGivenAllowList) {
  const std::string_view production[] = {
      "https://n1.vondrel.example/*", "https://n2.vondrel.example/*",
      "https://n3.vondrel.example/*", "https://chat.vondrel.example/*"};
  Result<PermissionTable> table =
      window_capability_table("vondrel://localhost", "main", production);
  // Has to be fatal, because the lines below reach through the result into the table.
  ASSERT_TRUE(table) << table.error().message;
  CheckResult result =
      table->check({operation::kHttpFetchSend, "main", "vondrel://localhost/", kKey}, kKey);
  ASSERT_EQ(result.verdict, Verdict::kAllowed);
  EXPECT_EQ(result.scope.values().allow,
            std::vector<std::string>(std::begin(production), std::end(production)));
  EXPECT_TRUE(result.scope.values().deny.empty());
}

// The allow-list is compiled with the table: a pattern that does not parse
// fails the table, naming the pattern and why, instead of refusing every
// request later.
TEST(PermissionTable, APatternThatDoesNotParseFailsTheTable) {
  struct Case {
    std::vector<std::string_view> patterns;
    std::string error;
  };
  // The bad pattern stands first, last, in the middle and alone, so the message must name the
  // failing one and not simply the first in the list. In the third row, 8401 is a valid port while
  // 84011 exceeds 65535.
  const Case cases[] = {
      {{"https://*.vondrel.example/*"},
       "URL pattern 'https://*.vondrel.example/*' does not parse: host '*.vondrel.example' is "
       "not a domain or an IP address"},
      {{"https://n1.vondrel.example/*", "n2.vondrel.example/*"},
       "URL pattern 'n2.vondrel.example/*' does not parse: the pattern has no \"scheme://\": "
       "relative patterns are not supported"},
      {{"http://127.0.0.1:8401/*", "http://127.0.0.1:84011/*", "https://*/*"},
       "URL pattern 'http://127.0.0.1:84011/*' does not parse: port '84011' is not a number from "
       "0 to 65535"},
      {{"https://n1.vondrel.example/:id"},
       "URL pattern 'https://n1.vondrel.example/:id' does not parse: pathname pattern: ':' starts "
       "pattern syntax this matcher does not support; escape it with \\ to mean the character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<PermissionTable> table =
        window_capability_table("vondrel://localhost", "main", c.patterns);
    // Must hold before error() is read on the next line.
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().message, c.error);
  }
}

// The rules a table with denials, remote grants, several covering entries and
// global scopes follows; the compiled table uses none of these.
TEST(PermissionTable, DenialsRemoteGrantsAndScopeGathering) {
  PermissionGrants grants;
  // In each scope the first list allows and the second denies. Grant entries refer to these scopes
  // by position, so reordering them changes what the entries below mean.
  grants.scopes = {compiled({{"https://a.example/*"}, {"https://a.example/x/*"}}),
                   compiled({{"https://b.example/*"}, {}}),
                   compiled({{"https://never.example/*"}, {}})};
  // The second entry covers a call if either its window pattern or its web view pattern matches
  // the label: "win-1" matches by the first, "main" by the second.
  grants.granted["http:fetch_send"] = {
      {.window_labels = {"main"}, .scope = 0},
      {.window_labels = {"win-*"}, .webview_labels = {"main"}, .scope = 1},
      {.window_labels = {"other"}, .scope = 2},
      {.window_labels = {"main"}, .scope = 7},  // no such scope: adds nothing
  };
  // Keyed by the part of the operation's name before the colon, so it applies to
  // "http:fetch_send".
  grants.global_scopes["http"] =
      compiled({{"https://global.example/*"}, {"https://global.example/no"}});
  grants.granted["window:close"] = {{.window_labels = {"*"}}};
  // A denial wins over the "*" grant above. "?" stands for exactly one character: "rain" is
  // denied, while "ain" is not and stays allowed.
  grants.denied["window:close"] = {{.window_labels = {"main", "?ain"}}};
  // An entry with remote_pages covers matching remote pages only, and one without it covers the
  // local origin only. That is why this operation is refused from the asset origin.
  grants.granted["window:minimize"] = {
      {.remote_pages = UrlPattern::parse("https://app.example/*").value(),
       .window_labels = {"main"}}};
  PermissionTable table("vondrel://localhost", std::move(grants));

  struct Case {
    const char* operation;
    const char* label;
    const char* page;
    Verdict verdict;
  };
  // "*" may match nothing, so "win-" fits "win-*", but "win" lacks the hyphen and is refused.
  const Case cases[] = {
      {"window:close", "other", "vondrel://localhost/", Verdict::kAllowed},
      {"window:close", "main", "vondrel://localhost/", Verdict::kRefused},  // denied
      {"window:close", "rain", "vondrel://localhost/", Verdict::kRefused},
      {"window:close", "ain", "vondrel://localhost/", Verdict::kAllowed},
      {"window:close", "other", "https://app.example/", Verdict::kRefused},  // grant is local
      {"window:minimize", "main", "https://app.example/chat", Verdict::kAllowed},
      {"window:minimize", "main", "https://app.example.net/", Verdict::kRefused},
      {"window:minimize", "main", "vondrel://localhost/", Verdict::kRefused},  // grant is remote
      {"window:minimize", "other", "https://app.example/", Verdict::kRefused},
      {"http:fetch_send", "win-1", "vondrel://localhost/", Verdict::kAllowed},
      {"http:fetch_send", "win-", "vondrel://localhost/", Verdict::kAllowed},
      {"http:fetch_send", "win", "vondrel://localhost/", Verdict::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " / " + c.label + " / " + c.page);
    EXPECT_EQ(table.check({c.operation, c.label, c.page, kKey}, kKey).verdict, c.verdict);
  }

  // "main" is covered by the first entry and, through its web view pattern,
  // the second: both scopes, then the group's global scope, in that order.
  CheckResult result = table.check({"http:fetch_send", "main", "vondrel://localhost/", kKey}, kKey);
  ASSERT_EQ(result.verdict, Verdict::kAllowed);
  EXPECT_EQ(result.scope.values().allow,
            (std::vector<std::string>{"https://a.example/*", "https://b.example/*",
                                      "https://global.example/*"}));
  EXPECT_EQ(result.scope.values().deny,
            (std::vector<std::string>{"https://a.example/x/*", "https://global.example/no"}));
  // The gathered patterns are compiled alike: each scope's allow list
  // admits, every deny list refuses, a scope not covering the call adds nothing.
  const std::pair<const char*, bool> urls[] = {
      {"https://a.example/api", true},      {"https://b.example/", true},
      {"https://global.example/x", true},   {"https://a.example/x/1", false},
      {"https://global.example/no", false}, {"https://never.example/", false},
  };
  for (const auto& [url, allowed] : urls) {
    EXPECT_EQ(result.scope.allows(std::string_view(url)), allowed) << url;
  }
}

}  // namespace
}  // namespace vondrel
