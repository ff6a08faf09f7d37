/*
 * Implements the control-plane API calls on Client. Each call builds the method, path and JSON
 * body of one endpoint, sends it through request or requestEncoded, and decodes a 2xx reply into
 * an envelope struct through decodeInto. Some calls check the decoded envelope for required
 * members and turn an incomplete one into an error; the others return its content as decoded. Ids
 * placed in a path go through EscapePathSegment. The token becomes the request's bearer token, and
 * calls without one (login, plans, regions) pass an empty view.
 */
#include <cmath>
#include <map>
#include <utility>

#include "base/strings.h"
#include "controlplane/client.h"
#include "controlplane/envelopes.h"
#include "controlplane/secret_json.h"
#include "controlplane/url.h"

namespace quelmaris::controlplane {
namespace {

// The returned decoder holds a reference to `target`, so the target must outlive the request. Each
// caller's local reply does, because it lives through the call.
template <class T>
auto decodeInto(T& target) {
  return [&target](const nlohmann::json& json) { return FromJson(json, target); };
}

}  // namespace

Result<Session> Client::Login(const Context& ctx, std::string_view email,
                              const SecretBytes& password) const {
  // Built by hand into wiping memory so that no unwiped copy of the password is left behind.
  SecretBytes body;
  body.Append("{\"email\":");
  // The email is trimmed before it is written; the password goes in exactly as read.
  AppendJsonString(body, TrimSpace(email));
  body.Append(",\"password\":");
  AppendJsonString(body, password.view());
  body.PushBack('}');

  LoginReply reply;
  if (auto err =
          requestEncoded(ctx, "POST", "/v1/auth/login", {}, std::move(body), decodeInto(reply))) {
    return Fail(std::move(*err));
  }
  // A token with a control character could end a header line early or start another one:
  // such a reply is as unusable as one without a token.
  if (reply.AccessToken.empty() || HasControlCharacter(reply.AccessToken.view()) ||
      reply.Account.ID.empty() || reply.ExpiresAt.IsZero()) {
    // A token that is empty or holds a control character, an empty account ID and a zero expiry
    // all fail with this same message.
    return Fail("登录响应不完整");
  }
  // The account and token are moved out of the reply into the session, so no second copy of the
  // token is made here.
  return Session{std::move(reply.Account), std::move(reply.AccessToken), reply.ExpiresAt};
}

Result<controlplane::Account> Client::Account(const Context& ctx, std::string_view token) const {
  AccountReply reply;
  if (auto err = request(ctx, "GET", "/v1/account", token, nullptr, decodeInto(reply))) {
    return Fail(std::move(*err));
  }
  // Only the account ID is required; every other field is returned as decoded.
  if (reply.Account.ID.empty()) return Fail("账户响应不完整");
  return std::move(reply.Account);
}

Result<List<Plan>> Client::Plans(const Context& ctx) const {
  PlanList reply;
  // Plans need no token. The account command only uses them to improve a plan name and ignores a
  // failure here.
  if (auto err = request(ctx, "GET", "/v1/plans", {}, nullptr, decodeInto(reply))) {
    return Fail(std::move(*err));
  }
  return std::move(reply.Plans);
}

Result<List<Region>> Client::Regions(const Context& ctx) const {
  RegionList reply;
  if (auto err = request(ctx, "GET", "/v1/regions", {}, nullptr, decodeInto(reply))) {
    return Fail(std::move(*err));
  }
  return std::move(reply.Regions);
}

Result<List<Region>> Client::AccountRegions(const Context& ctx, std::string_view token) const {
  RegionList reply;
  // This uses the same RegionList envelope as Regions, but a path that needs the token.
  if (auto err = request(ctx, "GET", "/v1/account/regions", token, nullptr, decodeInto(reply))) {
    return Fail(std::move(*err));
  }
  return std::move(reply.Regions);
}

Result<List<Device>> Client::Devices(const Context& ctx, std::string_view token) const {
  DeviceList reply;
  if (auto err = request(ctx, "GET", "/v1/devices", token, nullptr, decodeInto(reply))) {
    return Fail(std::move(*err));
  }
  return std::move(reply.Devices);
}

Result<Device> Client::EnrollDevice(const Context& ctx, std::string_view token,
                                    std::string_view name, std::string_view publicKey) const {
  // Name and public key are sent as given, without the trimming that CreateTicket applies.
  const JsonValue body = JsonValue::FromMap({{"name", name}, {"publicKey", publicKey}});
  DeviceReply reply;
  if (auto err = request(ctx, "POST", "/v1/devices", token, &body, decodeInto(reply))) {
    return Fail(std::move(*err));
  }
  return std::move(reply.Device);
}

Status Client::HeartbeatDevice(const Context& ctx, std::string_view token,
                               std::string_view deviceID) const {
  // There is no body and no decoder, so any 2xx reply succeeds and its body is not read as JSON.
  return request(ctx, "POST", "/v1/devices/" + EscapePathSegment(deviceID) + "/heartbeat", token,
                 nullptr, nullptr);
}

Result<TunnelConfiguration> Client::IssueTunnelWithMetrics(
    const Context& ctx, std::string_view token, std::string_view deviceID,
    std::string_view regionID, std::string_view routeID, std::int64_t entryLatencyMs,
    std::int64_t entryJitterMs, double entryPacketLossPercent,
    std::int64_t estimatedPathLatencyMs) const {
  // Only the route is trimmed. It is always included, so an empty route is sent as "routeId": "".
  std::map<std::string, JsonValue> members{
      {"deviceId", deviceID}, {"regionId", regionID}, {"routeId", TrimSpace(routeID)}};
  // Only measured values are sent; zero, negative and NaN mean "not measured".
  if (entryLatencyMs > 0) members.emplace("entryLatencyMs", entryLatencyMs);
  if (entryJitterMs > 0) members.emplace("entryJitterMs", entryJitterMs);
  // For example, latency 0, jitter 5 and loss 0.5 put only entryJitterMs 5 and
  // entryPacketLossPercent 0.5 into the body.
  if (entryPacketLossPercent > 0) members.emplace("entryPacketLossPercent", entryPacketLossPercent);
  if (estimatedPathLatencyMs > 0) members.emplace("estimatedPathLatencyMs", estimatedPathLatencyMs);
  const JsonValue body = JsonValue::FromMap(std::move(members));

  ConfigurationReply reply;
  if (auto err =
          request(ctx, "POST", "/v1/tunnel-configurations", token, &body, decodeInto(reply))) {
    return Fail(std::move(*err));
  }
  return std::move(reply.Configuration);
}

Result<TunnelReadiness> Client::TunnelConfigurationReady(const Context& ctx, std::string_view token,
                                                         std::string_view configurationID) const {
  ReadinessReply reply;
  if (auto err = request(
          ctx, "GET", "/v1/tunnel-configurations/" + EscapePathSegment(configurationID) + "/ready",
          token, nullptr, decodeInto(reply))) {
    return Fail(std::move(*err));
  }
  TunnelReadiness readiness;
  // Readiness is taken as decoded; only the delay is adjusted.
  readiness.Ready = reply.Ready;
  // The server's delay is honoured only within sensible bounds.
  if (reply.RetryAfterMillis >= 100 && reply.RetryAfterMillis <= 1000) {
    // The bounds are inclusive: 100 and 1000 are kept as sent.
    readiness.RetryAfter = std::chrono::milliseconds(reply.RetryAfterMillis);
  } else {
    // Values outside the bounds, such as 50, 5000 or a missing 0, fall back to 250 ms.
    readiness.RetryAfter = std::chrono::milliseconds(250);
  }
  return readiness;
}

Result<Time> Client::HeartbeatTunnel(const Context& ctx, std::string_view token,
                                     std::string_view configurationID,
                                     std::string_view deviceID) const {
  const JsonValue body = JsonValue::FromMap({{"deviceId", deviceID}});
  TunnelHeartbeatReply reply;
  if (auto err =
          request(ctx, "POST",
                  "/v1/tunnel-configurations/" + EscapePathSegment(configurationID) + "/heartbeat",
                  token, &body, decodeInto(reply))) {
    return Fail(std::move(*err));
  }
  return reply.ExpiresAt;
}

Status Client::RevokeTunnel(const Context& ctx, std::string_view token,
                            std::string_view deviceID) const {
  return request(ctx, "DELETE", "/v1/tunnel-configurations/" + EscapePathSegment(deviceID), token,
                 nullptr, nullptr);
}

Result<List<SupportTicket>> Client::Tickets(const Context& ctx, std::string_view token) const {
  TicketList reply;
  if (auto err = request(ctx, "GET", "/v1/tickets", token, nullptr, decodeInto(reply))) {
    return Fail(std::move(*err));
  }
  return std::move(reply.Tickets);
}

Result<SupportTicket> Client::CreateTicket(const Context& ctx, std::string_view token,
                                           std::string_view category, std::string_view subject,
                                           std::string_view message) const {
  // All three texts are trimmed. A message read from standard input as "  slow \n" is sent as
  // "slow".
  const JsonValue body = JsonValue::FromMap({{"category", TrimSpace(category)},
                                             {"message", TrimSpace(message)},
                                             {"subject", TrimSpace(subject)}});
  TicketReply reply;
  if (auto err = request(ctx, "POST", "/v1/tickets", token, &body, decodeInto(reply))) {
    return Fail(std::move(*err));
  }
  // Only the ticket ID is required; the rest of the ticket is returned as decoded.
  if (reply.Ticket.ID.empty()) return Fail("工单响应不完整");
  return std::move(reply.Ticket);
}

}  // namespace quelmaris::controlplane
