// Each control-plane fault at each control-plane step of connect, heartbeat and disconnect:
// what the user sees, and that the disconnect that follows leaves nothing behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/connect_fixture.h"

namespace quelmaris::e2e {
namespace {

using testsupport::ServerReply;

// Four ways a control-plane reply can go wrong: a 500 with the JSON error envelope, a 500 without
// one, a success whose body is cut short, and a connection reset after the request has arrived.
enum class Fault { ServerErrorWithEnvelope, ServerErrorBare, CutBody, ResetAfterRequest };

// Short label used in parameterised test names and dump file names, so it must stay letters and
// digits only; the final return is reached only by a value outside the four enumerators.
std::string FaultName(Fault fault) {
  switch (fault) {
    case Fault::ServerErrorWithEnvelope:
      return "500Envelope";
    case Fault::ServerErrorBare:
      return "500Bare";
    case Fault::CutBody:
      return "CutBody";
    case Fault::ResetAfterRequest:
      return "Reset";
  }
  return "?";
}

// Builds the reply the fake control plane sends for a fault, installed by the test on one method
// and path.
ServerReply Reply(Fault fault) {
  switch (fault) {
    case Fault::ServerErrorWithEnvelope:
      return ServerReply::Json(500, R"({"error":{"code":"internal_error","message":"boom"}})");
    case Fault::ServerErrorBare: {
      // HTML body and a text/html type leave no envelope to read, which is why the matching error
      // text shows an empty code in "()".
      ServerReply reply = ServerReply::Json(500, "<html>Internal Server Error</html>");
      reply.headers = {{"Content-Type", "text/html"}};
      return reply;
    }
    case Fault::CutBody: {
      // The status is 200 but the body stops inside a literal and the CutBody mode ends the
      // transfer early, so the client reports a partial transfer rather than a status.
      ServerReply reply = ServerReply::Json(200, R"({"id":"x","ready":tr)");
      reply.mode = ServerReply::Mode::CutBody;
      return reply;
    }
    case Fault::ResetAfterRequest: {
      // A Reset reply needs no status or body: the mode alone makes the server drop the
      // connection.
      ServerReply reply;
      reply.mode = ServerReply::Mode::Reset;
      return reply;
    }
  }
  return {};
}

// One case: which command meets which fault at which request, and the exact exit status and output
// expected.
struct Row {
  std::string command;  // "connect", "heartbeat" or "disconnect"
  std::string step;     // for the test's name
  std::string method;
  std::string path;
  Fault fault;
  int exitStatus;
  std::string out;  // exactly what the command wrote; "{URL}" stands for the control plane's
  std::string err;
  // Whether the control plane may still hold an allocation afterwards: one it took the request
  // for (a real server may have made it before the reset or the cut) and nobody revoked.
  bool allocationMayRemain = false;
};

// Lets gtest print a row in failure messages as command, step and fault.
std::ostream& operator<<(std::ostream& o, const Row& row) {
  return o << row.command << " " << row.step << " " << FaultName(row.fault);
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class FaultWorldTest : public ConnectTest, public ::testing::WithParamInterface<Row> {
 protected:
  // Names of the entries left in the runtime folder; the error_code overload turns a missing
  // folder into an empty list instead of an exception.
  std::vector<std::string> RuntimeFiles() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(RuntimeDir(), ignored)) {
      names.push_back(entry.path().filename());
    }
    return names;
  }
  // Walks every request the control plane received; those in [faultFrom, faultTo) to the row's
  // method and path got the fault.
  bool AllocationMayRemain(const Row& row, std::size_t faultFrom, std::size_t faultTo) const {
    const auto requests = fake_.Requests();
    // True while the last allocation request may have produced an allocation that no answered
    // revocation has since removed.
    bool open = false;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto& request = requests[i];
      const bool faulted =
          i >= faultFrom && i < faultTo && request.method == row.method && request.path == row.path;
      // Only a 500 proves the server made nothing; after a reset or a cut body the allocation may
      // exist.
      const bool refused = faulted && (row.fault == Fault::ServerErrorWithEnvelope ||
                                       row.fault == Fault::ServerErrorBare);
      // A cut body still carried the success status.
      const bool answered = !faulted || row.fault == Fault::CutBody;
      if (request.method == "POST" && request.path == "/v1/tunnel-configurations" && !refused) {
        open = true;
      }
      // Any answered DELETE under the configurations path closes the allocation, whichever device
      // it names.
      if (request.method == "DELETE" && request.path.starts_with("/v1/tunnel-configurations/") &&
          answered) {
        open = false;
      }
    }
    return open;
  }
};

