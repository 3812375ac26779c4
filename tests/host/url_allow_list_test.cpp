#include "web/url_allow_list.hpp"

#include <gtest/gtest.h>

#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "deployment_settings.hpp"
#include "web/deployment_scopes.hpp"

namespace vondrel {
namespace {

// The allow-list of the default profile: three nodes on loopback, the chat
// host served by node 1.
const ScopeValues kDefaultProfile{{"http://127.0.0.1:8401/*", "http://127.0.0.1:8402/*",
                                   "http://127.0.0.1:8403/*", "http://127.0.0.1:8401/*"},
                                  {}};

// A production-like allow-list of https origins.
const ScopeValues kProductionProfile{
    {"https://n1.vondrel.example/*", "https://n2.vondrel.example/*", "https://n3.vondrel.example/*",
     "https://chat.vondrel.example/*"},
    {}};

// Nodes addressed by an IPv6 literal.
const ScopeValues kIpv6Profile{{"http://[::1]:8401/*", "https://[2001:db8::7]/*"}, {}};

struct AllowCase {
  const ScopeValues* profile;
  const char* url;
  bool allowed;
};

TEST(UrlAllowList, AdmitsExactlyTheConfiguredOrigins) {
  const AllowCase cases[] = {
      {&kDefaultProfile, "http://127.0.0.1:8401/api/getcurrent?recordId=keychain", true},
      {&kDefaultProfile, "http://127.0.0.1:8402/api/hereyouare?recordId=x", true},
      {&kDefaultProfile, "http://127.0.0.1:8403/api/listen", true},
      {&kDefaultProfile, "http://127.0.0.1:8401/app?join=abc#x", true},
      {&kDefaultProfile, "HTTP://127.0.0.1:8401/X", true},
      {&kDefaultProfile, "http://127.1:8401/api/getcurrent", true},
      {&kDefaultProfile, "http://user:pw@127.0.0.1:8401/", true},
      {&kDefaultProfile, "https://127.0.0.1:8401/api/getcurrent", false},  // scheme
      {&kDefaultProfile, "http://127.0.0.1:8404/", false},                 // another port
      {&kDefaultProfile, "http://127.0.0.1/", false},                      // default port
      {&kDefaultProfile, "http://127.0.0.1:80/", false},
      {&kDefaultProfile, "http://localhost:8401/", false},  // another host name
      {&kDefaultProfile, "http://127.0.0.2:8401/", false},
      {&kDefaultProfile, "http://[::1]:8401/", false},
      {&kDefaultProfile, "http://127.0.0.1:8401@evil.example/", false},
      {&kDefaultProfile, "http://127.0.0.1:8401.evil.example/", false},
      {&kDefaultProfile, "ws://127.0.0.1:8401/", false},

      {&kProductionProfile, "https://n1.vondrel.example/api/getcurrent?recordId=keychain", true},
      {&kProductionProfile, "https://n1.vondrel.example:443/api/getcurrent", true},
      {&kProductionProfile, "https://n2.vondrel.example/", true},
      {&kProductionProfile, "https://n3.vondrel.example/any/path?q=1#frag", true},
      {&kProductionProfile, "https://n3.vondrel.example", true},
      {&kProductionProfile, "https://chat.vondrel.example/app?join=abc", true},
      {&kProductionProfile, "HTTPS://N1.VONDREL.EXAMPLE/api/x", true},
      {&kProductionProfile, "https://user:pw@n1.vondrel.example/", true},
      {&kProductionProfile, "http://n1.vondrel.example/api/getcurrent?recordId=keychain", false},
      {&kProductionProfile, "https://n1.vondrel.example:8443/api/getcurrent", false},
      {&kProductionProfile, "https://n1.vondrel.example:80/", false},
      {&kProductionProfile, "https://evil.example/api/getcurrent", false},
      {&kProductionProfile, "https://api.n1.vondrel.example/", false},  // subdomain
      {&kProductionProfile, "https://vondrel.example/", false},         // parent domain
      {&kProductionProfile, "https://n4.vondrel.example/", false},
      {&kProductionProfile, "https://n1.vondrel.example.evil.net/", false},
      {&kProductionProfile, "https://n1.vondrel.example./", false},
      {&kProductionProfile, "https://n1.vondrel.example@evil.example/", false},
      {&kProductionProfile, "https://evil.example/#@n1.vondrel.example", false},
      {&kProductionProfile, "https://n1.vondrel.example\\@evil.example/", false},
      {&kProductionProfile, "wss://n1.vondrel.example/", false},
      {&kProductionProfile, "ftp://n1.vondrel.example/", false},
      {&kProductionProfile, "n1.vondrel.example/api", false},
      {&kProductionProfile, "", false},

      {&kIpv6Profile, "http://[::1]:8401/api/listen", true},
      {&kIpv6Profile, "http://[0:0:0:0:0:0:0:1]:8401/", true},
      {&kIpv6Profile, "https://[2001:DB8:0::7]/x", true},
      {&kIpv6Profile, "http://[::1]:8402/", false},
      {&kIpv6Profile, "http://[::2]:8401/", false},
      {&kIpv6Profile, "http://127.0.0.1:8401/", false},
      {&kIpv6Profile, "http://[2001:db8::7]/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Result<UrlAllowList> list = UrlAllowList::from_scope(*c.profile);
    ASSERT_TRUE(list.ok()) << list.error().message;
    EXPECT_EQ(list->allows(std::string_view(c.url)), c.allowed);
  }
}

TEST(UrlAllowList, DenyPatternsWinAndAnEmptyAllowListAdmitsNothing) {
  const ScopeValues with_deny{{"https://n1.vondrel.example/*"},
                              {"https://n1.vondrel.example/admin/*"}};
  const ScopeValues deny_only{{}, {"https://evil.example/*"}};
  const ScopeValues empty{};
  const AllowCase cases[] = {
      {&with_deny, "https://n1.vondrel.example/api/getcurrent", true},
      {&with_deny, "https://n1.vondrel.example/admin/users", false},
      {&with_deny, "https://n1.vondrel.example/api/../admin/users", false},
      {&deny_only, "https://n1.vondrel.example/", false},
      {&empty, "https://n1.vondrel.example/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Result<UrlAllowList> list = UrlAllowList::from_scope(*c.profile);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->allows(std::string_view(c.url)), c.allowed);
  }
}

TEST(UrlAllowList, NamesAPatternThatDoesNotParse) {
  for (const ScopeValues& scope :
       {ScopeValues{{"https://n1.vondrel.example/*", "https://*.vondrel.example/*"}, {}},
        ScopeValues{{"https://n1.vondrel.example/*"}, {"https://*.vondrel.example/*"}}}) {
    Result<UrlAllowList> list = UrlAllowList::from_scope(scope);
    ASSERT_FALSE(list.ok());
    EXPECT_NE(list.error().message.find("'https://*.vondrel.example/*'"), std::string::npos)
        << list.error().message;
  }
}

// The words of one directive of a content security policy, after its name.
std::vector<std::string> csp_directive(const std::string& policy, const std::string& name) {
  std::vector<std::string> words;
  std::size_t start = policy.find(name + " ");
  if (start == std::string::npos) return words;
  std::size_t end = policy.find(';', start);
  std::istringstream in(policy.substr(start + name.size(), end - start - name.size()));
  for (std::string word; in >> word;) {
    if (word != "'self'" && word != "data:") words.push_back(word);
  }
  return words;
}

// The compiled allow-list and the page's policy come from the same settings:
// the policy's connect-src names the node origins, its img-src the chat host.
TEST(UrlAllowList, CompiledPatternsFollowTheDeploymentSettings) {
  const std::string policy = VONDREL_PAGE_CSP;
  std::vector<std::string> origins = csp_directive(policy, "connect-src");
  ASSERT_EQ(origins.size(), 3u) << policy;
  std::vector<std::string> chat = csp_directive(policy, "img-src");
  ASSERT_EQ(chat.size(), 1u) << policy;
  origins.push_back(chat[0]);

  std::span<const std::string_view> patterns = compiled_url_allow_patterns();
  ASSERT_EQ(patterns.size(), 4u);
  ScopeValues scope;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    EXPECT_EQ(patterns[i], origins[i] + "/*");
    scope.allow.emplace_back(patterns[i]);
  }
  Result<UrlAllowList> list = UrlAllowList::from_scope(scope);
  ASSERT_TRUE(list.ok()) << list.error().message;

  // Whatever the profile: each origin's API is reachable, the same host on
  // another port is not.
  for (const std::string& origin : origins) {
    SCOPED_TRACE(origin);
    EXPECT_TRUE(list->allows(origin + "/api/getcurrent?recordId=keychain"));
    std::optional<ParsedUrl> url = parse_absolute_url(origin + "/api/getcurrent");
    ASSERT_TRUE(url.has_value());
    ParsedUrl other_port = *url;
    other_port.port = "1";
    EXPECT_FALSE(list->allows(other_port));
  }
}

}  // namespace
}  // namespace vondrel
