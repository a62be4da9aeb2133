// Redirects: which are followed, where to, with what method, body and headers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/curl_transport.hpp"
#include "net/transport_test_util.hpp"
#include "providers/text.hpp"
#include "support/loopback_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace dapplewick {
namespace {

using Kind = TransportError::Kind;
using Lines = std::vector<std::string>;

// Answers `path` with `status` and a Location of `target`.
void redirect(LoopbackServer& server, const std::string& method, const std::string& path, int status,
              const std::string& target) {
  server.handle(method, path, [status, target](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("Location", target);
    res.set_header("X-Hop", "redirect");
    res.set_content("moved", "text/plain");
  });
}

void answer(LoopbackServer& server, const std::string& path, const std::string& body) {
  server.handle("GET", path, [body](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Final", "yes");
    res.set_content(body, "text/plain");
  });
}

const HTTPHeaders kCredentialedHeaders = {{"User-Agent", "dapplewick-test/1"}, {"Authorization", "Bearer secret"},
                                          {"accept", "application/json"},      {"Cookie", "session=secret"},
                                          {"Accept-Language", "en"},           {"X-Api-Key", "secret"},
                                          {"Content-Type", "application/json"}};

TEST(CurlRedirect, SameOriginKeepsEveryHeaderAndReturnsTheFinalAnswer) {
  LoopbackServer server;
  redirect(server, "GET", "/start", 302, "/final");
  answer(server, "/final", "done");
  server.start();
  HTTPRequest request = getRequest(server.url("/start"));
  request.headers = kCredentialedHeaders;

  const auto response = CurlTransport().data(request, {});

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "done");
  EXPECT_EQ(response.url, server.url("/final"));
  EXPECT_EQ(response.headers.get("X-Final"), "yes");
  EXPECT_FALSE(response.headers.get("X-Hop"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/final");
  for (const auto& header : kCredentialedHeaders.list()) {
    SCOPED_TRACE(header.name);
    EXPECT_EQ(requests[1].header(header.name), header.value);
  }
}

TEST(CurlRedirect, AnotherOriginGetsOnlyHarmlessHeaders) {
  RawHTTPServer other;
  LoopbackServer server;
  redirect(server, "GET", "/start", 302, other.url("/final?x=1"));
  server.start();
  HTTPRequest request = getRequest(server.url("/start"));
  request.headers = kCredentialedHeaders;

  const auto response = CurlTransport().data(request, {});

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "ok");
  EXPECT_EQ(response.url, other.url("/final?x=1"));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(requestHeadLines(other.requests()[0]),
            (Lines{"GET /final?x=1 HTTP/1.1", "Host: 127.0.0.1:" + std::to_string(other.port()),
                   "User-Agent: dapplewick-test/1", "accept: application/json", "Accept-Language: en",
                   "Content-Type: application/json"}));
}

TEST(CurlRedirect, CredentialsDoNotComeBackAfterLeavingTheirOrigin) {
  LoopbackServer home;
  LoopbackServer away;
  away.handle("GET", "/bounce", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", req.get_param_value("to"));
  });
  away.start();
  home.handle("GET", "/start", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", away.url("/bounce?to=" + percentEncode(home.url("/final"))));
  });
  answer(home, "/final", "home again");
  home.start();
  HTTPRequest request = getRequest(home.url("/start"));
  request.headers = {{"Authorization", "Bearer secret"}, {"Accept", "*/*"}};

  const auto response = CurlTransport().data(request, {});

  EXPECT_EQ(response.body, "home again");
  const auto requests = home.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(requests[1].target, "/final");
  EXPECT_FALSE(requests[1].hasHeader("Authorization"));
  EXPECT_EQ(requests[1].header("Accept"), "*/*");
}

