/*
 * Exercises the HTTP bridge end to end against servers on loopback and checks both ends: what the
 * server received and what the caller got back. Usually fetch creates and sends a request under a
 * URL scope, and the head that comes back names a response handle, which pull or read_all then
 * drains. Tests of cancelling, tags and single use call the bridge directly and collect its
 * callbacks in Pending objects. The server handlers write raw HTTP bytes, so lengths and framing
 * are spelled out by hand and must match what a test expects. Request and connection counts show
 * what did not go out.
 */
#include "http/http_bridge.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "bridge_fixture.hpp"
#include "http/root_certificates.hpp"

namespace vondrel::test {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Answers every request with 200 and body "ok".
void answer_ok(Exchange& exchange) {
  // The declared length equals the two bytes of "ok", so the client knows the answer is complete
  // without waiting for the connection to close.
  exchange.write("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
}

// A fixed answer, written as given.
LoopbackServer::Handler answer_with(std::string bytes) {
  // The closure owns the bytes, so the handler may outlive the argument it was made from. What the
  // request asked for plays no part in the answer.
  return [bytes = std::move(bytes)](Exchange& exchange) { exchange.write(bytes); };
}

// Headers sorted by name, keeping the order of repeated names.
Headers sorted(Headers headers) {
  // Only names are compared. A plain sort could swap two x-repeat entries; the stable one leaves
  // "a" before "b", so a bridge that reorders repeated headers still fails the comparison.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return headers;
}

// --- what reaches the server -------------------------------------------------

struct HeaderCase {
  const char* name;
  std::string method;
  Headers page_headers;
  // Unset means no body was given, which is not the same as an empty one.
  std::optional<std::string> body;
  // Where this is empty, the expected list has no origin header.
  std::string page_origin;
  Headers expected;  // every header the server receives but host
};

// The whole header list is compared, not just selected names, so an unexpected extra header fails
// a case as surely as a missing one.
TEST_F(BridgeTest, ServerReceivesExactlyThePageHeadersAndTheBridgeAdditions) {
  // The length must be given: built from the pointer alone, the string would end at the NUL after
  // "a". The six bytes are a, NUL, b, 0xff, CR and LF, which is the content-length of "6" expected
  // below.
  const std::string binary_body("a\0b\xff\r\n", 6);
  // The expected lists hold some easily missed rules. POST and PUT without a body still announce a
  // content-length of 0, while DELETE announces none. The 2 MiB PUT (2 << 20 = 2097152 bytes) must
  // not gain an expect header. An accept-encoding appears only beside a range; elsewhere there is
  // none, not even the page's own gzip.
  const HeaderCase cases[] = {
      {"get",
       "GET",
       {{"Authorization", "Bearer t0ken"}, {"content-type", "text/plain"}},
       std::nullopt,
       "app://hub",
       {{"accept", "*/*"},
        {"authorization", "Bearer t0ken"},
        {"content-type", "text/plain"},
        {"origin", "app://hub"},
        {"user-agent", kProductToken}}},
      {"post with a body",
       "POST",
       {{"authorization", "Basic eDp5"}, {"Content-Type", "application/octet-stream"}},
       binary_body,
       "app://hub",
       {{"accept", "*/*"},
        {"authorization", "Basic eDp5"},
        {"content-length", "6"},
        {"content-type", "application/octet-stream"},
        {"origin", "app://hub"},
        {"user-agent", kProductToken}}},
      {"post with a body large enough for libcurl to want 100-continue",
       "PUT",
       {{"content-type", "application/octet-stream"}},
       std::string(2 << 20, 'x'),
       "",
       {{"accept", "*/*"},
        {"content-length", std::to_string(2 << 20)},
        {"content-type", "application/octet-stream"},
        {"user-agent", kProductToken}}},
      {"post without a body",
       "POST",
       {},
       std::nullopt,
       "",
       {{"accept", "*/*"}, {"content-length", "0"}, {"user-agent", kProductToken}}},
      {"put without a body",
       "PUT",
       {},
       std::nullopt,
       "",
       {{"accept", "*/*"}, {"content-length", "0"}, {"user-agent", kProductToken}}},
      {"delete without a body",
       "DELETE",
       {},
       std::nullopt,
       "",
       {{"accept", "*/*"}, {"user-agent", kProductToken}}},
      {"range asks for the identity coding",
       "GET",
       {{"range", "bytes=0-1"}},
       std::nullopt,
       "",
       {{"accept", "*/*"},
        {"accept-encoding", "identity"},
        {"range", "bytes=0-1"},
        {"user-agent", kProductToken}}},
      {"the page's user-agent and accept replace the defaults; repeats stay apart",
       "GET",
       {{"User-Agent", "custom/1"},
        {"accept", "text/html"},
        {"x-repeat", "a"},
        {"x-repeat", "b"},
        {"x-empty", ""},
        {"x-tab", "a\tb"}},
       std::nullopt,
       "",
       {{"accept", "text/html"},
        {"user-agent", "custom/1"},
        {"x-empty", ""},
        {"x-repeat", "a"},
        {"x-repeat", "b"},
        {"x-tab", "a\tb"}}},
      {"forbidden headers are dropped; the bridge's origin replaces the page's",
       "GET",
       {{"Origin", "https://evil.example"},
        {"cookie", "a=b"},
        {"Host", "evil.example"},
        {"sec-x", "1"},
        {"Sec-Fetch-Mode", "cors"},
        {"proxy-x", "1"},
        {"Proxy-Authorization", "x"},
        {"accept-encoding", "gzip"},
        {"expect", "100-continue"},
        {"referer", "https://evil.example/"},
        {"connection", "close"},
        {"te", "trailers"},
        {"content-length", "99"},
        {"DNT", "1"},
        {"via", "x"},
        {"x-kept", "yes"}},
       std::nullopt,
       "app://hub",
       {{"accept", "*/*"},
        {"origin", "app://hub"},
        {"user-agent", kProductToken},
        {"x-kept", "yes"}}},
  };

  LoopbackServer server(answer_ok);
  // A created request that is never sent must not connect.
  ASSERT_TRUE(bridge_->create(get(server.origin() + "/unsent"), scope_for(server), ""));

  std::size_t sent = 0;
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRequest request{c.method, server.origin() + "/echo", c.page_headers, c.body};
    Result<ResponseHead> head = fetch(request, scope_for(server), c.page_origin);
    ASSERT_TRUE(head) << head.error().message;
    // The pre-increment makes the third case wait for three recorded requests, so back() on the
    // next line is this case's request and not the one before it.
    ASSERT_TRUE(server.wait_for_requests(++sent));
    ReceivedRequest received = server.requests().back();
    EXPECT_EQ(received.method, c.method);
    EXPECT_EQ(received.target, "/echo");
    EXPECT_EQ(received.value("host"), "127.0.0.1:" + std::to_string(server.port()));
    // The host header was checked on its own above, because its value holds the server's port and
    // so cannot stand in the table.
    Headers without_host;
    for (const auto& header : received.headers) {
      if (header.first != "host") without_host.push_back(header);
    }
    EXPECT_EQ(sorted(without_host), sorted(c.expected));
    EXPECT_EQ(received.body, c.body.value_or(""));
    // Reading to the end uses up the response handle before the next case starts.
    EXPECT_TRUE(read_all(head.value().response_handle));
  }
  // Nine cases were sent, so nine connections are expected. One opened for the unsent request
  // would make it ten.
  EXPECT_EQ(server.connection_count(), static_cast<int>(sent));
}

// --- refused before anything goes out ----------------------------------------

TEST_F(BridgeTest, RefusesBadRequestsWithTheirReasonAndWithoutConnecting) {
  // Its handler should not run at all. The server is here so that a connection made by mistake
  // would be counted.
  LoopbackServer server(answer_ok);
  const std::string origin = server.origin();
  // The first list allows and the second denies, and denial wins: /api/private/key matches both
  // patterns and is refused.
  const UrlAllowList scope = allow_list({{origin + "/api/*"}, {origin + "/api/private/*"}});
  struct Case {
    BridgeRequest request;
    std::string error;  // empty: accepted
  };
  // Methods are checked for their characters, not against a list of known ones, so "mKcOl" passes.
  // Header values may hold a tab and bytes from 0x80 up, but not CR, LF, NUL, 0x01 or 0x7f, and a
  // bad value is reported by its header's name alone. An unsupported scheme is reported in lower
  // case, WS as ws. The scope binds scheme and port too: origin.substr(4) drops "http", so the
  // case before the last differs from an allowed address in its scheme alone.
  const Case cases[] = {
      {{"GE T", origin + "/api/x", {}, {}}, "invalid HTTP method: GE T"},
      {{"", origin + "/api/x", {}, {}}, "invalid HTTP method: "},
      {{"GET\r\n", origin + "/api/x", {}, {}}, "invalid HTTP method: GET\r\n"},
      {{"mKcOl", origin + "/api/x", {}, {}}, ""},
      {{"GET", origin + "/api/x", {{"bad name", "v"}}, {}}, "invalid header name: bad name"},
      {{"GET", origin + "/api/x", {{"", "v"}}, {}}, "invalid header name: "},
      {{"GET", origin + "/api/x", {{"x:y", "v"}}, {}}, "invalid header name: x:y"},
      {{"GET", origin + "/api/x", {{"x-a", "a\r\nb"}}, {}}, "invalid header value for header x-a"},
      {{"GET", origin + "/api/x", {{"x-a", "a\nb"}}, {}}, "invalid header value for header x-a"},
      {{"GET", origin + "/api/x", {{"x-a", std::string("a\0b", 3)}}, {}},
       "invalid header value for header x-a"},
      {{"GET", origin + "/api/x", {{"x-a", "a\x01"}}, {}}, "invalid header value for header x-a"},
      {{"GET", origin + "/api/x", {{"x-a", "a\x7f"}}, {}}, "invalid header value for header x-a"},
      // A forbidden name is dropped before its value is looked at; its name
      // must still be a token.
      {{"GET", origin + "/api/x", {{"cookie", "a\rb"}}, {}}, ""},
      {{"GET", origin + "/api/x", {{"sec-x y", "1"}}, {}}, "invalid header name: sec-x y"},
      {{"GET", origin + "/api/x", {{"x-a", "caf\xc3\xa9\t!"}}, {}}, ""},
      {get("ftp://127.0.0.1/file"), "scheme ftp not supported"},
      {get("WS://127.0.0.1/socket"), "scheme ws not supported"},
      {get("file:///etc/passwd"), "scheme file not supported"},
      {get("blob:" + origin + "/x"), "scheme blob not supported"},
      {get(origin + "/other"), "url not allowed on the configured scope: " + origin + "/other"},
      {get(origin + "/api/private/key"),
       "url not allowed on the configured scope: " + origin + "/api/private/key"},
      {get("http://127.0.0.1:1/api/x"),
       "url not allowed on the configured scope: http://127.0.0.1:1/api/x"},
      {get("https" + origin.substr(4) + "/api/x"),
       "url not allowed on the configured scope: https" + origin.substr(4) + "/api/x"},
      {get("not a url"), "url not allowed on the configured scope: not a url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.url);
    // Nothing here is ever sent, so the refusals come from create() itself.
    Result<uint64_t> handle = bridge_->create(c.request, scope, "");
    if (c.error.empty()) {
      EXPECT_TRUE(handle) << handle.error().message;
    } else {
      // Stops the test when a bad request was accepted, since the next line may not ask a
      // successful result for its error.
      ASSERT_FALSE(handle);
      EXPECT_EQ(handle.error().message, c.error);
    }
  }
  // Accepted requests were created but not sent, so they too must have opened no connection.
  EXPECT_EQ(server.connection_count(), 0);
}

// The scope passed in is empty and lists no address, so a success shows that data URLs do not
// depend on it.
TEST_F(BridgeTest, DataUrlsAreAnsweredByTheBridgeWithoutTheScope) {
  struct Case {
    std::string url, type, body;
  };
  // With no type given, the answer falls back to text/plain;charset=US-ASCII. "AP8=" decodes to
  // the two bytes 0x00 and 0xff, hence the explicit length 2. The last case shows what is
  // tolerated: capitals in the scheme and in the base64 mark, spaces within the data and missing
  // padding, so " aGVs bG8" is read as aGVsbG8 and gives hello.
  const Case cases[] = {
      {"data:text/plain,hello%20world", "text/plain", "hello world"},
      {"data:,x", "text/plain;charset=US-ASCII", "x"},
      {"data:;charset=utf-8,%C3%A9", "text/plain;charset=utf-8", "\xc3\xa9"},
      {"data:application/octet-stream;base64,AP8=", "application/octet-stream",
       std::string("\0\xff", 2)},
      {"DATA:image/png;BASE64, aGVs bG8", "image/png", "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<ResponseHead> head = fetch(get(c.url), UrlAllowList{});
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head.value().status, 200);
    EXPECT_EQ(head.value().status_text, "OK");
    EXPECT_EQ(head.value().headers, (Headers{{"content-type", c.type}}));
    Result<std::string> body = read_all(head.value().response_handle);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(body.value(), c.body);
  }
  // Malformed data URLs are refused at creation. A lone "a" carries six bits, too few for one
  // byte, whatever padding follows it; the second URL lacks the comma that separates the type from
  // the data.
  EXPECT_FALSE(bridge_->create(get("data:text/plain;base64,a==="), UrlAllowList{}, ""));
  EXPECT_FALSE(bridge_->create(get("data:text/plain"), UrlAllowList{}, ""));
}

// --- answers -------------------------------------------------------------------

TEST_F(BridgeTest, HeadCarriesStatusRegisteredReasonAndHeadersInOrder) {
  struct Case {
    std::string answer;
    uint16_t status;
    std::string status_text;
    Headers headers;
    std::string body;
  };
  // The reason text follows from the status number, not from the server's words: "404 Nope" gives
  // Not Found, and 299, which has no registered reason, gives an empty text. Header names come out
  // in lower case and values trimmed, "  b " as "b". A 100 answer is skipped in favour of the one
  // after it. The gzip body stays encoded, its three bytes untouched, while chunk framing is
  // removed: "abc" and "de" arrive as abcde with transfer-encoding still listed.
  const Case cases[] = {
      {"HTTP/1.1 404 Nope\r\nContent-Length: 4\r\nX-Multi: a\r\nx-multi:  b \r\n\r\ngone",
       404,
       "Not Found",
       {{"content-length", "4"}, {"x-multi", "a"}, {"x-multi", "b"}},
       "gone"},
      {"HTTP/1.1 204 Whatever\r\nX-Id: 7\r\n\r\n", 204, "No Content", {{"x-id", "7"}}, ""},
      {"HTTP/1.1 299 Custom\r\nContent-Length: 0\r\n\r\n", 299, "", {{"content-length", "0"}}, ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Made\r\nContent-Length: 2\r\n\r\nhi",
       201,
       "Created",
       {{"content-length", "2"}},
       "hi"},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\n\x1f\x8b\x08",
       200,
       "OK",
       {{"content-encoding", "gzip"}, {"content-length", "3"}},
       "\x1f\x8b\x08"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200,
       "OK",
       {{"transfer-encoding", "chunked"}},
       "abcde"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    LoopbackServer server(answer_with(c.answer));
    Result<ResponseHead> head = fetch(get(server.origin() + "/x?q=1"), scope_for(server));
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head.value().status, c.status);
    EXPECT_EQ(head.value().status_text, c.status_text);
    EXPECT_EQ(head.value().headers, c.headers);
    // The reported URL keeps its query.
    EXPECT_EQ(head.value().url, server.origin() + "/x?q=1");
    Result<std::string> body = read_all(head.value().response_handle);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(body.value(), c.body);
    // Read to its end, the answer is gone.
    EXPECT_FALSE(pull(head.value().response_handle, 10));
  }
}

// /hop/<n> redirects to /hop/<n-1> until /hop/0 answers.
void redirect_chain(Exchange& exchange) {
  // Skips the five characters of "/hop/", so "/hop/10" gives 10. std::stoi throws when no number
  // follows, so this handler suits only targets of that form.
  int n = std::stoi(exchange.request().target.substr(5));
  if (n == 0) {
    answer_ok(exchange);
  } else {
    // The redirect has a body of its own, "moved", so a test can tell whether it leaks into the
    // final answer.
    exchange.write("HTTP/1.1 302 Found\r\nLocation: /hop/" + std::to_string(n - 1) +
                   "\r\nContent-Length: 5\r\n\r\nmoved");
  }
}

TEST_F(BridgeTest, FollowsTenRedirectsAndFailsOnTheEleventh) {
  LoopbackServer server(redirect_chain);
  Result<ResponseHead> head = fetch(get(server.origin() + "/hop/10"), scope_for(server));
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head.value().status, 200);
  EXPECT_EQ(head.value().url, server.origin() + "/hop/0");
  // Only the last answer's header is here: no location and no content-length of 5 from the hops on
  // the way.
  EXPECT_EQ(head.value().headers, (Headers{{"content-length", "2"}}));
  Result<std::string> body = read_all(head.value().response_handle);
  ASSERT_TRUE(body);
  EXPECT_EQ(body.value(), "ok");
  // From /hop/10 down to /hop/0 makes eleven requests: the first one and ten redirects.
  EXPECT_EQ(server.requests().size(), 11u);

