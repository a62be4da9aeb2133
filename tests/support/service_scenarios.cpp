#include "support/service_scenarios.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "support/process_probe.hpp"

namespace dapplewick::testing {
namespace {

// The stand-in prints only for the terminal the tool is told to expect, and refuses any other command line.
std::string kiroScript(const Scenario& scenario) {
  return "[ \"$TERM\" = xterm-256color ] || exit 65\ncase \"$*\" in\n  whoami) " + scenario.kiroWhoami +
         " ;;\n  'chat --no-interactive /usage') " + scenario.kiroUsage + " ;;\n  *) exit 64 ;;\nesac\n";
}

// One host, known by `keys`, that must be asked `requests` times.
std::vector<Host> at(std::vector<std::string> keys, std::size_t requests, std::vector<Answer> answers) {
  return {{std::move(keys), std::move(answers), requests}};
}

const std::string kZaiQuota =
    R"({"code":200,"msg":"ok","success":true,"data":{"planName":"Pro","limits":[)"
    R"({"type":"TOKENS_LIMIT","unit":6,"number":1,"percentage":10,"nextResetTime":1767830400000},)"
    R"({"type":"TIME_LIMIT","unit":4,"number":1,"percentage":7},)"
    R"({"type":"TOKENS_LIMIT","unit":3,"number":5,"usage":1000,"currentValue":250,"percentage":25,)"
    R"("nextResetTime":1767225600000}]}})";
const Json kZaiRecord = {{"error", nullptr},
                         {"used", 25},
                         {"resetAt", "2026-01-01T00:00:00.000Z"},
                         {"note", "Pro \u00B7 Monthly: 7% used"},
                         {"auxiliaryUsage", {{{"note", "1 week window"}}}}};

// Only a key the international host rejects is tried on the mainland-China host.
Scenario zai(std::string name, int firstStatus, std::string firstBody, int secondStatus, std::size_t second, Json want,
             std::vector<std::string> textShows = {}) {
  const std::string path = "GET /api/monitor/usage/quota/limit ";
  // clang-format off
  return {.name = "Zai" + name, .provider = "zai", .credential = "api:  zai-key\n", .secret = "zai-key",
          .hosts = {{.originKeys = {"zai.international"}, .answers = {{{path}, firstStatus, std::move(firstBody)}},
                     .wantRequests = 1},
                    {.originKeys = {"zai.china"}, .answers = {{{path}, secondStatus, kZaiQuota}},
                     .wantRequests = second}},
          .onEveryRequest = {"authorization: Bearer zai-key"}, .want = std::move(want),
          .textShows = std::move(textShows)};
  // clang-format on
}

Scenario codebuff(std::string name, int subscriptionStatus, std::string subscriptionBody, Json want) {
  // clang-format off
  return {.name = "Codebuff" + name, .provider = "codebuff", .credential = "web: cb-token ", .secret = "cb-token",
          .hosts = at({"codebuff"}, 2, {{{"POST /api/v1/usage ", "\r\n\r\n" R"({"fingerprintId":"dapple-wick"})"}, 200,
              R"({"usage":250,"quota":1000,"next_quota_reset":"2026-02-01T00:00:00Z"})"},
             {{"GET /api/user/subscription "}, subscriptionStatus, std::move(subscriptionBody)}}),
          .onEveryRequest = {"Authorization: Bearer cb-token",
                             "User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36"},
          .want = std::move(want)};
  // clang-format on
}

Scenario llmProxy(std::string name, std::string credential, std::map<std::string, std::string> environment) {
  // clang-format off
  return {.name = "LLMProxy" + name, .provider = "llmproxy", .credential = std::move(credential), .secret = "sk-e2e",
          .hosts = at({}, 1, {{{"GET /team/v1/quota-stats "}, 200,
              R"({"providers": {"openai": {"total_requests": 5, "quota_groups": [{"remaining_percent": 80,)"
              R"( "reset_time": "2030-01-02T00:00:00Z"}]}, "anthropic": {"total_requests": 7, "quota_groups":)"
              R"( {"pro": {"remaining_percent": 35, "reset_time": "2030-01-01T12:00:00.500Z"}}}},)"
              R"( "summary": {"total_tokens": 1500, "approx_cost": 0.25}})"}}),
          .onEveryRequest = {"Authorization: Bearer sk-e2e", "Accept: application/json"},
          .want = {{"error", nullptr}, {"used", 65}, {"limit", 100}, {"cost", 0.25},
                   {"resetAt", "2030-01-01T12:00:00.500Z"},
                   {"note", "2 providers \u00B7 12 requests \u00B7 1.5K tokens \u00B7 $0.2500"}},
          .environment = std::move(environment)};
  // clang-format on
}

std::string vertexSeries(const std::string& metric, const std::string& location, int value) {
  return R"({"metric": {"labels": {"quota_metric": ")" + metric + R"("}}, "resource": {"labels": {"location": ")" +
         location + R"("}}, "points": [{"value": {"doubleValue": )" + std::to_string(value) + "}}]}";
}

// Cloud Monitoring: the usage series in two pages, then the limits; only the right query is answered.
Answer vertex(const std::string& filter, std::optional<std::string> page, std::string series,
              std::optional<std::string> next) {
  std::vector<std::string> when = {"GET /v3/projects/my-project/timeSeries?filter=metric.type%3D%22", filter + "%22",
                                   "resource.label.service%3D%22aiplatform.googleapis.com%22",
                                   "&aggregation.perSeriesAligner=ALIGN_MAX"};
  if (page) when.push_back("&pageToken=" + *page + " ");
  const std::string token = next ? R"(, "nextPageToken": ")" + *next + "\"" : "";
  return {when, 200, R"({"timeSeries": [)" + series + "]" + token + "}"};
}

// The endpoint is the user's own https host, so the real transport must trust the server's certificate.
Scenario azureOpenAI(std::string name, std::string version, Answer answer, Json want) {
  // clang-format off
  return {.name = "AzureOpenAI" + name, .provider = "azureopenai",
          .credential = "api: {origin}/ ::gpt-4o::az-e2e-key" + version, .secret = "az-e2e-key",
          .hosts = {{.answers = {std::move(answer)}, .wantRequests = 1}}, .onEveryRequest = {"api-key: az-e2e-key"},
          .want = std::move(want), .https = true};
  // clang-format on
}

