// The servers the Windows network tests talk to, run on Linux beside Wine: the fake control
// plane over HTTPS, two HTTPS servers whose certificates the Windows side must refuse, and
// WebSocket relay servers (wss, ws, and wss with an untrusted certificate or one for another
// name) in front of a UDP echo gateway, and a web site for "check.example" behind a local CONNECT
// proxy. Certificates name "localhost" (Wine matches only DNS names; the wss relay's also names
// the dual-stack host below) and come from a test CA made for this run. The tests
// steer the servers and read what they saw through "/peer/..." requests to the fake control plane.
// Writes shell "export" lines to the file named by its argument, then serves until SIGINT, SIGTERM
// or SIGHUP.
#include <signal.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/byte_pattern.h"
#include "support/connectivity_sites.h"
#include "support/fake_control_plane.h"
#include "support/https_server.h"
#include "support/relay_server.h"
#include "support/server_program_posix.h"
#include "support/test_ca.h"

namespace {

using namespace quelmaris::testsupport;
using nlohmann::json;

constexpr const char* kRelayToken = "relay-token-5d2e90";
// A name that scripts/test-windows makes resolve to ::1 first and 127.0.0.1 second; the relay
// servers listen on 127.0.0.1 only, so a client reaches them by it only over IPv4.
constexpr const char* kDualStackHost = "relay-dualstack.test";

ServerReply jsonReply(const json& value) { return ServerReply::Json(200, value.dump()); }

ServerReply badRequest(const std::string& why) {
  return ServerReply::Json(400, json{{"error", {{"code", why}}}}.dump());
}

json headersJson(const HeaderList& headers) {
  json out = json::array();
  for (const auto& [name, value] : headers) out.push_back({name, value});
  return out;
}

// The "/peer/..." control requests, answered on the fake control plane's own threads.
class Control {
 public:
  Control(FakeControlPlane& controlPlane, RelayServer& wss, RelayServer& ws,
          ConnectivitySites& sites)
      : controlPlane_(controlPlane), wss_(wss), ws_(ws), sites_(sites) {}

  void Install() {
    auto on = [this](const char* method, const char* path,
                     ServerReply (Control::*member)(const json&)) {
      controlPlane_.Handle(method, path, [this, member](const ServerRequest& request) {
        const json body = json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return badRequest("body is not an object");
        try {
          return (this->*member)(body);
        } catch (const std::exception& e) {
          return badRequest(e.what());
        }
      });
    };
    on("POST", "/peer/reply", &Control::queueReply);
    on("POST", "/peer/requests", &Control::requests);
    on("POST", "/peer/reset", &Control::reset);
    on("POST", "/peer/relay/send", &Control::relaySend);
    on("POST", "/peer/relay/state", &Control::relayState);
    on("POST", "/peer/relay/wait-sessions", &Control::relayWaitSessions);
    on("POST", "/peer/relay/client-close", &Control::relayClientClose);
    on("POST", "/peer/proxy/state", &Control::proxyState);
  }

 private:
  RelayServer& relay(const json& body) {
    const std::string name = body.value("relay", "wss");
    if (name == "wss") return wss_;
    if (name == "ws") return ws_;
    throw std::invalid_argument("unknown relay " + name);
  }

