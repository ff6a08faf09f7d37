// The whole relay on Windows (the Winsock UDP socket and connection on one event loop, the
// WebSocket over Schannel) against the relay server on the Linux side; routing is left out and
// the relay host resolves to loopback, except where the relay runs as the helper runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "support/byte_pattern.h"
#include "support/temp_dir.h"
#include "support/udp_peer.h"
#include "sys/files.h"
#include "sys/utf16.h"
#include "tcprelay/relay.h"
#include "tcprelay/relay_socket.h"
#include "tcprelay/relay_url.h"

namespace quelmaris::winhttp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class RelayTest : public PeerTest {
 protected:
  // Starts the relay on its own thread, as the helper process runs it; with `ownRouting` it
  // resolves the relay host and ensures its route itself, as the helper's relay does.
  void start(const std::string& url, bool ownRouting = false) {
    options_.URL = url;
    options_.Token = SecretBytes(" " + peers().relayToken + " ");
    options_.ReadyFile = dir_.Join("runtime\\tcp-relay-x.ready");
    options_.StopFile = dir_.Join("runtime\\tcp-relay-x.stop");
    if (ownRouting) {
      result_ =
          std::async(std::launch::async, [this] { return tcprelay::Run(relayCtx_, options_); });
      return;
    }
    tcprelay::RelayRouting routing;
    routing.resolve = [this](const Context&, std::string_view host) {
      resolved_.emplace_back(host);
      return Result<tcprelay::IPv4Address>(tcprelay::IPv4Address{127, 0, 0, 1});
    };
    routing.ensureRoute = [](const tcprelay::IPv4Address&) {
      return Result<std::function<void()>>(std::function<void()>([] {}));
    };
    result_ = std::async(std::launch::async, [this, routing] {
      return tcprelay::runRelay(relayCtx_, options_, routing);
    });
  }
  void TearDown() override {
    relayCtx_.Cancel();
    if (result_.valid()) result_.wait();
  }

  // The listen address from the ready file.
  std::string waitUntilReady() {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto text = sys::ReadFile(options_.ReadyFile)) {
        std::smatch match;
        static const std::regex shape(
            R"re(^\{"listenAddress":"(127\.0\.0\.1:[1-9][0-9]*)","serverIp":"127\.0\.0\.1"\}$)re");
        if (!std::regex_match(*text, match, shape)) {
          ADD_FAILURE() << "ready file: " << *text;
          return {};
        }
        return match[1].str();
      }
      if (result_.wait_for(10ms) == std::future_status::ready) {
        auto status = result_.get();
        ADD_FAILURE() << "relay ended: " << (status ? status->Text() : "without error");
        return {};
      }
    }
    ADD_FAILURE() << "no ready file";
    return {};
  }

  std::optional<Status> waitForEnd(std::chrono::milliseconds timeout) {
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

  testsupport::TempDir dir_;
  tcprelay::Options options_;
  std::vector<std::string> resolved_;
  Context relayCtx_ = Context::Background().WithCancel();
  std::future<Status> result_;
};

// Stands in for WireGuard's socket.
struct WireGuard {
  testsupport::UdpPeer socket;

  void roundTrip(const std::string& listen, std::size_t size, std::uint8_t seed) {
    const auto payload = testsupport::BytePattern(size, seed);
    ASSERT_TRUE(socket.SendTo(listen, payload));
    auto reply = receive(5s);
    ASSERT_TRUE(reply.has_value()) << "no reply for " << size << " bytes";
    EXPECT_EQ(*reply, payload);
  }
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout) {
    return socket.Receive(timeout);
  }
};

