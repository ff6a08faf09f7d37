#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/https_server.h"
#include "support/test_ca.h"

namespace quelmaris::testsupport {

// A request as the fake control plane recorded it.
using RecordedRequest = ServerRequest;

// The data behind the default handlers. JSON values are nlohmann-free text so that tests
// can state exactly what the server sends.
struct FakeScenario {
  std::string email = "user@example.com";
  std::string password = "correct horse battery staple";
  std::string accessToken = "token-3f9a1c";
  std::string expiresAt = "2099-01-02T03:04:05Z";
  // JSON object text of the account.
  std::string account =
      R"({"id":"acc-1","email":"user@example.com","planId":"plan-pro","balanceMicros":2500000,)"
      R"("emailVerified":true,"createdAt":"2024-03-01T08:00:00Z",)"
      R"("subscriptionExpiresAt":"2099-01-01T00:00:00+08:00","bandwidthLimitMbps":100})";
  // JSON array texts.
  std::string plans = R"([{"id":"plan-free","name":"Free"},{"id":"plan-pro","name":"Pro"}])";
  std::string regions =
      R"([{"id":"hk","displayName":"Hong Kong","countryCode":"HK","entryCountryCode":"CN",)"
      R"("exitCountryCode":"HK","entryName":"Shenzhen","exitName":"Hong Kong","routeType":"relay",)"
      R"("probeHost":"hk.probe.example","probePort":443,"free":false,"available":true,)"
      R"("healthyGateways":3,"availableSlots":120,"exitLatencyMs":12.5,)"
      R"("exitPacketLossPercent":0,"entryCandidates":[{"routeId":"sz-1","name":"Shenzhen 1",)"
      R"("countryCode":"CN","probeHost":"sz1.probe.example","probePort":443,"available":true,)"
      R"("availableSlots":40,"utilizationPercent":35}]},)"
      R"({"id":"jp","displayName":"Tokyo","countryCode":"JP","entryCountryCode":"JP",)"
      R"("exitCountryCode":"JP","entryName":"Tokyo","exitName":"Tokyo","routeType":"direct",)"
      R"("probeHost":"jp.probe.example","probePort":51820,"free":true,"available":true,)"
      R"("healthyGateways":1,"availableSlots":5}])";
  std::string tickets = "[]";
  // Configuration issued for POST /v1/tunnel-configurations, members filled in from the body.
  std::string tunnelAddress = "10.64.0.2/32";
  std::string tunnelDNS = "10.64.0.1";
  std::string peerPublicKey = "hNp0bW7pEYpBDeZk5dOGKk2rwtY3zT4b5pIhy9rLx2o=";
  std::string peerEndpoint = "198.51.100.7:51820";
  std::string tcpFallbackURL;  // empty: no relay offered
  std::string configurationExpiresAt = "2099-01-01T01:00:00Z";
  std::int64_t persistentKeepaliveSeconds = 25;
  bool ready = true;
  std::int64_t retryAfterMillis = 200;
};

// An HTTPS control plane on 127.0.0.1 for tests and the local demo. Default handlers answer
// like the real service from a FakeScenario; per method and path a test can queue one-shot
// replies, fix a reply or install its own handler. Every request is recorded.
class FakeControlPlane {
 public:
  explicit FakeControlPlane(const TestCA& ca);
  FakeControlPlane(const CertificateFiles& certificate);
  ~FakeControlPlane();
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;

  std::string URL() const { return server_->URL(); }
  std::string LocalhostURL() const { return server_->LocalhostURL(); }
  std::uint16_t Port() const { return server_->Port(); }
  HttpsServer& Server() { return *server_; }

  // Replies for "<METHOD> <path>" (path as it arrives, still escaped, without query).
  // Queued replies are used once each, before a fixed reply or handler, before the default.
  void Queue(const std::string& method, const std::string& path, ServerReply reply);
  void Set(const std::string& method, const std::string& path, ServerReply reply);
  void Handle(const std::string& method, const std::string& path, ServerHandler handler);
  // Back to the default handler for this method and path.
  void Reset(const std::string& method, const std::string& path);

  // Changes the scenario behind the default handlers.
  void Configure(const std::function<void(FakeScenario&)>& change);
  FakeScenario Scenario() const;

  std::vector<RecordedRequest> Requests() const;
  // Requests with this method and path, in arrival order.
  std::vector<RecordedRequest> RequestsTo(const std::string& method, const std::string& path) const;
  std::optional<RecordedRequest> LastRequest() const;
  void ClearRequests();

 private:
  ServerReply dispatch(const ServerRequest& request);
  ServerReply defaultReply(const ServerRequest& request);

  mutable std::mutex mutex_;
  FakeScenario scenario_;
  std::map<std::string, std::deque<ServerReply>> queued_;
  std::map<std::string, ServerHandler> handlers_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> devices_;  // JSON objects of enrolled devices
  int nextId_ = 1;
  std::unique_ptr<HttpsServer> server_;
};

}  // namespace quelmaris::testsupport
