// What the transport puts on the wire, seen byte for byte by a raw TCP server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/curl_transport.hpp"
#include "net/transport_test_util.hpp"
#include "support/raw_http_server.hpp"

namespace dapplewick {
namespace {

using Kind = TransportError::Kind;
using Lines = std::vector<std::string>;

std::string hostLine(const RawHTTPServer& server) { return "Host: 127.0.0.1:" + std::to_string(server.port()); }

TEST(CurlRequest, SendsHeadersInOrderAndLetterCaseWithNothingAdded) {
  RawHTTPServer server;
  CurlTransport transport;
  HTTPRequest request;
  request.url = server.url("/v1/usage?key=a%20b&x=1#section");
  request.headers = {{"X-Zeta", "1"},
                     {"authorization", "Bearer abc"},
                     {"X-Alpha", "two  words"},
                     {"ACCEPT", "application/json"},
                     {"x-empty", ""},
                     {"X-Zeta", "again"}};

  const auto response = transport.data(request, {});

  ASSERT_EQ(server.requests().size(), 1u);
  const auto raw = server.requests()[0];
  EXPECT_EQ(requestHeadLines(raw), (Lines{"GET /v1/usage?key=a%20b&x=1 HTTP/1.1", hostLine(server), "X-Zeta: 1",
                                          "authorization: Bearer abc", "X-Alpha: two  words",
                                          "ACCEPT: application/json", "x-empty:", "X-Zeta: again"}));
  EXPECT_EQ(requestBody(raw), "");
  // The fragment never leaves, and the answering URL does not claim one.
  EXPECT_EQ(response.url, server.url("/v1/usage?key=a%20b&x=1"));
}

TEST(CurlRequest, SendsMethodAndBodyExactly) {
  const std::string binary("\x00\x01\xff\r\n\x00tail", 10);
  struct Case {
    std::string name;
    std::string method;
    std::optional<std::string> body;
    HTTPHeaders headers;
    Lines wantLines;  // after the Host line
    std::string wantBody;
  };
  const std::vector<Case> cases = {
      {"get without body", "GET", std::nullopt, {}, {}, ""},
      {"post without body sends no length", "POST", std::nullopt, {}, {}, ""},
      {"post with empty body", "POST", "", {}, {"Content-Length: 0"}, ""},
      {"post with binary body", "POST", binary, {{"Content-Type", "application/octet-stream"}},
       {"Content-Type: application/octet-stream", "Content-Length: 10"}, binary},
      {"put with body", "PUT", "{\"a\":1}", {{"Content-Type", "application/json"}},
       {"Content-Type: application/json", "Content-Length: 7"}, "{\"a\":1}"},
      {"patch with body", "PATCH", "x=1", {}, {"Content-Length: 3"}, "x=1"},
      {"delete without body", "DELETE", std::nullopt, {{"X-Reason", "cleanup"}}, {"X-Reason: cleanup"}, ""},
      {"get with a body", "GET", "q", {}, {"Content-Length: 1"}, "q"},
      {"head", "HEAD", std::nullopt, {}, {}, ""},
  };
  CurlTransport transport;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHTTPServer server;
    HTTPRequest request;
    request.method = c.method;
    request.url = server.url("/submit");
    request.headers = c.headers;
    request.body = c.body;

    const auto response = transport.data(request, {});

    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    Lines want = {c.method + " /submit HTTP/1.1", hostLine(server)};
    want.insert(want.end(), c.wantLines.begin(), c.wantLines.end());
    EXPECT_EQ(requestHeadLines(server.requests()[0]), want);
    EXPECT_EQ(requestBody(server.requests()[0]), c.wantBody);
  }
}

// libcurl would announce a body this large with Expect: 100-continue and wait for the server's go-ahead.
TEST(CurlRequest, SendsALargeBodyWithoutExpect) {
  RawHTTPServer server;
  CurlTransport transport;
  std::string body(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  HTTPRequest request;
  request.method = "POST";
  request.url = server.url("/upload");
  request.body = body;

  transport.data(request, {});

  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(requestHeadLines(server.requests()[0]),
            (Lines{"POST /upload HTTP/1.1", hostLine(server), "Content-Length: 3145728"}));
  EXPECT_TRUE(requestBody(server.requests()[0]) == body);
}

// Proves that nothing reached `server` before: it serves connections in arrival order.
void expectNothingSentBefore(RawHTTPServer& server) {
  CurlTransport transport;
  transport.data(getRequest(server.url("/probe")), {});
  EXPECT_EQ(server.connectionCount(), 1u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(requestHeadLines(server.requests()[0]).front(), "GET /probe HTTP/1.1");
}

TEST(CurlRequest, RefusesUnsafeHeadersBeforeSendingAnything) {
  struct Case {
    std::string name;
    HTTPHeader header;
  };
  const std::vector<Case> cases = {
      {"CR in value", {"Authorization", "Bearer secret\rX-Injected: 1"}},
      {"LF in value", {"Authorization", "Bearer secret\nX-Injected: 1"}},
      {"CRLF in value", {"Authorization", "Bearer secret\r\n\r\nGET / HTTP/1.1"}},
      {"NUL in value", {"Authorization", std::string("Bearer secret\0tail", 18)}},
      {"colon in name", {"X-Secret:Bearer", "secret"}},
      {"space in name", {"X Secret", "secret"}},
      {"empty name", {"", "secret"}},
      {"LF in name", {"X-Secret\nInjected", "secret"}},
      {"NUL in name", {std::string("X\0Secret", 8), "secret"}},
  };
  RawHTTPServer server;
  CurlTransport transport;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest request;
    request.url = server.url("/");
    request.headers = {{"Accept", "*/*"}, c.header};
    const auto error = transportErrorOf([&] { transport.data(request, {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::invalidRequest);
    EXPECT_EQ(std::string(error->what()).find("secret"), std::string::npos) << error->what();
  }
  expectNothingSentBefore(server);
}

TEST(CurlRequest, NamesTheHeaderWhoseValueIsRefused) {
  CurlTransport transport;
  HTTPRequest request;
  request.url = "http://127.0.0.1:9/";
  request.headers = {{"X-Api-Key", "abc\r\ndef"}};
  const auto error = transportErrorOf([&] { transport.data(request, {}); });
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "The value of the request header \"X-Api-Key\" contains a line break or a NUL character.");
}

TEST(CurlRequest, RefusesInvalidRequestsBeforeSendingAnything) {
  RawHTTPServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string name;
    std::string method;
    std::string url;
    std::optional<std::string> body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ftp URL", "GET", "ftp://127.0.0.1:" + port + "/file", std::nullopt,
       "The request URL must use http or https."},
      {"file URL", "GET", "file:///etc/passwd", std::nullopt, "The request URL must use http or https."},
      {"no scheme", "GET", "127.0.0.1:" + port + "/", std::nullopt, "The request URL is not a valid URL."},
      {"not a URL", "GET", "not a url", std::nullopt, "The request URL is not a valid URL."},
      {"empty URL", "GET", "", std::nullopt, "The request URL is not a valid URL."},
      {"space in URL", "GET", "http://127.0.0.1:" + port + "/a b", std::nullopt,
       "The request URL is not a valid URL."},
      {"line break in URL", "GET", "http://127.0.0.1:" + port + "/a\r\nX-Injected: 1", std::nullopt,
       "The request URL is not a valid URL."},
      {"NUL in URL", "GET", std::string("http://127.0.0.1:") + port + std::string("/a\0b", 4), std::nullopt,
       "The request URL is not a valid URL."},
      {"user and password in URL", "GET", "http://user:secret@127.0.0.1:" + port + "/", std::nullopt,
       "The request URL must not carry a user name or password."},
      {"method with a space", "GE T", "http://127.0.0.1:" + port + "/", std::nullopt,
       "The request method is not a valid HTTP method."},
      {"method with a line break", "GET / HTTP/1.1\r\n", "http://127.0.0.1:" + port + "/", std::nullopt,
       "The request method is not a valid HTTP method."},
      {"empty method", "", "http://127.0.0.1:" + port + "/", std::nullopt,
       "The request method is not a valid HTTP method."},
      {"HEAD with a body", "HEAD", "http://127.0.0.1:" + port + "/", "x", "A HEAD request cannot carry a body."},
  };
  CurlTransport transport;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest request;
    request.method = c.method;
    request.url = c.url;
    request.body = c.body;
    const auto error = transportErrorOf([&] { transport.data(request, {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::invalidRequest);
    EXPECT_EQ(error->what(), c.message);
  }
  expectNothingSentBefore(server);
}

TEST(CurlRequest, AlreadyCancelledRequestSendsNothing) {
  RawHTTPServer server;
  CurlTransport transport;
  std::stop_source stop;
  stop.request_stop();
  const auto error = transportErrorOf([&] { transport.data(getRequest(server.url("/")), stop.get_token()); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::cancelled);
  EXPECT_STREQ(error->what(), "The request was cancelled before it was sent.");
  expectNothingSentBefore(server);
}

}  // namespace
}  // namespace dapplewick
