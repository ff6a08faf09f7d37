#include "cli/connection_records.h"

#include "base/json_read.h"

namespace quelmaris::cli {
JsonValue ToJson(const Identity& value) {
  JsonValue json = JsonValue::Object();
  json.Add("privateKey", JsonValue::Secret(value.PrivateKey.view()))
      .Add("publicKey", value.PublicKey);
  json.AddUnlessEmpty("deviceId", value.DeviceID);
  return json;
}

JsonValue ToJson(const ConnectionState& value) {
  JsonValue json = JsonValue::Object();
  json.Add("regionId", value.RegionID).Add("deviceId", value.DeviceID);
  json.AddUnlessEmpty("configurationId", value.ConfigurationID);
  json.Add("connectedAt", value.ConnectedAt).Add("expiresAt", value.ExpiresAt);
  json.AddUnlessEmpty("configurationDigest", value.ConfigurationDigest);
  json.AddUnlessEmpty("transport", value.Transport);
  if (value.TCPRelayPID != 0) json.Add("tcpRelayPid", value.TCPRelayPID);
  json.AddUnlessEmpty("tcpRelayStopFile", value.TCPRelayStopFile);
  json.AddUnlessEmpty("controlPlaneBypassIp", value.ControlPlaneBypassIP);
  return json;
}

Status FromJson(const nlohmann::json& json, Identity& out) {
  if (json.is_null()) return std::nullopt;
  return JsonMemberReader(json)("privateKey", out.PrivateKey)("publicKey", out.PublicKey)(
             "deviceId", out.DeviceID)
      .Done();
}

Status FromJson(const nlohmann::json& json, ConnectionState& out) {
  if (json.is_null()) return std::nullopt;
  return JsonMemberReader(json)("regionId", out.RegionID)("deviceId", out.DeviceID)(
             "configurationId", out.ConfigurationID)("connectedAt", out.ConnectedAt)(
             "expiresAt", out.ExpiresAt)("configurationDigest", out.ConfigurationDigest)(
             "transport", out.Transport)("tcpRelayPid", out.TCPRelayPID)(
             "tcpRelayStopFile", out.TCPRelayStopFile)("controlPlaneBypassIp",
                                                       out.ControlPlaneBypassIP)
      .Done();
}

}  // namespace quelmaris::cli