// The credential only enables the provider: the words it holds stay readable in the record.
Scenario jetBrains(std::string name, std::map<std::string, std::string> files, Json want) {
  // clang-format off
  return {.name = "JetBrains" + name, .provider = "jetbrains", .credential = "IntelliJ IDEA", .want = std::move(want),
          .homeFiles = std::move(files)};
  // clang-format on
}

const std::string kFactoryUsage =
    R"({"userId":"user-1","usage":{"startDate":1764547200000,"endDate":1767225600000,"standard":{"userTokens":300,)"
    R"("orgTotalTokensUsed":900,"totalAllowance":1200,"usedRatio":0.25},"premium":{"userTokens":0}}})";

// Cost Explorer: one signed POST, from the credential's keys or the environment's.
Scenario bedrock(std::string name, std::string credential, std::map<std::string, std::string> environment,
                 std::vector<std::string> onEveryRequest, std::string region) {
  onEveryRequest.insert(onEveryRequest.end(), {"Host: 127.0.0.1", "Content-Type: application/x-amz-json-1.1"});
  // clang-format off
  return {.name = "Bedrock" + name, .provider = "bedrock", .credential = std::move(credential), .secret = "e2e-secret",
          .hosts = at({"bedrock"}, 1,
            {{{"POST / ", "X-Amz-Target: AWSInsightsIndexService.GetCostAndUsage", R"("Granularity":"MONTHLY")"}, 200,
              R"({"ResultsByTime":[{"Groups":[{"Keys":["Amazon Bedrock"],"Metrics":{"UnblendedCost":)"
              R"({"Amount":"12.5"}}},{"Keys":["Amazon EC2"],"Metrics":{"UnblendedCost":{"Amount":"99"}}}]}]})"}}),
          .onEveryRequest = std::move(onEveryRequest),
          .want = {{"error", nullptr}, {"cost", 12.5}, {"costSemantic", "periodCumulative"}, {"limit", 0},
                   {"note", "AWS Bedrock monthly spend via Cost Explorer (region: " + region + ")"}},
          .environment = std::move(environment)};
  // clang-format on
}
// Claims {"device_id":"dev-1","sub":"user-9"}.
const std::string kKimiToken = "eyJhbGciOiJIUzI1NiJ9.eyJkZXZpY2VfaWQiOiJkZXYtMSIsInN1YiI6InVzZXItOSJ9.sig";

}  // namespace

std::vector<Scenario> firstScenarioOfEachProvider() {
  std::vector<Scenario> firsts;
  std::set<std::string> providers;
  for (Scenario& scenario : serviceScenarios()) {
    if (providers.insert(scenario.provider).second) firsts.push_back(std::move(scenario));
  }
  return firsts;
}

