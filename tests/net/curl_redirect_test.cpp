// Redirects: which are followed, where to, with what method, body and headers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/url.hpp"
#include "net/curl_transport.hpp"
#include "net/transport_test_util.hpp"
#include "support/loopback_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace dapplewick {
namespace {

using Kind = TransportError::Kind;
using Lines = std::vector<std::string>;

// Redirects to its `to` parameter when it has one, otherwise answers with the target it was asked for.
void bounce(const httplib::Request& req, httplib::Response& res) {
  if (req.has_param("to")) {
    res.status = 302;
    res.set_header("Location", req.get_param_value("to"));
  } else {
    res.set_content(req.target, "text/plain");
  }
}

std::string redirectTo(const std::string& status, const std::string& location) {
  return "HTTP/1.1 " + status + " Moved\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

TEST(CurlRedirect, KeepsCredentialsWithinTheirOriginOnly) {
  const HTTPHeaders sent = {{"User-Agent", "dapplewick-test/1"}, {"Authorization", "Bearer secret"},
                            {"accept", "application/json"},      {"Cookie", "session=secret"},
                            {"Accept-Language", "en"},           {"X-Api-Key", "secret"},
                            {"Content-Type", "application/json"}};
  LoopbackServer home;
  for (const char* path : {"/start", "/middle", "/final"}) home.handle("GET", path, bounce);
  home.start();
  RawHTTPServer away(redirectTo("302", home.url("/final")));
  // Within home, then away, then home again.
  const std::string url = home.url("/start?to=" + percentEncode("/middle?to=" + percentEncode(away.url("/a?x=1"))));

  const auto response = CurlTransport().data(makeRequest("GET", url, sent), {});

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "/final");
  EXPECT_EQ(response.url, home.url("/final"));
  EXPECT_FALSE(response.headers.get("Location"));
  const auto requests = home.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& header : sent.list()) EXPECT_EQ(requests[1].header(header.name), header.value);
  ASSERT_EQ(away.requests().size(), 1u);
  EXPECT_EQ(requestHeadLines(away.requests()[0]),
            (Lines{"GET /a?x=1 HTTP/1.1", "Host: 127.0.0.1:" + std::to_string(away.port()),
                   "User-Agent: dapplewick-test/1", "accept: application/json", "Accept-Language: en",
                   "Content-Type: application/json"}));
  // Once they have left, credentials do not come back on the way home.
  for (const char* name : {"Authorization", "Cookie", "X-Api-Key"}) EXPECT_FALSE(requests[2].header(name)) << name;
  EXPECT_EQ(requests[2].header("Accept-Language"), "en");
}

TEST(CurlRedirect, MethodAndBodyFollowTheStatus) {
  struct Case {
    std::string status;
    std::string method;
    std::optional<std::string> body;
    std::string wantMethod;
  };
  const std::vector<Case> cases = {
      {"301", "POST", "payload", "GET"},      {"302", "PATCH", "payload", "PATCH"}, {"303", "PUT", "payload", "GET"},
      {"303", "DELETE", std::nullopt, "GET"}, {"307", "POST", "payload", "POST"},   {"308", "PUT", "payload", "PUT"},
  };
  CurlTransport transport;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " after " + c.method);
    RawHTTPServer target;
    RawHTTPServer redirector(redirectTo(c.status, target.url("/to")));
    const HTTPHeaders headers = {{"Content-Type", "a/b"}, {"Accept", "*/*"}};

    EXPECT_EQ(transport.data(makeRequest(c.method, redirector.url("/from"), headers, c.body), {}).status, 200);

    ASSERT_EQ(target.requests().size(), 1u);
    const bool keepsBody = c.method == c.wantMethod && c.body;
    Lines want = {c.wantMethod + " /to HTTP/1.1", "Host: 127.0.0.1:" + std::to_string(target.port())};
    const Lines rest =
        keepsBody ? Lines{"Content-Type: a/b", "Accept: */*", "Content-Length: 7"} : Lines{"Accept: */*"};
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(requestHeadLines(target.requests()[0]), want);
    EXPECT_EQ(requestBody(target.requests()[0]), keepsBody ? *c.body : "");
  }
}

TEST(CurlRedirect, RefusesUnusableLocationsAndHttpsToHttp) {
  TestCertificateAuthority authority;
  TemporaryDirectory directory;
  CurlTransportOptions options;
  options.caBundle = directory.write("ca.pem", authority.certificatePEM()).string();
  LoopbackServer secure(authority.issue());
  secure.handle("GET", "/start", bounce);
  secure.start();
  RawHTTPServer plain;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {plain.url("/"), "redirected from https to http, which is refused."},
      {"ftp://127.0.0.1/file", "redirected to a URL that is not http or https."},
      {"http://[::1/", "redirected to an invalid location."},
      {"https://user:secret@127.0.0.1:9/", "redirected to a URL with a user name or password."},
  };
  for (const auto& [location, why] : cases) {
    SCOPED_TRACE(location);
    const auto url = secure.url("/start?to=" + percentEncode(location));
    EXPECT_EQ(failureText([&] { CurlTransport(options).data(getRequest(url), {}); }, Kind::redirect),
              secure.origin() + " " + why);
  }
  EXPECT_EQ(plain.requests().size(), 0u);
}

}  // namespace
}  // namespace dapplewick
