/*
 * RunBuiltin gives each tool its built-in answer, choosing a handler by tool name; the handlers
 * read scenario settings and read or change the shared JSON state, which the caller saves after
 * the answer. Installing and uninstalling with wireguard.exe marks a service as RUNNING or removes
 * it under "services". Installing also copies the configuration into installed/ and records the
 * install time. wg.exe show and sc.exe query then read that same service state, and wg.exe
 * latest-handshakes measures its delay from the recorded install time. powershell.exe keeps its
 * host routes, and the path each one took, under "routes" and "routeVia".
 */
#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>

#include "base/sha256.h"
#include "world.h"

namespace quelmaris::faketool {
namespace {

// sc.exe query prints this on standard output, with exit code 1, for a service that is not in the
// state.
constexpr const char* kNoService =
    "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\n"
    "The specified service does not exist as an installed "
    "service.\r\n\r\n";

// Standard base64 with padding. Each full 3-byte group gives 4 characters, a last single byte
// gives 2 characters and "==", and a last pair gives 3 characters and "=". For example "Ma" packs
// to 0x4D6100 and gives "TWE=". 32 random bytes give 40 + 4 = 44 characters ending in one "=",
// which is the form looksLikeKey accepts.
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Reads two hex digits per byte and ignores an odd last digit. A pair that is not hex makes
// std::stoi throw, and main turns that into exit code 96.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string trim(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  auto start = text.find_first_not_of(space);
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(space) - start + 1);
}