TEST(CurlRedirect, MethodAndBodyFollowTheStatus) {
  struct Case {
    int status;
    std::string method;
    std::optional<std::string> body;
    std::string wantMethod;
    bool keepsBody;
  };
  const std::vector<Case> cases = {
      {301, "POST", "payload", "GET", false},  {302, "POST", "payload", "GET", false},
      {303, "POST", "payload", "GET", false},  {303, "PUT", "payload", "GET", false},
      {303, "DELETE", std::nullopt, "GET", false}, {307, "POST", "payload", "POST", true},
      {308, "PUT", "payload", "PUT", true},    {301, "PUT", "payload", "PUT", true},
      {302, "PATCH", "payload", "PATCH", true}, {307, "POST", "", "POST", true},
  };
  CurlTransport transport;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " after " + c.method);
    RawHTTPServer other;
    LoopbackServer server;
    redirect(server, c.method, "/redirect", c.status, other.url("/target"));
    server.start();
    HTTPRequest request;
    request.method = c.method;
    request.url = server.url("/redirect");
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "*/*"}};
    request.body = c.body;

    const auto response = transport.data(request, {});

    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(other.requests().size(), 1u);
    Lines want = {c.wantMethod + " /target HTTP/1.1", "Host: 127.0.0.1:" + std::to_string(other.port())};
    if (c.keepsBody) {
      want.insert(want.end(), {"Content-Type: application/json", "Accept: */*",
                               "Content-Length: " + std::to_string(c.body->size())});
    } else {
      want.push_back("Accept: */*");
    }
    EXPECT_EQ(requestHeadLines(other.requests()[0]), want);
    EXPECT_EQ(requestBody(other.requests()[0]), c.keepsBody ? *c.body : "");
  }
}

TEST(CurlRedirect, ResolvesRelativeLocationsAgainstTheCurrentURL) {
  LoopbackServer server;
  const auto echoTarget = [](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("to")) {
      res.status = 302;
      res.set_header("Location", req.get_param_value("to"));
      return;
    }
    res.set_content(req.target, "text/plain");
  };
  server.handle("GET", "/dir/sub/start", echoTarget);
  server.server().Get(R"(/.*)", echoTarget);
  server.start();
  struct Case {
    std::string location;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"final", "/dir/sub/final"},
      {"../up", "/dir/up"},
      {"/root?x=1", "/root?x=1"},
      {"?only=query", "/dir/sub/start?only=query"},
      {"//127.0.0.1:" + std::to_string(server.port()) + "/network-path", "/network-path"},
      {server.url("/absolute"), "/absolute"},
      {"/with space", "/with%20space"},
      {"final#fragment", "/dir/sub/final"},
  };
  CurlTransport transport;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    const auto response = transport.data(getRequest(server.url("/dir/sub/start?to=" + percentEncode(c.location))), {});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.want);
    EXPECT_EQ(response.url, server.url(c.want));
  }
}

