// The curl transport against loopback servers: every rule of what it sends, follows, bounds and refuses.

#include "net/curl_transport.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/process.hpp"
#include "support/e2e_harness.hpp"
#include "support/env_guard.hpp"
#include "support/loopback_server.hpp"

namespace dapplewick {
namespace {

using Kind = TransportError::Kind;
using Lines = std::vector<std::string>;
using testing::httpResponse, testing::keepAliveResponse, testing::LoopbackServer, testing::ReceivedRequest;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The text of the TransportError that `call` throws, once its kind is checked; a test failure when none is thrown.
std::string failureText(const std::function<void()>& call, TransportError::Kind kind) {
  try {
    call();
  } catch (const TransportError& error) {
    EXPECT_EQ(static_cast<int>(error.kind()), static_cast<int>(kind)) << error.what();
    return error.what();
  }
  ADD_FAILURE() << "the call succeeded";
  return "";
}

HTTPRequest makeRequest(std::string method, std::string url, HTTPHeaders headers = {},
                        std::optional<std::string> body = std::nullopt) {
  return {std::move(method), std::move(url), std::move(headers), std::move(body)};
}

HTTPRequest getRequest(std::string url) { return makeRequest("GET", std::move(url)); }

// ---- What goes on the wire, byte for byte ----

TEST(CurlRequest, SendsMethodHeadersAndBodyExactlyWithNothingAdded) {
  const std::string binary("\x00\x01\xff\r\n\x00tail", 10);
  // Large enough that libcurl would announce it with Expect: 100-continue and wait for a go-ahead.
  std::string large(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  struct Case {
    std::string method;
    std::optional<std::string> body;
    HTTPHeaders headers;
    Lines wantAfterHost;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"GET", std::nullopt,
       {{"X-Zeta", "1"}, {"authorization", "Bearer abc"}, {"X-Alpha", "two  words"}, {"ACCEPT", "a/b"}, {"x-empty", ""},
        {"X-Zeta", "again"}},
       {"X-Zeta: 1", "authorization: Bearer abc", "X-Alpha: two  words", "ACCEPT: a/b", "x-empty:", "X-Zeta: again"}},
      {"POST", std::nullopt, {}, {}}, {"POST", "", {}, {"Content-Length: 0"}}, {"HEAD", std::nullopt, {}, {}},
      {"POST", binary, {{"Content-Type", "a/b"}}, {"Content-Type: a/b", "Content-Length: 10"}},
      {"POST", large, {}, {"Content-Length: 3145728"}}, {"PUT", "{}", {}, {"Content-Length: 2"}},
      {"GET", "q", {}, {"Content-Length: 1"}},
  };
  // clang-format on
  CurlTransport transport;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with " + (c.body ? std::to_string(c.body->size()) + " bytes" : "no body"));
    LoopbackServer server;
    const auto response =
        transport.data(makeRequest(c.method, server.url("/v1?key=a%20b#section"), c.headers, c.body), {});
    // The fragment never leaves, and the answering URL does not claim one.
    EXPECT_EQ(response.url, server.url("/v1?key=a%20b"));
    ASSERT_EQ(server.requests().size(), 1u);
    Lines want = {c.method + " /v1?key=a%20b HTTP/1.1", "Host: 127.0.0.1:" + std::to_string(server.port())};
    want.insert(want.end(), c.wantAfterHost.begin(), c.wantAfterHost.end());
    EXPECT_EQ(server.requests()[0].headLines(), want);
    EXPECT_TRUE(server.requests()[0].body() == c.body.value_or(""));
  }
}

TEST(CurlRequest, RefusesBadRequestsBeforeSendingAnything) {
  LoopbackServer server;
  const std::string origin = server.origin(), host = origin.substr(7);
  const std::string badValue = "The value of the request header \"Authorization\" contains a line break or a NUL "
                               "character.";
  const std::string badName = "A request header has an invalid name.";
  const std::string badURL = "The request URL is not a valid URL.";
  const std::vector<std::pair<HTTPRequest, std::string>> cases = {
      {makeRequest("GET", origin, {{"Accept", "*/*"}, {"Authorization", "secret\r\nX-Injected: 1"}}), badValue},
      {makeRequest("GET", origin, {{"Authorization", std::string("secret\0tail", 11)}}), badValue},
      {makeRequest("GET", origin, {{"X:Bearer", "s"}}), badName},
      {makeRequest("GET", origin, {{"", "k"}}), badName},
      {getRequest("ftp://" + host + "/file"), "The request URL must use http or https."},
      {getRequest("http://user:secret@" + host + "/"), "The request URL must not carry a user name or password."},
      {getRequest(host + "/"), badURL},
      {getRequest(origin + "/a\r\nX-Injected: 1"), badURL},
      {getRequest(origin + std::string("/a\0b", 4)), badURL},
      {makeRequest("GE T", origin), "The request method is not a valid HTTP method."},
      {makeRequest("HEAD", origin, {}, "x"), "A HEAD request cannot carry a body."},
  };
  CurlTransport transport;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(&c - cases.data()));
    EXPECT_EQ(failureText([&] { transport.data(c.first, {}); }, TransportError::Kind::invalidRequest), c.second);
  }
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(failureText([&] { transport.data(getRequest(origin), stop.get_token()); }, TransportError::Kind::cancelled),
            "The request was cancelled before it was sent.");

  // Connections are served in arrival order: a probe that arrives first proves nothing came before it.
  transport.data(getRequest(server.url("/probe")), {});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target(), "/probe");
}