TEST_P(FaultWorldTest, WhatTheUserSeesAndWhatIsLeft) {
  const Row& row = GetParam();
  std::vector<std::string> connect = {"connect", "--region=hk", "--allow-default-route"};
  // Choosing a route makes connect wait for that route to become ready, the step this row faults.
  if (row.step == "routeReady") connect.push_back("--route=sz-1");
  // Heartbeat and disconnect rows need a working connection first, made before the fault is
  // installed.
  if (row.command != "connect") {
    auto first = Run(connect);
    ASSERT_EQ(first.exitStatus, 0) << first.err;
  }
  // Without a running tunnel, heartbeat only says that the device is online.
  if (row.step == "device") world_.SetServiceState("");
  fake_.Set(row.method, row.path, Reply(row.fault));
  // The request count before and after the command under test brackets exactly the requests that
  // met the fault, so neither the earlier connect nor the cleanup disconnect is counted as
  // faulted.
  const std::size_t faultFrom = fake_.Requests().size();
  auto r = Run(row.command == "connect" ? connect : std::vector<std::string>{row.command});
  const std::size_t faultTo = fake_.Requests().size();
  // When this variable names a folder, each row's exit status, stdout and stderr are written
  // there, separated by "---", for inspecting real output.
  if (const char* dump = std::getenv("QUELMARIS_FAULT_WORLD_DUMP")) {
    std::ofstream(std::string(dump) + "/" + row.command + "-" + row.step + "-" +
                  FaultName(row.fault))
        << r.exitStatus << "\n---\n"
        << r.out << "---\n"
        << r.err;
  }
  EXPECT_EQ(r.exitStatus, row.exitStatus) << r.err;
  EXPECT_EQ(r.out, ReplaceAll(row.out, "{URL}", fake_.URL()));
  EXPECT_EQ(r.err, ReplaceAll(row.err, "{URL}", fake_.URL()));
  // Guards against a row whose path is never requested, which would pass without testing anything.
  EXPECT_FALSE(fake_.RequestsTo(row.method, row.path).empty()) << "the fault was never met";

  // The control plane is well again; the user cleans up.
  fake_.Reset(row.method, row.path);
  // Whatever the fault left, one disconnect with a healthy control plane must stop the tunnel,
  // remove routes and helpers, empty the runtime folder and delete the record.
  auto cleanup = Run({"disconnect"});
  EXPECT_EQ(cleanup.exitStatus, 0) << cleanup.err;
  EXPECT_EQ(world_.ServiceState(), "");
  EXPECT_TRUE(world_.Routes().empty());
  EXPECT_TRUE(Helpers().empty());
  EXPECT_EQ(RuntimeFiles(), std::vector<std::string>{});
  EXPECT_FALSE(Connection().has_value());
  // Example: a disconnect row faulted with 500 leaves the connect's allocation open, then the
  // cleanup disconnect's answered DELETE closes it, so the expectation is false.
  EXPECT_EQ(AllocationMayRemain(row, faultFrom, faultTo), row.allocationMayRemain);
}