  const std::string url = server.origin() + "/hop/11";
  // Starting at 11, the chain would need an eleventh redirect to reach /hop/0.
  Result<ResponseHead> too_many = fetch(get(url), scope_for(server));
  ASSERT_FALSE(too_many);
  // rfind with position 0 returns 0 exactly when the message starts with this text, so more may
  // follow it. The URL named is the one first asked for, not the hop where the limit was hit.
  EXPECT_EQ(too_many.error().message.rfind("too many redirects for url (" + url + ")", 0), 0u)
      << too_many.error().message;
}

// /go/<status>?<location> answers <status> with that location ("%23" in it
// stands for "#"); any other target answers 200 "landed".
void redirector(Exchange& exchange) {
  const std::string& target = exchange.request().target;
  // In "/go/302?/landed" the status takes positions 4 to 6, the question mark is at 7 and the
  // location starts at 8; a size above 8 means the location is not empty. "/go/landed" has a "d"
  // at position 7, so it falls through to the plain answer and can serve as a landing place.
  if (target.rfind("/go/", 0) == 0 && target.size() > 8 && target[7] == '?') {
    std::string location = target.substr(8);
    // A real "#" in the request URL would begin its fragment, which is not sent to a server, so
    // the location has to carry it in escaped form. The first "%23" is the one replaced.
    if (std::size_t hash = location.find("%23"); hash != std::string::npos) {
      location.replace(hash, 3, "#");
    }
    exchange.write("HTTP/1.1 " + target.substr(4, 3) + " Moved\r\nLocation: " + location +
                   "\r\nContent-Length: 5\r\n\r\nmoved");
  } else {
    exchange.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nlanded");
  }
}

