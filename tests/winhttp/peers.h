#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quelmaris::winhttp {

// Where the servers started by scripts/test-windows on the Linux side listen.
struct Peers {
  std::string caCert;             // Windows path of the test CA's PEM certificate
  std::string apiURL;             // fake control plane, "https://localhost:<port>"
  std::string untrustedURL;       // HTTPS, certificate from a CA nobody trusts
  std::string otherNameURL;       // HTTPS, trusted CA, certificate for "elsewhere.example"
  std::string relayURL;           // "wss://localhost:<port>/relay"
  std::string relayWsURL;         // "ws://127.0.0.1:<port>/relay"
  std::string untrustedRelayURL;  // wss, certificate from a CA nobody trusts
  std::string
      otherNameRelayURL;  // wss to localhost, trusted CA, certificate for "elsewhere.example"
  // The wss relay by a name that resolves to ::1 first, then 127.0.0.1 (the relay listens on the
  // latter only).
  std::string dualStackRelayURL;
  std::string relayToken;  // the bearer token the relays accept
  std::string proxyURL;    // CONNECT proxy in front of the site "check.example"
};

// Reads the QUELMARIS_TEST_* variables; the error names the first one missing.
Result<Peers> PeersFromEnvironment();

// One "/peer/..." control request to the fake control plane; the answer's JSON.
Result<nlohmann::json> CallPeer(const Context& ctx, const std::string& apiURL,
                                std::string_view path, const nlohmann::json& body);

// Test fixture: the peers read from the environment, the test CA trusted, and whatever earlier
// tests left on the servers forgotten.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  const Peers& peers() const { return *peers_; }
  static Context ctx(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return Context::Background().WithTimeout(timeout);
  }
  // A control request that must succeed; a failure is recorded and gives null.
  nlohmann::json control(std::string_view path,
                         const nlohmann::json& body = nlohmann::json::object());

 private:
  std::optional<Peers> peers_;
};

}  // namespace quelmaris::winhttp
