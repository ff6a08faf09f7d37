/*
 * The fake control plane's request handling: each request from the HTTPS server reaches dispatch,
 * which records it and then takes a queued one-shot reply, a fixed reply or handler, or the
 * built-in routes of defaultReply, in that order. The built-in routes answer from FakeScenario and
 * keep enrolled devices and one running id counter; creating a ticket writes back into the
 * scenario. mutex_ guards all of this state, while custom handlers run outside it.
 */
#include "support/fake_control_plane.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace quelmaris::testsupport {
namespace {

// For example "GET /v1/plans"; queued_ and handlers_ are keyed by method and path together.
std::string key(const std::string& method, const std::string& path) { return method + " " + path; }

// errorReply(404, "not_found") gives the body {"error":{"code":"not_found"}}.
ServerReply errorReply(int status, const std::string& code) {
  return ServerReply::Json(status, R"({"error":{"code":")" + code + R"("}})");
}

// The first character, the leading slash, is skipped and the rest split at '/':
// "/v1/devices/dev-1/heartbeat" gives ["v1","devices","dev-1","heartbeat"], "/v1/" gives
// ["v1",""], "/" gives [""] and an empty path gives no parts.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    parts.push_back(
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Invalid JSON or anything but an object gives nullopt, which the routes answer with 400
// invalid_request.
std::optional<nlohmann::json> parseBody(const ServerRequest& request) {
  try {
    auto json = nlohmann::json::parse(request.body);
    if (!json.is_object()) return std::nullopt;
    return json;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// A missing or non-string member reads as an empty string, so it fails credential checks and fills
// created records with "".
std::string text(const nlohmann::json& object, const char* member) {
  const auto it = object.find(member);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

FakeControlPlane::FakeControlPlane(const TestCA& ca) : FakeControlPlane(ca.Leaf()) {}

// server_ is declared last, so the mutex, maps and scenario that dispatch uses exist before the
// server can call it.
FakeControlPlane::FakeControlPlane(const CertificateFiles& certificate)
    : server_(std::make_unique<HttpsServer>(
          certificate, [this](const ServerRequest& request) { return dispatch(request); })) {}

// Stop runs in the body, while the members dispatch uses still exist.
FakeControlPlane::~FakeControlPlane() { server_->Stop(); }

void FakeControlPlane::Queue(const std::string& method, const std::string& path,
                             ServerReply reply) {
  std::lock_guard lock(mutex_);
  queued_[key(method, path)].push_back(std::move(reply));
}

void FakeControlPlane::Set(const std::string& method, const std::string& path, ServerReply reply) {
  // The reply is copied into the handler and returned anew on every call; it replaces any handler
  // already set for this key.
  Handle(method, path, [reply](const ServerRequest&) { return reply; });
}

void FakeControlPlane::Handle(const std::string& method, const std::string& path,
                              ServerHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_[key(method, path)] = std::move(handler);
}

// Drops the fixed reply or handler and any queued replies left for this key.
void FakeControlPlane::Reset(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  handlers_.erase(key(method, path));
  queued_.erase(key(method, path));
}

// change runs with the non-recursive mutex held, so it must not call other members of this object.
void FakeControlPlane::Configure(const std::function<void(FakeScenario&)>& change) {
  std::lock_guard lock(mutex_);
  change(scenario_);
}

FakeScenario FakeControlPlane::Scenario() const {
  std::lock_guard lock(mutex_);
  return scenario_;
}

std::vector<RecordedRequest> FakeControlPlane::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeControlPlane::RequestsTo(const std::string& method,
                                                          const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> matching;
  for (const auto& request : requests_) {
    if (request.method == method && request.path == path) matching.push_back(request);
  }
  return matching;
}

std::optional<RecordedRequest> FakeControlPlane::LastRequest() const {
  std::lock_guard lock(mutex_);
  if (requests_.empty()) return std::nullopt;
  return requests_.back();
}

void FakeControlPlane::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Every request is recorded, whichever source answers it. An emptied queue entry stays in the map
// and simply falls through. The handler is copied and run after the lock is released, so it may
// call this object's members; defaultReply runs under the lock because it reads and changes
// guarded state.
ServerReply FakeControlPlane::dispatch(const ServerRequest& request) {
  ServerHandler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    const std::string k = key(request.method, request.path);
    if (auto it = queued_.find(k); it != queued_.end() && !it->second.empty()) {
      ServerReply reply = std::move(it->second.front());
      it->second.pop_front();
      return reply;
    }
    if (auto it = handlers_.find(k); it != handlers_.end()) {
      handler = it->second;
    } else {
      return defaultReply(request);
    }
  }
  return handler(request);
}

// Requires mutex_ held. Authorization must match exactly, for example "Bearer token-3f9a1c" with
// the default scenario.
ServerReply FakeControlPlane::defaultReply(const ServerRequest& request) {
  const FakeScenario& s = scenario_;
  const std::string& method = request.method;
  const std::vector<std::string> parts = segments(request.path);
  const bool authorized = request.Header("Authorization") == "Bearer " + s.accessToken;

  // These four routes are answered before any authorization check.
  if (method == "GET" && request.path == "/healthz") {
    return ServerReply::Json(200, R"({"status":"ok"})");
  }
  if (method == "POST" && request.path == "/v1/auth/login") {
    const auto body = parseBody(request);
    if (!body) return errorReply(400, "invalid_request");
    if (text(*body, "email") != s.email || text(*body, "password") != s.password) {
      return errorReply(401, "invalid_credentials");
    }
    // account is inserted as raw JSON text; token and expiry go in as strings.
    return ServerReply::Json(200, R"({"account":)" + s.account + R"(,"accessToken":")" +
                                      s.accessToken + R"(","expiresAt":")" + s.expiresAt + R"("})");
  }
  if (method == "GET" && request.path == "/v1/plans") {
    return ServerReply::Json(200, R"({"plans":)" + s.plans + "}");
  }
  if (method == "GET" && request.path == "/v1/regions") {
    return ServerReply::Json(200, R"({"regions":)" + s.regions + "}");
  }
  // Paths outside /v1 get 404 before the token is checked; under /v1 a missing or wrong token
  // gives 401 even where no route would match.
  if (parts.empty() || parts[0] != "v1") return errorReply(404, "not_found");
  if (!authorized) return errorReply(401, "unauthorized");

  if (method == "GET" && request.path == "/v1/account") {
    return ServerReply::Json(200, R"({"account":)" + s.account + "}");
  }
  if (method == "GET" && request.path == "/v1/account/regions") {
    return ServerReply::Json(200, R"({"regions":)" + s.regions + "}");
  }
  if (method == "GET" && request.path == "/v1/devices") {
    std::string list = "[";
    // Two devices give [d1,d2]; none give [].
    for (std::size_t i = 0; i < devices_.size(); ++i) list += (i ? "," : "") + devices_[i];
    return ServerReply::Json(200, R"({"devices":)" + list + "]}");
  }
  if (method == "POST" && request.path == "/v1/devices") {
    const auto body = parseBody(request);
    if (!body) return errorReply(400, "invalid_request");
    // nextId_ is shared by devices, configurations and tickets, so a first device is "dev-1" and a
    // configuration created next is "cfg-2".
    nlohmann::json device = {{"id", "dev-" + std::to_string(nextId_++)},
                             {"name", text(*body, "name")},
                             {"publicKey", text(*body, "publicKey")},
                             {"createdAt", "2024-05-06T07:08:09Z"}};
    devices_.push_back(device.dump());
    return ServerReply::Json(201, R"({"device":)" + devices_.back() + "}");
  }
  // Any device id is accepted, known or not.
  if (parts.size() == 4 && parts[1] == "devices" &&
      (parts[3] == "heartbeat" || parts[3] == "diagnostics") && method == "POST") {
    return ServerReply::Empty(204);
  }
  if (parts.size() >= 2 && parts[1] == "tunnel-configurations") {
    if (parts.size() == 2 && method == "POST") {
      const auto body = parseBody(request);
      if (!body) return errorReply(400, "invalid_request");
      nlohmann::json configuration = {
          {"id", "cfg-" + std::to_string(nextId_++)},
          {"deviceId", text(*body, "deviceId")},
          {"regionId", text(*body, "regionId")},
          {"routeId", text(*body, "routeId").empty() ? "auto" : text(*body, "routeId")},
          {"interface", {{"addresses", {s.tunnelAddress}}, {"dns", {s.tunnelDNS}}}},
          {"peer",
           {{"publicKey", s.peerPublicKey},
            {"endpoint", s.peerEndpoint},
            {"allowedIps", {"0.0.0.0/0"}},
            {"persistentKeepaliveSeconds", s.persistentKeepaliveSeconds}}},
          {"expiresAt", s.configurationExpiresAt}};
      // tcpFallbackUrl appears only when the scenario sets one.
      if (!s.tcpFallbackURL.empty()) configuration["tcpFallbackUrl"] = s.tcpFallbackURL;
      return ServerReply::Json(201, nlohmann::json{{"configuration", configuration}}.dump());
    }
    if (parts.size() == 4 && parts[3] == "ready" && method == "GET") {
      // With ready false and 200 ms this answers {"ready":false,"retryAfterMillis":200}, for any
      // configuration id.
      return ServerReply::Json(200, std::string(R"({"ready":)") + (s.ready ? "true" : "false") +
                                        R"(,"retryAfterMillis":)" +
                                        std::to_string(s.retryAfterMillis) + "}");
    }
    if (parts.size() == 4 && parts[3] == "heartbeat" && method == "POST") {
      return ServerReply::Json(200, R"({"expiresAt":")" + s.configurationExpiresAt + R"("})");
    }
    // Other methods or shapes under this prefix fall through to the final 404.
    if (parts.size() == 3 && method == "DELETE") return ServerReply::Empty(204);
  }
  if (request.path == "/v1/tickets" && method == "GET") {
    return ServerReply::Json(200, R"({"tickets":)" + s.tickets + "}");
  }
  if (request.path == "/v1/tickets" && method == "POST") {
    const auto body = parseBody(request);
    if (!body) return errorReply(400, "invalid_request");
    // accountId and accountEmail come from the scenario's account text.
    const auto account = nlohmann::json::parse(s.account);
    nlohmann::json ticket = {{"id", "ticket-" + std::to_string(nextId_++)},
                             {"accountId", text(account, "id")},
                             {"accountEmail", text(account, "email")},
                             {"category", text(*body, "category")},
                             {"subject", text(*body, "subject")},
                             {"message", text(*body, "message")},
                             {"status", "open"},
                             {"createdAt", "2024-05-06T07:08:09Z"},
                             {"updatedAt", "2024-05-06T07:08:09Z"}};
    auto list = nlohmann::json::parse(s.tickets);
    list.push_back(ticket);
    // Written through scenario_ so that later GET /v1/tickets replies and Scenario() include the
    // new ticket; s refers to the same object.
    scenario_.tickets = list.dump();
    return ServerReply::Json(201, nlohmann::json{{"ticket", ticket}}.dump());
  }
  // Authorized /v1 requests that match no route end here.
  return errorReply(404, "not_found");
}

}  // namespace quelmaris::testsupport