// Every redirect is checked against the scope exactly as the first address
// is, never leads from https to http, and never takes the body to another
// origin; what is followed behaves as in a browser, and the page sees the
// final answer and its URL.
class RedirectTest : public BridgeTest {
 protected:
  // The page's request, with a bearer token, and a content-type with a body.
  Result<ResponseHead> send(const std::string& method, const std::string& url,
                            const std::optional<std::string>& body) {
    // The token goes with each request, so the landing server can show whether it travelled across
    // origins.
    Headers headers{{"authorization", "Bearer t0ken"}};
    if (body) headers.emplace_back("content-type", "text/plain");
    return fetch(BridgeRequest{method, url, headers, body}, scope_);
  }

  // Summing over the four servers lets a test count what one send caused, no matter which server
  // was asked.
  std::size_t total_requests() const {
    return home_.requests().size() + other_.requests().size() + outside_.requests().size() +
           secure_.requests().size();
  }

  LoopbackServer home_{redirector};     // the page's first address
  LoopbackServer other_{redirector};    // another origin in the scope
  LoopbackServer outside_{redirector};  // not in the scope
  // Presents the certificate that the bridge accepts in these tests, so a refused redirect from
  // here is not a failed handshake.
  LoopbackServer secure_{
      redirector, TlsIdentity{test_pki().server_certificate_file, test_pki().server_key_file}};
  // Members are initialised in order of declaration, so these must come after the servers, whose
  // ports they contain, and before scope_, which is built from them.
  const std::string h_ = home_.origin(), o_ = other_.origin(), x_ = outside_.origin(),
                    s_ = secure_.origin();
  const UrlAllowList scope_ = allow_list({{h_ + "/*", o_ + "/*", s_ + "/*"}, {h_ + "/private/*"}});
};