// ---- What comes back: status, headers and body of any answer, within the size bounds ----

// One trailer line of a chunked body, `bytes` long before its line break.
std::string trailerLine(std::size_t bytes) { return "X-T: " + std::string(bytes - 5, 't') + "\r\n"; }

TEST(CurlResponse, ReturnsStatusHeadersAndBodyOfAnyAnswer) {
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  struct Case {
    std::string raw, method;
    int status;
    std::vector<HTTPHeader> headers;
    std::string body;
  };
  // clang-format off
  const std::vector<Case> cases = {
      // Repeated headers kept, spaces around values trimmed, letter case and empty values kept.
      {"404 Nope\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nx-LOWER:   padded \t\r\nX-Empty:\r\n\r\n?", "GET", 404,
       {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"x-LOWER", "padded"}, {"X-Empty", ""}}, "?"},
      {"100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nX-Final: 1\r\n\r\n" + allBytes, "GET", 200,
       {{"X-Final", "1"}}, allBytes},
      // The longest trailer line the HTTP library takes; a trailer joins the headers.
      {"200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n" + trailerLine(4093) + "\r\n", "GET", 200,
       {{"Transfer-Encoding", "chunked"}, {"X-T", std::string(4088, 't')}}, "abcde"},
      // Neither a redirect status without a Location nor another status with one is followed.
      {"302 Found\r\nContent-Length: 0\r\n\r\n", "GET", 302, {{"Content-Length", "0"}}, ""},
      {"300 Choices\r\nLocation: /x\r\n\r\n", "GET", 300, {{"Location", "/x"}}, ""},
      // Far beyond the body limit, but a HEAD answer only announces its body.
      {"200 OK\r\nContent-Length: 99999999\r\n\r\n", "HEAD", 200, {{"Content-Length", "99999999"}}, ""},
  };
  // clang-format on
  CurlTransport transport;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, c.raw.find('\r')));
    LoopbackServer server("HTTP/1.1 " + c.raw);
    const auto response = transport.data(makeRequest(c.method, server.url("/x")), {});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.list(), c.headers);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.url, server.url("/x"));
  }
}

