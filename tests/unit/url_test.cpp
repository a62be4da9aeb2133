#include "common/url.hpp"

#include <gtest/gtest.h>

namespace dapplewick {
namespace {

// Formatting gives the text back without its fragment.
TEST(URLParts, SplitsWhatItAcceptsAndFormatsItBack) {
  using Opt = std::optional<std::string>;
  struct Case {
    std::string text;
    Opt scheme, authority;
    std::string host;
    Opt port;
    std::string path;
    Opt query;
  };
  const Case cases[] = {
      {"https://h.example", "https", "h.example", "h.example", {}, "", {}},
      {"http://u:p@h:8080/a/b?x=1&y=%2F#f", "http", "u:p@h:8080", "h", "8080", "/a/b", "x=1&y=%2F"},
      {"http://[::1]:80/", "http", "[::1]:80", "::1", "80", "/", {}},
      {"http://h:", "http", "h:", "h", "", "", {}},
      {"localhost:8080", "localhost", {}, "", {}, "8080", {}},
      {"https", {}, {}, "", {}, "https", {}},
      {"1ab:c", {}, {}, "", {}, "1ab:c", {}},
      {"/p?q", {}, {}, "", {}, "/p", "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = parseURL(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(std::tie(url->scheme, url->authority, url->host, url->port, url->path, url->query),
              std::tie(c.scheme, c.authority, c.host, c.port, c.path, c.query));
    EXPECT_EQ(formatURL(*url), c.text.substr(0, c.text.find('#')));
  }
}

TEST(URLParts, RefusesWhatAURLCannotHold) {
  for (const std::string text :
       {"", "http://a b", "http://h/\x01", "http://h/\xC3\xA9", "http://h\\@evil", "http://h/\"", "http://h/%2",
        "http://h/%zz", "http://a@b@c", "http://h:80a", "http://[::1", "http://[]", "http://[g::1]", "http://h]",
        "http://h/[x]", "http://h/?a[0]=1", "http://h/#a#b", "http://h/{x}", "http://h/`"}) {
    EXPECT_FALSE(parseURL(text)) << text;
  }
}

// A query item keeps the query characters that carry no meaning inside a query; a path segment or a value alone
// keeps only the unreserved ones.
TEST(QueryEncoding, WithQueryAppendsItemsAfterAnyQueryAndPercentEncodeKeepsOnlyUnreserved) {
  struct Case {
    std::string url;
    QueryItems items;
    std::string want;
  };
  const Case cases[] = {
      {"https://h/p", {}, "https://h/p"},
      {"https://h/p?a=1", {}, "https://h/p?a=1"},
      {"https://h/p", {{"a", "1"}, {"", ""}, {"b", "2"}}, "https://h/p?a=1&=&b=2"},
      {"https://h/p?a=1", {{"b", "2"}}, "https://h/p?a=1&b=2"},
      {"https://h", {{"k", "aZ09-._~!$()*,;:@/?"}}, "https://h?k=aZ09-._~!$()*,;:@/?"},
      {"https://h", {{"a&b=c", "1+2#3"}}, "https://h?a%26b%3Dc=1%2B2%233"},
      {"https://h", {{"v", " \t\"'%{}[]<>\\`|^"}}, "https://h?v=%20%09%22%27%25%7B%7D%5B%5D%3C%3E%5C%60%7C%5E"},
      {"https://h", {{"\u00E9", "\x01\n\x7f\xff"}}, "https://h?%C3%A9=%01%0A%7F%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(withQuery(c.url, c.items), c.want);
  }
  EXPECT_EQ(percentEncode("a-b_c.d~e/ ?#%\u00E9"), "a-b_c.d~e%2F%20%3F%23%25%C3%A9");
}

// A password in an address quoted in a text goes, whatever its length; the user, the host and everything that is
// no password stay. Quotes hold one address, blanks and all; outside them a blank ends one.
TEST(AddressPassword, IsMaskedInEveryAddressOfAText) {
  const std::pair<std::string, std::string> cases[] = {
      {"in 'http://u:pw@h:8O80' and \"https://a:b c@d\"", "in 'http://u:***@h:8O80' and \"https://a:***@d\""},
      {"bare u:pw@h and ftp://:p%40ss@h/x", "bare u:***@h and ftp://:***@h/x"},
      {"'http://u:a@b@h' 'http://u@h' 'http://h:80/p' mail@example.com", "'http://u:***@h' 'http://u@h' "
                                                                         "'http://h:80/p' mail@example.com"},
      {"cut 'http://us er:pw@h", "cut 'http://us er:***@h"},
      // Only a scheme ends at "://"; before anything else, the user part starts at the beginning.
      {"jdoe:pa://ss@h 'jdoe:Sup3r-long://Secret-Passw0rd@127.0.0.1:3128x'", "jdoe:***@h 'jdoe:***@127.0.0.1:3128x'"},
      {"svn+ssh://u:p@h a.b-c://u:p@h 1http://u:p@h", "svn+ssh://u:***@h a.b-c://u:***@h 1http:***@h"},
      {"error: no password here", "error: no password here"},
      {"'", "'"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(maskAddressPasswords(text), want) << text;
}

// The HTTP library sends what stands before the last "@" of the authority, not of the whole address: an "@" in the
// path, the query or the fragment leaves it a shorter password than the lenient reading's.
TEST(AddressPassword, IsAlsoReadAsTheLibrarySendsIt) {
  using Opt = std::optional<std::string>;
  struct Case {
    std::string address;
    Opt lenient, sent;
  };
  const Case cases[] = {
      {"http://jdoe:Hx7-pw-Yk2v@127.0.0.1:3128/@x", "Hx7-pw-Yk2v@127.0.0.1:3128/", "Hx7-pw-Yk2v"},
      {"http://jdoe:Hx7-pw-Yk2v@127.0.0.1:3128/?a=b@c", "Hx7-pw-Yk2v@127.0.0.1:3128/?a=b", "Hx7-pw-Yk2v"},
      {"http://jdoe:Hx7-pw-Yk2v@127.0.0.1:3128#@", "Hx7-pw-Yk2v@127.0.0.1:3128#", "Hx7-pw-Yk2v"},
      {"jdoe:a@b@h/@x", "a@b@h/", "a@b"},
      {"http://u:p@h", "p", "p"},
      {"http://u@h/:p@x", "p", {}},
      {"http://u:p/w@h", "p/w", {}},
      {"jdoe:pa://ss@h", "pa://ss", {}},
      {"svn+ssh://u:p@h/@", "p@h/", "p"},
      {"http://h", {}, {}},
  };
  const auto password = [](const std::string& address, const auto& span) -> Opt {
    if (!span) return std::nullopt;
    return address.substr(span->first, span->second - span->first);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(password(c.address, addressPasswordSpan(c.address)), c.lenient);
    EXPECT_EQ(password(c.address, sentAddressPasswordSpan(c.address)), c.sent);
  }
}

}  // namespace
}  // namespace dapplewick