TEST_F(RelayTest, CarriesDatagramsBothWaysAndClosesWithTunnelClosed) {
  const std::size_t before =
      control("/peer/relay/state", {{"relay", "wss"}})["receivedSizes"].size();
  start(peers().relayURL + "?region=eu");
  const auto listen = waitUntilReady();
  ASSERT_FALSE(listen.empty());
  EXPECT_EQ(resolved_, std::vector<std::string>{"localhost"});

  WireGuard wireguard;
  wireguard.roundTrip(listen, 1, 1);
  wireguard.roundTrip(listen, 1400, 2);
  wireguard.roundTrip(listen, 65000, 3);
  const json state = control("/peer/relay/state", {{"relay", "wss"}});
  json sizes = state["receivedSizes"];
  sizes.erase(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(sizes, json({1, 1400, 65000}));
  EXPECT_EQ(state["handshakes"].back()["authorization"], "Bearer " + peers().relayToken);
  EXPECT_EQ(state["handshakes"].back()["target"], "/relay?region=eu");

  ASSERT_TRUE(sys::WriteFile(options_.StopFile, "", 0600) == std::nullopt);
  auto result = waitForEnd(3s);
  ASSERT_TRUE(result.has_value()) << "the stop file did not end the relay";
  EXPECT_EQ(*result, std::nullopt) << (*result)->Text();
  EXPECT_FALSE(sys::FileExists(options_.ReadyFile));
  const json close = control("/peer/relay/client-close", {{"relay", "wss"}});
  EXPECT_EQ(close["code"], 1000);
  EXPECT_EQ(close["reason"], "tunnel closed");
}

TEST_F(RelayTest, OversizedMessageEndsTheRelayAndTheServerSees1009) {
  start(peers().relayURL);
  const auto listen = waitUntilReady();
  ASSERT_FALSE(listen.empty());
  WireGuard wireguard;
  wireguard.roundTrip(listen, 10, 1);
  control("/peer/relay/send", {{"relay", "wss"}, {"kind", "binary"}, {"size", 70000}});
  auto result = waitForEnd(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  const json close = control("/peer/relay/client-close", {{"relay", "wss"}});
  EXPECT_EQ(close["code"], 1009);
  EXPECT_FALSE(wireguard.receive(100ms).has_value());
  EXPECT_FALSE(sys::FileExists(options_.ReadyFile));
}

TEST_F(RelayTest, TextAndEmptyMessagesAreDroppedAndTheRelayGoesOn) {
  start(peers().relayURL);
  const auto listen = waitUntilReady();
  ASSERT_FALSE(listen.empty());
  WireGuard wireguard;
  wireguard.roundTrip(listen, 20, 1);
  control("/peer/relay/send", {{"relay", "wss"}, {"kind", "text"}, {"text", "not a datagram"}});
  control("/peer/relay/send", {{"relay", "wss"}, {"kind", "binary"}, {"size", 0}});
  control("/peer/relay/send", {{"relay", "wss"}, {"kind", "binary"}, {"size", 7}, {"seed", 4}});
  auto next = wireguard.receive(5s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, testsupport::BytePattern(7, 4));
  wireguard.roundTrip(listen, 30, 2);
}

TEST_F(RelayTest, ServerCloseWithGoingAwayEndsTheRelayWithoutError) {
  start(peers().relayURL);
  ASSERT_FALSE(waitUntilReady().empty());
  control("/peer/relay/send", {{"relay", "wss"}, {"kind", "close"}, {"code", 1001}});
  auto result = waitForEnd(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt) << (*result)->Text();
}

// The address families the system resolver gives for `host`, in its order.
std::vector<int> resolvedFamilies(const std::string& host) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  std::vector<int> families;
  if (::GetAddrInfoW(sys::Widen(host).c_str(), nullptr, &hints, &list) != 0) return families;
  for (const ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
    families.push_back(entry->ai_family);
  }
  ::FreeAddrInfoW(list);
  return families;
}

// A relay host that resolves to an IPv6 address first and an IPv4 one after it is reached on
// the IPv4 address, the one the relay routes: its own dial connects exactly there, whatever the
// system prefers. scripts/test-windows makes the name resolve so; the relay server listens on
// 127.0.0.1 only, so the relay could not have reached it over IPv6.
TEST_F(RelayTest, DualStackHostIsReachedOnItsIPv4Address) {
  auto url = tcprelay::parseRelayURL(peers().dualStackRelayURL);
  ASSERT_TRUE(url.has_value());
  const auto families = resolvedFamilies(url->hostname);
  ASSERT_GE(families.size(), 2u) << url->hostname << " must resolve to ::1 and 127.0.0.1";
  ASSERT_EQ(families.front(), AF_INET6) << "the IPv6 address must come first";
  ASSERT_NE(std::find(families.begin(), families.end(), AF_INET), families.end());

  start(peers().dualStackRelayURL, /*ownRouting=*/true);
  const auto listen = waitUntilReady();
  ASSERT_FALSE(listen.empty());
  WireGuard wireguard;
  wireguard.roundTrip(listen, 1400, 5);
  const json handshakes = control("/peer/relay/state", {{"relay", "wss"}})["handshakes"];
  ASSERT_FALSE(handshakes.empty());
  EXPECT_EQ(handshakes.back()["host"], url->hostname + ":" + url->port);

  ASSERT_TRUE(sys::WriteFile(options_.StopFile, "", 0600) == std::nullopt);
  auto result = waitForEnd(3s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt) << (*result)->Text();
}

// WireGuard's datagrams go to the relay's port: a program that binds the same port with
// SO_REUSEADDR would share them.
TEST(RelayUDPSocket, HoldsItsPortExclusively) {
  auto bound = tcprelay::UDPSocket::Bind(tcprelay::UDPAddress{{127, 0, 0, 1}, 0});
  ASSERT_TRUE(bound) << bound.error().Text();
  auto local = bound->LocalAddress();
  ASSERT_TRUE(local) << local.error().Text();
  const SOCKET s = static_cast<SOCKET>(bound->Release());
  BOOL exclusive = FALSE;
  int size = sizeof exclusive;
  ASSERT_EQ(
      ::getsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive), &size),
      0)
      << ::WSAGetLastError();
  EXPECT_TRUE(exclusive);

  const SOCKET other = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(other, INVALID_SOCKET);
  BOOL reuse = TRUE;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
               sizeof reuse);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(local->port);
  EXPECT_NE(::bind(other, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  ::closesocket(other);
  ::closesocket(s);
}

}  // namespace
}  // namespace quelmaris::winhttp