TEST(CurlResponse, BoundsTheBody) {
  const std::size_t eightMiB = CurlTransportOptions().maxBodyBytes;
  ASSERT_EQ(eightMiB, 8u * 1024 * 1024);
  // Without a Content-Length the size shows only as the body arrives.
  const std::string chunked1001 =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'y') + "\r\n0\r\n\r\n";
  // The announced-only answers send less than they announce: read to the end, they would be broken transfers.
  const std::vector<std::tuple<std::string, std::size_t, bool>> cases = {
      {chunked1001, 1001, true},
      {chunked1001, 1000, false},
      {"HTTP/1.1 404 Nope\r\nContent-Length: 1001\r\n\r\nok", 1000, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nok", 1000, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n" + std::string(eightMiB, 'x'), eightMiB, true},
  };
  for (const auto& [raw, limit, accepted] : cases) {
    SCOPED_TRACE(raw.substr(0, 60));
    LoopbackServer server(raw);
    CurlTransportOptions options;
    options.maxBodyBytes = limit;
    const auto fetch = [&] { return CurlTransport(options).data(getRequest(server.url("/")), {}); };
    if (accepted) {
      EXPECT_EQ(fetch().body.size(), limit);
    } else {
      EXPECT_EQ(failureText(fetch, Kind::tooLarge),
                "The response from " + server.origin() + " is larger than " + std::to_string(limit) + " bytes.");
    }
  }
}

TEST(CurlResponse, StopsReadingAnEndlessBodyAtTheLimit) {
  std::atomic<std::size_t> sent{0};
  LoopbackServer server([&](const ReceivedRequest&, LoopbackServer::Connection& peer) {
    const std::string chunk(64 * 1024, 'z');
    // Ends when the client hangs up; the bound only keeps a broken client from running forever.
    bool more = peer.send("HTTP/1.1 200 OK\r\n\r\n");
    for (; more && sent < 512u * 1024 * 1024; sent += chunk.size()) more = peer.send(chunk);
    return std::string();
  });
  failureText([&] { CurlTransport().data(getRequest(server.url("/endless")), {}); }, Kind::tooLarge);
  EXPECT_LT(sent.load(), 64u * 1024 * 1024);
}

TEST(CurlResponse, RefusesEndlessHeadersAndOverlongHeaderAndTrailerLines) {
  std::string endless = "HTTP/1.1 200 OK\r\n";
  while (endless.size() < 1100 * 1024) endless += "X-Filler: " + std::string(100, 'f') + "\r\n";
  const std::string longLine = "X-Long: " + std::string(std::size_t{100} * 1024, 'l') + "\r\n";
  const std::pair<std::string, std::string> overlong = {
      "The response from ", " has a header line longer than 102400 bytes, the HTTP library's limit."};
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
      {endless + "Content-Length: 0\r\n\r\n", {"The response headers from ", " are larger than 262144 bytes."}},
      {"HTTP/1.1 200 OK\r\n" + longLine + "Content-Length: 0\r\n\r\n", overlong},
      // A line of the final head still counts after an interim answer.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + longLine + "\r\n", overlong},
      // A trailer line: its own, lower limit, found by trying the library (4093 bytes pass).
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" + trailerLine(4094) + "\r\n",
       {"The response from ", " has a trailer line longer than 4093 bytes, the HTTP library's limit."}},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(want.second);
    LoopbackServer server(raw);
    EXPECT_EQ(failureText([&] { CurlTransport().data(getRequest(server.url("/")), {}); }, Kind::tooLarge),
              want.first + server.origin() + want.second);
  }
}

TEST(CurlResponse, ServesConcurrentRequestsFromOneTransport) {
  LoopbackServer server([](const ReceivedRequest& request, LoopbackServer::Connection&) {
    return httpResponse(200, request.header("X-Caller").value_or("") + ":" + request.body());
  });
  CurlTransport transport;
  std::vector<std::future<std::string>> results;
  for (std::size_t t = 0; t < 24; ++t) {
    results.push_back(std::async(std::launch::async, [&, t] {
      const auto request = makeRequest("POST", server.url("/"), {{"X-Caller", std::to_string(t)}}, std::string(t, '.'));
      return transport.data(request, {}).body;
    }));
  }
  for (std::size_t t = 0; t < 24; ++t) EXPECT_EQ(results[t].get(), std::to_string(t) + ":" + std::string(t, '.'));
}

// ---- What the host process keeps: its signal dispositions ----