TEST_F(RedirectTest, RefusedRedirectsFailTheSendBeforeTheirLocationIsAsked) {
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> body;
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"302 outside the scope",
       "GET",
       {},
       h_ + "/go/302?" + x_ + "/x",
       "url not allowed on the configured scope: " + x_ + "/x"},
      {"307 POST outside the scope", "POST", "secret", h_ + "/go/307?" + x_ + "/x",
       "url not allowed on the configured scope: " + x_ + "/x"},
      {"302 to a denied path of the same origin",
       "GET",
       {},
       h_ + "/go/302?/private/key",
       "url not allowed on the configured scope: " + h_ + "/private/key"},
      {"302 to a location that is not a URL",
       "GET",
       {},
       h_ + "/go/302?http://[nope/",
       "url not allowed on the configured scope: http://[nope/"},
      {"302 from https to http, both in the scope",
       "GET",
       {},
       s_ + "/go/302?" + o_ + "/x",
       "redirect from https to http not allowed: " + o_ + "/x"},
      {"307 POST with a body to another origin in the scope", "POST", "secret",
       h_ + "/go/307?" + o_ + "/x",
       "redirect of a request body to another origin not allowed: " + o_ + "/x"},
      {"308 PUT with a body to another origin in the scope", "PUT", "secret",
       h_ + "/go/308?" + o_ + "/x",
       "redirect of a request body to another origin not allowed: " + o_ + "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Servers are shared between the cases and their counts keep growing, so each case compares
    // with the count just before it.
    const std::size_t before = total_requests();
    Result<ResponseHead> head = send(c.method, c.url, c.body);
    // A non-fatal check, so that the count below is still examined when a redirect was followed by
    // mistake; the if keeps error() from being asked of a success.
    EXPECT_FALSE(head) << "followed to " << head.value().url;
    if (!head) {
      EXPECT_EQ(head.error().message, c.error);
    }
    EXPECT_EQ(total_requests(), before + 1) << "only the first address was asked";
  }
  EXPECT_EQ(outside_.connection_count(), 0);
  // A send that fails on a redirect must give back its handle as well.
  EXPECT_EQ(bridge_->open_handles(), 0u);
}

TEST_F(RedirectTest, RedirectsWithinTheScopeAreFollowedAsInABrowser) {
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> body;
    std::string url;
    // The server expected to give the final answer. Its last recorded request is the one examined.
    const LoopbackServer& lands_on;
    std::string lands_at;  // the URL of the final answer
    std::string method_there;
    bool body_there;  // the body and its content-type arrive there
  };
  // 307 and 308 keep method and body. 301 and 302 turn a POST into a GET but leave a DELETE alone,
  // and 303 turns the PUT into a GET. The relative "landed" is resolved against /go/308, which
  // gives /go/landed. A 300 is not followed even with a location, so its own URL, query included,
  // is the final one.
  const Case cases[] = {
      {"307 POST within the origin keeps method and body", "POST", "secret", h_ + "/go/307?/landed",
       home_, h_ + "/landed", "POST", true},
      {"308 PUT to a relative location keeps method and body", "PUT", "secret",
       h_ + "/go/308?landed", home_, h_ + "/go/landed", "PUT", true},
      {"302 POST to another origin becomes a GET without the body", "POST", "secret",
       h_ + "/go/302?" + o_ + "/landed", other_, o_ + "/landed", "GET", false},
      {"301 POST within the origin becomes a GET", "POST", "secret", h_ + "/go/301?/landed", home_,
       h_ + "/landed", "GET", false},
      {"303 PUT becomes a GET", "PUT", "secret", h_ + "/go/303?/landed", home_, h_ + "/landed",
       "GET", false},
      {"302 DELETE stays a DELETE",
       "DELETE",
       {},
       h_ + "/go/302?" + o_ + "/landed",
       other_,
       o_ + "/landed",
       "DELETE",
       false},
      {"301 GET to another origin",
       "GET",
       {},
       h_ + "/go/301?" + o_ + "/landed",
       other_,
       o_ + "/landed",
       "GET",
       false},
      {"302 from https to https",
       "GET",
       {},
       s_ + "/go/302?/landed",
       secure_,
       s_ + "/landed",
       "GET",
       false},
      {"302 from http to https, the fragment dropped",
       "GET",
       {},
       h_ + "/go/302?" + s_ + "/landed%23part",
       secure_,
       s_ + "/landed",
       "GET",
       false},
      {"300 is a final answer",
       "GET",
       {},
       h_ + "/go/300?" + o_ + "/landed",
       home_,
       h_ + "/go/300?" + o_ + "/landed",
       "GET",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ResponseHead> head = send(c.method, c.url, c.body);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head.value().url, c.lands_at);
    Result<std::string> body = read_all(head.value().response_handle);
    ASSERT_TRUE(body) << body.error().message;
    // The 300 answer is the redirector's own, so its body is "moved"; a followed redirect must not
    // show that text.
    EXPECT_EQ(body.value(), head.value().status == 300 ? "moved" : "landed");
    // Home serves both the redirect and, in several cases, the landing. By now the final answer
    // has been read, so the last entry is the landing request.
    const ReceivedRequest there = c.lands_on.requests().back();
    EXPECT_EQ(there.method, c.method_there);
    EXPECT_EQ(there.body, c.body_there ? *c.body : "");
    EXPECT_EQ(there.value("content-type"),
              c.body_there ? std::optional<std::string>("text/plain") : std::nullopt);
    // The page's credentials stay with the origin it gave them to.
    auto origin_of = [](const std::string& url) { return url.substr(0, url.find('/', 8)); };
    const bool same_origin = origin_of(c.lands_at) == origin_of(c.url);
    // Losing the header across origins and keeping it within one are both required; the https to
    // https case, for one, must still carry the token.
    EXPECT_EQ(there.value("authorization"),
              same_origin ? std::optional<std::string>("Bearer t0ken") : std::nullopt);
  }
  EXPECT_EQ(outside_.connection_count(), 0);
}

// One bad value fails the send as a whole, with no partial head. X-Fine holds a valid two-byte é
// and must not be the one blamed; 0xff cannot occur in UTF-8.
TEST_F(BridgeTest, HeaderValueThatIsNotUtf8FailsTheSend) {
  LoopbackServer server(answer_with(
      "HTTP/1.1 200 OK\r\nX-Fine: caf\xc3\xa9\r\nX-Bad: \xff\xfe\r\nContent-Length: 0\r\n\r\n"));
  Result<ResponseHead> head = fetch(get(server.origin() + "/"), scope_for(server));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().message, "invalid UTF-8 in the value of response header x-bad");
}

TEST_F(BridgeTest, NetworkFailuresNameTheUrl) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/x";
  LoopbackServer reset_before_answer([](Exchange&) {});  // closes without a byte
  const std::string reset = reset_before_answer.origin() + "/y";
  // One address has no listener, the other accepts and closes. Both must give the same message,
  // without saying which of the two happened.
  for (const std::string& url : {refused, reset}) {
    Result<ResponseHead> head = fetch(get(url), allow_list({{url}, {}}));
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message, "error sending request for url (" + url + ")");
  }
}