  // {"method","path","status","body","fill":{"size","byte"},"headers":[[n,v]],"delayMs",
  //  "stallAfterBodyBytes","stallMs","mode":"normal"|"cut"|"reset"}: one reply, used once.
  ServerReply queueReply(const json& body) {
    ServerReply reply = ServerReply::Json(body.value("status", 200), body.value("body", ""));
    if (body.contains("fill")) {
      const auto& fill = body.at("fill");
      reply.body.append(fill.at("size").get<std::size_t>(),
                        fill.value("byte", std::string("x")).at(0));
      reply.body += fill.value("tail", "");
    }
    for (const auto& header : body.value("headers", json::array())) {
      reply.headers.emplace_back(header.at(0).get<std::string>(), header.at(1).get<std::string>());
    }
    reply.delay = std::chrono::milliseconds(body.value("delayMs", 0));
    reply.stallAfterBodyBytes = body.value("stallAfterBodyBytes", std::size_t{0});
    reply.stall = std::chrono::milliseconds(body.value("stallMs", 0));
    const std::string mode = body.value("mode", "normal");
    if (mode == "cut") reply.mode = ServerReply::Mode::CutBody;
    if (mode == "reset") reply.mode = ServerReply::Mode::Reset;
    const std::string method = body.at("method");
    const std::string path = body.at("path");
    {
      std::lock_guard lock(mutex_);
      queuedKeys_.emplace(method, path);
    }
    controlPlane_.Queue(method, path, std::move(reply));
    return jsonReply(json::object());
  }

  // {"path"}: the requests that reached that path, in arrival order.
  ServerReply requests(const json& body) {
    const std::string path = body.at("path");
    json out = json::array();
    for (const auto& request : controlPlane_.Requests()) {
      if (request.path != path) continue;
      out.push_back({{"method", request.method},
                     {"target", request.target},
                     {"headers", headersJson(request.headers)},
                     {"body", request.body}});
    }
    return jsonReply(out);
  }

  // Forgets what earlier tests left: queued replies, recorded requests, relay sessions and the
  // close frames nobody asked for.
  ServerReply reset(const json&) {
    std::set<std::pair<std::string, std::string>> keys;
    {
      std::lock_guard lock(mutex_);
      keys.swap(queuedKeys_);
    }
    for (const auto& [method, path] : keys) controlPlane_.Reset(method, path);
    controlPlane_.ClearRequests();
    for (RelayServer* server : {&wss_, &ws_}) {
      server->Stall(false);
      server->Drop();
      server->WaitForNoSessions(std::chrono::seconds(5));
      while (server->WaitForClientClose(std::chrono::milliseconds(0))) {
      }
    }
    return jsonReply(json::object());
  }

  // {"relay","kind":"binary"|"text"|"close","size","seed","text","code","reason"}: to every
  // open session of that relay; "closeThenReset" writes the close frame and closes at once;
  // "stall" and "resume" stop and restart reading from clients.
  ServerReply relaySend(const json& body) {
    RelayServer& server = relay(body);
    const std::string kind = body.at("kind");
    if (kind == "binary") {
      server.SendBinary(
          BytePattern(body.at("size").get<std::size_t>(), body.value("seed", std::uint8_t{0})));
    } else if (kind == "text") {
      server.SendText(body.at("text").get<std::string>());
    } else if (kind == "stall" || kind == "resume") {
      server.Stall(kind == "stall");
    } else if (kind == "close") {
      server.SendClose(body.at("code").get<std::uint16_t>(), body.value("reason", ""));
    } else if (kind == "closeThenReset") {
      server.SendCloseFrameOnly(body.at("code").get<std::uint16_t>(), true);
    } else {
      return badRequest("unknown kind " + kind);
    }
    return jsonReply(json::object());
  }

  // {"relay"}: sessions, refused handshakes, the opening requests and the binary message sizes.
  ServerReply relayState(const json& body) {
    const RelayServer& server = relay(body);
    json handshakes = json::array();
    for (const auto& handshake : server.Handshakes()) {
      handshakes.push_back({{"target", handshake.target},
                            {"host", handshake.host},
                            {"headerNames", handshake.headerNames},
                            {"authorization", handshake.authorization}});
    }
    return jsonReply({{"sessions", server.Sessions()},
                      {"refused", server.RefusedHandshakes()},
                      {"handshakes", handshakes},
                      {"receivedSizes", server.ReceivedSizes()}});
  }

  // {"relay","count","timeoutMs"}: whether `count` sessions were opened in time.
  ServerReply relayWaitSessions(const json& body) {
    const bool reached =
        relay(body).WaitForSessions(body.at("count").get<std::size_t>(),
                                    std::chrono::milliseconds(body.value("timeoutMs", 5000)));
    return jsonReply({{"reached", reached}});
  }