// libcurl ignores SIGPIPE around the cleanup of a handle made without CURLOPT_NOSIGNAL and then puts back what it
// found; two threads doing so at once can put back each other's "ignored". A transport makes a handle of its own
// when it is built, and a connection cache when it is first asked, even with no time left for the request: two
// threads doing either at once never change the host's SIGPIPE. Each thread goes on until both have done their
// count, so the two overlap however late one of them starts; each case is done once on this thread first, so that
// what the libraries set up on first use does not hold one thread back while the other runs alone.
TEST(CurlHost, TransportsBuiltOnTwoThreadsAtOnceLeaveSIGPIPEAsItWas) {
  constexpr int kEach = 1000;
  struct Case {
    std::string what;
    std::function<void()> once;
  };
  const Case cases[] = {
      {"built", [] { const CurlTransport transport; }},
      {"built and asked with no time left",
       [] {
         HTTPRequest request = getRequest("http://127.0.0.1:9/");
         request.timeout = milliseconds::zero();
         failureText([&] { CurlTransport().data(request, {}); }, Kind::timeout);
       }},
  };
  for (const Case& c : cases) c.once();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGPIPE, &fallback, &old), 0);
    std::array<std::atomic<int>, 2> done{};
    std::atomic<bool> changed = false;
    const auto work = [&done, &changed, &c](std::size_t self) {
      while (done[self] < kEach || done[1 - self] < kEach) {
        c.once();
        struct sigaction seen {};
        if (::sigaction(SIGPIPE, nullptr, &seen) != 0 || seen.sa_handler != SIG_DFL) changed = true;
        ++done[self];
      }
    };
    std::thread first(work, 0), second(work, 1);
    first.join();
    second.join();
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGPIPE, &old, &now), 0);
    EXPECT_FALSE(changed) << "SIGPIPE was changed while they worked";
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "SIGPIPE was left ignored";
  }
}

// ---- Redirects: which are followed, where to, with what method, body and headers ----

std::string redirectTo(const std::string& status, const std::string& location) {
  return "HTTP/1.1 " + status + " Moved\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

TEST(CurlRedirect, KeepsCredentialsWithinTheirOriginOnly) {
  const HTTPHeaders sent = {{"User-Agent", "d/1"},        {"Authorization", "Bearer secret"}, {"accept", "a/json"},
                            {"Cookie", "session=secret"}, {"Accept-Language", "en"},          {"X-Api-Key", "secret"},
                            {"Content-Type", "a/json"}};
  std::string back;
  LoopbackServer away([&](const ReceivedRequest&, LoopbackServer::Connection&) { return redirectTo("302", back); });
  // Within home, then away, then home again.
  LoopbackServer home([&](const ReceivedRequest& request, LoopbackServer::Connection&) {
    if (request.target() == "/start") return httpResponse(302, "", {"Location: /middle"});
    if (request.target() == "/middle") return httpResponse(302, "", {"Location: " + away.url("/a?x=1")});
    return httpResponse(200, request.target());
  });
  back = home.url("/final");

  const auto response = CurlTransport().data(makeRequest("GET", home.url("/start"), sent), {});

  EXPECT_EQ(response.body, "/final");
  EXPECT_EQ(response.url, home.url("/final"));
  const auto requests = home.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& header : sent.list()) EXPECT_EQ(requests[1].header(header.name), header.value);
  ASSERT_EQ(away.requests().size(), 1u);
  EXPECT_EQ(away.requests()[0].headLines(),
            (Lines{"GET /a?x=1 HTTP/1.1", "Host: 127.0.0.1:" + std::to_string(away.port()), "User-Agent: d/1",
                   "accept: a/json", "Accept-Language: en", "Content-Type: a/json"}));
  // Once they have left, credentials do not come back on the way home.
  for (const char* name : {"Authorization", "Cookie", "X-Api-Key"}) EXPECT_FALSE(requests[2].header(name)) << name;
  EXPECT_EQ(requests[2].header("Accept-Language"), "en");
}

