// The service table and the engine that dispatches through it. What every service shares is tested once over the
// table, through the engine, with the sample of each service from tests/support/service_samples.cpp.
#include "engine/service_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/excerpt.hpp"
#include "common/json_document.hpp"
#include "common/text.hpp"
#include "engine/usage_service.hpp"
#include "model/configuration.hpp"
#include "model/file_keychain.hpp"
#include "support/e2e_harness.hpp"
#include "support/secret_echo.hpp"
#include "support/service_samples.hpp"
#include "support/service_world.hpp"
#include "support/usage_data_print.hpp"

namespace dapplewick {
namespace {

using namespace std::chrono_literals;
using testing::kCanary;

const Timestamp kNow{std::chrono::milliseconds(1796576595000)};
constexpr const char* kZaiURL = "https://api.z.ai/api/monitor/usage/quota/limit";
constexpr const char* kZaiBody =
    R"({"code":200,"msg":"ok","success":true,"data":{"limits":[{"type":"TOKENS_LIMIT","unit":3,"number":5,)"
    R"("usage":1000,"currentValue":250,"percentage":25}]}})";

struct Engine {
  testing::ServiceWorld world{kNow};
  MemoryKeychain keychain;
  UsageService service{keychain, world.context};

  // Waits (bounded) until `count` requests have arrived, for checks while the last is outstanding.
  void awaitRequests(std::size_t count) const {
    for (int i = 0; i < 5000 && world.transport.requestCount() < count; ++i) std::this_thread::sleep_for(1ms);
  }
};

std::vector<Provider> tableProviders() {
  std::vector<Provider> providers;
  for (const ServiceLine& line : serviceTable()) providers.push_back(line.provider);
  return providers;
}

// One line per provider in catalogue order, and one sample per line: a new service with no sample in
// tests/support/service_samples.cpp fails here. Then how a credential is flagged or routed.
TEST(ServiceTable, OneLineAndOneSamplePerProviderInCatalogueOrderAndRoutes) {
  std::vector<Provider> inCatalogue, samples;
  for (Provider provider : allProviders()) {
    if (serviceLineFor(provider) != nullptr) inCatalogue.push_back(provider);
  }
  for (const auto& sample : testing::serviceSamples()) samples.push_back(sample.provider);
  EXPECT_EQ(tableProviders(), inCatalogue);
  EXPECT_EQ(samples, inCatalogue);
  EXPECT_EQ(credentialRouteFor(Provider::copilot), CredentialRoute::unchanged);
  using enum CredentialRoute;
  EXPECT_EQ(routedCredential(withKindFlag, "web:a=b", Provider::factory), (RoutedCredential{"a=b", false}));
  EXPECT_EQ(routedCredential(withKindFlag, "api: key ", Provider::factory), (RoutedCredential{" key ", true}));
  EXPECT_EQ(routedCredential(withKindFlag, "fk-123", Provider::factory), (RoutedCredential{"fk-123", true}));
  EXPECT_EQ(routedCredential(withKindFlag, "cookie: x", Provider::factory), (RoutedCredential{"cookie: x", false}));
  EXPECT_EQ(routedCredential(twoPaths, "web: s=1", Provider::minimax), (RoutedCredential{" s=1", false}));
  EXPECT_EQ(routedCredential(twoPaths, "api:k=1", Provider::minimax), (RoutedCredential{"k=1", true}));
  EXPECT_EQ(routedCredential(twoPaths, " eyJ ", Provider::minimax), (RoutedCredential{" eyJ ", true}));
  EXPECT_EQ(routedCredential(twoPaths, "a=b", Provider::minimax), (RoutedCredential{"a=b", false}));
}

// The origin keys the lines name are those of the configuration, each named by one service's list (the two
// Alibaba lines share theirs): a key spelled differently in a service, or left off its line, fails here.
TEST(ServiceTable, LinesNameEachConfiguredOriginKeyThroughOneService) {
  std::map<std::string_view, std::set<const std::string_view*>> listsNaming;
  for (const ServiceLine& line : serviceTable()) {
    for (const std::string_view key : line.originKeys) listsNaming[key].insert(line.originKeys.data());
  }
  for (const OriginKey& entry : originKeys()) {
    EXPECT_EQ(listsNaming[entry.key].size(), 1U) << entry.key;
    listsNaming.erase(entry.key);
  }
  for (const auto& [key, lists] : listsNaming) ADD_FAILURE() << "a line names the unknown origin key " << key;
}

// What each line names as the secrets of a credential: what its service sends, once each, from the credential or
// the environment, and never what surrounds it (an address, a deployment, an API version, a profile, a region, a
// project, cookie names), nor the text that only enables a provider.
TEST(ServiceTable, EachLineNamesWhatItsServiceSendsAndNothingElse) {
  struct Case {
    Provider provider;
    std::string stored;
    std::vector<std::string> want;
    testing::Variables environment = {};
  };
  const testing::Variables aws = {{"AWS_ACCESS_KEY_ID", "AKID-env"},
                                  {"AWS_SECRET_ACCESS_KEY", "env/secret+key"},
                                  {"AWS_SESSION_TOKEN", "env-token"},
                                  {"AWS_REGION", "ap-east-1"}};
  // clang-format off
  const Case cases[] = {
      {Provider::azureOpenAI, "api: https://host::gpt-4o-mini::az-key ::2024-10-21\n", {"az-key"}},
      {Provider::azureOpenAI, " http://host::deployment::key ", {"http://host::deployment::key"}},  // unparsed
      {Provider::bedrock, "my-profile:ap-northeast-1:AKID:SECRET", {"AKID", "SECRET"}},
      {Provider::bedrock, "default", {"AKID-env", "env/secret+key", "env-token"}, aws},
      {Provider::doubao, "api:AKLT-id: sk :cn-beijing", {"AKLT-id", "sk"}}, {Provider::doubao, " ark \n", {"ark"}},
      {Provider::vertexAI, "my-project:ya29.token", {"ya29.token"}}, {Provider::vertexAI, "Bearer ya29.t", {"ya29.t"}},
      {Provider::llmProxy, "https://proxy.example.com:8443/team:sk-key", {"sk-key"}},
      {Provider::llmProxy, "https://proxy.example.com:8443", {"env-key"}, {{"LLM_PROXY_API_KEY", "env-key"}}},
      {Provider::stepFun, "web: TOKEN...rest", {"TOKEN...rest", "TOKEN"}}, {Provider::stepFun, "api:TOKEN", {"TOKEN"}},
      {Provider::windsurf, R"({"devin_session_token":"s-tok","devin_auth1_token":"a-tok","devin_account_id":"acct",)"
       R"("devin_primary_org_id":"org"})", {"s-tok", "a-tok", "acct", "org"}},
      {Provider::windsurf, " ws-token\n", {"ws-token"}}, {Provider::factory, "web:fk-1", {"fk-1"}},
      {Provider::factory, "a=1; s=cookie-value", {"cookie-value"}}, {Provider::minimax, "sid=shorter", {"sid=shorter"}},
      // An explicit prefix overrules the kind test, for the secrets as for the fetch.
      {Provider::factory, "api:fk=key-with-equals", {"fk=key-with-equals"}},
      {Provider::minimax, "api:mm=key-with-equals", {"mm=key-with-equals"}},
      {Provider::minimax, "web:a=1; session=cookie-v", {"cookie-v"}},  // 8 bytes: a value; "shorter", 7, is none
      {Provider::alibaba, " login_aliyunid_ticket=ticket-value; csrf=c1", {"ticket-value"}},
      {Provider::kilo, "api:  kilo-key\n", {"kilo-key"}}, {Provider::kiro, "jetbrains", {}},
      // The route drops one prefix; the fetch sends the rest whole, a second prefix too, and so do the secrets.
      {Provider::kimi, "web:api:sk-XYZ", {"api:sk-XYZ"}}, {Provider::manus, "web:api: tok \n", {"api: tok"}},
      {Provider::zai, "api:web:key", {"web:key"}},  // the service drops one prefix itself
      {Provider::jetBrains, "jetbrains", {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    const ServiceLine& line = *serviceLineFor(c.provider);
    const RoutedCredential routed = routedCredential(line.route, c.stored, c.provider);
    EXPECT_EQ(lineSecrets(line, routed, MapEnvironment(c.environment)), c.want) << c.stored;
  }
}

// What each line's fetch receives is its routed text, and its secrets are read from exactly that text: on a line
// whose route drops the kind prefix (prefixDropped, withKindFlag, twoPaths, each kind it routes), a prefix still
// left is read as any other text, so the secrets of "web:" or "api:" followed by the text are those of "zzz:"
// followed by it, with "zzz:" put back. An unchanged line's service drops one prefix itself, and so do its secrets.
// Each line with its sample's text and with a bare token.
TEST(ServiceTable, EachLineReadsItsSecretsFromTheTextItsFetchReceives) {
  using enum CredentialRoute;
  const std::string bareToken = "tok-" + std::string(kCanary);
  for (const ServiceLine& line : serviceTable()) {
    if (line.route == notPassed) continue;
    const testing::ServiceSample& sample = *testing::sampleFor(line.provider);
    const MapEnvironment environment(sample.environment);
    const auto secretsOf = [&](const RoutedCredential& routed) { return lineSecrets(line, routed, environment); };
    for (const std::string& text : {std::string(stripKindPrefix(sample.credential)), bareToken}) {
      for (const std::string prefix : {"web:", "api:"}) {
        SCOPED_TRACE(std::string(rawValue(line.provider)) + " " + prefix + text);
        if (line.route == unchanged) {
          EXPECT_EQ(secretsOf(routedCredential(line.route, prefix + text, line.provider)),
                    secretsOf(routedCredential(line.route, text, line.provider)));
          continue;
        }
        const std::vector<std::string> kinds =
            line.route == prefixDropped ? std::vector<std::string>{"web:"} : std::vector<std::string>{"web:", "api:"};
        for (const std::string& kind : kinds) {
          const RoutedCredential routed = routedCredential(line.route, kind + prefix + text, line.provider);
          ASSERT_EQ(routed.credential, prefix + text);
          std::vector<std::string> want = secretsOf({"zzz:" + text, routed.isAPIKey});
          for (std::string& secret : want) {
            if (secret.starts_with("zzz:")) secret.replace(0, 4, prefix);
          }
          EXPECT_EQ(secretsOf(routed), want) << kind;
        }
      }
    }
  }
}

class EveryService : public ::testing::TestWithParam<Provider> {
 protected:
  void SetUp() override {
    sample_ = testing::sampleFor(GetParam());
    ASSERT_NE(sample_, nullptr) << "no sample for " << rawValue(GetParam()) << " in tests/support/service_samples.cpp";
    for (const auto& [name, value] : sample_->environment) engine_.world.environment.set(name, value);
  }

  // The record the engine makes of one fetch with `credential` saved.
  UsageData fetch(const std::string& credential) {
    engine_.keychain.save(GetParam(), credential);
    return engine_.service.fetchDispatch(GetParam());
  }

  const testing::ServiceSample* sample_ = nullptr;
  Engine engine_;
};

// A refresh stopped once every request of the first wave is under way. Each request ends a while after it sees
// the stop, so a fetch that returns without waiting for all of them returns before they are counted.
TEST_P(EveryService, AStopCancelsAndJoinsEveryRequestInFlight) {
  std::atomic<int> started{0}, cancelled{0};
  engine_.world.transport.handleUnscripted([&](const HTTPRequest&, std::stop_token stop) -> HTTPResponse {
    ++started;
    for (int i = 0; i < 5000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    if (stop.stop_requested()) ++cancelled;
    throw TransportError(TransportError::Kind::cancelled, "cancelled");
  });
  std::stop_source stop;
  std::thread stopper([&] {
    for (int i = 0; i < 5000 && started < sample_->inFlight; ++i) std::this_thread::sleep_for(1ms);
    stop.request_stop();
  });
  const auto begin = std::chrono::steady_clock::now();
  engine_.keychain.save(GetParam(), sample_->credential);
  ASSERT_TRUE(engine_.service.refreshAll({GetParam()}, stop.get_token()));
  const int cancelledAtReturn = cancelled;
  stopper.join();
  const UsageData record = engine_.service.usageData(GetParam()).value();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(started, sample_->inFlight);
  EXPECT_EQ(cancelledAtReturn, sample_->inFlight);
  ASSERT_TRUE(record.error.has_value()) << ::testing::PrintToString(record);
  if (sample_->inFlight > 0) {
    EXPECT_EQ(*record.error, "cancelled");
  }
}

// No text of a record or of a window beneath shows kCanary, whole or in part, in any form.
void expectNoCanary(const UsageData& record) {
  static const testing::SecretEchoes canary(kCanary);
  for (const auto& text : {record.error, record.note}) {
    if (text) {
      EXPECT_EQ(canary.in(*text), std::nullopt) << "the canary in " << *text;
    }
  }
  for (const UsageData& window : record.auxiliaryUsage) expectNoCanary(window);
}

// Servers echo what they were sent: in an error page, in a page that is not what the service reads, in a header,
// in the URL they answer from after a redirect; in any form, in part ("half"), or cut short inside the credential
// ("cut", and "cut%" inside an escape of its percent-encoding). None of it may reach the record, whether the
// secrets came in the credential or, for a service that reads them there, from the environment.
TEST_P(EveryService, ACredentialTheServerEchoesNeverReachesTheRecord) {
  for (const bool fromEnvironment : {false, true}) {
    if (fromEnvironment && sample_->keylessCredential.empty()) break;
    for (const auto& [name, value] : fromEnvironment ? sample_->keyEnvironment : testing::Variables{}) {
      engine_.world.environment.set(name, value);
    }
    for (const int status : {200, 401, 403, 500}) {
      for (const std::string where : {"body", "header", "URL"}) {
        for (const std::string form : {"literal", "json", "json2", "percent", "PERCENT", "percent2", "html", "htmlx",
                                       "base64", "base64+1", "base64+2", "half", "cut", "cut%"}) {
          SCOPED_TRACE(std::to_string(status) + " " + where + " " + form + (fromEnvironment ? " keyless" : ""));
          engine_.world.transport.handleUnscripted([&](const HTTPRequest& request, std::stop_token) {
            // What the server was sent, header values first: error texts show only the start of a body.
            std::string echo;
            for (const HTTPHeader& header : request.headers.list()) echo += header.value + " ";
            echo += request.url + " " + request.body.value_or("");
            const std::size_t at = std::min(echo.find(kCanary), echo.size());
            if (form == "half") {
              echo.erase(at, kCanary.size() / 2);
            } else if (form == "cut") {
              echo.resize(std::min(echo.size(), at + 10));
            } else {
              echo =
                  testing::encoded(form == "cut%" ? echo.substr(0, at + 11) : echo, form == "cut%" ? "percent" : form);
              if (form == "cut%") echo.pop_back();
            }
            HTTPResponse response{true,
                                  status,
                                  {},
                                  "<p>Not accepted:</p>" + (where == "body" ? echo : ""),
                                  request.url + (where == "URL" ? "?echo=" + echo : "")};
            if (where == "header") response.headers.add("X-Echo", echo);
            return response;
          });
          expectNoCanary(fetch(fromEnvironment ? sample_->keylessCredential : sample_->credential));
        }
      }
    }
  }
}

// Text of a successful answer that the record shows (a plan, a model, a window's name) is redacted too, in the
// windows beneath as well; what the credential holds besides its secrets stays readable.
TEST_P(EveryService, AnAnswerThatNamesASecretNeverShowsIt) {
  if (sample_->answers.empty()) return;
  engine_.world.transport.handleUnscripted([&](const HTTPRequest& request, std::stop_token) {
    for (const auto& [where, body] : sample_->answers) {
      if (request.url.find(where) != std::string::npos) return HTTPResponse{true, 200, {}, body, request.url};
    }
    return HTTPResponse{true, 404, {}, "", request.url};
  });
  const UsageData record = fetch(sample_->credential);
  const std::string shown = ::testing::PrintToString(record);
  EXPECT_EQ(record.error, std::nullopt) << shown;
  EXPECT_NE(shown.find("[redacted]"), std::string::npos) << shown;
  expectNoCanary(record);
  for (const std::string& piece : sample_->shows) EXPECT_NE(shown.find(piece), std::string::npos) << shown;
}

TEST_P(EveryService, ABlankCredentialSendsNothing) {
  if (!sample_->refusesBlank) return;
  for (const std::string blank : {"", "  \n", "web: "}) EXPECT_TRUE(fetch(blank).error.has_value()) << '"' << blank;
  EXPECT_EQ(engine_.world.transport.requestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(ServiceTable, EveryService, ::testing::ValuesIn(tableProviders()),
                         [](const auto& line) { return std::string(caseName(line.param)); });

TEST(UsageService, DispatchPassesTheStoredStringAndTurnsFailuresIntoRecords) {
  Engine engine;
  const UsageData missing = engine.service.fetchDispatch(Provider::zai);
  EXPECT_EQ(missing.error, "No credential saved");
  EXPECT_EQ(missing.lastUpdated, kNow);
  engine.keychain.save(Provider::copilot, "key");
  EXPECT_EQ(engine.service.fetchDispatch(Provider::copilot).error, "This build of Dapplewick does not read copilot");
  EXPECT_EQ(engine.world.transport.requestCount(), 0u);

  engine.keychain.save(Provider::zai, "api:  key\n");
  engine.world.transport.respond(kZaiURL, 200, kZaiBody);
  const UsageData record = engine.service.fetchDispatch(Provider::zai);
  EXPECT_EQ(record.error, std::nullopt);
  EXPECT_EQ(record.used, 25);
  EXPECT_EQ(engine.world.transport.requests().at(0).headers.get("authorization"), "Bearer key");
}

// Only what an error took from outside the program is searched for secrets: a credential that matches words of the
// error's own case (its last word, the names of two variables) leaves them readable; a server's echo is still taken.
TEST(UsageService, AnErrorKeepsItsOwnWordsAndLosesTheEchoedSecret) {
  struct Case {
    Provider provider;
    std::string stored;
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {Provider::t3Chat, "Cookie: sess=abc123", 401, "", "Invalid T3 Chat session cookie"},
      {Provider::bedrock, "[default]\naws_access_key_id = AKIAEXAMPLE\naws_secret_access_key = secret/key", 200, "",
       "AWS credentials not configured. Provide 'region:accessKeyId:secretKey' or set AWS_ACCESS_KEY_ID / "
       "AWS_SECRET_ACCESS_KEY."},
      {Provider::synthetic, "syn_secret_key_1", 500, "no key syn_secret_key_1",
       "Synthetic API error: HTTP 500: no key [redacted]"},
      // A NUL in a server's text ends what() early; the parts of the error still lie within its text.
      {Provider::synthetic, "syn_secret_key_1", 500, std::string("no\0key syn_secret_key_1", 23),
       std::string("Synthetic API error: HTTP 500: no\0key [redacted]", 48)},
  };
  for (const Case& c : cases) {
    Engine engine;
    engine.keychain.save(c.provider, c.stored);
    engine.world.transport.handleUnscripted([&](const HTTPRequest& request, std::stop_token) {
      return HTTPResponse{true, c.status, {}, c.body, request.url};
    });
    EXPECT_EQ(engine.service.fetchDispatch(c.provider).error, c.want);
  }
}

// A transport that fails with what it was sent in its text: the engine takes the secrets out of any error, not
// only a service's, and hides each key whole. An API key holding "=" with 8 or more bytes after it is one secret,
// not a cookie's value; a prefix left after the route dropped one is sent, and hidden with the rest.
TEST(UsageService, AnyErrorThatRepeatsTheSentKeyShowsItHidden) {
  const std::pair<Provider, std::string> cases[] = {
      {Provider::zai, "api: zk-secret-key\n"},
      {Provider::factory, "api:fk=key-with-equals"},
      {Provider::minimax, "api:mm=key-with-equals"},
      {Provider::kimi, "web:api:sk-secret-key"},
  };
  for (const auto& [provider, stored] : cases) {
    Engine engine;
    engine.keychain.save(provider, stored);
    engine.world.transport.handleUnscripted([](const HTTPRequest& request, std::stop_token) -> HTTPResponse {
      throw std::runtime_error("refused " + request.headers.get("Authorization").value_or("nothing"));
    });
    EXPECT_EQ(engine.service.fetchDispatch(provider).error, "refused Bearer [redacted]") << stored;
  }
}

// A proxy's password goes with every request, and the HTTP library, a server or a tool (which gets the whole
// environment) may quote its variable: the words of every record lose it, as written and percent-decoded, from
// each variable the library reads. The redactor's rule on short secrets holds: "pw" would take ordinary words.
TEST(UsageService, AProxyPasswordQuotedInAnyWordsIsHidden) {
  struct Case {
    std::string variable, address, said, shown;
  };
  const Case cases[] = {
      {"https_proxy", "http://user:pr0xy-s3cret@proxy.corp:8O80",
       "Unsupported proxy syntax in 'http://user:pr0xy-s3cret@proxy.corp:8O80'",
       "Unsupported proxy syntax in 'http://user:[redacted]@proxy.corp:8O80'"},
      {"http_proxy", "http://u:http-s3cret@p:1", "via http-s3cret", "via [redacted]"},
      {"HTTPS_PROXY", "http://u:https-s3cret@p:1", "via https-s3cret", "via [redacted]"},
      {"all_proxy", "socks5h://me:p%40ss-w0rd-42@proxy.corp:1080", "me:p@ss-w0rd-42 refused", "me:[redacted] refused"},
      {"ALL_PROXY", "me:p%40ss-w0rd-42@proxy.corp:1080", "'me:p%40ss-w0rd-42@proxy.corp'",
       "'me:[redacted]@proxy.corp'"},
      {"HTTP_PROXY", "http://u:cgi-s3cret-9@p:1", "via cgi-s3cret-9", "via [redacted]"},
      {"https_proxy", "http://u:pw@proxy.corp:1", "pw of u", "pw of u"},
      // The library's own reading: the user part ends at the last "@" before the path, the query or the fragment,
      // and a proxy's page may quote the password or the Proxy-Authorization value it got (user:password in base64).
      {"http_proxy", "http://jdoe:Hx7-pw-Yk2v@127.0.0.1:3128/@x", "407: Hx7-pw-Yk2v is wrong",
       "407: [redacted] is wrong"},
      {"https_proxy", "http://jdoe:Hx7-pw-Yk2v@127.0.0.1:3128/?a=b@c",
       "407 for Proxy-Authorization: Basic amRvZTpIeDctcHctWWsydg==",
       "407 for Proxy-Authorization: Basic amRvZT[redacted]"},
      {"all_proxy", "http://jdoe:Hx7%40pw-Yk2v@127.0.0.1:3128#@",
       "407 for Hx7@pw-Yk2v, Basic amRvZTpIeDdAcHctWWsydg==", "407 for [redacted], Basic amRvZT[redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.address);
    Engine engine;
    engine.world.environment.set(c.variable, c.address);
    engine.world.environment.set("PATH", "/opt/kiro");
    engine.keychain.save(Provider::zai, "zk-key");
    engine.keychain.save(Provider::kiro, "on");
    engine.world.transport.handleUnscripted([&](const HTTPRequest&, std::stop_token) -> HTTPResponse {
      throw TransportError(TransportError::Kind::connection, "Could not connect to https://api.z.ai: " + c.said);
    });
    engine.world.tools.respond({.standardOutput = "", .standardError = c.said, .status = 1});
    EXPECT_EQ(engine.service.fetchDispatch(Provider::zai).error, "Could not connect to https://api.z.ai: " + c.shown);
    EXPECT_EQ(engine.service.fetchDispatch(Provider::kiro).error, c.shown);
  }
}

TEST(UsageService, RefreshAllTakesEnabledProvidersWithACredentialInOrder) {
  Engine engine;
  for (const Provider p : {Provider::codebuff, Provider::zai, Provider::kilo}) engine.keychain.save(p, "k");
  engine.world.transport.respond(kZaiURL, 200, kZaiBody);
  engine.world.transport.respond("https://www.codebuff.com/api/v1/usage", 401, "");
  engine.world.transport.respond("https://www.codebuff.com/api/user/subscription", 401, "");
  std::size_t calls = 0;
  // kilo is not enabled, deepgram has no credential.
  ASSERT_TRUE(engine.service.refreshAll({Provider::deepgram, Provider::codebuff, Provider::zai}, {},
                                        [&](const UsageData&) { ++calls; }));
  EXPECT_EQ(calls, 2u);
  const auto records = engine.service.usageData();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].used, 25);
  EXPECT_EQ(records[1].error, "Invalid Codebuff API token");
  EXPECT_EQ(engine.service.lastRefreshed(), kNow);
}

// What refreshAll lets escape: a damaged store's KeychainError, before any request, leaving no refresh running and
// lastRefreshed unset. A callback's throw is dropped: every result is still stored and the refresh ends.
TEST(UsageService, RefreshAllThrowsTheStoresFailureAndDropsTheCallbacks) {
  const testing::TempDir dir;
  dir.write("credentials.json", "{");
  testing::ServiceWorld world{kNow};
  FileKeychain damaged(dir.path());
  UsageService engine(damaged, world.context);
  EXPECT_THROW(engine.refreshAll({Provider::zai}), KeychainError);
  EXPECT_EQ(world.transport.requestCount(), 0u);
  EXPECT_FALSE(engine.isRefreshing());
  EXPECT_EQ(engine.lastRefreshed(), std::nullopt);

  Engine thrown;
  thrown.keychain.save(Provider::zai, "k");
  thrown.world.transport.respond(kZaiURL, 200, kZaiBody);
  EXPECT_TRUE(
      thrown.service.refreshAll({Provider::zai}, {}, [](const UsageData&) { throw std::runtime_error("callback"); }));
  EXPECT_EQ(thrown.service.usageData(Provider::zai).value().used, 25);
  EXPECT_EQ(thrown.service.lastRefreshed(), kNow);
}

// An answer past the value budget ends the fetch with its own text, also where a service would get by without
// that answer (a plan left out, another host, a project left out).
TEST(UsageService, AnAnswerPastTheValueBudgetEndsTheFetch) {
  std::string dense = "[0";
  for (std::size_t i = 0; i < kMaxJsonValues; ++i) dense += ",0";
  dense += "]";
  const std::pair<Provider, std::string> cases[] = {
      {Provider::augment, "/api/subscription"},
      {Provider::factory, "/api/billing/limits"},
      {Provider::factory, "https://app.factory.ai/api/app/auth/me"},
      {Provider::deepgram, "/projects/p0/usage"},
  };
  for (const auto& c : cases) {
    Engine engine;
    const testing::ServiceSample& sample = *testing::sampleFor(c.first);
    engine.keychain.save(c.first, sample.credential);
    engine.world.transport.handleUnscripted([&](const HTTPRequest& request, std::stop_token) {
      std::string body = request.url.find(c.second) != std::string::npos ? dense : "";
      // Deepgram's projects: p0 answers too much, the sample's own project answers well.
      if (request.url.ends_with("/v1/projects")) body = R"({"projects":[{"project_id":"p0"},{"project_id":"p1"}]})";
      for (const auto& [piece, answer] : sample.answers) {
        if (body.empty() && request.url.find(piece) != std::string::npos) body = answer;
      }
      return HTTPResponse{true, body.empty() ? 404 : 200, {}, body, request.url};
    });
    EXPECT_EQ(engine.service.fetchDispatch(c.first).error, "The answer holds more than 250000 values") << c.second;
  }
}

// While a request is outstanding: a single refresh shows a loading record, a second refresh of all returns at once.
TEST(UsageService, LoadingRecordAndRefreshGuard) {
  Engine engine;
  engine.keychain.save(Provider::zai, "key");
  engine.world.transport.handle(kZaiURL, testing::answerAfter(300ms, 403, ""));
  engine.world.transport.respond("https://open.bigmodel.cn/api/monitor/usage/quota/limit", 403, "");
  std::thread refresh([&] { engine.service.refresh(Provider::zai); });
  engine.awaitRequests(1);
  EXPECT_TRUE(engine.service.usageData(Provider::zai).value().isLoading);
  refresh.join();
  EXPECT_EQ(engine.service.usageData(Provider::zai)->error, "Invalid z.ai API key");

  engine.world.transport.handle(kZaiURL, testing::answerAfter(300ms, 200, kZaiBody));
  std::thread first([&] { EXPECT_TRUE(engine.service.refreshAll({Provider::zai})); });
  engine.awaitRequests(3);
  EXPECT_FALSE(engine.service.refreshAll({Provider::zai}));
  first.join();
  EXPECT_EQ(engine.world.transport.requestCount(), 3u);
  EXPECT_FALSE(engine.service.isRefreshing());
}

}  // namespace
}  // namespace dapplewick