const std::string kStarted = "隧道已经启动，正在等待首次安全握手……\n";
// The same instant as the heartbeat's expiry, 2099-01-01T01:00:00Z, shown at +08:00.
const std::string kConnected = "VPN 已连接：地区=hk，配置有效期至 2099-01-01T09:00:00+08:00\n";
const std::string kHeartbeat =
    "{\n  \"expiresAt\": \"2099-01-01T01:00:00Z\",\n  \"online\": true,\n  \"vpnConnected\": "
    "true\n}\n";
const std::string kDisconnected = "VPN 已断开。\n";
const std::string kRefusedEnvelope = "控制面返回 HTTP 500 (internal_error)";
// A bare 500 carries no error code, so the parentheses stay empty.
const std::string kRefusedBare = "控制面返回 HTTP 500 ()";
const std::string kCut =
    "解析控制面响应: Transferred a partial file: transfer closed with 1000 bytes remaining to read";
// The word is the method as the client's error text spells it, such as "Post".
std::string ResetText(const std::string& word, const std::string& path) {
  return "连接控制面: " + word + " \"{URL}" + path +
         "\": Failure when receiving data from the peer: Recv failure: Connection reset by peer";
}
// The form in which a failing command writes its last error line to stderr.
std::string Fatal(const std::string& text) { return "错误： " + text + "\n"; }

