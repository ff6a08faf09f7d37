#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/time.h"

namespace quelmaris::controlplane {

// A list as the control plane sent it: nullopt when the member was missing or null (written
// back as null), an empty vector when it arrived as [] (written back as []).
template <class T>
using List = std::optional<std::vector<T>>;

struct Account {
  static constexpr std::string_view kJsonType = "controlplane.Account";
  std::string ID;
  std::string Email;
  std::string PlanID;
  std::string PlanName;  // omitted when empty
  std::int64_t BalanceMicros = 0;
  bool EmailVerified = false;
  Time CreatedAt;
  Time SubscriptionExpiresAt;
  std::int64_t BandwidthLimitMbps = 0;
};

// The signed-in session, as the login reply carries it (LoginReply: "account", "accessToken",
// "expiresAt"). Its stored form belongs to the program that stores it.
struct Session {
  static constexpr std::string_view kJsonType = "controlplane.Session";
  controlplane::Account Account;
  SecretBytes AccessToken;
  Time ExpiresAt;
};

struct Device {
  static constexpr std::string_view kJsonType = "controlplane.Device";
  std::string ID;
  std::string Name;
  std::string PublicKey;
  Time CreatedAt;
};

struct Interface {
  static constexpr std::string_view kJsonType = "controlplane.Interface";
  List<std::string> Addresses;
  List<std::string> DNS;
};

struct Peer {
  static constexpr std::string_view kJsonType = "controlplane.Peer";
  std::string PublicKey;
  std::string Endpoint;
  List<std::string> AllowedIPs;
  std::int64_t PersistentKeepaliveSecond = 0;
};

struct TunnelConfiguration {
  static constexpr std::string_view kJsonType = "controlplane.TunnelConfiguration";
  std::string ID;
  std::string DeviceID;
  std::string RegionID;
  std::string RouteID;
  controlplane::Interface Interface;
  controlplane::Peer Peer;
  std::string TCPFallbackURL;  // omitted when empty; empty means no relay is offered
  Time ExpiresAt;
};

struct RegionEntryCandidate {
  static constexpr std::string_view kJsonType = "controlplane.RegionEntryCandidate";
  std::string RouteID;
  std::string Name;
  std::string CountryCode;
  std::string ProbeHost;
  std::int64_t ProbePort = 0;
  bool Available = false;
  std::int64_t AvailableSlots = 0;
  std::int64_t UtilizationPercent = 0;
};

struct Region {
  static constexpr std::string_view kJsonType = "controlplane.Region";
  std::string ID;
  std::string DisplayName;
  std::string CountryCode;
  std::string EntryCountryCode;
  std::string ExitCountryCode;
  std::string EntryName;
  std::string ExitName;
  std::string RouteType;
  std::string ProbeHost;
  std::int64_t ProbePort = 0;
  bool Free = false;
  bool Available = false;
  std::int64_t HealthyGateways = 0;
  std::int64_t AvailableSlots = 0;
  std::optional<double> ExitLatencyMS;         // omitted when absent
  std::optional<double> ExitPacketLoss;        // omitted when absent
  List<RegionEntryCandidate> EntryCandidates;  // omitted when empty
};

struct Plan {
  static constexpr std::string_view kJsonType = "controlplane.Plan";
  std::string ID;
  std::string Name;
};

struct SupportTicket {
  static constexpr std::string_view kJsonType = "controlplane.SupportTicket";
  std::string ID;
  std::string AccountID;
  std::string AccountEmail;
  std::string Category;
  std::string Subject;
  std::string Message;
  std::string Status;
  std::string AdminReply;  // omitted when empty
  Time CreatedAt;
  Time UpdatedAt;
};

// kJsonType names the type in reading failures ("... into value of type controlplane.Account").
// Writing: members in declaration order, omit rules as marked above.
// Reading: unknown members are ignored, missing or null ones leave the field untouched,
// integers must be integral, times must be RFC 3339 text; a value that is not an object
// (other than null) fails.
JsonValue ToJson(const Account& value);
JsonValue ToJson(const Device& value);
JsonValue ToJson(const Interface& value);
JsonValue ToJson(const Peer& value);
JsonValue ToJson(const TunnelConfiguration& value);
JsonValue ToJson(const RegionEntryCandidate& value);
JsonValue ToJson(const Region& value);
JsonValue ToJson(const Plan& value);
JsonValue ToJson(const SupportTicket& value);

Status FromJson(const nlohmann::json& json, Account& value);
Status FromJson(const nlohmann::json& json, Device& value);
Status FromJson(const nlohmann::json& json, Interface& value);
Status FromJson(const nlohmann::json& json, Peer& value);
Status FromJson(const nlohmann::json& json, TunnelConfiguration& value);
Status FromJson(const nlohmann::json& json, RegionEntryCandidate& value);
Status FromJson(const nlohmann::json& json, Region& value);
Status FromJson(const nlohmann::json& json, Plan& value);
Status FromJson(const nlohmann::json& json, SupportTicket& value);

// A list as null (nullopt) or as an array of the records' JSON forms.
template <class T>
JsonValue ListToJson(const List<T>& list) {
  return JsonOf(list);
}

}  // namespace quelmaris::controlplane
