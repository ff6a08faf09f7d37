// The control-plane client over WinHTTP against real HTTPS servers on the Linux side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "controlplane/client.h"
#include "controlplane/http_transport.h"
#include "peers.h"
#include "support/scoped_variable.h"
#include "sys/utf16.h"

namespace quelmaris::winhttp {
namespace {

using testsupport::ScopedVariable;

using nlohmann::json;
using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// HttpsTest adds helpers to PeerTest: clients for a URL, replies scripted on the peer servers
// through control(), and the requests those servers recorded.
class HttpsTest : public PeerTest {
 protected:
  // A URL refused by New records a test failure with the error text.
  controlplane::Client client(const std::string& url) {
    auto made = controlplane::Client::New(url);
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    return std::move(*made);
  }
  controlplane::Client api() { return client(peers().apiURL); }

  // One scripted reply for the next request to `path`.
  void queue(const std::string& method, const std::string& path, json reply) {
    // Method and path are stored in the reply so the peer applies it only to a matching request.
    reply["method"] = method;
    reply["path"] = path;
    control("/peer/reply", reply);
  }
  // Each recorded request carries its method, its headers as name/value pairs and its body.
  json requestsTo(const std::string& path) { return control("/peer/requests", {{"path", path}}); }

  // A single Location header, in the same list-of-pairs form that recorded requests use.
  static json location(const std::string& target) {
    return json::array({json::array({"Location", target})});
  }
  static std::string header(const json& request, const std::string& name) {
    // Header names are compared case-insensitively. "<absent>" is returned when no entry matches,
    // and the tests compare against it.
    for (const auto& entry : request.at("headers")) {
      if (_stricmp(entry.at(0).get<std::string>().c_str(), name.c_str()) == 0) return entry.at(1);
    }
    return "<absent>";
  }
};

TEST_F(HttpsTest, HealthAndLoginReachTheFakeControlPlaneWithTheirHeaders) {
  auto cp = api();
  EXPECT_EQ(cp.Health(ctx()), std::nullopt);
  const json health = requestsTo("/healthz");
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0]["method"], "GET");
  EXPECT_EQ(header(health[0], "Accept"), "application/json");
  EXPECT_EQ(header(health[0], "User-Agent"), "QuelmarisVPN-Windows/1.0.36 (windows; amd64)");
  EXPECT_EQ(header(health[0], "Authorization"), "<absent>");
  EXPECT_EQ(header(health[0], "Content-Type"), "<absent>");

  auto session = cp.Login(ctx(), "user@example.com", SecretBytes("correct horse battery staple"));
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  const json login = requestsTo("/v1/auth/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(header(login[0], "Content-Type"), "application/json");
  // The body is compared as parsed JSON, so key order and spacing do not matter.
  EXPECT_EQ(json::parse(login[0]["body"].get<std::string>()),
            json({{"email", "user@example.com"}, {"password", "correct horse battery staple"}}));

  auto account = cp.Account(ctx(), session->AccessToken.view());
  ASSERT_TRUE(account.has_value()) << account.error().Text();
  EXPECT_EQ(account->Email, "user@example.com");
  const json seen = requestsTo("/v1/account");
  ASSERT_EQ(seen.size(), 1u);
  // The bearer value is the access token returned by Login.
  EXPECT_EQ(header(seen[0], "Authorization"), "Bearer token-3f9a1c");
}

TEST_F(HttpsTest, RefusedRequestBecomesHTTPError) {
  auto account = api().Account(ctx(), "not-the-token");
  ASSERT_FALSE(account.has_value());
  // A 401 from the control plane surfaces as the client's HTTP error text with status and reason.
  EXPECT_EQ(account.error().Text(), "控制面返回 HTTP 401 (unauthorized)");
}

TEST_F(HttpsTest, CertificatesTheMachineDoesNotTrustAreRefused) {
  // Both URLs must fail at connection time. Only the prefix of the message is fixed, because the
  // rest comes from the transport.
  for (const auto& url : {peers().untrustedURL, peers().otherNameURL}) {
    const auto status = client(url).Health(ctx());
    ASSERT_TRUE(status.has_value()) << url;
    EXPECT_THAT(status->Text(), StartsWith("连接控制面: Get \"" + url + "/healthz\": ")) << url;
  }
}

TEST_F(HttpsTest, PlainHttpIsRefusedBeforeAnythingIsSent) {
  EXPECT_EQ(controlplane::Client::New("http://localhost:1").error().Text(),
            "控制面地址必须是不包含路径和查询参数的 HTTPS 地址");
  std::string plain = peers().apiURL;
  plain.replace(0, 5, "http");
  controlplane::HttpRequest request{"GET", plain + "/healthz", {}, std::nullopt};
  // The transport is called directly, since New already refuses the URL, to show that the
  // transport itself rejects the scheme.
  auto response = controlplane::NewHttpTransport()->Do(ctx(), request, 1024);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().Text(), "Get \"" + plain + "/healthz\": unsupported protocol scheme");
}

