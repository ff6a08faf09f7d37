#include "cli/connection_records.h"

#include "base/json_read.h"

namespace quelmaris::cli {
namespace {

void addUnlessEmpty(JsonValue& json, const char* key, const std::string& value) {
  if (!value.empty()) json.Add(key, value);
}

// Reads members one after the other and keeps the first failure.
class Reader {
 public:
  explicit Reader(const nlohmann::json& object) : object_(object) {}
  template <class T>
  Reader& operator()(std::string_view key, T& out) {
    if (!failure_) failure_ = ReadMember(object_, key, out);
    return *this;
  }
  Status Done() { return std::move(failure_); }

 private:
  const nlohmann::json& object_;
  Status failure_;
};

}  // namespace

JsonValue ToJson(const Identity& value) {
  JsonValue json = JsonValue::Object();
  json.Add("privateKey", value.PrivateKey).Add("publicKey", value.PublicKey);
  addUnlessEmpty(json, "deviceId", value.DeviceID);
  return json;
}

JsonValue ToJson(const ConnectionState& value) {
  JsonValue json = JsonValue::Object();
  json.Add("regionId", value.RegionID).Add("deviceId", value.DeviceID);
  addUnlessEmpty(json, "configurationId", value.ConfigurationID);
  json.Add("connectedAt", value.ConnectedAt).Add("expiresAt", value.ExpiresAt);
  addUnlessEmpty(json, "configurationDigest", value.ConfigurationDigest);
  addUnlessEmpty(json, "transport", value.Transport);
  if (value.TCPRelayPID != 0) json.Add("tcpRelayPid", value.TCPRelayPID);
  addUnlessEmpty(json, "tcpRelayStopFile", value.TCPRelayStopFile);
  addUnlessEmpty(json, "controlPlaneBypassIp", value.ControlPlaneBypassIP);
  return json;
}

Status FromJson(const nlohmann::json& json, Identity& out) {
  if (json.is_null()) return std::nullopt;
  return Reader(json)("privateKey", out.PrivateKey)("publicKey", out.PublicKey)("deviceId",
                                                                                out.DeviceID)
      .Done();
}

Status FromJson(const nlohmann::json& json, ConnectionState& out) {
  if (json.is_null()) return std::nullopt;
  return Reader(json)("regionId", out.RegionID)("deviceId", out.DeviceID)(
             "configurationId", out.ConfigurationID)("connectedAt", out.ConnectedAt)(
             "expiresAt", out.ExpiresAt)("configurationDigest", out.ConfigurationDigest)(
             "transport", out.Transport)("tcpRelayPid", out.TCPRelayPID)(
             "tcpRelayStopFile", out.TCPRelayStopFile)("controlPlaneBypassIp",
                                                       out.ControlPlaneBypassIP)
      .Done();
}

}  // namespace quelmaris::cli
