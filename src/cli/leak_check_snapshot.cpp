/*
 * Reads the default routes and per-interface DNS servers from Windows by running a fixed
 * PowerShell script, then decodes its JSON output into a WindowsNetworkSnapshot. Decoding is done
 * by hand over nlohmann::json. Member names match in any letter case, and absent or null members
 * keep their defaults. A member of the wrong kind fails with a "cannot unmarshal" message. The two
 * public functions wrap run and decode errors with a context line.
 */
#include "cli/leak_check_snapshot.h"

#include "base/json_read.h"
#include "base/strings.h"
#include "sys/system_tools.h"

namespace quelmaris::cli {
namespace {

// PowerShell decides the letter case of the member names: an exact match wins, otherwise any
// member whose name differs only in case. Returns the name as it appears in the object.
std::optional<std::string> memberName(const nlohmann::json& object, std::string_view name) {
  // The loop keeps overwriting found, so with several case-only matches the last in the object's
  // key order wins.
  if (object.contains(name)) return std::string(name);
  std::optional<std::string> found;
  for (const auto& item : object.items()) {
    if (EqualFoldASCII(item.key(), name)) found = item.key();
  }
  return found;
}

// Reads one member of a record, found regardless of case; absent or null leaves `out` as is.
template <class T>
Status readFolded(const nlohmann::json& object, std::string_view name, T& out) {
  auto key = memberName(object, name);
  // An absent member is not an error and leaves out unchanged.
  if (!key) return std::nullopt;
  return ReadMember(object, *key, out);
}

// An array member whose elements are read by `readElement`; absent or null leaves `out` as is.
template <class T, class F>
Status readFoldedList(const nlohmann::json& object, std::string_view name,
                      std::optional<std::vector<T>>& out, F readElement) {
  auto key = memberName(object, name);
  if (!key) return std::nullopt;
  const nlohmann::json& value = object.at(*key);
  // A null array is treated like an absent one.
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) {
    return Error("json: cannot unmarshal " + JsonKindName(value) + " into field \"" + *key +
                 "\" of type array");
  }
  // Elements are read into a fresh, pre-sized vector and moved into out only after all succeed, so
  // a failure leaves out untouched and null elements stay default-constructed.
  std::vector<T> items(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (auto err = readElement(*key, value[i], items[i])) return err;
  }
  out = std::move(items);
  return std::nullopt;
}

// Only checks the kind; null passes, so the caller can return early and keep a default element.
Status objectElement(const std::string& key, const nlohmann::json& element) {
  if (element.is_null() || element.is_object()) return std::nullopt;
  return Error("json: cannot unmarshal " + JsonKindName(element) + " into an element of \"" + key +
               "\" of type object");
}

Status readRoute(const std::string& key, const nlohmann::json& json, NetworkRoute& out) {
  if (auto err = objectElement(key, json)) return err;
  // A null route element stays in the list as empty strings with metric 0.
  if (json.is_null()) return std::nullopt;
  if (auto err = readFolded(json, "DestinationPrefix", out.DestinationPrefix)) return err;
  if (auto err = readFolded(json, "InterfaceAlias", out.InterfaceAlias)) return err;
  if (auto err = readFolded(json, "NextHop", out.NextHop)) return err;
  if (auto err = readFolded(json, "RouteMetric", out.RouteMetric)) return err;
  return std::nullopt;
}

Status readAddress(const std::string& key, const nlohmann::json& json, std::string& out) {
  if (json.is_null()) return std::nullopt;
  if (!json.is_string()) {
    return Error("json: cannot unmarshal " + JsonKindName(json) + " into an element of \"" + key +
                 "\" of type string");
  }
  out = json.get<std::string>();
  return std::nullopt;
}

Status readDNSSet(const std::string& key, const nlohmann::json& json, DNSServerSet& out) {
  if (auto err = objectElement(key, json)) return err;
  if (json.is_null()) return std::nullopt;
  if (auto err = readFolded(json, "InterfaceAlias", out.InterfaceAlias)) return err;
  if (auto err = readFolded(json, "AddressFamily", out.AddressFamily)) return err;
  return readFoldedList(json, "ServerAddresses", out.ServerAddresses, readAddress);
}

Result<WindowsNetworkSnapshot> decodeSnapshot(std::string_view output) {
  auto json = ParseJson(output);
  if (!json) return Fail(std::move(json.error()));
  WindowsNetworkSnapshot snapshot;
  // A literal null document yields an empty snapshot rather than an error.
  if (json->is_null()) return snapshot;
  if (!json->is_object()) {
    return Fail("json: cannot unmarshal " + JsonKindName(*json) + " into the snapshot object");
  }
  std::optional<std::vector<NetworkRoute>> routes;
  std::optional<std::vector<DNSServerSet>> dns;
  // The lists are read into optionals first, so a snapshot field is replaced only when its member
  // was a present, non-null array.
  if (auto err = readFoldedList(*json, "routes", routes, readRoute)) return Fail(std::move(*err));
  if (auto err = readFoldedList(*json, "dns", dns, readDNSSet)) return Fail(std::move(*err));
  if (routes) snapshot.Routes = std::move(*routes);
  if (dns) snapshot.DNSServers = std::move(*dns);
  return snapshot;
}

}  // namespace

Result<WindowsNetworkSnapshot> parseWindowsNetworkSnapshot(std::string_view output) {
  auto snapshot = decodeSnapshot(output);
  if (!snapshot)
    return Fail(Error::Wrap("解析 Windows 路由和 DNS 状态", std::move(snapshot.error())));
  return snapshot;
}

Result<WindowsNetworkSnapshot> readWindowsNetworkSnapshot() {
  // Standard output and error are captured together. On failure the trimmed text is attached to
  // the error, and on success that same combined text is what gets parsed.
  auto run = sys::RunSystemTool(
      "powershell.exe",
      {"-NoProfile", "-NonInteractive", "-Command", std::string(kNetworkSnapshotScript)},
      sys::RunOptions().Collect(sys::Capture::Combined));
  if (!run.ok()) {
    return Fail(Error::Wrap("读取 Windows 路由和 DNS 状态", std::move(*run.error),
                            TrimSpace(run.output.view())));
  }
  return parseWindowsNetworkSnapshot(run.output.view());
}

}  // namespace quelmaris::cli