// Checks only the shape of a 32-byte key in base64 (see base64), so any 43 such characters
// followed by "=" pass.
bool looksLikeKey(const std::string& key) {
  if (key.size() != 44 || key[43] != '=') return false;
  for (std::size_t i = 0; i < 43; ++i) {
    char c = key[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

// Returns the recorded state of one service, or "" when it has none; callers treat an empty string
// as not installed.
std::string serviceState(World& world, const std::string& service) {
  const auto& services = world.State().value("services", nlohmann::json::object());
  return services.value(service, "");
}

// A null value removes the service and any other value sets it. operator[] creates the "services"
// entry when it is missing.
void setService(World& world, const std::string& service, const nlohmann::json& value) {
  auto& services = world.State()["services"];
  if (value.is_null()) {
    if (services.is_object()) services.erase(service);
  } else {
    services[service] = value;
  }
}

const nlohmann::json& wgSettings(World& world) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const auto& scenario = world.Scenario();
  return scenario.contains("wg") && scenario["wg"].is_object() ? scenario["wg"] : kEmpty;
}

Answer failure(std::string err, int code = 1) { return Answer{"", std::move(err), code, 0}; }

Answer wireguardExe(World& world, const Invocation& call) {
  const auto& a = call.args;
  if (a.size() == 2 && a[0] == "/installtunnelservice") {
    std::string config;
    if (!ReadWholeFile(HostPath(a[1]), config))
      return failure("Error: Unable to open configuration file\n");
    // The service name is the file name without its folders and without a ".conf" ending:
    // "C:\t\wg0.conf" gives "wg0" and the service "WireGuardTunnel$wg0".
    std::string name = a[1].substr(a[1].find_last_of("/\\") + 1);
    if (name.size() > 5 && name.ends_with(".conf")) name.resize(name.size() - 5);
    ::mkdir(world.Path("installed").c_str(), 0700);
    WriteWholeFile(world.Path("installed/" + name + ".conf"), config);
    auto& state = world.State();
    // installCount counts every install in the scenario; installedAtUs is the monotonic time from
    // which the handshake delay is measured.
    state["installCount"] = state.value("installCount", 0) + 1;
    state["installedAtUs"] = MonotonicMicros();
    setService(world, "WireGuardTunnel$" + name, "RUNNING");
    return {};
  }
  if (a.size() == 2 && a[0] == "/uninstalltunnelservice") {
    const std::string service = "WireGuardTunnel$" + a[1];
    if (serviceState(world, service).empty()) {
      return failure("Error: The specified service does not exist as an installed service.\n");
    }
    setService(world, service, nullptr);
    return {};
  }
  return failure("Error: unknown command\n");
}

Answer wgExe(World& world, const Invocation& call) {
  const auto& a = call.args;
  const auto& wg = wgSettings(world);
  if (a.size() == 1 && a[0] == "genkey") {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string bytes(32, '\0');
    random.read(bytes.data(), 32);
    return {base64(bytes) + "\n", "", 0, 0};
  }
  if (a.size() == 1 && a[0] == "pubkey") {
    const std::string key = trim(call.input);
    if (!looksLikeKey(key)) return failure("Error: Key is not the correct length or format\n");
    // Derives the public key deterministically: it takes the SHA-256 of the trimmed private key
    // text and writes the 32 digest bytes in base64, so the same private key always gives the same
    // 44-character public key.
    return {base64(fromHex(Sha256Hex(key))) + "\n", "", 0, 0};
  }
  if (a.size() >= 2 && a[0] == "show") {
    if (serviceState(world, "WireGuardTunnel$" + a[1]) != "RUNNING") {
      return failure("Unable to access interface: No such file or directory\n");
    }
    const std::string peer = wg.value("peer", "Z2F0ZXdheS1wdWJsaWMta2V5LWZvci10ZXN0cy0wMDA=");
    if (a.size() == 2) return {"interface: " + a[1] + "\n\npeer: " + peer + "\n", "", 0, 0};
    if (a.size() == 3 && a[2] == "transfer") {
      return {wg.value("transfer", peer + "\t0\t0\n"), "", 0, 0};
    }
    if (a.size() == 3 && a[2] == "latest-handshakes") {
      // Example: handshakeDelayMs 1500 gives 1,500,000 microseconds, and until that much time has
      // passed since the last install, the peer's handshake time reads 0.
      const long long delayUs = wg.value("handshakeDelayMs", 0LL) * 1000;
      if (MonotonicMicros() < world.State().value("installedAtUs", 0LL) + delayUs) {
        return {peer + "\t0\n", "", 0, 0};  // the first handshake has not landed yet
      }
      if (wg.value("probeEndpoint", false)) {
        // A handshake only when a datagram to the installed endpoint really comes back.
        std::string config;
        const bool answered = ReadWholeFile(world.Path("installed/" + a[1] + ".conf"), config) &&
                              ProbeEndpoint(config);
        const long long at = answered ? static_cast<long long>(std::time(nullptr)) : 0;
        return {peer + "\t" + std::to_string(at) + "\n", "", 0, 0};
      }
      // A fixed age: handshakeAgeSeconds 30 reports the current Unix time minus 30.
      if (wg.contains("handshakeAgeSeconds")) {
        const long long at =
            static_cast<long long>(std::time(nullptr)) - wg["handshakeAgeSeconds"].get<long long>();
        return {peer + "\t" + std::to_string(at) + "\n", "", 0, 0};
      }
      // With no handshake setting, the answer is the scenario's literal text, or else a zero time
      // for the peer.
      return {wg.value("latestHandshakes", peer + "\t0\n"), "", 0, 0};
    }
  }
  return failure("Invalid subcommand\n");
}

Answer scExe(World& world, const Invocation& call) {
  const auto& a = call.args;
  if (a.size() == 2 && a[0] == "query") {
    const std::string state = serviceState(world, a[1]);
    if (state.empty()) return {kNoService, "", 1, 0};
    // This is the number sc.exe prints before the state name: 4 for RUNNING, 1 for STOPPED and 2
    // for any other recorded state.
    const std::string code = state == "RUNNING" ? "4" : state == "STOPPED" ? "1" : "2";
    return {"\r\nSERVICE_NAME: " + a[1] +
                " \r\n        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
                "        STATE              : " +
                code + "  " + state + " \r\n        WIN32_EXIT_CODE    : 0  (0x0)\r\n\r\n",
            "", 0, 0};
  }
  return failure("[SC] unsupported\r\n");
}

Answer icaclsExe(const Invocation& call) {
  if (call.args.empty()) return failure("Invalid parameter\r\n");
  struct stat info {};
  // The answer depends only on whether the path exists on the host (through HostPath). No
  // permission is changed, and a missing path gives exit code 2.
  if (::stat(HostPath(call.args[0]).c_str(), &info) != 0) {
    return {call.args[0] +
                ": The system cannot find the file specified.\r\nSuccessfully processed 0 "
                "files; Failed processing 1 files\r\n",
            "", 2, 0};
  }
  return {"processed file: " + call.args[0] +
              "\r\nSuccessfully processed 1 files; Failed processing 0 files\r\n",
          "", 0, 0};
}

// The next hop and interface of the best physical default route unless the scenario names
// others.
const nlohmann::json kDefaultVia = {{"nextHop", "192.0.2.1"}, {"interfaceIndex", 7}};

std::string destinationPrefix(const std::string& script) {
  // The host route's; the scripts also look up the default routes.
  static const std::regex kPrefix("-DestinationPrefix '([^']+/32)'");
  std::smatch m;
  return std::regex_search(script, m, kPrefix) ? m[1].str() : "";
}

Answer powershellExe(World& world, const Invocation& call) {
  const std::string script = call.args.empty() ? "" : call.args.back();
  auto& routes = world.State()["routes"];
  if (!routes.is_array()) routes = nlohmann::json::array();
  if (script.find("Get-DnsClientServerAddress") != std::string::npos) {
    // A hex snapshot takes precedence over "networkSnapshot", so a test can send exact bytes. A
    // string snapshot is returned as it is, and a JSON one is dumped with CRLF appended.
    if (world.Scenario().contains("networkSnapshotHex")) {
      return {fromHex(world.Scenario()["networkSnapshotHex"].get<std::string>()), "", 0, 0};
    }
    const auto& snapshot = world.Scenario().value(
        "networkSnapshot",
        nlohmann::json{{"routes", nlohmann::json::array()}, {"dns", nlohmann::json::array()}});
    return {snapshot.is_string() ? snapshot.get<std::string>() : snapshot.dump() + "\r\n", "", 0,
            0};
  }
  const bool physicalDefault = world.Scenario().value("physicalDefaultRoute", true);
  // With physicalDefaultRoute false, route creation fails. defaultRoute names the path new routes
  // take, and changing it between calls makes earlier routes go another way.
  const nlohmann::json defaultVia = world.Scenario().value("defaultRoute", kDefaultVia);
  auto& via = world.State()["routeVia"];
  if (!via.is_object()) via = nlohmann::json::object();
  if (script.find("New-NetRoute") != std::string::npos) {
    const std::string prefix = destinationPrefix(script);
    for (const auto& r : routes) {
      if (r == prefix) return {"existing\r\n", "", 0, 0};
    }
    if (!physicalDefault) return failure("no physical default route\r\n");
    routes.push_back(prefix);
    via[prefix] = defaultVia;
    return {"created\r\n", "", 0, 0};
  }
  if (script.find("Remove-NetRoute") != std::string::npos) {
    const std::string prefix = destinationPrefix(script);
    // A script without this test removes the host route whatever it goes through.
    const bool onlyOurs =
        script.find(
            "Where-Object {$default -and $_.NextHop -eq $default.NextHop -and "
            "$_.InterfaceIndex -eq $default.InterfaceIndex}") != std::string::npos;
    nlohmann::json kept = nlohmann::json::array();
    bool keptOurPrefix = false;
    for (const auto& r : routes) {
      // A route goes our way when there is a physical default and the route either has no recorded
      // path or has one equal to the current default.
      const bool goesOurWay = physicalDefault && (!via.contains(r.get<std::string>()) ||
                                                  via[r.get<std::string>()] == defaultVia);
      if (r != prefix || (onlyOurs && !goesOurWay)) {
        kept.push_back(r);
        keptOurPrefix = keptOurPrefix || r == prefix;
      } else {
        via.erase(r.get<std::string>());
      }
    }
    routes = kept;
    return {keptOurPrefix ? "kept\r\n" : "", "", 0, 0};
  }
  return failure("fake powershell: no scripted answer\r\n");
}

}  // namespace

// Dispatches on the lower-cased tool name. Exit code 98 marks an unknown name, as distinct from a
// tool's own failure.
Answer RunBuiltin(World& world, const Invocation& call) {
  if (call.tool == "wireguard.exe") return wireguardExe(world, call);
  if (call.tool == "wg.exe") return wgExe(world, call);
  if (call.tool == "sc.exe") return scExe(world, call);
  if (call.tool == "icacls.exe") return icaclsExe(call);
  if (call.tool == "powershell.exe") return powershellExe(world, call);
  return failure("fake tool: unknown tool name " + call.tool + "\n", 98);
}

}  // namespace quelmaris::faketool