TEST_F(BridgeTest, ACompleteSmallBodyComesInOnePullWithTheEndMark) {
  LoopbackServer server(answer_with("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
  Result<ResponseHead> head = fetch(get(server.origin() + "/"), scope_for(server));
  ASSERT_TRUE(head) << head.error().message;
  // Time for the transfer to complete behind the head (it was sent in one write).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The limit of 100 leaves room for the five bytes, and the end mark has to come along with them.
  // A reader then needs no extra empty pull, and the handle is already used up.
  Result<BodyChunk> chunk = pull(head.value().response_handle, 100);
  ASSERT_TRUE(chunk) << chunk.error().message;
  EXPECT_EQ(chunk.value().bytes, "hello");
  EXPECT_TRUE(chunk.value().end);
  EXPECT_FALSE(pull(head.value().response_handle, 100)) << "the handle is used up";
}

TEST_F(BridgeTest, BodyCutShortFailsTheReadAfterTheBytesThatCame) {
  // The head promises 1000 bytes, but nine come before the handler returns and the connection
  // closes.
  LoopbackServer server(answer_with("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this"));
  Result<ResponseHead> head = fetch(get(server.origin() + "/"), scope_for(server));
  ASSERT_TRUE(head) << head.error().message;
  std::string got;
  Result<BodyChunk> chunk = pull(head.value().response_handle, 100);
  // The loop ends on an error or on the end mark, and the check after it accepts only the error: a
  // short body must not pass for a complete one.
  while (chunk) {
    got += chunk.value().bytes;
    if (chunk.value().end) break;
    chunk = pull(head.value().response_handle, 100);
  }
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().message.rfind("error reading a body from connection", 0), 0u)
      << chunk.error().message;
  // Bytes that came before the break are handed over first; the failure does not swallow them.
  EXPECT_EQ(got, "only this");
}

// --- streaming -----------------------------------------------------------------

std::string pattern_bytes(std::size_t size) {
  std::string out(size, '\0');
  // The first term repeats after 256 bytes; the second shifts it by one for each 4 KiB block. Byte
  // 0 is 0 while byte 4096 is 1 (28672 + 1, low byte), so a lost or swapped block shows up where a
  // plain repeating pattern could hide it.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  return out;
}

TEST_F(BridgeTest, LargeBodyArrivesInChunksAsTheServerSendsIt) {
  const std::string content = pattern_bytes(6 << 20);
  // The handler refers to content, which must be declared before the server so that it outlives
  // it.
  LoopbackServer server([&content](Exchange& exchange) {
    exchange.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
                   "\r\n\r\n");
    for (std::size_t at = 0; at < content.size(); at += 64 << 10) {
      // A write that reports failure ends the handler instead of pushing the remaining pieces.
      if (!exchange.write(std::string_view(content).substr(at, 64 << 10))) return;
      // Pauses at each full MiB, six times in all, so the body reaches the bridge spread over
      // time.
      if (at % (1 << 20) == 0) std::this_thread::sleep_for(5ms);
    }
  });
  Result<ResponseHead> head = fetch(get(server.origin() + "/big"), scope_for(server));
  ASSERT_TRUE(head) << head.error().message;
  int chunks = 0;
  Result<std::string> body = read_all(head.value().response_handle, 256 << 10, &chunks);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(body.value().size(), content.size());
  // Comparing inside EXPECT_TRUE keeps gtest from printing two 6 MiB strings when they differ.
  EXPECT_TRUE(body.value() == content);
  EXPECT_GE(chunks, 24);  // 6 MiB in pulls of at most 256 KiB
}

// Also when the whole body could come with the head: the head does not wait
// for it.
TEST_F(BridgeTest, HeadArrivesBeforeTheBodyIsWritten) {
  for (std::size_t whole_body_limit : {std::size_t{0}, std::size_t{1000}}) {
    SCOPED_TRACE(whole_body_limit);
    auto body_sent = std::make_shared<std::promise<void>>();
    // Declared before the server because the handler waits on it by reference.
    std::future<void> release = body_sent->get_future();
    LoopbackServer server([&release](Exchange& exchange) {
      exchange.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
      // The body is released only after the head has reached the test. If the bridge held the head
      // back for the body, both sides would wait for each other; the time limit breaks that and
      // the test fails instead of hanging.
      if (release.wait_for(kCallbackLimit) == std::future_status::ready) exchange.write("later");
    });
    Result<ResponseHead> head =
        fetch(get(server.origin() + "/"), scope_for(server), "", whole_body_limit);
    ASSERT_TRUE(head) << head.error().message;
    // A limit of 1000 would admit the five bytes, but they have not arrived, so the head comes
    // without them.
    EXPECT_FALSE(head.value().whole_body);
    Pending<BodyChunk> chunk;
    // The read starts before the body is sent, so it has to wait for bytes rather than find them
    // buffered.
    bridge_->read_body(head.value().response_handle, 100, chunk.callback());
    body_sent->set_value();
    Result<BodyChunk> got = chunk.get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got.value().bytes, "later");
  }
}

// --- a small answer whole with its head --------------------------------------

