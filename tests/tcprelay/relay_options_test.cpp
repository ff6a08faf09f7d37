/*
 * Checks how runRelay refuses bad options and how it passes on resolver, route, dial and bind
 * failures. FakeRouting records which hosts were resolved, which addresses got a route and how
 * many routes were removed. Whether a case reached resolution shows the order of the checks: URL
 * and scheme first, then the token, then resolution and route, then the listen address. Each case
 * also checks that every route ensured is removed again and that no ready file is left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay_harness.h"
#include "support/temp_dir.h"

namespace quelmaris::tcprelay {
namespace {

using testing::FakeRouting;

struct OptionCase {
  std::string url;
  std::string token;
  std::string listen;
  // The exact text runRelay must return for this case.
  std::string error;
  bool resolves;  // whether the checks passed far enough to resolve the host
};

// Names the case by its URL in test listings instead of dumping its bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.url); }

class RelayOptionsTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(RelayOptionsTest, RefusesBadOptionsWithItsMessage) {
  const auto& c = GetParam();
  testsupport::TempDir dir;
  FakeRouting routing;
  Options options;
  options.URL = c.url;
  options.Token = SecretBytes(c.token);
  options.ListenAddress = c.listen;
  options.ReadyFile = dir.Join("relay.ready");
  // Called with no kept socket and no callbacks; every case here must come back with an error.
  auto err = runRelay(Context::Background(), options, routing.Hooks());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), c.error);
  // A resolves of false means the failure came before the host was looked up.
  EXPECT_EQ(routing.resolvedHosts.empty(), !c.resolves);
  // A route ensured before the failure is removed again.
  EXPECT_EQ(routing.removals, static_cast<int>(routing.routedAddresses.size()));
  EXPECT_FALSE(sys::FileExists(options.ReadyFile));
}

constexpr const char* kBadURL = "TCP/TLS 备用通道地址无效";
constexpr const char* kNeedsTLS = "公网 TCP 备用通道必须使用 TLS";
constexpr const char* kNoToken = "TCP/TLS 备用通道缺少访问令牌";
constexpr const char* kBadListen = "TCP/TLS 本地转接地址无效";

INSTANTIATE_TEST_SUITE_P(
    Checks, RelayOptionsTest,
    ::testing::Values(
        OptionCase{"https://relay.example.com/tunnel", "t", "", kBadURL, false},
        OptionCase{"wss:///tunnel", "t", "", kBadURL, false},
        OptionCase{"wss://:443/tunnel", "t", "", kBadURL, false},
        OptionCase{"wss://user:pw@relay.example.com/tunnel", "t", "", kBadURL, false},
        OptionCase{"wss://@relay.example.com/tunnel", "t", "", kBadURL, false},
        OptionCase{"relay.example.com/tunnel", "t", "", kBadURL, false},
        OptionCase{"wss://relay.example.com:44x/tunnel", "t", "", kBadURL, false},
        OptionCase{"wss://relay example.com/", "t", "", kBadURL, false},
        OptionCase{"", "t", "", kBadURL, false},
        // A "%" in the path or fragment must start an escape of two hexadecimal digits.
        OptionCase{"wss://relay.example.com/%zz", "t", "", kBadURL, false},
        OptionCase{"wss://relay.example.com/tunnel%4", "t", "", kBadURL, false},
        OptionCase{"wss://relay.example.com/tunnel#%", "t", "", kBadURL, false},
        OptionCase{"ws://127.0.0.1:9000/a%2Fb?q=%zz", "", "", kNoToken, false},
        OptionCase{"ws://10.0.0.5/tunnel", "t", "", kNeedsTLS, false},
        OptionCase{"ws://[::1]:8080/tunnel", "t", "", kNeedsTLS, false},
        OptionCase{"ws://LOCALHOST/tunnel", "t", "", kNeedsTLS, false},
        OptionCase{"ws://relay.example.com/tunnel", "t", "", kNeedsTLS, false},
        // The scheme is case-insensitive and white space around URL and token is ignored, so
        // these get as far as the token check.
        OptionCase{"  WSS://relay.example.com/tunnel \t", " \t ", "", kNoToken, false},
        OptionCase{"ws://127.0.0.1/tunnel", "", "", kNoToken, false},
        OptionCase{"ws://localhost:9000/tunnel", "   ", "", kNoToken, false},
        OptionCase{"ws://127.0.0.1:9000", "\u3000", "", kNoToken, false},
        // The listen address is checked after the route exists.
        OptionCase{"wss://relay.example.com/t", "t", "0.0.0.0:5000", kBadListen, true},
        OptionCase{"wss://relay.example.com/t", "t", "192.0.2.1:5000", kBadListen, true},
        OptionCase{"wss://relay.example.com/t", "t", "[::1]:5000", kBadListen, true},
        OptionCase{"wss://relay.example.com/t", "t", "127.0.0.1", kBadListen, true},
        OptionCase{"wss://relay.example.com/t", "t", ":5000", kBadListen, true},
        OptionCase{"wss://relay.example.com/t", "t", "127.0.0.1:99999", kBadListen, true},
        OptionCase{"wss://relay.example.com/t", "t", "no-such-host.invalid:5000", kBadListen,
                   true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Errors from the resolver and route hooks come back as they are, without the opening prefix that
// dial failures get.
TEST(RelayOptions, ResolverAndRouteErrorsComeBackUnchanged) {
  testsupport::TempDir dir;
  Options options;
  options.URL = "wss://relay.example.com/tunnel";
  options.Token = SecretBytes("token");
  options.ReadyFile = dir.Join("relay.ready");

  FakeRouting noAddress;
  noAddress.resolveError = Error("TCP/TLS 备用通道没有可用的 IPv4 地址");
  auto err = runRelay(Context::Background(), options, noAddress.Hooks());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "TCP/TLS 备用通道没有可用的 IPv4 地址");
  // Resolution failed, so no route was attempted.
  EXPECT_EQ(noAddress.resolvedHosts, std::vector<std::string>{"relay.example.com"});
  EXPECT_TRUE(noAddress.routedAddresses.empty());

  FakeRouting noRoute;
  noRoute.routeError =
      Error("配置 TCP/TLS 物理网络绕行路由: exit status 1: no physical default route");
  err = runRelay(Context::Background(), options, noRoute.Hooks());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "配置 TCP/TLS 物理网络绕行路由: exit status 1: no physical default route");
  EXPECT_EQ(noRoute.routedAddresses, std::vector<std::string>{"127.0.0.1"});
  // The route was never made, so there is nothing to remove.
  EXPECT_EQ(noRoute.removals, 0);
}

TEST(RelayOptions, UnusedDefaultPortsAreDialedWhenTheURLHasNone) {
  // Nothing listens on 443 or 80 here, so the failure names the address that was dialed.
  testsupport::TempDir dir;
  // wss with no port dials 443 and ws dials 80; an explicit port 1 is dialed as given. Each of
  // these ports is assumed closed, so the dial fails and its error names the address.
  for (auto [url, port] : {std::pair{"wss://localhost/tunnel", "127.0.0.1:443"},
                           std::pair{"ws://localhost/tunnel", "127.0.0.1:80"},
                           std::pair{"ws://127.0.0.1:1/tunnel", "127.0.0.1:1"}}) {
    FakeRouting routing;
    Options options;
    options.URL = url;
    options.Token = SecretBytes("token");
    options.ReadyFile = dir.Join("relay.ready");
    auto err = runRelay(Context::Background(), options, routing.Hooks());
    ASSERT_TRUE(err.has_value()) << url;
    EXPECT_THAT(err->Text(), ::testing::StartsWith(std::string("建立 TCP/TLS 备用通道: dial tcp ") +
                                                   port + ": "))
        << url;
    // The route was ensured before the dial, so each failed run removes it exactly once.
    EXPECT_EQ(routing.removals, 1);
  }
}

TEST(RelayOptions, BindFailureIsWrapped) {
  testsupport::TempDir dir;
  // Binding port 0 makes the system pick a free loopback port, which getsockname reads back; fd
  // keeps holding it so the relay's own bind to the same port must fail.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  FakeRouting routing;
  Options options;
  options.URL = "ws://127.0.0.1:1/tunnel";
  options.Token = SecretBytes("token");
  options.ReadyFile = dir.Join("relay.ready");
  options.ListenAddress = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto err = runRelay(Context::Background(), options, routing.Hooks());
  ::close(fd);
  ASSERT_TRUE(err.has_value());
  // Bind failures get their own prefix, separate from the one for the opening, and keep the
  // system's message.
  EXPECT_THAT(err->Text(), ::testing::StartsWith("启动 TCP/TLS 本地转接端口: "));
  EXPECT_THAT(err->Text(), ::testing::HasSubstr("Address already in use"));
  // The listen address is bound after the route exists, so the route is removed once.
  EXPECT_EQ(routing.removals, 1);
}

}  // namespace
}  // namespace quelmaris::tcprelay
