#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/time.h"
#include "controlplane/http_transport.h"
#include "controlplane/records.h"

namespace quelmaris::controlplane {

// A reply whose status is not 2xx. Only ever shown; callers do not branch on it.
struct HTTPError {
  std::int64_t Status = 0;
  std::string Code;  // "code" of the reply's error object, or empty

  // "控制面返回 HTTP <Status> (<Code>)"
  std::string Message() const;
  Error ToError() const;
};

// Result of the readiness poll of an issued tunnel configuration.
struct TunnelReadiness {
  bool Ready = false;
  std::chrono::milliseconds RetryAfter{250};
};

// The client of the control-plane API. Made once per process and shared; nothing in it
// changes after New, so it may be used from several threads.
class Client {
 public:
  // Accepts an https origin (scheme, host, optional port; blanks and trailing "/" removed).
  // Without a transport the platform's HTTPS transport is used.
  static Result<Client> New(std::string_view baseURL,
                            std::shared_ptr<HttpTransport> http = nullptr);

  // The same client checking connectivity against other targets (each an https home page).
  Client WithConnectivityTargets(std::vector<std::string> targets) const;

  const std::string& BaseURL() const noexcept { return baseURL_; }
  const std::string& UserAgent() const noexcept { return userAgent_; }
  // The host of the base URL without scheme, port or IPv6 brackets.
  std::string Hostname() const;

  Status Health(const Context& ctx) const;

  Result<Session> Login(const Context& ctx, std::string_view email,
                        const SecretBytes& password) const;
  Result<controlplane::Account> Account(const Context& ctx, std::string_view token) const;
  Result<List<Plan>> Plans(const Context& ctx) const;
  Result<List<Region>> Regions(const Context& ctx) const;
  Result<List<Region>> AccountRegions(const Context& ctx, std::string_view token) const;
  Result<List<Device>> Devices(const Context& ctx, std::string_view token) const;
  Result<Device> EnrollDevice(const Context& ctx, std::string_view token, std::string_view name,
                              std::string_view publicKey) const;
  Status HeartbeatDevice(const Context& ctx, std::string_view token,
                         std::string_view deviceID) const;
  // Metrics that are not greater than zero (or not a number) are not sent.
  Result<TunnelConfiguration> IssueTunnelWithMetrics(
      const Context& ctx, std::string_view token, std::string_view deviceID,
      std::string_view regionID, std::string_view routeID, std::int64_t entryLatencyMs,
      std::int64_t entryJitterMs, double entryPacketLossPercent,
      std::int64_t estimatedPathLatencyMs) const;
  Result<TunnelReadiness> TunnelConfigurationReady(const Context& ctx, std::string_view token,
                                                   std::string_view configurationID) const;
  // The configuration's new expiry; the zero time when the reply carries none.
  Result<Time> HeartbeatTunnel(const Context& ctx, std::string_view token,
                               std::string_view configurationID, std::string_view deviceID) const;
  // Takes the device id: the control plane revokes the device's current allocation.
  Status RevokeTunnel(const Context& ctx, std::string_view token, std::string_view deviceID) const;
  Result<List<SupportTicket>> Tickets(const Context& ctx, std::string_view token) const;
  Result<SupportTicket> CreateTicket(const Context& ctx, std::string_view token,
                                     std::string_view category, std::string_view subject,
                                     std::string_view message) const;

  // Fetches public home pages through whatever route the machine has; succeeds at the first
  // target that answers with a real page.
  Status ConnectivityCheck(const Context& ctx) const;
  // Tells the control plane how the data plane fared: result "success" or anything else.
  Status ReportDataPlane(const Context& ctx, std::string_view token, std::string_view deviceID,
                         std::string_view routeID, std::string_view transport,
                         std::string_view result) const;

 private:
  // Decodes a successful reply; nullptr when the reply body is discarded.
  using Decoder = std::function<Status(const nlohmann::json&)>;

  Client(std::string baseURL, std::shared_ptr<HttpTransport> http, std::string userAgent);

  Status request(const Context& ctx, std::string_view method, std::string_view path,
                 std::string_view token, const JsonValue* body, const Decoder& decode) const;
  // The same with the body already encoded (kept in wiping memory).
  Status requestEncoded(const Context& ctx, std::string_view method, std::string_view path,
                        std::string_view token, std::optional<SecretBytes> body,
                        const Decoder& decode) const;

  std::string baseURL_;
  std::shared_ptr<HttpTransport> http_;
  std::string userAgent_;
  std::vector<std::string> connectivityTargets_;
};

}  // namespace quelmaris::controlplane