// 303 (and 301/302 after a POST) fetch the new place with a GET and no body. A redirect that resends the body is
// followed within its origin only: across origins the 3xx is the answer, and the other origin receives nothing.
TEST(CurlRedirect, MethodAndBodyFollowTheStatus) {
  struct Case {
    std::string status, method;
    std::optional<std::string> body;
    std::string wantMethod;
  };
  const std::vector<Case> cases = {
      {"301", "POST", "payload", "GET"},  {"302", "PATCH", "payload", "PATCH"}, {"303", "PUT", "payload", "GET"},
      {"307", "POST", "payload", "POST"}, {"308", "PUT", "payload", "PUT"},     {"301", "DELETE", "", "DELETE"},
  };
  CurlTransport transport;
  for (const auto& c : cases) {
    for (const bool sameOrigin : {true, false}) {
      SCOPED_TRACE(c.status + " after " + c.method + (sameOrigin ? " within the origin" : " to another origin"));
      LoopbackServer away;
      LoopbackServer home([&](const ReceivedRequest& request, LoopbackServer::Connection&) {
        if (request.target() != "/from") return httpResponse(200, "ok");
        return redirectTo(c.status, sameOrigin ? "/to" : away.url("/to"));
      });
      const HTTPHeaders headers = {{"Content-Type", "a/b"}, {"Accept", "*/*"}};

      const auto response = transport.data(makeRequest(c.method, home.url("/from"), headers, c.body), {});

      const bool keepsBody = c.method == c.wantMethod && c.body;
      if (keepsBody && !sameOrigin) {
        EXPECT_EQ(response.url, home.url("/from"));  // the 3xx itself is the answer
        EXPECT_EQ(away.requests().size(), 0u);
        continue;
      }
      EXPECT_EQ(response.status, 200);
      const auto received = sameOrigin ? home.requests() : away.requests();
      ASSERT_EQ(received.size(), sameOrigin ? 2u : 1u);
      const int port = sameOrigin ? home.port() : away.port();
      Lines want = {c.wantMethod + " /to HTTP/1.1", "Host: 127.0.0.1:" + std::to_string(port), "Content-Type: a/b",
                    "Accept: */*", "Content-Length: " + std::to_string(c.body.value_or("").size())};
      if (!keepsBody) want = {want[0], want[1], want[3]};
      EXPECT_EQ(received.back().headLines(), want);
      EXPECT_EQ(received.back().body(), keepsBody ? *c.body : "");
    }
  }
}

TEST(CurlRedirect, RefusesUnusableLocationsAndHttpsToHttp) {
  const testing::TestCertificate identity = testing::selfSignedCertificate();
  testing::TempDir directory;
  CurlTransportOptions options;
  options.caBundle = directory.write("ca.pem", identity.certificatePEM).string();
  LoopbackServer plain;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {plain.url("/"), "redirected from https to http, which is refused."},
      {"ftp://127.0.0.1/file", "redirected to a URL that is not http or https."},
      {"http://[::1/", "redirected to an invalid location."},
      {"https://user:secret@127.0.0.1:9/", "redirected to a URL with a user name or password."},
  };
  // "/N" redirects to the location of case N.
  const auto toCase = [&](const ReceivedRequest& request, LoopbackServer::Connection&) {
    return redirectTo("302", cases.at(std::stoul(request.target().substr(1))).first);
  };
  LoopbackServer secure(toCase, identity);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    const auto url = secure.url("/" + std::to_string(i));
    EXPECT_EQ(failureText([&] { CurlTransport(options).data(getRequest(url), {}); }, Kind::redirect),
              secure.origin() + " " + cases[i].second);
  }
  EXPECT_EQ(plain.requests().size(), 0u);
}

// ---- Time and redirect limits, cancellation; https trusts the configured bundle and nothing else ----

