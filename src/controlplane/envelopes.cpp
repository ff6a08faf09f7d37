#include "controlplane/envelopes.h"

#include "base/json_read.h"

namespace quelmaris::controlplane {
namespace {

Status expectObject(const nlohmann::json& json, std::string_view type) {
  if (json.is_null() || json.is_object()) return std::nullopt;
  return Error("json: cannot unmarshal " + std::string(json.type_name()) + " into value of type " +
               std::string(type));
}

template <class T>
Status readRecord(const nlohmann::json& object, std::string_view key, T& out) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return FromJson(*it, out);
}

template <class T>
Status readList(const nlohmann::json& object, std::string_view key, List<T>& out,
                std::string_view type) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) {
    return Error("json: cannot unmarshal " + std::string(it->type_name()) + " into field \"" +
                 std::string(key) + "\" of type " + std::string(type));
  }
  std::vector<T> items(it->size());
  for (std::size_t i = 0; i < it->size(); ++i) {
    if (auto err = FromJson((*it)[i], items[i])) return err;
  }
  out = std::move(items);
  return std::nullopt;
}

}  // namespace

Status FromJson(const nlohmann::json& json, LoginReply& value) {
  if (auto err = expectObject(json, "controlplane.loginReply")) return err;
  if (auto err = readRecord(json, "account", value.Account)) return err;
  if (auto err = ReadMember(json, "accessToken", value.AccessToken)) return err;
  return ReadMember(json, "expiresAt", value.ExpiresAt);
}

Status FromJson(const nlohmann::json& json, AccountReply& value) {
  if (auto err = expectObject(json, "controlplane.accountReply")) return err;
  return readRecord(json, "account", value.Account);
}

Status FromJson(const nlohmann::json& json, DeviceReply& value) {
  if (auto err = expectObject(json, "controlplane.deviceReply")) return err;
  return readRecord(json, "device", value.Device);
}

Status FromJson(const nlohmann::json& json, DeviceList& value) {
  if (auto err = expectObject(json, "controlplane.deviceList")) return err;
  return readList(json, "devices", value.Devices, "[]controlplane.Device");
}

Status FromJson(const nlohmann::json& json, RegionList& value) {
  if (auto err = expectObject(json, "controlplane.regionList")) return err;
  return readList(json, "regions", value.Regions, "[]controlplane.Region");
}

Status FromJson(const nlohmann::json& json, PlanList& value) {
  if (auto err = expectObject(json, "controlplane.planList")) return err;
  return readList(json, "plans", value.Plans, "[]controlplane.Plan");
}

Status FromJson(const nlohmann::json& json, TicketReply& value) {
  if (auto err = expectObject(json, "controlplane.ticketReply")) return err;
  return readRecord(json, "ticket", value.Ticket);
}

Status FromJson(const nlohmann::json& json, TicketList& value) {
  if (auto err = expectObject(json, "controlplane.ticketList")) return err;
  return readList(json, "tickets", value.Tickets, "[]controlplane.SupportTicket");
}

Status FromJson(const nlohmann::json& json, ConfigurationReply& value) {
  if (auto err = expectObject(json, "controlplane.configurationReply")) return err;
  return readRecord(json, "configuration", value.Configuration);
}

Status FromJson(const nlohmann::json& json, ReadinessReply& value) {
  if (auto err = expectObject(json, "controlplane.readinessReply")) return err;
  if (auto err = ReadMember(json, "ready", value.Ready)) return err;
  return ReadMember(json, "retryAfterMillis", value.RetryAfterMillis);
}

Status FromJson(const nlohmann::json& json, TunnelHeartbeatReply& value) {
  if (auto err = expectObject(json, "controlplane.tunnelHeartbeatReply")) return err;
  return ReadMember(json, "expiresAt", value.ExpiresAt);
}

Status FromJson(const nlohmann::json& json, HealthReply& value) {
  if (auto err = expectObject(json, "controlplane.healthReply")) return err;
  return ReadMember(json, "status", value.Status);
}

Status FromJson(const nlohmann::json& json, ErrorReply& value) {
  if (auto err = expectObject(json, "controlplane.errorReply")) return err;
  if (!json.is_object()) return std::nullopt;
  const auto it = json.find("error");
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (auto err = expectObject(*it, "controlplane.errorObject")) return err;
  return ReadMember(*it, "code", value.Code);
}

Result<nlohmann::json> DecodeFirstValue(std::string_view body) { return ParseFirstJsonValue(body); }

}  // namespace quelmaris::controlplane