TEST_F(HttpsTest, RedirectToHttpsIsFollowedAndToPlainHttpIsNot) {
  // A relative 301 Location is followed on the same HTTPS server, and the second reply supplies
  // the plans.
  queue("GET", "/v1/plans", {{"status", 301}, {"headers", location("/v1/plans-moved")}});
  queue("GET", "/v1/plans-moved", {{"body", R"({"plans":[{"id":"moved","name":"M"}]})"}});
  auto plans = api().Plans(ctx());
  ASSERT_TRUE(plans.has_value()) << plans.error().Text();
  EXPECT_EQ((*plans)->front().ID, "moved");

  std::string plain = peers().apiURL;
  plain.replace(0, 5, "http");
  // A redirect to plain HTTP must fail: the token may not appear in the error, the first path is
  // requested once, and the plain target is never reached.
  queue("GET", "/v1/account", {{"status", 302}, {"headers", location(plain + "/v1/plain")}});
  auto account = api().Account(ctx(), "token-3f9a1c");
  ASSERT_FALSE(account.has_value());
  EXPECT_THAT(account.error().Text(), Not(HasSubstr("token-3f9a1c")));
  EXPECT_EQ(requestsTo("/v1/account").size(), 1u);
  EXPECT_EQ(requestsTo("/v1/plain").size(), 0u);
}

// A plans reply of exactly `size` bytes.
json plansOfSize(std::size_t size) {
  const std::string head = R"({"plans":[{"id":"p","name":")";
  const std::string tail = R"("}]})";
  // The fill is whatever remains after head (28 bytes) and tail (4 bytes), so the body totals
  // `size`. For 1<<20 the name is 1048576 - 32 = 1048544 characters.
  return {{"body", head}, {"fill", {{"size", size - head.size() - tail.size()}, {"tail", tail}}}};
}

TEST_F(HttpsTest, RepliesAreReadUpToOneMebibyte) {
  queue("GET", "/v1/plans", plansOfSize(1 << 20));
  auto plans = api().Plans(ctx());
  ASSERT_TRUE(plans.has_value()) << plans.error().Text();
  EXPECT_EQ((*plans)->front().Name.size(), (1u << 20) - 32);

  // One byte over the limit means the body is read only up to the limit, so parsing meets the end
  // of input.
  queue("GET", "/v1/plans", plansOfSize((1 << 20) + 1));
  plans = api().Plans(ctx());
  ASSERT_FALSE(plans.has_value());
  EXPECT_EQ(plans.error().Text(), "解析控制面响应: unexpected EOF");
}