// Longer than any test waits for: a handler stalled this long only ends when its server stops.
constexpr milliseconds kForever{30'000};

long long millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

class CurlLimits : public ::testing::Test {
 protected:
  LoopbackServer server{[](const ReceivedRequest& request, LoopbackServer::Connection& peer) -> std::string {
    if (request.target() == "/hang") {
      peer.stall(kForever);
    } else if (request.target() == "/trickle") {
      // Never silent for long, but slow in all; the body ends when the connection does.
      peer.send("HTTP/1.1 200 OK\r\n\r\n");
      for (int i = 0; i < 12 && !peer.stall(milliseconds(40)); ++i) peer.send("x");
    } else {
      peer.stall(milliseconds(100));
      return httpResponse(302, "", {"Location: /again"});
    }
    return "";
  }};
};

TEST_F(CurlLimits, TotalAndSilenceLimitsEndTheExchange) {
  CurlTransportOptions options;
  options.silenceTimeout = milliseconds(300);
  // Slow in all, but never silent for that long: the whole body arrives.
  EXPECT_EQ(CurlTransport(options).dataFrom(server.url("/trickle"), {}).body, std::string(12, 'x'));
  const std::string total = "The request to " + server.origin() + " timed out after 300 ms.";
  // Path, silence limit, total limit, and the failure.
  const std::vector<std::tuple<std::string, milliseconds, milliseconds, std::string>> cases = {
      {"/trickle", kForever, milliseconds(300), total},
      {"/again", kForever, milliseconds(300), total},  // each hop is quick, all of them together are not
      {"/hang", milliseconds(300), kForever, server.origin() + " sent nothing for 300 ms."},
  };
  for (const auto& [path, silenceLimit, totalLimit, want] : cases) {
    SCOPED_TRACE(path + " " + want);
    options.silenceTimeout = silenceLimit;
    const HTTPRequest request{"GET", server.url(path), {}, std::nullopt, totalLimit};
    const auto start = Clock::now();
    EXPECT_EQ(failureText([&] { CurlTransport(options).data(request, {}); }, Kind::timeout), want);
    EXPECT_GE(millisecondsSince(start), 290);
    EXPECT_LT(millisecondsSince(start), 5000);
  }
}

TEST_F(CurlLimits, FollowsTenRedirectsAndRefusesTheEleventh) {
  EXPECT_EQ(failureText([&] { CurlTransport().dataFrom(server.url("/again"), {}); }, Kind::redirect),
            "The request to " + server.origin() + " was redirected more than 10 times.");
  EXPECT_EQ(server.requests().size(), 1u + 10u);
}

// While a transfer is under way, a tool started meanwhile sees standard input, output and error, and nothing else
// (neither the request's connection nor any other descriptor of this process); cancelling then ends it promptly.
TEST_F(CurlLimits, AToolStartedMeanwhileInheritsNoDescriptorAndCancellationIsPrompt) {
  CurlTransport transport;
  std::stop_source stop;
  auto result = std::async(std::launch::async, [&] {
    return failureText([&] { transport.dataFrom(server.url("/hang"), stop.get_token()); }, Kind::cancelled);
  });
  // A request is recorded before its handler runs: from then on, the transfer is under way.
  for (int i = 0; i < 10'000 && server.requests().size() == 0; ++i) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(server.requests().size(), 1u);
  ProcessLimits limits;
  limits.timeout = milliseconds(10'000);
  // The listing's own descriptor is closed again once the glob is read, so readlink finds only inherited ones.
  const auto listed = runProcess("/bin/sh",
                                 {"-c", R"(cd /proc/self/fd && for f in *; do [ "$f" -gt 2 ] && )"
                                        R"(readlink "$f"; done; true)"},
                                 {}, limits);
  EXPECT_EQ(listed.standardOutput, "");
  const auto stopped = Clock::now();
  stop.request_stop();
  ASSERT_EQ(result.wait_for(milliseconds(10'000)), std::future_status::ready);
  EXPECT_LT(millisecondsSince(stopped), 500);
  EXPECT_EQ(result.get(), "The request to " + server.origin() + " was cancelled.");
}

TEST(CurlConnection, TrustsOnlyTheBundleAndNamesOnlyTheOriginOnFailure) {
  // The bundle trusts two certificates, one of them for another name; a third it does not know.
  const auto trustedIdentity = testing::selfSignedCertificate();
  const auto misnamedIdentity = testing::selfSignedCertificate({"DNS:a.invalid"});
  testing::TempDir directory;
  const std::string bundle =
      directory.write("ca.pem", trustedIdentity.certificatePEM + misnamedIdentity.certificatePEM).string();
  const auto hi = [](const ReceivedRequest&, LoopbackServer::Connection&) { return httpResponse(200, "hi"); };
  LoopbackServer trusted(hi, trustedIdentity), foreign(hi, testing::selfSignedCertificate()),
      misnamed(hi, misnamedIdentity);
  CurlTransportOptions options;
  options.caBundle = bundle;
  options.connectTimeout = milliseconds(300);
  EXPECT_EQ(CurlTransport(options).dataFrom(trusted.url("/"), {}).body, "hi");

  const std::string refused = LoopbackServer().origin();  // nothing listens there once it is gone
  LoopbackServer hangsUp("");
  LoopbackServer mute;  // accepts, but never answers a TLS greeting
  const std::string muteTLS = "https://127.0.0.1:" + std::to_string(mute.port());
  const auto tls = [](const LoopbackServer& to) { return "The secure connection to " + to.origin() + " failed: "; };
  // Origin, CA bundle, and the kind and start of the failure.
  const std::vector<std::tuple<std::string, std::optional<std::string>, Kind, std::string>> cases = {
      {refused, bundle, Kind::connection, "Could not connect to " + refused + ": "},
      {hangsUp.origin(), bundle, Kind::connection, "The request to " + hangsUp.origin() + " failed: "},
      {muteTLS, bundle, Kind::timeout, "Connecting to " + muteTLS + " timed out."},
      {foreign.origin(), bundle, Kind::tls, tls(foreign)},
      {misnamed.origin(), bundle, Kind::tls, tls(misnamed)},
      {trusted.origin(), std::nullopt, Kind::tls, tls(trusted)},  // the system's roots do not know it
      {trusted.origin(), (directory.path() / "missing.pem").string(), Kind::tls, tls(trusted)},
  };
  for (const auto& [origin, caBundle, kind, prefix] : cases) {
    SCOPED_TRACE(prefix + " " + caBundle.value_or("no bundle"));
    options.caBundle = caBundle;
    const auto request = makeRequest("GET", origin + "/v1/keys/SECRETPATH/usage?api_key=SECRETQUERY#SECRETFRAGMENT",
                                     {{"Authorization", "Bearer SECRETHEADER"}});
    const auto text = failureText([&] { CurlTransport(options).data(request, {}); }, kind);
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
  EXPECT_EQ(trusted.requests().size() + foreign.requests().size() + misnamed.requests().size(), 1u);
}

// The library quotes a proxy address it cannot use whole: the error still names the proxy as the cause, but never
// its password, however short, written with a typo in the port, an unknown scheme, a port past 65535, a blank, no
// scheme at all (its password holding "://"), a quote in the password, or percent-encoded. Nothing is sent.
TEST(CurlConnection, AProxyTheLibraryRefusesIsNamedWithoutItsPassword) {
  LoopbackServer server([](const ReceivedRequest&, LoopbackServer::Connection&) { return httpResponse(200, "hi"); });
  const std::string http = server.origin(), https = "https://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string variable, address, password, origin, said;
  };
  const std::string syntax = ": Unsupported proxy syntax in '", scheme = ": Unsupported proxy scheme for '";
  const Case cases[] = {
      {"http_proxy", "http://user:s3cret@proxy.corp:8O80", "s3cret", http, syntax + "http://user:***@proxy.corp:8O80'"},
      {"https_proxy", "ftp://user:pw@host:3128", "pw", https, scheme + "ftp://user:***@host:3128'"},
      {"HTTPS_PROXY", "http://user:s3cret@host:99999", "s3cret", https, syntax + "http://user:***@host:99999'"},
      {"all_proxy", "http://user:p%40ss@proxy.corp:8O80", "p%40ss", http, syntax + "http://user:***@proxy.corp:8O80'"},
      {"ALL_PROXY", "http://user:s3cret@ho st:3128", "s3cret", http, syntax + "http://user:***@ho st:3128'"},
      {"http_proxy", "user:s3 cret@proxy.corp:8O80", "s3 cret", http, syntax + "user:***@proxy.corp:8O80'"},
      {"http_proxy", "socks9://u:a@b@h:1", "a@b", http, syntax + "socks9://u:***@h:1'"},
      {"https_proxy", "jdoe:Sup3r-long://Secret-Passw0rd@127.0.0.1:3128x", "Sup3r-long://Secret-Passw0rd", https,
       syntax + "jdoe:***@127.0.0.1:3128x'"},
      {"http_proxy", "http://jdoe:pa'ssw@127.0.0.1:8O80", "pa'ssw", http, syntax + "http://jdoe:***@127.0.0.1:8O80'"},
      {"http_proxy", "http://jdoe:p\"w 'x@127.0.0.1:8O80", "p\"w 'x", http, syntax + "http://jdoe:***@127.0.0.1:8O80'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.address);
    std::vector<std::unique_ptr<testing::EnvGuard>> guards;
    for (const std::string_view name : kProxyVariables) {
      guards.push_back(std::make_unique<testing::EnvGuard>(
          std::string(name), name == c.variable ? std::optional<std::string>(c.address) : std::nullopt));
    }
    const testing::EnvGuard noProxy("no_proxy", std::nullopt), noProxyUpper("NO_PROXY", std::nullopt);
    const auto text = failureText([&] { CurlTransport().dataFrom(c.origin + "/", {}); }, Kind::connection);
    EXPECT_EQ(text, "Could not connect to " + c.origin + c.said);
    EXPECT_EQ(text.find(c.password), std::string::npos) << text;
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

// ---- Kept-alive connections: reused within one origin, never across ----

std::string echoAuthorization(const ReceivedRequest& request, LoopbackServer::Connection& peer) {
  if (request.target() == "/hang") peer.stall(kForever);
  if (request.target() == "/moved") return keepAliveResponse(307, "", {"Location: /a"});
  return keepAliveResponse(200, request.target() + " " + request.header("Authorization").value_or("-"));
}

TEST(CurlReuse, SequentialRequestsKeepOneConnectionPerOriginAndNoMore) {
  const auto identity = testing::selfSignedCertificate();
  testing::TempDir directory;
  CurlTransportOptions options;
  options.caBundle = directory.write("ca.pem", identity.certificatePEM).string();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    const auto serverIdentity = tls ? std::optional(identity) : std::nullopt;
    LoopbackServer first(echoAuthorization, serverIdentity), second(echoAuthorization, serverIdentity);
    CurlTransport transport(options);
    for (int i = 0; i < 3; ++i) {
      const std::string key = "Bearer k" + std::to_string(i);
      EXPECT_EQ(transport.data(makeRequest("GET", first.url("/a"), {{"Authorization", key}}), {}).body, "/a " + key);
      // Another origin gets a connection of its own, and nothing of the first one's request.
      EXPECT_EQ(transport.dataFrom(second.url("/b"), {}).body, "/b -");
    }
    // A redirect within the origin stays on the kept connection.
    EXPECT_EQ(transport.dataFrom(first.url("/moved"), {}).body, "/a -");
    // "localhost" reaches the same socket, but is another origin.
    const std::string scheme = tls ? "https" : "http";
    EXPECT_EQ(transport.dataFrom(scheme + "://localhost:" + std::to_string(first.port()) + "/c", {}).body, "/c -");
    EXPECT_EQ(first.acceptedConnections(), 2);
    EXPECT_EQ(second.acceptedConnections(), 1);
  }
}

TEST(CurlReuse, AFailedOrCancelledExchangeNeverLeavesItsConnectionForTheNext) {
  LoopbackServer server(echoAuthorization);
  CurlTransport transport;
  EXPECT_EQ(transport.dataFrom(server.url("/a"), {}).body, "/a -");
  failureText(
      [&] {
        transport.data({"GET", server.url("/hang"), {}, std::nullopt, milliseconds(200)}, {});
      },
      Kind::timeout);
  {
    // Leaving the block stops the request and waits for it.
    std::jthread cancelled([&](std::stop_token stop) {
      failureText([&] { transport.dataFrom(server.url("/hang"), stop); }, Kind::cancelled);
    });
    while (server.requests().size() < 3) std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(transport.dataFrom(server.url("/a"), {}).body, "/a -");
  // The first connection carried the timed-out request; the cancelled one and the last needed new ones.
  EXPECT_EQ(server.acceptedConnections(), 3);
}
}  // namespace
}  // namespace dapplewick
