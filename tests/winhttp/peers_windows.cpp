/*
 * Reads where the test servers listen from environment variables, sends JSON control requests to
 * the fake control plane, and prepares each PeerTest. SetUp runs three steps in order: it reads
 * the environment, trusts the test CA in the machine root store, then posts "/peer/reset".
 * control() reuses the stored apiURL, so it relies on SetUp having filled peers_. CallPeer reports
 * transport errors, body read errors, non-200 statuses and non-JSON bodies as failures.
 */
#include <utility>

#include "controlplane/http_transport.h"
#include "peers.h"
#include "support/machine_root.h"
#include "sys/env.h"

namespace quelmaris::winhttp {

Result<Peers> PeersFromEnvironment() {
  Peers peers;
  // Each variable name is paired with the Peers field it fills; the loop goes in this order, so
  // the first variable missing is the one the error names.
  const std::pair<const char*, std::string*> variables[] = {
      {"QUELMARIS_TEST_CA_CERT", &peers.caCert},
      {"QUELMARIS_TEST_API_URL", &peers.apiURL},
      {"QUELMARIS_TEST_UNTRUSTED_URL", &peers.untrustedURL},
      {"QUELMARIS_TEST_OTHER_NAME_URL", &peers.otherNameURL},
      {"QUELMARIS_TEST_RELAY_URL", &peers.relayURL},
      {"QUELMARIS_TEST_RELAY_WS_URL", &peers.relayWsURL},
      {"QUELMARIS_TEST_UNTRUSTED_RELAY_URL", &peers.untrustedRelayURL},
      {"QUELMARIS_TEST_OTHER_NAME_RELAY_URL", &peers.otherNameRelayURL},
      {"QUELMARIS_TEST_DUAL_STACK_RELAY_URL", &peers.dualStackRelayURL},
      {"QUELMARIS_TEST_RELAY_TOKEN", &peers.relayToken},
      {"QUELMARIS_TEST_PROXY_URL", &peers.proxyURL},
  };
  for (const auto& [name, field] : variables) {
    auto value = sys::GetEnv(name);
    // An empty value counts as unset, so no field is ever left empty.
    if (!value || value->empty()) {
      return Fail(std::string(name) +
                  " is not set: these tests need the servers that scripts/test-windows starts "
                  "on the Linux side (tests/peers)");
    }
    *field = std::move(*value);
  }
  return peers;
}

Result<nlohmann::json> CallPeer(const Context& ctx, const std::string& apiURL,
                                std::string_view path, const nlohmann::json& body) {
  controlplane::HttpRequest request;
  request.method = "POST";
  request.url = apiURL + std::string(path);
  request.headers = {{"Content-Type", "application/json"}};
  request.body.emplace(body.dump());
  auto response = controlplane::NewHttpTransport()->Do(ctx, request, 64 << 20);
  if (!response) return Fail(std::move(response.error()));
  // A response can carry a status yet still fail while its body is read; that is a failure too.
  if (response->readError) return Fail(std::move(*response->readError));
  // Only 200 succeeds; a 500 on reset, for example, gives "/peer/reset: HTTP 500 " followed by the
  // body.
  if (response->status != 200) {
    return Fail(std::string(path) + ": HTTP " + std::to_string(response->status) + " " +
                response->body);
  }
  // Parsing with exceptions off: a malformed body gives a discarded value instead of throwing.
  auto answer = nlohmann::json::parse(response->body, nullptr, false);
  if (answer.is_discarded()) return Fail(std::string(path) + ": not JSON: " + response->body);
  return answer;
}

void PeerTest::SetUp() {
  auto found = PeersFromEnvironment();
  // A fatal assertion in SetUp skips the test body, so no test runs without peers.
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  peers_ = std::move(*found);
  const auto trusted = testsupport::TrustInMachineRoot(peers_->caCert);
  // The message is streamed only when the assertion fails, that is when trusted holds an error, so
  // the dereference is reached only then.
  ASSERT_EQ(trusted, std::nullopt) << trusted->Text();
  // Clears what earlier tests left on the servers.
  auto reset = CallPeer(ctx(), peers_->apiURL, "/peer/reset", nlohmann::json::object());
  ASSERT_TRUE(reset.has_value()) << reset.error().Text();
}

nlohmann::json PeerTest::control(std::string_view path, const nlohmann::json& body) {
  auto answer = CallPeer(ctx(), peers_->apiURL, path, body);
  if (!answer) {
    // Non-fatal: the test goes on with a null answer.
    ADD_FAILURE() << answer.error().Text();
    return nullptr;
  }
  return std::move(*answer);
}

}  // namespace quelmaris::winhttp