TEST_F(BridgeTest, AnAnswerThatArrivedWholeComesWithItsHeadAndLeavesNoHandle) {
  struct Case {
    const char* name;
    LoopbackServer::Handler answer;
    std::string path;
    std::size_t whole_body_limit;
    std::optional<std::string> whole;  // the body that comes with the head; none: it waits
    std::optional<std::string> read;   // what a read then gives; none: it fails
  };
  const std::string hello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  // The limit is inclusive: the five bytes of "hello" come with the head at 5 but not at 4, and 0
  // turns this off. A 204 gives an empty string, which counts as a whole body and differs from
  // none. "only this" is well under 2000 bytes, yet the head promised 1000, so it is incomplete
  // and is left to a read that fails.
  const Case cases[] = {
      {"a body just within the limit", answer_with(hello), "/", 5, "hello", {}},
      {"a conflict's body",
       answer_with("HTTP/1.1 409 Conflict\r\nVondrel-Record-Version: 12\r\n"
                   "Content-Length: 8\r\n\r\nconflict"),
       "/",
       100,
       "conflict",
       {}},
      {"no body", answer_with("HTTP/1.1 204 No Content\r\n\r\n"), "/", 100, "", {}},
      {"a chunked body",
       answer_with("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
       "/",
       100,
       "abcde",
       {}},
      {"after an informational answer",
       answer_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Made\r\nContent-Length: 2\r\n\r\nhi"),
       "/",
       100,
       "hi",
       {}},
      {"the last answer of redirects, not theirs", redirect_chain, "/hop/3", 100, "ok", {}},
      {"a body above the limit waits to be read", answer_with(hello), "/", 4, {}, "hello"},
      {"without a limit the body waits to be read", answer_with(hello), "/", 0, {}, "hello"},
      {"a body cut short waits to be read, and its read fails",
       answer_with("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this"),
       "/",
       2000,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.answer);
    Result<ResponseHead> head =
        fetch(get(server.origin() + c.path), scope_for(server), "", c.whole_body_limit);
    ASSERT_TRUE(head) << head.error().message;
    // Compares optionals, so an empty body and no body are told apart.
    EXPECT_EQ(head.value().whole_body, c.whole);
    if (c.whole) {
      EXPECT_FALSE(pull(head.value().response_handle, 100)) << "the answer is released";
    } else {
      Result<std::string> body = read_all(head.value().response_handle);
      EXPECT_EQ(body.ok(), c.read.has_value()) << (body ? body.value() : body.error().message);
      if (body && c.read) EXPECT_EQ(body.value(), *c.read);
    }
    // Holds however the case went: body delivered with the head, read to its end, or read until it
    // failed.
    EXPECT_EQ(bridge_->open_handles(), 0u);
  }
}

// The largest buffer the kernel may give one side of a TCP connection
// (the last number of /proc/sys/net/ipv4/tcp_rmem or tcp_wmem).
std::size_t kernel_buffer_max(const char* file) {
  std::ifstream in(file);
  std::size_t low = 0, initial = 0, max = 0;
  // Without three readable numbers in the file, 32 MiB is assumed.
  return (in >> low >> initial >> max) ? max : std::size_t{32} << 20;
}

TEST_F(BridgeTest, UnreadBodyStopsTheServerUntilItIsRead) {
  // Unread, the answer may fill the kernel's socket buffers on both ends and
  // the bridge's own buffer, and no more; the server sends twice that.
  const std::size_t bound = kernel_buffer_max("/proc/sys/net/ipv4/tcp_rmem") +
                            kernel_buffer_max("/proc/sys/net/ipv4/tcp_wmem") + (8 << 20);
  const std::string piece = pattern_bytes(64 << 10);
  // The division rounds down to whole pieces, so the handler's loop ends with exactly the
  // announced length. With 32 MiB for each kernel buffer, bound is 72 MiB and size is 2304 pieces
  // of 64 KiB, or 144 MiB.
  const std::size_t size = (2 * bound / piece.size()) * piece.size();
  // Counts up in the handler while the test reads it, hence atomic. It is declared before the
  // server, whose handler refers to it.
  std::atomic<std::size_t> written{0};
  LoopbackServer server([&](Exchange& exchange) {
    exchange.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    while (written < size && exchange.write(piece)) written += piece.size();
  });
  Result<ResponseHead> head = fetch(get(server.origin() + "/"), scope_for(server));
  ASSERT_TRUE(head) << head.error().message;

  // Wait until the server's writes stop making progress (bounded).
  std::size_t last = 0;
  // Five rounds in a row without progress count as stopped, and one change starts the count again.
  // At 50 ms a round, the cap of 200 gives up after about ten seconds.
  for (int stable = 0, round = 0; stable < 5 && round < 200; ++round) {
    std::this_thread::sleep_for(50ms);
    std::size_t now = written;
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  // The server has about twice the bound to send, so a bridge that went on reading without a
  // reader would take the count past it.
  EXPECT_LT(last, bound) << "the unread answer was not paused";

  // Then all of it arrives intact.
  std::size_t received = 0;
  bool intact = true;
  // The body is checked piece by piece as it comes, so the test need not hold the whole of it in
  // memory.
  for (;;) {
    Result<BodyChunk> chunk = pull(head.value().response_handle, 1 << 20);
    ASSERT_TRUE(chunk) << chunk.error().message;
    // The server repeats one piece, so the offset modulo its size gives the expected byte. After a
    // mismatch the && no longer evaluates its right side, so received stays just past the first
    // wrong byte.
    for (char c : chunk.value().bytes) intact = intact && c == piece[received++ % piece.size()];
    if (chunk.value().end) break;
  }
  EXPECT_EQ(received, size);
  EXPECT_TRUE(intact);
}

// --- cancel and release ------------------------------------------------------

// Answers with a head and then holds the body until the client goes away.
void hold_after_head(Exchange& exchange) {
  // Announces 100 bytes and sends none, so a read stays pending until something ends it. The wait
  // is limited, so the handler returns even if the client stays.
  exchange.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  exchange.wait_for_close(kCallbackLimit);
}

// Holds the whole answer until the client goes away.
void hold(Exchange& exchange) { exchange.wait_for_close(kCallbackLimit); }

TEST_F(BridgeTest, CancelBeforeSendFailsTheSendWithoutConnecting) {
  LoopbackServer server(answer_ok);
  Result<uint64_t> handle = bridge_->create(get(server.origin() + "/"), scope_for(server), "");
  ASSERT_TRUE(handle);
  // The canceled handle is not simply forgotten: the later send still calls back, with the
  // cancellation as its error.
  bridge_->cancel(handle.value());
  Pending<ResponseHead> head;
  bridge_->send(handle.value(), head.callback());
  Result<ResponseHead> result = head.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Request canceled");
  EXPECT_EQ(server.connection_count(), 0);
}

TEST_F(BridgeTest, CancelOrReleaseAllWhileTheServerHoldsTheAnswer) {
  for (bool release_all : {false, true}) {
    SCOPED_TRACE(release_all ? "release_all" : "cancel");
    LoopbackServer server(hold);
    Result<uint64_t> handle = bridge_->create(get(server.origin() + "/"), scope_for(server), "");
    ASSERT_TRUE(handle);
    Pending<ResponseHead> head;
    bridge_->send(handle.value(), head.callback());
    // Without this wait the cancel could come before the request is on the wire, and the test
    // would repeat the previous one instead of stopping a transfer in flight.
    ASSERT_TRUE(server.wait_for_requests(1));
    if (release_all) {
      bridge_->release_all();
    } else {
      bridge_->cancel(handle.value());
    }
    // The callback is owed in both variants: release_all reports the cancellation just as cancel
    // does.
    Result<ResponseHead> result = head.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Request canceled");
  }
}

TEST_F(BridgeTest, CancelOrReleaseAllDuringARead) {
  for (bool release_all : {false, true}) {
    SCOPED_TRACE(release_all ? "release_all" : "cancel");
    LoopbackServer server(hold_after_head);
    Result<ResponseHead> head = fetch(get(server.origin() + "/"), scope_for(server));
    ASSERT_TRUE(head) << head.error().message;
    const uint64_t response = head.value().response_handle;
    Pending<BodyChunk> chunk;
    // The server sends no body byte, so this read can end only through the cancellation.
    bridge_->read_body(response, 10, chunk.callback());
    if (release_all) {
      bridge_->release_all();
    } else {
      // The response handle works with cancel just as a request handle does.
      bridge_->cancel(response);
    }
    Result<BodyChunk> result = chunk.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Request canceled");
    EXPECT_FALSE(pull(response, 10));  // released
  }
}

// --- created and sent in one call ---------------------------------------------

TEST_F(BridgeTest, ARequestCreatedAndSentInOneCallIsNamedByItsTagUntilItsHead) {
  LoopbackServer held(hold);
  LoopbackServer ok(answer_ok);

  // Refused as create() refuses, before anything goes out; the tag stays free.
  Pending<ResponseHead> never;
  // The refusal is the return value here, so the caller knows at once that no request was started.
  Result<uint64_t> refused = bridge_->create_and_send(get("http://127.0.0.1:1/x"), scope_for(held),
                                                      "", 7, never.callback());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "url not allowed on the configured scope: http://127.0.0.1:1/x");

  Pending<ResponseHead> first;
  // Taking tag 7 again shows that the refused call did not keep it. The server holds its answer,
  // so the tag stays in use for the next steps.
  ASSERT_TRUE(bridge_->create_and_send(get(held.origin() + "/first"), scope_for(held), "", 7,
                                       first.callback()));
  ASSERT_TRUE(held.wait_for_requests(1));
  Pending<ResponseHead> second;
  // Goes to a different server and is refused all the same: a tag is unique within the bridge, not
  // per address.
  Result<uint64_t> taken = bridge_->create_and_send(get(ok.origin() + "/second"), scope_for(ok), "",
                                                    7, second.callback());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "the tag 7 is in use");
  bridge_->cancel_tag(8);
  // The one open handle is the first request's. Neither refused call left one behind, and
  // cancelling the unused tag 8 changed nothing.
  EXPECT_EQ(bridge_->open_handles(), 1u) << "another tag names nothing";
  bridge_->cancel_tag(7);
  Result<ResponseHead> canceled = first.get();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message, "Request canceled");

  // Free again once the send has ended; its answer is the tag's no more.
  Pending<ResponseHead> third;
  // The canceled send has called back by now, which is what frees tag 7.
  ASSERT_TRUE(bridge_->create_and_send(get(ok.origin() + "/third"), scope_for(ok), "", 7,
                                       third.callback()));
  Result<ResponseHead> head = third.get();
  ASSERT_TRUE(head) << head.error().message;
  // The head has arrived, so this must not touch the answer, whose body is still read in full
  // below.
  bridge_->cancel_tag(7);
  Result<std::string> body = read_all(head.value().response_handle);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(body.value(), "ok");
  // The one connection is the third request's.
  EXPECT_EQ(ok.connection_count(), 1) << "nothing went out for the refused one";
}