// Eight steps times four faults gives 32 rows; the device, configuration and route ids are those
// the fixture's fake control plane hands out.
std::vector<Row> Rows() {
  using F = Fault;
  const std::string issue = "/v1/tunnel-configurations";
  const std::string ready = "/v1/tunnel-configurations/cfg-2/ready";
  const std::string report = "/v1/devices/dev-1/diagnostics";
  const std::string reportHint = "提示：线路联网结果暂时无法上报： ";
  const std::string deviceBeat = "/v1/devices/dev-1/heartbeat";
  const std::string tunnelBeat = "/v1/tunnel-configurations/cfg-2/heartbeat";
  const std::string revoke = "/v1/tunnel-configurations/dev-1";
  // Every reply but a ready one counts as not ready yet, until the 6 s wait is over.
  const std::string kRouteWait = "正在等待所选中转线路生效……\n";
  const std::string kRouteTimeout = "线路节点同步超时，已停止本次连接并自动避开该线路";
  // Same text as the revoke warning the disconnect tests expect.
  const std::string revokeHint =
      "提示：本机 VPN 已断开，但服务器隧道撤销暂时失败，将由网关自动过期回收： ";
  return {
      {"connect", "devices", "GET", "/v1/devices", F::ServerErrorWithEnvelope, 1, "",
       Fatal(kRefusedEnvelope)},
      {"connect", "devices", "GET", "/v1/devices", F::ServerErrorBare, 1, "", Fatal(kRefusedBare)},
      {"connect", "devices", "GET", "/v1/devices", F::CutBody, 1, "", Fatal(kCut)},
      {"connect", "devices", "GET", "/v1/devices", F::ResetAfterRequest, 1, "",
       Fatal(ResetText("Get", "/v1/devices"))},
      {"connect", "enroll", "POST", "/v1/devices", F::ServerErrorWithEnvelope, 1, "",
       Fatal(kRefusedEnvelope)},
      {"connect", "enroll", "POST", "/v1/devices", F::ServerErrorBare, 1, "", Fatal(kRefusedBare)},
      {"connect", "enroll", "POST", "/v1/devices", F::CutBody, 1, "", Fatal(kCut)},
      {"connect", "enroll", "POST", "/v1/devices", F::ResetAfterRequest, 1, "",
       Fatal(ResetText("Post", "/v1/devices"))},
      {"connect", "issue", "POST", issue, F::ServerErrorWithEnvelope, 1, "",
       Fatal(kRefusedEnvelope)},
      {"connect", "issue", "POST", issue, F::ServerErrorBare, 1, "", Fatal(kRefusedBare)},
      // The server took the request: a real one may have made the allocation, and connect,
      // which never learnt of it, does not revoke it.
      {"connect", "issue", "POST", issue, F::CutBody, 1, "", Fatal(kCut), true},
      {"connect", "issue", "POST", issue, F::ResetAfterRequest, 1, "",
       Fatal(ResetText("Post", issue)), true},
      {"connect", "routeReady", "GET", ready, F::ServerErrorWithEnvelope, 1, kRouteWait,
       Fatal(kRouteTimeout)},
      {"connect", "routeReady", "GET", ready, F::ServerErrorBare, 1, kRouteWait,
       Fatal(kRouteTimeout)},
      {"connect", "routeReady", "GET", ready, F::CutBody, 1, kRouteWait, Fatal(kRouteTimeout)},
      {"connect", "routeReady", "GET", ready, F::ResetAfterRequest, 1, kRouteWait,
       Fatal(kRouteTimeout)},
      {"connect", "report", "POST", report, F::ServerErrorWithEnvelope, 0, kStarted + kConnected,
       reportHint + kRefusedEnvelope + "\n"},
      {"connect", "report", "POST", report, F::ServerErrorBare, 0, kStarted + kConnected,
       reportHint + kRefusedBare + "\n"},
      // The report needs no reply body: the status alone counts.
      {"connect", "report", "POST", report, F::CutBody, 0, kStarted + kConnected, ""},
      {"connect", "report", "POST", report, F::ResetAfterRequest, 0, kStarted + kConnected,
       reportHint + ResetText("Post", report) + "\n"},
      {"heartbeat", "device", "POST", deviceBeat, F::ServerErrorWithEnvelope, 1, "",
       Fatal(kRefusedEnvelope)},
      {"heartbeat", "device", "POST", deviceBeat, F::ServerErrorBare, 1, "", Fatal(kRefusedBare)},
      {"heartbeat", "device", "POST", deviceBeat, F::CutBody, 0,
       "{\n  \"online\": true,\n  \"vpnConnected\": false\n}\n", ""},
      {"heartbeat", "device", "POST", deviceBeat, F::ResetAfterRequest, 1, "",
       Fatal(ResetText("Post", deviceBeat))},
      {"heartbeat", "tunnel", "POST", tunnelBeat, F::ServerErrorWithEnvelope, 1, "",
       Fatal(kRefusedEnvelope)},
      {"heartbeat", "tunnel", "POST", tunnelBeat, F::ServerErrorBare, 1, "", Fatal(kRefusedBare)},
      {"heartbeat", "tunnel", "POST", tunnelBeat, F::CutBody, 1, "", Fatal(kCut)},
      {"heartbeat", "tunnel", "POST", tunnelBeat, F::ResetAfterRequest, 1, "",
       Fatal(ResetText("Post", tunnelBeat))},
      // The revocation the first disconnect owes is made by the next one.
      {"disconnect", "revoke", "DELETE", revoke, F::ServerErrorWithEnvelope, 0, kDisconnected,
       revokeHint + kRefusedEnvelope + "\n"},
      {"disconnect", "revoke", "DELETE", revoke, F::ServerErrorBare, 0, kDisconnected,
       revokeHint + kRefusedBare + "\n"},
      {"disconnect", "revoke", "DELETE", revoke, F::CutBody, 0,
       "服务器隧道分配已撤销。\n" + kDisconnected, ""},
      {"disconnect", "revoke", "DELETE", revoke, F::ResetAfterRequest, 0, kDisconnected,
       revokeHint + ResetText("Delete", revoke) + "\n"},
  };
}

// Names join command, step and fault with underscores, such as connect_issue_Reset; each triple
// occurs once, so the names stay unique as gtest requires.
INSTANTIATE_TEST_SUITE_P(EachStep, FaultWorldTest, ::testing::ValuesIn(Rows()),
                         [](const auto& info) {
                           return info.param.command + "_" + info.param.step + "_" +
                                  FaultName(info.param.fault);
                         });

}  // namespace
}  // namespace quelmaris::e2e