std::vector<Scenario> serviceScenarios() {
  const std::string bar = "\\342\\226\\210";
  const std::string usagePath = "serviceruntime.googleapis.com/quota/allocation/usage";
  const auto kiro = [](std::string name, std::string whoami, std::string usage, Json want,
                       std::string startedAfter = {}) {
    // Without a stand-in, PATH names only a missing folder: a kiro-cli installed on this machine must not be found.
    // The credential only enables the provider: the plan name it spells stays readable.
    std::map<std::string, std::string> path;
    if (whoami.empty()) path["PATH"] = "/nonexistent";
    // clang-format off
    return Scenario{.name = "Kiro" + name, .provider = "kiro", .credential = "KIRO PRO", .want = std::move(want),
                    .environment = path, .kiroWhoami = std::move(whoami), .kiroUsage = std::move(usage),
                    .startedAfter = std::move(startedAfter)};
    // clang-format on
  };
  const auto groq = [](const std::string& metric, const std::string& values) {
    return Answer{{"GET /v1/metrics/prometheus/api/v1/query?query=sum(" + metric + ") "},
                  200,
                  R"({"status":"success","data":{"resultType":"vector","result":[)" + values + "]}}"};
  };
  const std::string quotaFile = ".config/JetBrains/IntelliJIdea2024.3/options/AIAssistantQuotaManager2.xml";
  const std::string factoryHeaders = "Accept: application/json\r\nContent-Type: application/json\r\nOrigin: ";
  const auto alibabaPage = [](const std::string& path, const std::string& page) {
    return Answer{{"GET " + path + " "}, 200, page};  // the fragment never goes on the wire
  };
  const std::string alibabaData = "POST /data/api.json?action=";
  // clang-format off
  return {
      azureOpenAI("DatedRoute", "::2024-10-21",
                  {{"POST /openai/deployments/gpt-4o/chat/completions?api-version=2024-10-21 ",
                    "\r\n\r\n" R"({"messages":[{"role":"user","content":"ping"}],"max_tokens":1})"},
                   200, R"({"model":"gpt-4o-2024-08-06"})"},
                  {{"error", nullptr}, {"used", 0}, {"limit", 0}, {"resetPeriod", "monthly"},
                   {"note", "Deployment status: reachable \u00B7 gpt-4o \u00B7 Model: gpt-4o-2024-08-06"}}),
      {.name = "FactoryBillingWindow", .provider = "factory", .credential = "api:fk-e2e", .secret = "fk-e2e",
       .hosts = at({"factory.api", "factory.app"}, 1, {{{"GET /api/billing/limits "}, 200,
           R"({"usesTokenRateLimitsBilling":true,"limits":{"standard":{"fiveHour":{"usedPercent":42.5,)"
           R"("windowEnd":4102444800000}}}})"}}),
       .onEveryRequest = {"Authorization: Bearer fk-e2e", "x-factory-client: web-app"},
       .want = {{"error", nullptr}, {"used", 42.5}, {"limit", 100}, {"resetPeriod", "window"},
        {"resetAt", "2100-01-01T00:00:00.000Z"},
        {"note", "Factory token-rate-limits billing. Shows 5-hour rolling window usage."}}},
      // A session with a dot goes out as a cookie and as a bearer token; the web app fails, the API answers.
      {.name = "FactoryAuthFallbackAndUsage", .provider = "factory", .credential = "web:session=abc.def",
       .secret = "abc.def",
       .hosts = {{.originKeys = {"factory.app"}, .answers = {{{factoryHeaders, "GET /api/app/auth/me "}, 500, ""}},
                  .wantRequests = 1},
        {.originKeys = {"factory.api"},
         .answers = {{{"GET /api/billing/limits "}, 401, ""},
          {{"GET /api/app/auth/me "}, 200,
           R"({"organization":{"subscription":{"factoryTier":"pro","orbSubscription":{"plan":{"name":"Pro Plan"}}}},)"
           R"("userProfile":{"id":" user 1 "}})"},
          {{"GET /api/organization/subscription/usage?useCache=true&userId=user%201 "}, 200, kFactoryUsage}},
         .wantRequests = 3}},
       .onEveryRequest = {"Cookie: session=abc.def", "Authorization: Bearer session=abc.def"},
       .want = {{"error", nullptr}, {"used", 25}, {"limit", 100}, {"resetPeriod", "monthly"},
        {"resetAt", "2026-01-01T00:00:00.000Z"}, {"note", "Factory Pro - Pro Plan"}}},
      jetBrains("QuotaFile",
                {{quotaFile,
                  R"(<application><component name="AIAssistantQuotaManager2"><option name="quotaInfo" value=")"
                  R"({&quot;type&quot;:&quot;Available&quot;,&quot;current&quot;:&quot;250&quot;,)"
                  R"(&quot;maximum&quot;:&quot;1000&quot;}"/><option name="nextRefill" value="{&quot;next&quot;:)"
                  R"(&quot;2027-01-01T00:00:00Z&quot;}"/></component></application>)"},
                 {".config/JetBrains/Toolbox/options/AIAssistantQuotaManager2.xml", "<broken"}},
                {{"error", nullptr}, {"used", 25}, {"limit", 100}, {"resetAt", "2027-01-01T00:00:00.000Z"},
                 {"note", "Plan: Available \u00B7 IDE: IntelliJ IDEA"}}),
      // The international session is rejected; the China site's page token goes with its form.
      {.name = "AlibabaCodingPlan", .provider = "alibaba",
       .credential = "web: login_aliyunid_ticket=ali-secret; csrf=c1 ", .secret = "ali-secret",
       .hosts = {{.originKeys = {"alibaba.international", "alibaba.internationalgateway"},
         .answers = {alibabaPage("/ap-southeast-1/?tab=coding-plan", "<script>secToken: 'none'</script>"),
          {{alibabaData + "IntlBroadScopeAspnGateway&product=sfm_bailian&api="}, 401, ""}},
         .wantRequests = 2},
        {.originKeys = {"alibaba.china", "alibaba.chinagateway"},
         .answers = {alibabaPage("/cn-beijing/?tab=model", R"(<script>SEC_TOKEN : "cn+tok"</script>)"),
          {{alibabaData + "BroadScopeAspnGateway&", "&region=cn-beijing&sec_token=cn%2Btok"}, 200,
           R"({"data":{"codingPlanQuotaInfo":{"perWeekUsedQuota":25,"perWeekTotalQuota":100}}})"}},
         .wantRequests = 2}},
       .onEveryRequest = {"Cookie: login_aliyunid_ticket=ali-secret; csrf=c1"},
       .want = {{"error", nullptr}, {"used", 25}, {"limit", 100}, {"resetPeriod", "weekly"},
        {"note", "25 / 100 requests used (weekly)"}}},
      {.name = "AlibabaTokenPlan", .provider = "alibabatokenplan", .credential = "sec_token=tp-secret",
       .secret = "tp-secret",
       .hosts = at({"alibaba.international", "alibaba.internationalgateway", "alibaba.china",
                    "alibaba.chinagateway"}, 2,
         {alibabaPage("/ap-southeast-1/?tab=plan", "<p>console</p>"),
          {{alibabaData + "GetSubscriptionSummary&product=BssOpenAPI-V3&_tag= ", "&sec_token=tp-secret"}, 200,
           R"({"Success":true,"Data":"{\"TotalSurplusValue\":\"1,250.5\"}"})"}}),
       .onEveryRequest = {"Cookie: sec_token=tp-secret"},
       .want = {{"error", nullptr}, {"used", 1250.5}, {"limit", 0}, {"note", "1250.50 credits remaining"}}},
      {.name = "Antigravity", .provider = "antigravity", .credential = "api:ya29.e2e\n", .secret = "ya29.e2e",
       .hosts = at({"antigravity"}, 2, {{{"POST /v1internal:fetchAvailableModels "}, 403, ""},
          {{"POST /v1internal:retrieveUserQuota ", "\r\n\r\n{}"}, 200,
           R"({"buckets":[{"modelId":"gemini-3-pro","remainingFraction":0.6,"resetTime":"2030-01-01T00:00:00Z"}]})"}}),
       .onEveryRequest = {"Authorization: Bearer ya29.e2e", "User-Agent: antigravity"},
       .want = {{"error", nullptr}, {"used", 40}, {"resetAt", "2030-01-01T00:00:00.000Z"},
         {"note", "Models: gemini-3-pro"}}},
      {.name = "Augment", .provider = "augment", .credential = "web:_session=aug-secret", .secret = "aug-secret",
       .hosts = at({"augment"}, 2,
         {{{"GET /api/credits "}, 200, R"({"usageUnitsRemaining":750,"usageUnitsConsumedThisBillingCycle":250})"},
          {{"GET /api/subscription "}, 200, R"({"planName":"Developer","billingPeriodEnd":"2030-03-01T00:00:00Z"})"}}),
       .onEveryRequest = {"Cookie: _session=aug-secret"},
       .want = {{"error", nullptr}, {"used", 25}, {"resetAt", "2030-03-01T00:00:00.000Z"}, {"note", "Developer"}}},
      zai("FirstHostAnswers", 200, kZaiQuota, 500, 0, kZaiRecord),
      zai("RejectedKeyFallsBack", 401, R"({"error":"unauthorized"})", 200, 1, kZaiRecord),
      zai("RejectedByBoth", 401, "", 403, 1, {{"error", "Invalid z.ai API key"}}),
      // 29 of 100 is 28.999999999999996 in double arithmetic, and still shows as 29%.
      zai("ShareOf29", 200,
          R"({"code":200,"msg":"ok","success":true,"data":{"limits":[)"
          R"({"type":"TOKENS_LIMIT","unit":3,"number":5,"percentage":29}]}})",
          500, 0, {{"error", nullptr}, {"used", 29}, {"limit", 100}, {"percentage", 29}}, {" 29%  29 / 100  "}),
      // A proxy variable with a typo (the letter O in its port) fails every request: the HTTP library's words name
      // the proxy, never its password, and nothing reaches the provider.
      {.name = "ZaiBehindAMistypedProxy", .provider = "zai", .credential = "zai-key", .secret = "pr0xy-s3cret",
       .hosts = {{.originKeys = {"zai.international"}}, {.originKeys = {"zai.china"}}},
       .want = {{"used", 0}},
       .textShows = {"Unsupported proxy syntax in 'http://user:***@proxy.corp:8O80'"},
       .environment = {{"http_proxy", "http://user:pr0xy-s3cret@proxy.corp:8O80"}, {"NO_PROXY", ""}}},
      {.name = "Manus", .provider = "manus", .credential = "web:a=1; session_id=man-e2e", .secret = "man-e2e",
       .hosts = at({"manus"}, 1, {{{"POST /user.v1.UserService/GetAvailableCredits ", "\r\n\r\n{}"}, 200,
           R"({"data":{"totalCredits":1234.5,"proMonthlyCredits":1000,"periodicCredits":"250",)"
           R"("maxRefreshCredits":300,"refreshCredits":150,"nextRefreshTime":"2030-01-01T00:00:00Z"}})"}}),
       .onEveryRequest = {"Authorization: Bearer man-e2e", "Origin: https://manus.im", "Referer: https://manus.im/"},
       .want = {{"error", nullptr}, {"used", 75}, {"limit", 100}, {"resetAt", nullptr},
        {"note", "Manus credits: 1235 total available."},
        {"auxiliaryUsage", {{{"used", 50}, {"resetAt", "2030-01-01T00:00:00.000Z"}, {"resetPeriod", "window"}}}}}},
      // The token's claims become identity headers; the time zone comes from TZ.
      {.name = "Kimi", .provider = "kimi", .credential = "web:" + kKimiToken, .secret = kKimiToken,
       .hosts = at({"kimi"}, 1,
         {{{"POST /apiv2/kimi.gateway.billing.v1.BillingService/GetUsages ", "\r\nr-timezone: Asia/Shanghai\r\n",
            "\r\nx-msh-device-id: dev-1\r\nx-traffic-id: user-9\r\n", "\r\n\r\n" R"({"scope":["FEATURE_CODING"]})"},
           200,
           R"({"usages":[{"scope":"FEATURE_CODING","detail":{"limit":"2000","used":"120",)"
           R"("resetTime":"2030-01-07T00:00:00Z"},"limits":[{"detail":{"limit":"50","remaining":"45"}}]}]})"}}),
       .onEveryRequest = {"Cookie: kimi-auth=" + kKimiToken, "Authorization: Bearer " + kKimiToken},
       .want = {{"error", nullptr}, {"used", 6}, {"limit", 100}, {"resetPeriod", "weekly"},
        {"resetAt", "2030-01-07T00:00:00.000Z"}, {"note", "Kimi coding usage: 120/2000 requests this week."},
        {"auxiliaryUsage", {{{"used", 10}, {"resetPeriod", "window"}}}}},
       .environment = {{"TZ", "Asia/Shanghai"}}},
      {.name = "Kilo", .provider = "kilo", .credential = "api: kilo-e2e\n", .secret = "kilo-e2e",
       .hosts = at({"kilo"}, 1,
         {{{"GET /api/trpc/user.getCreditBlocks,kiloPass.getState,user.getAutoTopUpPaymentMethod?batch=1&input="
            "%7B%220%22:%7B%22json%22:null%7D,%221%22:%7B%22json%22:null%7D,%222%22:%7B%22json%22:null%7D%7D "},
           200,
           R"([{"result":{"data":{"json":{"creditBlocks":[{"amount_mUsd":10000000,"balance_mUsd":2500000},)"
           R"({"amount_mUsd":5000000,"balance_mUsd":0}]}}}},{"result":{"data":{"json":{"subscription":)"
           R"({"currentPeriodUsageUsd":3,"currentPeriodBaseCreditsUsd":19,"currentPeriodBonusCreditsUsd":1,)"
           R"("nextBillingAt":"2030-01-01T00:00:00Z"}}}}},{"error":{"message":"no card"}}])"}}),
       .onEveryRequest = {"Authorization: Bearer kilo-e2e", "User-Agent: Dapplewick/1.0"},
       .want = {{"error", nullptr}, {"used", 12.5}, {"limit", 15}, {"resetAt", "2030-01-01T00:00:00.000Z"},
        {"note", "12.50/15 credits \u00B7 $3.00 / $20.00 pass"}}},
      // A rejected key is asked again at the mainland-China host.
      {.name = "MiniMaxAPIKey", .provider = "minimax", .credential = "api:mm-key", .secret = "mm-key",
       .hosts = {{.originKeys = {"minimax.international"},
                  .answers = {{{"GET /v1/api/openplatform/coding_plan/remains "}, 401, ""}}, .wantRequests = 1},
        {.originKeys = {"minimax.china"}, .answers = {{{"GET /v1/api/openplatform/coding_plan/remains "}, 200,
           R"({"base_resp":{},"model_remains":[{"current_interval_total_count":"1500","current_interval_usage_count":)"
           R"(1200,"end_time":4102444800000,"current_weekly_total_count":10000,"current_weekly_usage_count":2500}]})"}},
         .wantRequests = 1}},
       .onEveryRequest = {"Authorization: Bearer mm-key"},
       .want = {{"error", nullptr}, {"used", 20}, {"limit", 100}, {"resetPeriod", "window"},
        {"resetAt", "2100-01-01T00:00:00.000Z"}, {"auxiliaryUsage", {{{"used", 75}, {"resetPeriod", "weekly"}}}}}},
      // An HTML page leads to the web application's own remains request.
      {.name = "MiniMaxCookie", .provider = "minimax", .credential = "sid=mm-cookie", .secret = "mm-cookie",
       .hosts = at({"minimax.platform"}, 2,
         {{.when = {"GET /user-center/payment/coding-plan?cycle_type=3 ", "Accept-Language: en-US"}, .status = 200,
           .body = "<html></html>", .contentType = "text/html; charset=utf-8"},
          {{"GET /v1/api/openplatform/coding_plan/remains ", "x-requested-with: XMLHttpRequest"}, 200,
           R"({"data":{"services":[{"usage":30,"limit":120}]}})"}}),
       .onEveryRequest = {"Cookie: sid=mm-cookie"},
       .want = {{"error", nullptr}, {"used", 25}, {"resetAt", nullptr}, {"auxiliaryUsage", {nullptr}}}},
      kiro("ColouredReport", "printf '\\033[1mLogged in with Builder ID\\033[0m\\nEmail: someone@example.com\\n'",
           "printf '\\033]0;kiro\\007\\033[1mPlan:\\033[0m KIRO PRO\\n\\033[32m" + bar + bar + "\\033[0m 42%%\\n"
           "(10.5 of 50 covered in plan), resets on 2099-03-01\\n"
           "\\033[1mBonus credits\\033[0m: 25 / 100 credits used, expires in 7 days\\n'",
           {{"error", nullptr}, {"used", 42}, {"limit", 100}, {"cost", 0}, {"costSemantic", "none"},
            {"resetPeriod", "monthly"}, {"resetAt", "2099-03-01T00:00:00.000Z"}, {"percentage", 42},
            {"note", "KIRO PRO \u00B7 someone@example.com"}, {"isLoading", false},
            {"auxiliaryUsage", {{{"used", 25}, {"limit", 100}, {"note", "Bonus credits"}}}}}),
      // Started by a parent that ignores SIGCHLD, which survives exec: the tool's status must still be read.
      kiro("ReportUnderAParentIgnoringSIGCHLD", "printf 'Logged in\\nEmail: user@example.com\\n'",
           "printf 'Plan: KIRO PRO\\n(10 of 50 covered in plan)\\n'",
           {{"error", nullptr}, {"used", 20}, {"limit", 100}, {"note", "KIRO PRO \u00B7 user@example.com"}},
           "trap '' CHLD"),
      kiro("FailingUnderAParentIgnoringSIGCHLD", "echo 'kiro-cli: the service is unreachable' >&2; exit 3",
           "echo 'kiro-cli: the service is unreachable' >&2; exit 3",
           {{"error", "kiro-cli: the service is unreachable"}}, "trap '' CHLD"),
      kiro("NoTool", "", "", {{"error", "kiro-cli not found. Install it from https://kiro.dev"}}),
      {.name = "VertexAI", .provider = "vertexai", .credential = "my-project:ya29.e2e", .secret = "ya29.e2e",
       .hosts = at({"vertexai"}, 3, {vertex(usagePath, "p%2B2", vertexSeries("requests", "global", 10), std::nullopt),
          vertex(usagePath, std::nullopt, vertexSeries("tokens", "us-central1", 80), "p+2"),
          vertex("serviceruntime.googleapis.com/quota/limit", std::nullopt,
                 vertexSeries("tokens", "us-central1", 100) + "," + vertexSeries("requests", "global", 40),
                 std::nullopt)}),
       .onEveryRequest = {"Authorization: Bearer ya29.e2e"},
       .want = {{"error", nullptr}, {"used", 80}, {"limit", 100}, {"resetPeriod", "daily"},
        {"note", "Vertex AI quota via Cloud Monitoring (project: my-project) \u2014 tokens (us-central1)"},
        {"auxiliaryUsage", {{{"used", 25}, {"note", "requests"}}, nullptr}}}},
      {.name = "KimiK2", .provider = "kimik2", .credential = "kk-e2e", .secret = "kk-e2e",
       .hosts = at({"kimik2"}, 1, {{{"GET /api/user/credits "}, 200,
           R"({"data":{"credits_remaining":"12.5","total_credits_consumed":7,"updated_at":1700000000}})"}}),
       .onEveryRequest = {"Authorization: Bearer kk-e2e"},
       .want = {{"error", nullptr}, {"used", 7}, {"limit", 0}, {"lastUpdated", "2023-11-14T22:13:20.000Z"},
        {"note", "~12.50 credits remaining"}}},
      {.name = "Moonshot", .provider = "moonshot", .credential = "api: sk-moon\n", .secret = "sk-moon",
       .hosts = {{.originKeys = {"moonshot.international"}, .answers = {{{"GET /v1/users/me/balance "}, 403, ""}},
                  .wantRequests = 1},
        {.originKeys = {"moonshot.china"}, .answers = {{{"GET /v1/users/me/balance "}, 200,
          R"({"code":0,"data":{"available_balance":3,"voucher_balance":0,"cash_balance":-1.25},"scode":"0x0",)"
          R"("status":true})"}}, .wantRequests = 1}},
       .onEveryRequest = {"Authorization: Bearer sk-moon", "User-Agent: Dapplewick/1.0"},
       .want = {{"error", nullptr}, {"used", 3}, {"limit", 0}, {"note", "Balance: $3.0000 \u00B7 $1.2500 in deficit"}}},
      {.name = "ElevenLabs", .provider = "elevenlabs", .credential = "api:sk_test_key\n", .secret = "sk_test_key",
       .hosts = at({"elevenlabs"}, 1, {{{"GET /v1/user/subscription "}, 200,
           R"({"tier":"creator_plus","character_count":25000,"character_limit":100000,"voice_slots_used":2,)"
           R"("voice_limit":10,"next_character_count_reset_unix":1775001600,"status":"active"})"}}),
       .onEveryRequest = {"xi-api-key: sk_test_key"},
       .want = {{"error", nullptr}, {"used", 25000}, {"resetAt", "2026-04-01T00:00:00.000Z"},
         {"note", "Plan: Creator Plus"},
        {"auxiliaryUsage", {{{"note", "Voice slots"}}}}}},
      {.name = "Abacus", .provider = "abacus", .credential = "web:session_id=abc123; csrf=xyz\n", .secret = "abc123",
       .hosts = at({"abacus"}, 2, {{{"GET /api/_getOrganizationComputePoints "}, 200,
           R"({"success":true,"result":{"totalComputePoints":2500,"computePointsLeft":1000}})"},
          {{"POST /api/_getBillingInfo ", "\r\n\r\n{}"}, 200,
           R"({"success":true,"result":{"nextBillingDate":"2026-04-01T00:00:00.000Z"}})"}}),
       .onEveryRequest = {"Cookie: session_id=abc123; csrf=xyz"},
       .want = {{"error", nullptr}, {"used", 60}, {"resetAt", "2026-04-01T00:00:00.000Z"},
        {"note", "Abacus AI compute points: 1,500 / 2,500"}}},
      {.name = "MiMo", .provider = "mimo",
       .credential = "web:userId=7; theme=dark; api-platform_serviceToken=mimo-token\n", .secret = "mimo-token",
       .hosts = at({"mimo"}, 3, {{{"GET /api/v1/balance "}, 200,
         R"({"code":0,"data":{"balance":"12.50","currency":"CNY"}})"},
          {{"GET /api/v1/tokenPlan/detail "}, 200,
           R"({"code":0,"data":{"planCode":"lite","currentPeriodEnd":"2026-01-31 23:59:59","expired":false}})"},
          {{"GET /api/v1/tokenPlan/usage "}, 200,
           R"({"code":0,"data":{"monthUsage":{"percent":0.4,"items":[{"name":"t","used":375,"limit":1000,)"
           R"("percent":0.375}]}}})"}}),
       .onEveryRequest = {"Cookie: api-platform_serviceToken=mimo-token; userId=7", "x-timeZone: UTC+01:00"},
       .want = {{"error", nullptr}, {"used", 37.5}, {"limit", 100}, {"costSemantic", "balance"},
        {"resetAt", "2026-01-31T23:59:59.000Z"}, {"note", "Plan: Lite \u00B7 Balance: 12.5 CNY"}}},
      {.name = "Mistral", .provider = "mistral", .credential = "web:sessionid=ms-session; csrftoken=ms-csrf",
       .secret = "ms-session",
       .hosts = at({"mistral"}, 1, {{{"GET /api/billing/v2/usage?month="},
           200,
           R"({"completion":{"models":{"m":{"input":[{"billing_metric":"tok","billing_group":"in","value":1000,)"
           R"("value_paid":500}]}}},"currency_symbol":"$","prices":[{"billing_metric":"tok","billing_group":"in",)"
           R"("price":"0.003"}]})"}}),
       .onEveryRequest = {"Cookie: sessionid=ms-session; csrftoken=ms-csrf", "X-CSRFTOKEN: ms-csrf"},
       .want = {{"error", nullptr}, {"cost", 1.5}, {"costSemantic", "periodCumulative"},
         {"note", "$1.5000 this month"}}},
      // One server plays both the API and the platform console.
      {.name = "DeepSeek", .provider = "deepseek", .credential = "api:sk-e2e\n", .secret = "sk-e2e",
       .hosts = at({"deepseek.api", "deepseek.platform"}, 2, {{{"GET /user/balance "}, 200,
           R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"110.5",)"
           R"("granted_balance":"10","topped_up_balance":"100.5"}]})"},
          {{"GET /api/v0/usage/cost?"}, 200,
           R"({"code":0,"data":{"biz_data":[{"total":[{"type":"chat","amount":"1.25"},)"
           R"({"type":"reasoner","amount":"NaN"},{"type":"cache","amount":"0.25"}]}]}})"}}),
       .onEveryRequest = {"Authorization: Bearer sk-e2e"},
       .want = {{"error", nullptr}, {"cost", 1.5}, {"costSemantic", "periodCumulative"},
        {"note", "\u00A5110.5000 total balance \u00B7 Paid: \u00A5100.5000 \u00B7 Granted: \u00A510.0000"}}},
      codebuff("UsageAndSubscription", 200,
               R"({"subscription":{"displayName":"Pro","currentPeriodEnd":"2026-03-01T00:00:00Z"},)"
               R"("rateLimit":{"weeklyUsed":40,"weeklyLimit":200,"weeklyResetsAt":1767571200000}})",
               {{"error", nullptr}, {"used", 250}, {"limit", 1000}, {"resetAt", "2026-02-01T00:00:00.000Z"},
                {"note", "Tier: Pro"}, {"auxiliaryUsage", {{{"used", 40}, {"resetAt", "2026-01-05T00:00:00.000Z"}}}}}),
      codebuff("FailedSubscriptionStillGivesARecord", 500, R"({"error":"internal"})",
               {{"error", nullptr}, {"used", 250}, {"note", nullptr}, {"auxiliaryUsage", {nullptr}}}),
      // The cache query finds no answer, which only drops its part of the note; an empty rate is written NaN.
      {.name = "Groq", .provider = "groq", .credential = "api:  gsk_e2e_key \n", .secret = "gsk_e2e_key",
       .hosts = at({"groq"}, 4,
         {groq("model_project_id_status_code:requests:rate5m", R"({"value":[1,"NaN"]},{"value":[1,"0.5"]})"),
          groq("model_project_id:tokens_in:rate5m", R"({"value":[1,"100"]})"),
          groq("model_project_id:tokens_out:rate5m", R"({"value":[1,"20"]})")}),
       .onEveryRequest = {"Authorization: Bearer gsk_e2e_key"},
       .want = {{"error", nullptr}, {"note", "30.0 req/min \u00B7 7200 tok/min"}}},
      // Plain http, which is allowed on loopback; the address comes from the credential, then from the environment.
      llmProxy("AddressInTheCredential", "{origin}/team:sk-e2e", {}),
      llmProxy("AddressFromTheEnvironment", "sk-e2e", {{"LLM_PROXY_BASE_URL", "{origin}/team/v1/"}}),
      {.name = "DoubaoAccessKeys", .provider = "doubao", .credential = "api:AKLT-e2e:e2e-secret",
       .secret = "e2e-secret",
       .hosts = at({"doubao.openapi"}, 2, {{{"POST /?Action=GetCodingPlanUsage&Version=2024-01-01 "}, 200,
           R"({"Result":{"QuotaUsage":[{"Level":"session","Percent":42.5,"ResetTimestamp":1798761600}]}})"},
          {{"POST /?Action=GetAFPUsage&Version=2024-01-01 "}, 404, R"({"message":"no agent plan"})"}}),
       .onEveryRequest = {"Host: 127.0.0.1", "Content-Type: application/x-www-form-urlencoded; charset=utf-8"},
       .want = {{"error", nullptr}, {"used", 42.5}, {"limit", 100}, {"resetPeriod", "window"},
        {"resetAt", "2027-01-01T00:00:00.000Z"}, {"note", "Doubao Coding/Agent Plan quota via Volcengine AK/SK."}}},
      // The first model is unknown to the key, the second answers.
      {.name = "DoubaoAPIKey", .provider = "doubao", .credential = "ark-e2e-key\n", .secret = "ark-e2e-key",
       .hosts = at({"doubao.ark"}, 2, {{{"POST /api/coding/v3/chat/completions ", R"("model":"doubao-seed-2.0-code")"},
         404, ""},
          {{"POST /api/coding/v3/chat/completions ", R"("model":"doubao-1.5-pro-32k")"}, 200, "{}"}}),
       .onEveryRequest = {"Authorization: Bearer ark-e2e-key"},
       .want = {{"error", nullptr}, {"limit", 0}, {"note", "Doubao API key is active (status only). Provide AK/SK "
                                                   "credentials for real Coding/Agent Plan usage."}}},
      // The profile and the region are no secrets.
      bedrock("KeysInTheCredential", "my-profile:ap-northeast-1:AKID-e2e:e2e-secret", {}, {}, "ap-northeast-1"),
      bedrock("KeysFromTheEnvironment", "default",
              {{"AWS_ACCESS_KEY_ID", "AKID-e2e"}, {"AWS_SECRET_ACCESS_KEY", "e2e-secret"},
               {"AWS_SESSION_TOKEN", "e2e-token"}, {"AWS_REGION", "ap-east-1"}},
              {"X-Amz-Security-Token: e2e-token"}, "ap-east-1"),
      // Two projects, the second failing: the record shows the first one's figures and how many answered.
      {.name = "Ollama", .provider = "ollama", .credential = "web:session=ol-e2e\n", .secret = "ol-e2e",
       .hosts = at({"ollama"}, 1, {{{"GET /settings "}, 200,
           "<span>Cloud Usage</span> <span> Pro plan </span><h2>Session usage</h2><p>45.5% used</p>"
           "<time data-time=\"2025-07-01T12:00:00.000Z\"></time><h2>Weekly usage</h2><div style=\"width: 12%\">"}}),
       .onEveryRequest = {"Cookie: session=ol-e2e", "Accept-Language: en-US,en;q=0.9"},
       .want = {{"error", nullptr}, {"used", 45.5}, {"limit", 100}, {"resetAt", "2025-07-01T12:00:00.000Z"},
        {"note", "Pro plan"}, {"auxiliaryUsage", {{{"used", 12}, {"resetPeriod", "weekly"}, {"note", "Weekly"}}}}}},
      {.name = "Synthetic", .provider = "synthetic", .credential = "api:syn_e2e\n", .secret = "syn_e2e",
       .hosts = at({"synthetic"}, 1, {{{"GET /v2/quotas "}, 200,
           R"({"plan":"Pro","rollingFiveHourLimit":{"percentUsed":0.42,"resetAt":"2026-01-01T00:00:00Z"}})"}}),
       .onEveryRequest = {"Authorization: Bearer syn_e2e", "Accept: application/json"},
       .want = {{"error", nullptr}, {"used", 42}, {"resetPeriod", "window"}, {"resetAt", "2026-01-01T00:00:00.000Z"},
        {"note", "Plan: Pro"}}},
      // The key endpoint answers too late: the record is the balance one, a second later at most.
      {.name = "OpenRouterSlowKey", .provider = "openrouter", .credential = "api:  sk-or-e2e\n", .secret = "sk-or-e2e",
       .hosts = at({"openrouter"}, 2, {{{"GET /api/v1/credits "}, 200,
         R"({"data":{"total_credits":50,"total_usage":12.5}})"},
          {.when = {"GET /api/v1/key "}, .body = R"({"data":{"limit":20,"limit_remaining":5}})",
           .delay = std::chrono::seconds(5)}}),
       .onEveryRequest = {"Authorization: Bearer sk-or-e2e", "User-Agent: Dapplewick/1.0"},
       .want = {{"error", nullptr}, {"used", 12.5}, {"limit", 0}, {"cost", 12.5}, {"costSemantic", "lifetime"},
        {"note", "Balance: $37.5000 \u00B7 Lifetime spend: $12.5000"}}},
      {.name = "Perplexity", .provider = "perplexity", .credential = "web: px-e2e\n", .secret = "px-e2e",
       .hosts = at({"perplexity"}, 1, {{{"GET /rest/billing/credits?version=2.18&source=default "}, 200,
           R"({"balance_cents":10800,"renewal_date_ts":1751328000,"current_period_purchased_cents":0,)"
           R"("credit_grants":[{"type":"recurring","amount_cents":15000}],"total_usage_cents":4200})"}}),
       .onEveryRequest = {"Cookie: __Secure-next-auth.session-token=px-e2e"},
       .want = {{"error", nullptr}, {"used", 4200}, {"limit", 15000}, {"resetAt", "2025-07-01T00:00:00.000Z"},
        {"note", "Balance: 108 credits"}}},
      // An expired browser session is answered with a sign-in page, status 200: the record says so.
      {.name = "PerplexitySignInPage", .provider = "perplexity", .credential = "web: px-e2e\n", .secret = "px-e2e",
       .hosts = at({"perplexity"}, 1, {{{"GET /rest/billing/credits?"}, 200,
           "\xEF\xBB\xBF\r\n <!DOCTYPE html><html><body><form action=\"/login\">Sign in</form></body></html>",
           "text/html; charset=utf-8"}}),
       .want = {{"error", "the answer is a web page, not JSON (a sign-in page when a browser session has expired, "
                          "or a proxy's page)"}, {"used", 0}}},
      {.name = "StepFun", .provider = "stepfun", .credential = "web: sf-e2e...\n", .secret = "sf-e2e",
       .hosts = at({"stepfun"}, 1, {{{"POST /api/step.openapi.devcenter.Dashboard/QueryStepPlanRateLimit ",
         "\r\n\r\n{}"}, 200,
           R"({"status":1,"five_hour_usage_left_rate":0.25,"weekly_usage_left_rate":0.6,)"
           R"("five_hour_usage_reset_time":"1751328000","weekly_usage_reset_time":1751932800})"}}),
       .onEveryRequest = {"oasis-appid: 10300",
         "Cookie: Oasis-Token=sf-e2e; Oasis-Webid=5e07b3d91a4c8f26e0b7d35a9c14f8e2b6d0a73c"},
       .want = {{"error", nullptr}, {"used", 40}, {"resetPeriod", "weekly"}, {"resetAt", "2025-07-08T00:00:00.000Z"},
        {"auxiliaryUsage", {{{"used", 75}, {"resetPeriod", "window"}}}}}},
      {.name = "Deepgram", .provider = "deepgram", .credential = "api:  dg-e2e-key\n", .secret = "dg-e2e-key",
       .hosts = at({"deepgram"}, 3, {{{"GET /v1/projects "}, 200,
           R"({"projects":[{"project_id":"p-main","name":"Main"},{"project_id":"p-old"}]})"},
          {{"GET /v1/projects/p-main/usage/breakdown?"}, 200,
           R"({"results":[{"requests":10,"total_hours":1.5},{"requests":5,"hours":0.25}]})"},
          {{"GET /v1/projects/p-old/usage/breakdown?"}, 500, ""}}),
       .onEveryRequest = {"Authorization: Token dg-e2e-key"},
       .want = {{"error", nullptr}, {"used", 15}, {"note", "1/2 projects aggregated"},
         {"auxiliaryUsage", {{{"used", 1.75}}}}}},
      // JSON lines: an envelope first, the customer data nested in the second line.
      {.name = "T3Chat", .provider = "t3chat", .credential = "web:session=t3-secret; theme=dark\n",
       .secret = "t3-secret",
       .hosts = at({"t3chat"}, 1,
         {{.when = {"GET /api/trpc/getCustomerData?batch=1&input=%7B%220%22:%7B%22json%22:%7B%22sessionId%22:null%7D,"},
           .body = "{\"json\":{\"0\":[[0],[null,0,0]]}}\r\n"
           R"({"json":[2,0,[[{"usageFourHourPercentage":42.5,"usageMonthPercentage":"10",)"
           R"("usageFourHourNextResetAt":1767225600000,"subscription":{"currentPeriodEnd":1769904000}}]]]})" "\n",
           .contentType = "application/jsonl"}}),
       .onEveryRequest = {"Cookie: session=t3-secret; theme=dark", "trpc-accept: application/jsonl"},
       .want = {{"error", nullptr}, {"used", 42.5}, {"limit", 100}, {"resetPeriod", "window"},
        {"resetAt", "2026-01-01T00:00:00.000Z"},
        {"auxiliaryUsage", {{{"used", 10}, {"note", "Overage"}, {"resetAt", "2026-02-01T00:00:00.000Z"}}}}}},
      {.name = "Venice", .provider = "venice", .credential = "api: vk-e2e\n", .secret = "vk-e2e",
       .hosts = at({"venice"}, 1, {{{"GET /api/v1/billing/balance "}, 200,
           R"({"canConsume":true,"consumptionCurrency":"DIEM","balances":{"diem":"50","usd":3},)"
           R"("diemEpochAllocation":100})"}}),
       .onEveryRequest = {"Authorization: Bearer vk-e2e", "User-Agent: Dapplewick/1.0"},
       .want = {{"error", nullptr}, {"used", 50}, {"limit", 100}, {"note", "DIEM 50.00 / 100.00 epoch allocation"}}},
      {.name = "Warp", .provider = "warp", .credential = "api:wk-e2e", .secret = "wk-e2e",
       .hosts = at({"warp"}, 1, {{{"POST /graphql/v2?op=GetRequestLimitInfo ",
         R"("operationName":"GetRequestLimitInfo"})"}, 200,
           R"({"data":{"user":{"__typename":"UserOutput","user":{"requestLimitInfo":{"isUnlimited":false,)"
           R"("nextRefreshTime":"2026-01-01T00:00:00.000Z","requestLimit":150,)"
           R"("requestsUsedSinceLastRefresh":"40"}}}}})"}}),
       .onEveryRequest = {"Authorization: Bearer wk-e2e", "x-warp-os-category: macOS", "User-Agent: Warp/1.0"},
       .want = {{"error", nullptr}, {"used", 40}, {"limit", 150}, {"resetAt", "2026-01-01T00:00:00.000Z"},
         {"note", nullptr}}},
      // A binary Connect answer: plan name Pro, 80 % remaining, reset at 2026-01-01.
      {.name = "Windsurf", .provider = "windsurf",
       .credential = R"({"devin_session_token":"ws-e2e","devin_auth1_token":"a1-e2e"})", .secret = "ws-e2e",
       .hosts = at({"windsurf"}, 1,
         {{.when = {"POST /_backend/exa.seat_management_pb.SeatManagementService/GetPlanStatus ",
                    "\r\n\r\n\x0A\x06ws-e2e\x10\x01"},
           .body = "\x0A\x10\x0A\x05\x12\x03Pro\x70\x50\x88\x01\x80\xF2\xD6\xCA\x06",
           .contentType = "application/proto"}}),
       .onEveryRequest = {"Content-Type: application/proto", "x-auth-token: ws-e2e", "x-devin-auth1-token: a1-e2e"},
       .want = {{"error", nullptr}, {"used", 20}, {"limit", 100}, {"resetPeriod", "daily"},
        {"resetAt", "2026-01-01T00:00:00.000Z"}, {"note", "Plan: Pro"}}},
  };
  // clang-format on
}

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

