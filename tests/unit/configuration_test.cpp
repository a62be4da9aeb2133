#include "model/configuration.hpp"

#include <gtest/gtest.h>

#include "common/excerpt.hpp"
#include "common/json_document.hpp"
#include "support/env_guard.hpp"
#include "support/service_world.hpp"

namespace dapplewick {
namespace {

// The errors name the file by the path they are given.
const std::filesystem::path kFile = "/home/u/.config/dapplewick/config.json";

Configuration parsed(const std::string& text) { return parseConfiguration(text, kFile); }

std::string configurationFailure(const std::string& text) {
  return testing::errorText([&] { parsed(text); });
}

// The error for the origin of `key` refused as malformed, quoted as `quoted`.
std::string malformed(const std::string& key, const std::string& quoted) {
  return "origin \"" + key + "\" in " + kFile.string() + " must be http(s)://host[:port] with no path, not \"" +
         quoted + "\"";
}

// config.json holding one origin.
std::string withOrigin(const std::string& key, const std::string& origin) {
  return Json{{"origins", {{key, origin}}}}.dump();
}

TEST(Configuration, DefaultsAndOverrides) {
  EXPECT_EQ(parsed("{}").caBundle, std::nullopt);
  const Configuration configured = parsed(
      R"({"origins": {"zai.china": "http://127.0.0.1:8080", "codebuff": "https://[::1]:9"}, "caBundle": "/x.pem"})");
  EXPECT_EQ(configured.origins.get("zai.china"), "http://127.0.0.1:8080");
  EXPECT_EQ(configured.origins.get("codebuff"), "https://[::1]:9");
  EXPECT_EQ(configured.origins.get("zai.international"), "https://api.z.ai");
  EXPECT_EQ(configured.caBundle, "/x.pem");
  EXPECT_THROW(configured.origins.get("nope"), std::out_of_range);
}

TEST(Configuration, ClearErrors) {
  const std::pair<const char*, std::string> named[] = {
      {"{", kFile.string() + " is not valid JSON"},
      {"[]", kFile.string() + " must hold a JSON object"},
      {R"({"origin": {}})", "unknown key \"origin\" in " + kFile.string()},
      {R"({"origins": []})", "\"origins\" in " + kFile.string() + " must be an object"},
      {R"({"caBundle": 3})", "\"caBundle\" in " + kFile.string() + " must be a file path"},
      {R"({"caBundle": ""})", "\"caBundle\" in " + kFile.string() + " must be a file path"},
  };
  for (const auto& [text, want] : named) EXPECT_EQ(configurationFailure(text), want) << text;
  EXPECT_EQ(configurationFailure(R"({"origins": {"zai": 1}})"),
            "origin \"zai\" in " + kFile.string() + " must be a string");
  EXPECT_TRUE(configurationFailure(R"({"origins": {"zai": "https://x"}})")
                  .starts_with("unknown origin key \"zai\" in " + kFile.string() + " (known keys: abacus, "));
  for (const char* bad : {"ftp://x", "https://", "https:///", "https://x//", "https://x/path", "https://x/path/",
                          "https://x/?", "https://x:0", "https://x:99999", "https://x:", "https://x:/", "https://a b",
                          "http://[::1", "http://[::1/", "https://x?y", "https://user@x", "/"}) {
    EXPECT_EQ(configurationFailure(std::string(R"({"origins": {"codebuff": ")") + bad + "\"}}"),
              malformed("codebuff", bad));
  }
  // A refused origin is quoted without its password, whatever its length; without a scheme, "://" may be in it.
  struct WithPassword {
    std::string bad, password, quoted;
  };
  const WithPassword withPassword[] = {
      {"http://user:pw-secret@127.0.0.1:8080", "pw-secret", "http://user:***@127.0.0.1:8080"},
      {"https://u:p@x/", ":p@", "https://u:***@x/"},
      {"https://:p%40ss@x", "p%40ss", "https://:***@x"},
      {"https://u:a@b@x", "a@b", "https://u:***@x"},
      {"jdoe:pa://ssword77@api.example.com", "ssword77", "jdoe:***@api.example.com"},
  };
  for (const auto& [bad, password, quoted] : withPassword) {
    const std::string failure = configurationFailure(withOrigin("openrouter", bad));
    EXPECT_EQ(failure, malformed("openrouter", quoted));
    EXPECT_EQ(failure.find(password), std::string::npos) << failure;
  }
  // A single "/" after the authority, as a browser copies an address, is no path: the services add their own.
  const std::pair<const char*, const char*> accepted[] = {{"https://x", "https://x"},
                                                          {"https://x/", "https://x"},
                                                          {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
                                                          {"http://[::1]:8080/", "http://[::1]:8080"}};
  for (const auto& [origin, got] : accepted) {
    SCOPED_TRACE(origin);
    const auto configured = parsed(std::string(R"({"origins": {"codebuff": ")") + origin + "\"}}");
    EXPECT_EQ(configured.origins.get("codebuff"), got);
  }
}

// A key, an origin or a path quoted from config.json reaches the terminal: no control or reordering character in
// it may act there, and however long it is, the error stays short.
TEST(Configuration, QuotedTextIsPrintableAndCut) {
  const std::string retitle = "\x1b]0;title\x07";
  const std::string red = "\x1b[31m";
  const std::string longKey(100'000, 'k');
  const std::string cutKey(kMaxErrorTextCodePoints, 'k');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Json{{"origins", {{"zai" + red, 1}}}}.dump(),
       "origin \"zai\uFFFD[31m\" in " + kFile.string() + " must be a string"},
      {Json{{"origins", {{longKey, 1}}}}.dump(),
       "origin \"" + cutKey + "\" in " + kFile.string() + " must be a string"},
      {Json{{"caBundle" + red + "\u202E", "/x.pem"}}.dump(),
       "unknown key \"caBundle\uFFFD[31m\uFFFD\" in " + kFile.string()},
      {Json{{"x\u009b2J", 1}}.dump(), "unknown key \"x\uFFFD2J\" in " + kFile.string()},
      {Json{{longKey, 1}}.dump(), "unknown key \"" + cutKey + "\" in " + kFile.string()},
      {withOrigin("codebuff", "https://x" + retitle), malformed("codebuff", "https://x\uFFFD]0;title\uFFFD")},
      {withOrigin("codebuff", "https://x/" + std::string(100'000, 'p')),
       malformed("codebuff", "https://x/" + std::string(kMaxErrorTextCodePoints - 10, 'p'))},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_EQ(configurationFailure(text), want);
  }
  // The known keys follow the quoted one.
  const std::string unknownOrigin = configurationFailure(withOrigin("zai" + red, "https://x"));
  EXPECT_TRUE(
      unknownOrigin.starts_with("unknown origin key \"zai\uFFFD[31m\" in " + kFile.string() + " (known keys: abacus, "))
      << unknownOrigin;
  EXPECT_TRUE(configurationFailure(withOrigin(longKey, "https://x"))
                  .starts_with("unknown origin key \"" + cutKey + "\" in " + kFile.string() + " ("));
}

// No DNS name is longer than 253 characters: a longer host is refused when config.json is read, and never quoted.
TEST(Configuration, AHostLongerThanAnyNameIsRefused) {
  const auto label = [](std::size_t size) { return std::string(size, 'a'); };
  const auto tooLong = [](const std::string& key, std::size_t size) {
    return "origin \"" + key + "\" in " + kFile.string() + " has a host of " + std::to_string(size) +
           " characters; no host name is longer than 253";
  };
  const std::string bracketed = "[" + std::string(250, ':') + "1]";  // 253 with its brackets
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"https://" + label(253), "https://" + label(253)},
      {"https://" + label(253) + "/", "https://" + label(253)},
      {"http://" + label(253) + ":65535/", "http://" + label(253) + ":65535"},
      {"https://" + bracketed + ":9", "https://" + bracketed + ":9"},
  };
  for (const auto& [origin, want] : accepted) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(parsed(withOrigin("codebuff", origin)).origins.get("codebuff"), want);
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {withOrigin("codebuff", "https://" + label(254)), tooLong("codebuff", 254)},
      {withOrigin("codebuff", "https://" + label(254) + "/"), tooLong("codebuff", 254)},
      {withOrigin("codebuff", "http://" + label(254) + ":8080"), tooLong("codebuff", 254)},
      {withOrigin("codebuff", "https://[" + std::string(251, ':') + "1]"), tooLong("codebuff", 254)},
      // Never quoted: the error stays short however long the host is.
      {withOrigin("codebuff", "https://" + label(100'000)), tooLong("codebuff", 100'000)},
      // Among several origins, the one whose host is too long is named.
      {Json{{"origins", {{"abacus", "https://a"}, {"zai.china", "https://" + label(300)}}}}.dump(),
       tooLong("zai.china", 300)},
  };
  for (const auto& [text, want] : refused) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_EQ(configurationFailure(text), want);
  }
  // A malformed origin is said as such, long host or not.
  EXPECT_EQ(configurationFailure(withOrigin("codebuff", "ftp://" + label(300))),
            malformed("codebuff", "ftp://" + label(kMaxErrorTextCodePoints - 6)));
}

TEST(Configuration, FolderOrder) {
  MapEnvironment env;
  EXPECT_THROW(configurationFolder(env), ConfigurationError);
  env.set("HOME", "/home/u");
  EXPECT_EQ(configurationFolder(env), "/home/u/.config/dapplewick");
  // A relative XDG_CONFIG_HOME would name another folder in each working folder: it counts as none.
  for (const char* relative : {"xdg", "./xdg", "."}) {
    env.set("XDG_CONFIG_HOME", relative);
    EXPECT_EQ(configurationFolder(env), "/home/u/.config/dapplewick") << relative;
  }
  env.set("XDG_CONFIG_HOME", "/xdg");
  EXPECT_EQ(configurationFolder(env), "/xdg/dapplewick");
  env.set("DAPPLEWICK_CONFIG_DIR", "/custom");
  EXPECT_EQ(configurationFolder(env), "/custom");
}

TEST(Environment, TheProcessEnvironmentListsEveryVariableWithItsValue) {
  testing::EnvGuard one("DAPPLEWICK_TEST_LISTED", "a=b c");
  testing::EnvGuard empty("DAPPLEWICK_TEST_EMPTY", "");
  testing::EnvGuard gone("DAPPLEWICK_TEST_UNSET", std::nullopt);
  const auto all = ProcessEnvironment().variables();
  EXPECT_EQ(all.at("DAPPLEWICK_TEST_LISTED"), "a=b c");
  EXPECT_EQ(all.at("DAPPLEWICK_TEST_EMPTY"), "");
  EXPECT_EQ(all.count("DAPPLEWICK_TEST_UNSET"), 0u);
}

}  // namespace
}  // namespace dapplewick