  // {"relay","timeoutMs"}: the next session end, {"ended":false} when none came in time.
  ServerReply relayClientClose(const json& body) {
    auto close =
        relay(body).WaitForClientClose(std::chrono::milliseconds(body.value("timeoutMs", 5000)));
    if (!close) return jsonReply({{"ended", false}});
    return jsonReply({{"ended", true}, {"code", close->code}, {"reason", close->reason}});
  }

  // {}: the CONNECT targets the proxy saw and the page requests that reached the site.
  ServerReply proxyState(const json&) {
    json pages = json::array();
    for (const auto& request : sites_.PageRequests()) {
      pages.push_back({{"target", request.target}, {"headers", headersJson(request.headers)}});
    }
    return jsonReply({{"connectTargets", sites_.ConnectTargets()}, {"pages", pages}});
  }

  FakeControlPlane& controlPlane_;
  RelayServer& wss_;
  RelayServer& ws_;
  ConnectivitySites& sites_;
  std::mutex mutex_;
  std::set<std::pair<std::string, std::string>> queuedKeys_;
};

ServerReply healthy(const ServerRequest&) { return ServerReply::Json(200, R"({"status":"ok"})"); }

int run(const std::string& envFile, const sigset_t& stopSignals) {
  TestCA ca;
  TestCA stranger;
  FakeControlPlane controlPlane(ca);
  HttpsServer untrusted(stranger.Leaf(), healthy);
  HttpsServer otherName(ca.IssueLeaf("elsewhere", {"elsewhere.example"}, {}), healthy);
  EchoGateway gateway;
  const CertificateFiles relayLeaf = ca.IssueLeaf("relay", {"localhost", kDualStackHost}, {});
  RelayServer wss(RelayServerOptions{true, relayLeaf.certFile, relayLeaf.keyFile, kRelayToken,
                                     gateway.Address()});
  RelayServer ws(RelayServerOptions{false, "", "", kRelayToken, gateway.Address()});
  RelayServer untrustedRelay(RelayServerOptions{
      true, stranger.Leaf().certFile, stranger.Leaf().keyFile, kRelayToken, gateway.Address()});
  const CertificateFiles elsewhere = ca.IssueLeaf("relay-elsewhere", {"elsewhere.example"}, {});
  RelayServer otherNameRelay(RelayServerOptions{true, elsewhere.certFile, elsewhere.keyFile,
                                                kRelayToken, gateway.Address()});
  ConnectivitySites sites(ca, {"check.example"});
  Control control(controlPlane, wss, ws, sites);
  control.Install();

  const std::vector<std::pair<std::string, std::string>> env = {
      {"QUELMARIS_TEST_CA_CERT", ca.CACertFile()},
      {"QUELMARIS_TEST_API_URL", controlPlane.LocalhostURL()},
      {"QUELMARIS_TEST_UNTRUSTED_URL", untrusted.LocalhostURL()},
      {"QUELMARIS_TEST_OTHER_NAME_URL", otherName.LocalhostURL()},
      {"QUELMARIS_TEST_RELAY_URL", wss.URL("localhost")},
      {"QUELMARIS_TEST_RELAY_WS_URL", ws.URL("127.0.0.1")},
      {"QUELMARIS_TEST_UNTRUSTED_RELAY_URL", untrustedRelay.URL("localhost")},
      {"QUELMARIS_TEST_OTHER_NAME_RELAY_URL", otherNameRelay.URL("localhost")},
      {"QUELMARIS_TEST_DUAL_STACK_RELAY_URL", wss.URL(kDualStackHost)},
      {"QUELMARIS_TEST_RELAY_TOKEN", kRelayToken},
      {"QUELMARIS_TEST_PROXY_URL", sites.ProxyURL()},
  };
  PublishEnvFile(envFile, env);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return quelmaris::testsupport::ServerProgramMain(argc, argv, "net peers", run);
}