// A replaced page numbers its requests anew: its tags are free at once.
TEST_F(BridgeTest, ReleaseAllFreesEveryTag) {
  LoopbackServer held(hold);
  LoopbackServer ok(answer_ok);
  Pending<ResponseHead> old_page;
  ASSERT_TRUE(bridge_->create_and_send(get(held.origin() + "/"), scope_for(held), "", 1,
                                       old_page.callback()));
  ASSERT_TRUE(held.wait_for_requests(1));
  // The first request still holds tag 1 at this point, with its answer outstanding.
  bridge_->release_all();
  Pending<ResponseHead> new_page;
  // Sent before the old page's result is collected: the tag is free as soon as release_all
  // returns. The limit of 100 lets the two bytes of "ok" come with the head.
  Result<uint64_t> sent = bridge_->create_and_send(get(ok.origin() + "/"), scope_for(ok), "", 1,
                                                   new_page.callback(), 100);
  ASSERT_TRUE(sent) << sent.error().message;
  Result<ResponseHead> canceled = old_page.get();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message, "Request canceled");
  Result<ResponseHead> head = new_page.get();
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head.value().whole_body, "ok");
}

TEST_F(BridgeTest, RequestHandleIsSentOnce) {
  LoopbackServer server(answer_ok);
  Result<uint64_t> handle = bridge_->create(get(server.origin() + "/"), scope_for(server), "");
  ASSERT_TRUE(handle);
  Pending<ResponseHead> first, second;
  bridge_->send(handle.value(), first.callback());
  // The second send must fail through its own callback without disturbing the first, which still
  // gets its head.
  bridge_->send(handle.value(), second.callback());
  EXPECT_TRUE(first.get());
  EXPECT_FALSE(second.get());
  Pending<ResponseHead> unknown;
  // A number that create() did not hand out is answered with an error too, so a caller is not left
  // waiting.
  bridge_->send(987654, unknown.callback());
  EXPECT_FALSE(unknown.get());
  EXPECT_EQ(server.connection_count(), 1);
}

TEST_F(BridgeTest, DestroyingTheBridgeWithTransfersInFlightCallsNothingLater) {
  LoopbackServer server(hold);
  // The callbacks hold a reference to this counter, so one that ran after the test ended would
  // write to a dead variable.
  std::atomic<int> calls{0};
  for (int i = 0; i < 3; ++i) {
    Result<uint64_t> handle = bridge_->create(get(server.origin() + "/"), scope_for(server), "");
    ASSERT_TRUE(handle);
    bridge_->send(handle.value(), [&calls](Result<ResponseHead>) { ++calls; });
  }
  // Makes sure the three transfers have reached the server, so the bridge is destroyed in the
  // middle of them.
  ASSERT_TRUE(server.wait_for_requests(3));
  // Destruction is silent, unlike release_all: if it reported cancellations, the count would be 3.
  bridge_.reset();
  EXPECT_EQ(calls.load(), 0);
}

// --- TLS -------------------------------------------------------------------------

TEST_F(BridgeTest, HttpsToTheTrustedTestCaOffersH2ThenHttp11) {
  const TestPki& pki = test_pki();
  LoopbackServer server(answer_ok, TlsIdentity{pki.server_certificate_file, pki.server_key_file});
  Result<ResponseHead> head = fetch(get(server.origin() + "/secure"), scope_for(server));
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head.value().status, 200);
  // One connection gives one entry. The order within it is the client's preference, h2 first.
  EXPECT_EQ(server.alpn_offers(), std::vector<std::string>{"h2,http/1.1"});
}

TEST_F(BridgeTest, HttpsToAnUnknownCaFailsEvenWhenTheSystemStoreWouldTrustIt) {
  const TestPki& pki = test_pki();
  LoopbackServer server(answer_ok,
                        TlsIdentity{pki.other_server_certificate_file, pki.other_server_key_file});
  // OpenSSL's default locations, were they consulted, would now trust it.
  ::setenv("SSL_CERT_FILE", pki.other_ca_file.c_str(), 1);
  ::setenv("SSL_CERT_DIR", std::filesystem::path(pki.other_ca_file).parent_path().c_str(), 1);
  const std::string url = server.origin() + "/secure";
  // The variables are set around this call alone. They are removed before the assertions because a
  // failed ASSERT leaves the function at once and would otherwise hand them on to later tests.
  Result<ResponseHead> head = fetch(get(url), scope_for(server));
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(head);
  // The message is the one for a refused connection and gives no TLS detail.
  EXPECT_EQ(head.error().message, "error sending request for url (" + url + ")");
  // The handshake fails before HTTP begins, so the server must not have seen a request.
  EXPECT_TRUE(server.requests().empty());
}

TEST(BuiltInRoots, EveryCertificateParses) {
  // The BIO reads the array in place, without a copy, up to the length given.
  BIO* bio = BIO_new_mem_buf(kBuiltInRootCertificates.data(),
                             static_cast<int>(kBuiltInRootCertificates.size()));
  std::size_t parsed = 0;
  // Returns null at the end of the data and also at a block that does not parse. One broken
  // certificate therefore stops the loop early, and the count below comes out too low.
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++parsed;
    X509_free(certificate);
  }
  BIO_free(bio);
  // Guards against an empty or truncated list, for which the two counts could still agree.
  EXPECT_GT(kBuiltInRootCertificateCount, 50u);
  EXPECT_EQ(parsed, kBuiltInRootCertificateCount);
}

