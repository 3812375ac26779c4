#include "web/url_pattern.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vondrel {
namespace {

struct ComponentsCase {
  const char* pattern;
  const char* protocol;
  const char* hostname;
  const char* port;
  const char* pathname;
  const char* search;
  const char* hash;
};

TEST(UrlPattern, ParsesConstructorStrings) {
  const ComponentsCase cases[] = {
      {"https://example.com/*", "https", "example.com", "", "/*", "*", "*"},
      // No path, an empty one and "/" all match any path.
      {"https://example.com", "https", "example.com", "", "*", "*", "*"},
      {"https://example.com/", "https", "example.com", "", "*", "*", "*"},
      {"https://example.com/foo", "https", "example.com", "", "/foo", "*", "*"},
      // Scheme and host normalised; the default port written out is no port.
      {"HTTPS://EXAMPLE.com:443/*", "https", "example.com", "", "/*", "*", "*"},
      {"http://example.com:443/*", "http", "example.com", "443", "/*", "*", "*"},
      {"http://127.0.0.1:8401/*", "http", "127.0.0.1", "8401", "/*", "*", "*"},
      {"http://127.1:08401/*", "http", "127.0.0.1", "8401", "/*", "*", "*"},
      {"http://[0:0::1]:8401/*", "http", "[::1]", "8401", "/*", "*", "*"},
      // An empty search or hash matches anything, as an absent one does.
      {"https://example.com/x?", "https", "example.com", "", "/x", "*", "*"},
      {"https://example.com/x#", "https", "example.com", "", "/x", "*", "*"},
      {"https://example.com/api/x?recordId=*#top", "https", "example.com", "", "/api/x",
       "recordId=*", "top"},
      {"https://example.com?q=1", "https", "example.com", "", "*", "q=1", "*"},
      {"https://example.com#h", "https", "example.com", "", "*", "*", "h"},
      {"https://example.com/a*b**c", "https", "example.com", "", "/a*b**c", "*", "*"},
      // Literal text is percent-encoded like the URL's component; escapes
      // make syntax characters literal.
      {"https://example.com/caf\xC3\xA9/*", "https", "example.com", "", "/caf%C3%A9/*", "*", "*"},
      {"https://example.com/a\\*b", "https", "example.com", "", "/a\\*b", "*", "*"},
      {"https://example.com/\\:id/\\(x\\)", "https", "example.com", "", "/\\:id/\\(x\\)", "*", "*"},
      {"https://example.com/\\{\\}", "https", "example.com", "", "/%7B%7D", "*", "*"},
      {"https://example.com/a\\?b", "https", "example.com", "", "/a%3Fb", "*", "*"},
      {"https://example.com/x?a='b'", "https", "example.com", "", "/x", "a=%27b%27", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Result<UrlPattern> pattern = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern.ok()) << pattern.error().message;
    EXPECT_EQ(pattern->protocol(), c.protocol);
    EXPECT_EQ(pattern->hostname(), c.hostname);
    EXPECT_EQ(pattern->port(), c.port);
    EXPECT_EQ(pattern->pathname(), c.pathname);
    EXPECT_EQ(pattern->search(), c.search);
    EXPECT_EQ(pattern->hash(), c.hash);
  }
}

TEST(UrlPattern, RefusesWhatItDoesNotSupport) {
  // Each with a word its error must contain.
  const std::pair<const char*, const char*> cases[] = {
      {"example.com/*", "relative"},
      {"/api/*", "relative"},
      {"*://example.com/*", "scheme"},
      {"file:///etc/*", "scheme"},
      {"vondrel://localhost/*", "scheme"},
      {"https://*.example.com/*", "host"},
      {"https://example.com*/*", "host"},
      {"https:///*", "host"},
      {"https://[::1/*", "host"},
      {"https://example.com:*/*", "port"},
      {"https://example.com:99999/*", "port"},
      {"https://example.com:(80|443)/*", "port"},
      {"https://user@example.com/*", "user name"},
      {"https://:pass@example.com/*", "user name"},
      {"https://example.com/:id", "':'"},
      {"https://example.com/(.*)", "'('"},
      {"https://example.com/{a}", "'{'"},
      {"https://example.com/a+", "'+'"},
      {"https://example.com/*?", "modifiers"},
      {"https://example.com/*+", "modifiers"},
      {"https://example.com/x?a=*?", "modifiers"},
      {"https://example.com/x?a=:b", "':'"},
      {"https://example.com/x#(y)", "'('"},
      {"https://example.com/a/../*", "segments"},
      {"https://example.com/./*", "segments"},
      {"https://example.com/%2e%2e/*", "segments"},
      {"https://example.com/a\\", "escape"},
      {"https://example.com/a b", "white space"},
      {"https://example.com/\xFF", "UTF-8"},
  };
  for (const auto& [text, word] : cases) {
    SCOPED_TRACE(text);
    Result<UrlPattern> pattern = UrlPattern::parse(text);
    ASSERT_FALSE(pattern.ok());
    EXPECT_NE(pattern.error().message.find(word), std::string::npos) << pattern.error().message;
  }
}

struct MatchCase {
  const char* pattern;
  const char* url;
  bool matches;
};

TEST(UrlPattern, MatchesUrls) {
  const MatchCase cases[] = {
      {"https://example.com/*", "https://example.com/", true},
      {"https://example.com/*", "https://example.com", true},
      {"https://example.com/*", "https://example.com/a/b?c=d#e", true},
      {"https://example.com/*", "https://example.com:443/x", true},
      {"https://example.com/*", "https://example.com:8443/x", false},
      {"https://example.com/*", "http://example.com/x", false},
      {"https://example.com/*", "wss://example.com/x", false},
      {"https://example.com/*", "HTTPS://EXAMPLE.COM/x", true},
      {"https://example.com/*", "https://sub.example.com/x", false},
      {"https://example.com/*", "https://example.com.evil.net/x", false},
      {"https://example.com/*", "https://example.com./x", false},
      {"https://example.com/*", "https://user:pw@example.com/x", true},
      {"https://example.com/*", "https://example.com@evil.net/x", false},
      {"https://example.com/*", "https://evil.net/#@example.com/", false},
      {"https://example.com/*", "not a url", false},
      // Without a port only the default port matches, and a port written out
      // matches only itself.
      {"https://example.com:443/*", "https://example.com/x", true},
      {"http://example.com:443/*", "http://example.com:443/x", true},
      {"http://example.com:443/*", "http://example.com/x", false},
      {"http://example.com:443/*", "https://example.com/x", false},
      // A path prefix: case-sensitive, dot segments resolved before matching.
      {"https://example.com/api/*", "https://example.com/api/x", true},
      {"https://example.com/api/*", "https://example.com/api/", true},
      {"https://example.com/api/*", "https://example.com/api", false},
      {"https://example.com/api/*", "https://example.com/API/x", false},
      {"https://example.com/api/*", "https://example.com/apix", false},
      {"https://example.com/api/*", "https://example.com/api/../secret", false},
      {"https://example.com/api/*", "https://example.com/api/%2e%2e/secret", false},
      {"https://example.com/api/*", "https://example.com/x/../api/y", true},
      {"https://example.com/api/*", "https://example.com/api/x?y#z", true},
      {"https://example.com/foo", "https://example.com/foo", true},
      {"https://example.com/foo", "https://example.com/foo/", false},
      // Several wildcards.
      {"https://example.com/a*b*c", "https://example.com/abc", true},
      {"https://example.com/a*b*c", "https://example.com/aXbYc", true},
      {"https://example.com/a*b*c", "https://example.com/abcc", true},
      {"https://example.com/a*b*c", "https://example.com/acb", false},
      {"https://example.com/a*b*c", "https://example.com/abcX", false},
      {"https://example.com/a*bc*bc", "https://example.com/abc", false},
      {"https://example.com/a\\*", "https://example.com/a*", true},
      {"https://example.com/a\\*", "https://example.com/ab", false},
      // Search and hash patterns; an absent query or fragment is empty.
      {"https://example.com/x?a=*", "https://example.com/x?a=1", true},
      {"https://example.com/x?a=*", "https://example.com/x?a=", true},
      {"https://example.com/x?a=*", "https://example.com/x?b=1", false},
      {"https://example.com/x?a=*", "https://example.com/x", false},
      {"https://example.com/x#top", "https://example.com/x#top", true},
      {"https://example.com/x#top", "https://example.com/x#bottom", false},
      {"https://example.com/x#top", "https://example.com/x", false},
      // Hosts compare in their normalised form.
      {"http://[::1]:8401/*", "http://[0:0:0:0:0:0:0:1]:8401/x", true},
      {"http://[::1]:8401/*", "http://[::2]:8401/x", false},
      {"http://[::1]:8401/*", "http://[::1]/x", false},
      {"http://127.0.0.1:8401/*", "http://127.1:8401/", true},
      {"http://127.0.0.1:8401/*", "http://[::ffff:127.0.0.1]:8401/", false},
      // Literal non-ASCII text matches its percent-encoded form, as written.
      {"https://example.com/caf\xC3\xA9/*", "https://example.com/caf\xC3\xA9/x", true},
      {"https://example.com/caf\xC3\xA9/*", "https://example.com/caf%C3%A9/x", true},
      {"https://example.com/caf\xC3\xA9/*", "https://example.com/caf%c3%a9/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.url);
    Result<UrlPattern> pattern = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern.ok()) << pattern.error().message;
    EXPECT_EQ(pattern->matches(std::string_view(c.url)), c.matches);
  }
}

}  // namespace
}  // namespace vondrel