ScenarioStage::ScenarioStage(Sandbox& sandbox, const std::vector<const Scenario*>& scenarios,
                             std::chrono::milliseconds latency, const std::string& moreAuthorities,
                             const LoopbackServer::Handler& answerAll) {
  std::optional<TestCertificate> identity;
  std::optional<std::string> caBundle;
  if (std::any_of(scenarios.begin(), scenarios.end(), [](const Scenario* s) { return s->https; })) {
    identity = selfSignedCertificate();
    caBundle = files_.write("ca.pem", moreAuthorities + identity->certificatePEM).string();
  }
  std::map<std::string, std::string> origins;
  for (const Scenario* scenario : scenarios) {
    auto& servers = servers_.emplace_back();
    for (const Host& host : scenario->hosts) {
      const auto respond = [&host, latency](const ReceivedRequest& request, LoopbackServer::Connection& connection) {
        if (latency.count() > 0) connection.stall(latency);
        for (const Answer& answer : host.answers) {
          const auto holds = [&](const std::string& text) { return request.raw.find(text) != std::string::npos; };
          if (std::all_of(answer.when.begin(), answer.when.end(), holds)) {
            if (answer.delay.count() > 0) connection.stall(answer.delay);
            return httpResponse(answer.status, answer.body, {"Content-Type: " + answer.contentType});
          }
        }
        return httpResponse(404);
      };
      servers.push_back(std::make_unique<LoopbackServer>(answerAll ? answerAll : LoopbackServer::Handler(respond),
                                                         scenario->https ? identity : std::nullopt));
      for (const auto& key : host.originKeys) origins[key] = servers.back()->origin();
    }
    for (const auto& [path, content] : scenario->homeFiles) {
      std::filesystem::create_directories((sandbox.home() / path).parent_path());
      std::ofstream(sandbox.home() / path) << content;
    }
    const auto expand = [&](std::string text) {
      if (const auto at = text.find("{origin}"); at != std::string::npos) text.replace(at, 8, servers[0]->origin());
      return text;
    };
    for (const auto& [name, value] : scenario->environment) sandbox.setEnv(name, expand(value));
    if (!scenario->kiroWhoami.empty()) {
      writeScript(files_.path(), "kiro-cli", kiroScript(*scenario));
      sandbox.setEnv("PATH", files_.path().string() + ":/usr/bin:/bin");
    }
    sandbox.saveCredential(scenario->provider, expand(scenario->credential));
    if (!scenario->startedAfter.empty()) sandbox.setStartedAfter(scenario->startedAfter);
  }
  if (!origins.empty() || caBundle) sandbox.setOrigins(origins, caBundle);
}

}  // namespace dapplewick::testing