// --- proxies ---------------------------------------------------------------------

class ProxyVariables {
 public:
  ProxyVariables(std::initializer_list<std::pair<const char*, std::string>> values) {
    // Both spellings of the four variables are cleared first, so settings of the machine running
    // the tests cannot change a result.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name, value.c_str(), 1);
    // Copied because the initializer list's array does not outlive the statement that made it,
    // while the destructor still needs the names.
    names_ = values;
  }
  ~ProxyVariables() {
    // Leaves the variables unset; values from before the constructor are not put back.
    for (const auto& [name, value] : names_) ::unsetenv(name);
  }

 private:
  // The names are kept as bare pointers, so they must outlive this object, as string literals do.
  std::vector<std::pair<const char*, std::string>> names_;
};

TEST_F(BridgeTest, ProxyVariablesInEitherCaseAreHonoured) {
  LoopbackServer proxy(answer_ok);
  LoopbackServer target(answer_ok);
  // The .invalid domain is reserved and does not resolve, so an answer for this URL can come only
  // through the proxy.
  const std::string far_url = "http://far-away.invalid/path?q=1";
  const UrlAllowList scope =
      allow_list({{"http://far-away.invalid/*", target.origin() + "/*"}, {}});
  struct Case {
    const char* variable;
    std::string url;
    bool through_proxy;
  };
  const Case cases[] = {
      {"HTTP_PROXY", far_url, true},
      {"http_proxy", far_url, true},
      {"ALL_PROXY", far_url, true},
      {"HTTPS_PROXY", target.origin() + "/direct", false},  // not for http URLs
  };
  std::size_t proxied = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    // Lives for one iteration, so each case sees its own variable and none from the case before.
    ProxyVariables variables{{c.variable, proxy.origin()}};
    Result<ResponseHead> head = fetch(get(c.url), scope);
    ASSERT_TRUE(head) << head.error().message;
    if (c.through_proxy) {
      ASSERT_TRUE(proxy.wait_for_requests(++proxied));
      // A request through a proxy carries the full URL as its target; one sent directly carries
      // the path, such as "/skip".
      EXPECT_EQ(proxy.requests().back().target, c.url);
    }
  }
  {
    SCOPED_TRACE("NO_PROXY");
    ProxyVariables variables{{"HTTP_PROXY", proxy.origin()}, {"NO_PROXY", "127.0.0.1"}};
    Result<ResponseHead> head = fetch(get(target.origin() + "/skip"), scope);
    ASSERT_TRUE(head) << head.error().message;
  }
  // Still the three proxied cases: neither /direct nor /skip went through the proxy.
  EXPECT_EQ(proxy.requests().size(), proxied);
  ASSERT_EQ(target.requests().size(), 2u);
  EXPECT_EQ(target.requests().back().target, "/skip");
}

// Loopback addresses are reached directly even when every proxy variable
// names a proxy and no_proxy is unset: nothing the page sends to this machine
// (its bearer token included) goes through the proxy.
TEST_F(BridgeTest, LoopbackIsReachedDirectlyWhateverTheProxyVariablesSay) {
  const TestPki& pki = test_pki();
  LoopbackServer proxy(answer_ok);
  LoopbackServer plain(answer_ok);
  LoopbackServer secure(answer_ok, TlsIdentity{pki.server_certificate_file, pki.server_key_file});
  const std::string port = std::to_string(plain.port());
  // Addresses on this port must fail to connect. Had the proxy been used, it would have answered
  // 200, so the failure itself shows that the bridge went there directly.
  const std::string unused = std::to_string(unused_loopback_port());
  struct Case {
    std::string url;
    bool reaches_target;  // else nothing listens there and the connection fails
  };
  const Case cases[] = {
      {plain.origin() + "/direct", true},
      {secure.origin() + "/direct", true},
      {"http://localhost:" + port + "/direct", true},
      {"http://app.localhost:" + unused + "/direct", false},
      {"http://127.0.0.2:" + unused + "/direct", false},
      {"http://127.255.255.254:" + unused + "/direct", false},
      {"http://[::1]:" + unused + "/direct", false},
  };
  // Stays in force for the whole loop and clears no_proxy, so that variable cannot be what keeps
  // the requests direct.
  ProxyVariables variables{{"http_proxy", proxy.origin()},
                           {"HTTPS_PROXY", proxy.origin()},
                           {"ALL_PROXY", proxy.origin()}};
  std::size_t reached = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    BridgeRequest request{"GET", c.url, {{"authorization", "Bearer t0ken"}}, {}};
    Result<ResponseHead> head = fetch(request, allow_list({{c.url}, {}}));
    if (c.reaches_target) {
      ASSERT_TRUE(head) << head.error().message;
      EXPECT_EQ(head.value().status, 200);
      ++reached;
    } else {
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error().message.rfind("error sending request for url (", 0), 0u)
          << head.error().message;
    }
  }
  // Three cases reach a server: two the plain one, one the TLS one.
  EXPECT_EQ(plain.requests().size() + secure.requests().size(), reached);
  // Connections are counted rather than requests, so an attempt that broke off before a complete
  // request would show as well.
  EXPECT_EQ(proxy.connection_count(), 0);
}

// The connection to an HTTPS proxy is verified against the same roots as the
// servers': the test CA (the extra certificate) is trusted, another CA is not.
TEST_F(BridgeTest, HttpsProxyMustChainToTheTrustedRoots) {
  const TestPki& pki = test_pki();
  const std::string url = "http://far-away.invalid/path";
  const UrlAllowList scope = allow_list({{"http://far-away.invalid/*"}, {}});
  struct Case {
    const char* name;
    TlsIdentity identity;
    bool trusted;
  };
  // The identities belong to the proxy. The address asked for is plain http, so no other
  // certificate is involved.
  const Case cases[] = {
      {"test CA", {pki.server_certificate_file, pki.server_key_file}, true},
      {"unknown CA", {pki.other_server_certificate_file, pki.other_server_key_file}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer proxy(answer_ok, c.identity);
    ProxyVariables variables{{"HTTP_PROXY", proxy.origin()}};
    Result<ResponseHead> head = fetch(get(url), scope);
    if (c.trusted) {
      ASSERT_TRUE(head) << head.error().message;
      // Must hold before the first element is read on the next line.
      ASSERT_EQ(proxy.requests().size(), 1u);
      EXPECT_EQ(proxy.requests()[0].target, url);
    } else {
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error().message, "error sending request for url (" + url + ")");
      // With an unknown CA the handshake fails first, so the proxy does not even learn which URL
      // was wanted.
      EXPECT_TRUE(proxy.requests().empty());
    }
  }
}

}  // namespace
}  // namespace vondrel::test