TEST(CurlRedirect, FollowsTenRedirectsAndRefusesTheEleventh) {
  LoopbackServer server;
  for (int hop = 1; hop <= 11; ++hop) {
    redirect(server, "GET", "/hop/" + std::to_string(hop), 302, "/hop/" + std::to_string(hop - 1));
  }
  answer(server, "/hop/0", "arrived");
  server.start();
  CurlTransport transport;

  EXPECT_EQ(transport.data(getRequest(server.url("/hop/10")), {}).body, "arrived");

  const std::size_t before = server.requestCount();
  const auto error = transportErrorOf([&] { transport.data(getRequest(server.url("/hop/11")), {}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::redirect);
  EXPECT_EQ(error->what(), "The request to " + server.origin() + " was redirected more than 10 times.");
  EXPECT_EQ(server.requestCount() - before, 11u);
}

TEST(CurlRedirect, RefusesARedirectLoop) {
  LoopbackServer server;
  redirect(server, "GET", "/loop", 307, "/loop");
  server.start();
  const auto error = transportErrorOf([&] { CurlTransport().data(getRequest(server.url("/loop")), {}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::redirect);
}

TEST(CurlRedirect, RefusesUnusableLocations) {
  struct Case {
    std::string location;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/file", "redirected to a URL that is not http or https."},
      {"file:///etc/passwd", "redirected to a URL that is not http or https."},
      {"javascript:alert(1)", "redirected to an invalid location."},
      {"http://user:secret@127.0.0.1:9/", "redirected to a URL with a user name or password."},
      {"http://[::1/", "redirected to an invalid location."},
  };
  LoopbackServer server;
  server.handle("GET", "/start", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", req.get_param_value("to"));
  });
  server.start();
  CurlTransport transport;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    const auto error = transportErrorOf(
        [&] { transport.data(getRequest(server.url("/start?to=" + percentEncode(c.location))), {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::redirect);
    EXPECT_EQ(error->what(), server.origin() + " " + c.why);
  }
}

TEST(CurlRedirect, ReturnsAnswersThatAreNotRedirects) {
  struct Case {
    int status;
    bool location;
  };
  const std::vector<Case> cases = {{302, false}, {301, false}, {300, true}, {304, true}, {201, true}};
  LoopbackServer server;
  server.handle("GET", "/answer", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.get_param_value("status"));
    if (req.has_param("location")) res.set_header("Location", "/elsewhere");
    if (res.status != 304) res.set_content("body", "text/plain");
  });
  server.start();
  CurlTransport transport;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string url =
        server.url("/answer?status=" + std::to_string(c.status) + (c.location ? "&location=1" : ""));
    const auto response = transport.data(getRequest(url), {});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.url, url);
    EXPECT_EQ(response.headers.get("Location"), c.location ? std::optional<std::string>("/elsewhere") : std::nullopt);
  }
  EXPECT_EQ(server.requestCount(), cases.size());
}

TEST(CurlRedirect, RequestTimeoutCoversAllHops) {
  LoopbackServer server;
  for (int hop = 0; hop < 10; ++hop) {
    server.handle("GET", "/slow/" + std::to_string(hop), [&server, hop](const httplib::Request&, httplib::Response& res) {
      server.stall(std::chrono::milliseconds(150));
      res.status = 302;
      res.set_header("Location", "/slow/" + std::to_string(hop + 1));
    });
  }
  server.start();
  HTTPRequest request = getRequest(server.url("/slow/0"));
  request.timeout = std::chrono::milliseconds(400);
  const auto error = transportErrorOf([&] { CurlTransport().data(request, {}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::timeout);
  EXPECT_EQ(error->what(), "The request to " + server.origin() + " timed out after 400 ms.");
  EXPECT_GE(server.requestCount(), 2u);
}

class CurlRedirectTLS : public ::testing::Test {
 protected:
  CurlTransport trustingTransport() {
    CurlTransportOptions options;
    options.caBundle = directory.write("ca.pem", authority.certificatePEM()).string();
    return CurlTransport(options);
  }

  TestCertificateAuthority authority;
  TemporaryDirectory directory;
  LoopbackServer secure{authority.issue()};
  LoopbackServer plain;
};

TEST_F(CurlRedirectTLS, RefusesHttpsToHttp) {
  plain.handle("GET", "/final", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  plain.start();
  redirect(secure, "GET", "/start", 302, plain.url("/final"));
  secure.start();

  const auto error = transportErrorOf([&] { trustingTransport().data(getRequest(secure.url("/start")), {}); });

  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::redirect);
  EXPECT_EQ(error->what(), secure.origin() + " redirected from https to http, which is refused.");
  EXPECT_EQ(plain.requestCount(), 0u);
}

TEST_F(CurlRedirectTLS, FollowsHttpToHttpsAsAnotherOrigin) {
  answer(secure, "/final", "secure");
  secure.start();
  redirect(plain, "GET", "/start", 301, secure.url("/final"));
  plain.start();
  HTTPRequest request = getRequest(plain.url("/start"));
  request.headers = {{"Authorization", "Bearer secret"}, {"User-Agent", "dapplewick-test/1"}};

  const auto response = trustingTransport().data(request, {});

  EXPECT_EQ(response.body, "secure");
  EXPECT_EQ(response.url, secure.url("/final"));
  ASSERT_EQ(secure.requestCount(), 1u);
  EXPECT_FALSE(secure.requests()[0].hasHeader("Authorization"));
  EXPECT_EQ(secure.requests()[0].header("User-Agent"), "dapplewick-test/1");
}

}  // namespace
}  // namespace dapplewick
