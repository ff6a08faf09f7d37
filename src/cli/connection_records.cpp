/*
 * Maps the identity and connection records to JSON and back through one field table per record
 * type. Writing and reading therefore share the same member names and the same omit-when-empty
 * rules.
 */
#include "cli/connection_records.h"

#include "base/json_read.h"

namespace quelmaris::cli {
namespace {

// The RecordOf constraint on the record parameter picks which table runs, for reading and writing
// alike.
void fields(auto& v, RecordOf<Identity> auto& r) {
  v("privateKey", r.PrivateKey);
  v("publicKey", r.PublicKey);
  v("deviceId", r.DeviceID, kOmitEmpty);
}

void fields(auto& v, RecordOf<ConnectionState> auto& r) {
  v("regionId", r.RegionID);
  v("deviceId", r.DeviceID);
  v("configurationId", r.ConfigurationID, kOmitEmpty);
  v("connectedAt", r.ConnectedAt);
  v("expiresAt", r.ExpiresAt);
  v("configurationDigest", r.ConfigurationDigest, kOmitEmpty);
  v("transport", r.Transport, kOmitEmpty);
  v("tcpRelayPid", r.TCPRelayPID, kOmitEmpty);
  v("tcpRelayStopFile", r.TCPRelayStopFile, kOmitEmpty);
  v("controlPlaneBypassIp", r.ControlPlaneBypassIP, kOmitEmpty);
}

// Every table above, as one callable.
constexpr auto table = [](auto& v, auto& r) { fields(v, r); };

}  // namespace

// WriteMembers and ReadMembers get the same generic lambda, whose call to fields resolves to the
// table of the record's type.
JsonValue ToJson(const Identity& value) { return WriteMembers(value, table); }
JsonValue ToJson(const ConnectionState& value) { return WriteMembers(value, table); }

Status FromJson(const nlohmann::json& json, Identity& out) { return ReadMembers(json, out, table); }
Status FromJson(const nlohmann::json& json, ConnectionState& out) {
  return ReadMembers(json, out, table);
}

}  // namespace quelmaris::cli
