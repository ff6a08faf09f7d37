#pragma once

// A formal connection through the relay helper, made by connect itself, for the tests of what
// later commands see of it and of how the helper heals.
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/connect_fixture.h"
#include "support/udp_peer.h"
#include "sys/files.h"

namespace quelmaris::e2e {

class RelayedConnectionTest : public ConnectTest {
 protected:
  static constexpr const char* kRelayDownHint =
      "提示：TCP/TLS 备用通道已中断，VPN 流量无法送达；请重新运行 connect，或运行 disconnect "
      "恢复原网络。\n";

  // Connects with the relay forced and returns the record connect saved.
  cli::ConnectionState ConnectThroughRelay() {
    OfferRelay();
    auto r = Run({"connect", "--region", "hk", "--allow-default-route", "--force-tcp-fallback"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    auto state = Connection();
    EXPECT_TRUE(state.has_value());
    if (!state) return {};
    EXPECT_EQ(state->Transport, "tcp_tls");
    EXPECT_GT(state->TCPRelayPID, 0);
    return *state;
  }

  // The ready file beside the record's stop file.
  static std::string ReadyFileOf(const cli::ConnectionState& state) {
    const std::string& stop = state.TCPRelayStopFile;
    return stop.substr(0, stop.size() - std::string(".stop").size()) + ".ready";
  }
  // The address the ready file names; nullopt while there is none.
  static std::optional<std::string> ListenOf(const cli::ConnectionState& state) {
    auto text = sys::ReadFile(ReadyFileOf(state));
    if (!text) return std::nullopt;
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object() || !json["listenAddress"].is_string()) return std::nullopt;
    return json["listenAddress"].get<std::string>();
  }
  // Waits until the ready file is there (or gone).
  static bool WaitForReady(const cli::ConnectionState& state, bool present,
                           std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (sys::FileExists(ReadyFileOf(state)) == present) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits until no relay helper of this machine runs any more.
  bool WaitForNoHelper(std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (Helpers().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // One datagram to the helper's port comes back through the relay and the echo gateway.
  static bool Echoes(testsupport::UdpPeer& peer, const std::string& listen, std::uint8_t seed) {
    const std::vector<std::uint8_t> payload(200 + seed, seed);
    if (!peer.SendTo(listen, payload)) return false;
    auto reply = peer.Receive(std::chrono::seconds(3));
    return reply && *reply == payload;
  }

  // "connected" of status --json, with what status wrote on standard error.
  struct StatusSeen {
    bool connected = false;
    bool protectionActive = false;
    std::string err;
  };
  StatusSeen Status() const {
    auto r = Run({"status", "--json"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    auto json = nlohmann::json::parse(r.out, nullptr, false);
    StatusSeen seen;
    seen.connected = json.value("connected", false);
    seen.protectionActive = json.value("protectionActive", false);
    seen.err = r.err;
    return seen;
  }

  std::string Log() const { return sys::ReadFile(RuntimeDir() + "/tcp-relay.log").value_or(""); }
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++count;
    }
    return count;
  }
};

}  // namespace quelmaris::e2e