TEST_F(HttpsTest, CallersDeadlineEndsTheWaitForTheReplyAndForTheBody) {
  // The reply is held back 10 s against a 400 ms deadline. The 3 s bound shows the wait ended at
  // the deadline, not at the reply.
  queue("GET", "/v1/plans", {{"body", R"({"plans":[]})"}, {"delayMs", 10000}});
  auto start = Clock::now();
  auto plans = api().Plans(ctx(std::chrono::milliseconds(400)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  ASSERT_FALSE(plans.has_value());
  EXPECT_EQ(plans.error().Text(),
            "连接控制面: Get \"" + peers().apiURL + "/v1/plans\": context deadline exceeded");
  EXPECT_TRUE(plans.error().Is(Condition::DeadlineExceeded));

  // Headers arrive at once, then the body stops after 10 bytes. The failure is now reported by the
  // parsing stage.
  queue("GET", "/v1/plans",
        {{"body", R"({"plans":[{"id":"p","name":"slow"}]})"},
         {"stallAfterBodyBytes", 10},
         {"stallMs", 10000}});
  start = Clock::now();
  plans = api().Plans(ctx(std::chrono::milliseconds(400)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  ASSERT_FALSE(plans.has_value());
  EXPECT_EQ(plans.error().Text(), "解析控制面响应: context deadline exceeded");
}

TEST_F(HttpsTest, DeadlineBoundsTheWholeExchangeNotEachStep) {
  // Headers after 1.5 s, then the body stalls: each step alone would fit in the deadline.
  queue("GET", "/v1/plans",
        {{"body", R"({"plans":[{"id":"p","name":"slow"}]})"},
         {"delayMs", 1500},
         {"stallAfterBodyBytes", 10},
         {"stallMs", 10000}});
  const auto start = Clock::now();
  auto plans = api().Plans(ctx(std::chrono::milliseconds(2000)));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2700));
  ASSERT_FALSE(plans.has_value());
  EXPECT_EQ(plans.error().Text(), "解析控制面响应: context deadline exceeded");
}

// Cancels `canceled` after 300 ms.
class CancelLater {
 public:
  // The thread sleeps 300 ms, then calls Cancel on its own copy of the context.
  explicit CancelLater(const Context& canceled)
      : thread_([canceled] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          canceled.Cancel();
        }) {}
  // Joining means the thread has finished before the lambda that owns it returns.
  ~CancelLater() { thread_.join(); }
  CancelLater(const CancelLater&) = delete;
  CancelLater& operator=(const CancelLater&) = delete;

 private:
  std::thread thread_;
};

TEST_F(HttpsTest, CancellationEndsAnExchangeInProgress) {
  auto cp = api();
  queue("GET", "/v1/plans", {{"body", R"({"plans":[]})"}, {"delayMs", 10000}});
  const Context canceled = Context::Background().WithCancel();
  auto start = Clock::now();
  // The lambda scopes CancelLater so its thread is joined before the result is checked.
  auto plans = [&] {
    CancelLater cancel(canceled);
    return cp.Plans(canceled);
  }();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  ASSERT_FALSE(plans.has_value());
  EXPECT_EQ(plans.error().Text(),
            "连接控制面: Get \"" + peers().apiURL + "/v1/plans\": context canceled");
  EXPECT_TRUE(plans.error().Is(Condition::Canceled));

  // While the body is read.
  queue("GET", "/v1/plans",
        {{"body", R"({"plans":[{"id":"p","name":"slow"}]})"},
         {"stallAfterBodyBytes", 10},
         {"stallMs", 10000}});
  const Context readCanceled = Context::Background().WithCancel();
  start = Clock::now();
  plans = [&] {
    CancelLater cancel(readCanceled);
    return cp.Plans(readCanceled);
  }();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  ASSERT_FALSE(plans.has_value());
  EXPECT_EQ(plans.error().Text(), "解析控制面响应: context canceled");

  // The exchanges left behind do not disturb the next one.
  plans = cp.Plans(ctx());
  ASSERT_TRUE(plans.has_value()) << plans.error().Text();
  ASSERT_TRUE(plans->has_value());
  EXPECT_EQ((*plans)->size(), 2u);
}

TEST_F(HttpsTest, ResetConnectionIsATransportFailure) {
  queue("GET", "/v1/plans", {{"mode", "reset"}});
  auto plans = api().Plans(ctx());
  ASSERT_FALSE(plans.has_value());
  EXPECT_THAT(plans.error().Text(),
              StartsWith("连接控制面: Get \"" + peers().apiURL + "/v1/plans\": "));
}

TEST_F(HttpsTest, ProxyFromTheEnvironmentCarriesOtherHostsButNotTheNoProxyList) {
  ScopedVariable proxy("https_proxy", peers().proxyURL);
  // The no-proxy list covers the loopback address and localhost, where the peer servers listen.
  ScopedVariable noProxy("no_proxy", "127.0.0.1, .localhost");
  // The proxy outlives single tests (a repeated run reuses it): look only at what this one added.
  const json before = control("/peer/proxy/state");
  // Counts are taken first because the proxy's state accumulates across tests and repeated runs.
  const auto tunnelsBefore = before["connectTargets"].size();
  const auto pagesBefore = before["pages"].size();
  // A check of a non-local host must go through the proxy as one tunnel to check.example:443 and
  // one page inside it.
  auto cp = api().WithConnectivityTargets({"https://check.example/"});
  EXPECT_EQ(cp.ConnectivityCheck(ctx()), std::nullopt);
  const json state = control("/peer/proxy/state");
  ASSERT_EQ(state["connectTargets"].size(), tunnelsBefore + 1);
  EXPECT_EQ(state["connectTargets"].back(), "check.example:443");
  ASSERT_EQ(state["pages"].size(), pagesBefore + 1);
  // Wine's WinHTTP names the whole URL on the request line inside the tunnel; servers accept both.
  EXPECT_THAT(state["pages"].back()["target"].get<std::string>(),
              AnyOf(Eq("/"), Eq("https://check.example:443/")));
  // localhost is on the no-proxy list: the control plane is reached directly.
  EXPECT_EQ(cp.Health(ctx()), std::nullopt);
  // An unchanged tunnel count after Health shows the control plane was reached directly.
  EXPECT_EQ(control("/peer/proxy/state")["connectTargets"].size(), tunnelsBefore + 1);
}

// WinHTTP keeps cookies per session by default; the client never sends one back.
TEST_F(HttpsTest, CookiesOfAReplyAreNeverSentBack) {
  // The first reply sets a cookie; the second request must not carry it back.
  queue("GET", "/v1/plans",
        {{"body", R"({"plans":[]})"},
         {"headers", json::array({json::array({"Set-Cookie", "tracker=abc123; Path=/"})})}});
  auto cp = api();
  ASSERT_TRUE(cp.Plans(ctx()).has_value());
  ASSERT_TRUE(cp.Plans(ctx()).has_value());
  const json plans = requestsTo("/v1/plans");
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(header(plans[1], "Cookie"), "<absent>");
}

// WinHTTP carries added headers across redirects: the token must stay with its host.
TEST_F(HttpsTest, RedirectKeepsTheTokenOnItsHostAndDropsItForAnother) {
  // A 307 to a path on the same host must keep the Authorization header.
  queue("GET", "/v1/account", {{"status", 307}, {"headers", location("/v1/account-moved")}});
  queue("GET", "/v1/account-moved",
        {{"body", R"({"account":{"id":"a1","email":"user@example.com"}})"}});
  ASSERT_TRUE(api().Account(ctx(), "token-3f9a1c").has_value());
  const json moved = requestsTo("/v1/account-moved");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(header(moved[0], "Authorization"), "Bearer token-3f9a1c");

  // Another host, reached through the test proxy, which shows what arrived inside the tunnel.
  ScopedVariable proxy("https_proxy", peers().proxyURL);
  ScopedVariable noProxy("no_proxy", "127.0.0.1, .localhost");
  const auto pagesBefore = control("/peer/proxy/state")["pages"].size();
  // The redirect now points at another host, which is reached only through the proxy tunnel.
  queue("GET", "/v1/account",
        {{"status", 307}, {"headers", location("https://check.example/v1/account")}});
  auto account = api().Account(ctx(), "token-3f9a1c");
  EXPECT_FALSE(account.has_value());
  const json pages = control("/peer/proxy/state")["pages"];
  ASSERT_EQ(pages.size(), pagesBefore + 1);
  EXPECT_THAT(pages.back()["target"].get<std::string>(), HasSubstr("/v1/account"));
  EXPECT_EQ(header(pages.back(), "Authorization"), "<absent>");
  // The whole recorded page is searched so that the token appears nowhere, not only outside
  // Authorization.
  EXPECT_EQ(pages.back().dump().find("token-3f9a1c"), std::string::npos);
}

// The same host on another port is another server: the token stays behind, as with libcurl.
TEST_F(HttpsTest, RedirectToAnotherPortOfTheSameHostDropsTheToken) {
  // The relay server on another port of localhost records the opening requests it is sent.
  std::string other = peers().relayURL;
  other.replace(0, std::string("wss").size(), "https");
  other = other.substr(0, other.find('/', std::string("https://").size()));
  // The handshake count is read first so that only this test's request is checked.
  const auto before = control("/peer/relay/state", {{"relay", "wss"}})["handshakes"].size();
  queue("GET", "/v1/account", {{"status", 307}, {"headers", location(other + "/v1/account")}});
  auto account = api().Account(ctx(), "token-3f9a1c");
  EXPECT_FALSE(account.has_value());
  const json handshakes = control("/peer/relay/state", {{"relay", "wss"}})["handshakes"];
  ASSERT_EQ(handshakes.size(), before + 1);
  EXPECT_EQ(handshakes.back()["target"], "/v1/account");
  // The relay records an empty authorization when the request carried none.
  EXPECT_EQ(handshakes.back()["authorization"], "");
}

// A token that could end the header line early or start another one never reaches WinHTTP.
TEST_F(HttpsTest, ATokenWithControlCharactersIsNeverSent) {
  auto account = api().Account(ctx(), "token-3f9a1c\r\nX-Injected: 1");
  ASSERT_FALSE(account.has_value());
  EXPECT_EQ(account.error().Text(), "连接控制面: Get \"" + peers().apiURL +
                                        "/v1/account\": net/http: invalid header field value "
                                        "for \"Authorization\"");
  EXPECT_TRUE(requestsTo("/v1/account").empty());
}

}  // namespace
}  // namespace quelmaris::winhttp
