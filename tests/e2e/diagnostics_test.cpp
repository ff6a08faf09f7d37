// doctor and diagnostics as processes against the fake control plane and the fake tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "e2e/read_only_fixture.h"

namespace quelmaris::e2e {
namespace {

using testsupport::FakeResponse;
using testsupport::ServerReply;

// Depends on the test process's effective user id, so the expected line matches whether or not the
// tests run as root.
std::string AdminLine() {
  return ::geteuid() == 0 ? "[正常] 当前终端具有管理员权限\n"
                          : "[提示] 连接和断开时需要使用管理员终端\n";
}

class DoctorCommand : public ReadOnlyCommandTest {
 protected:
  // The path is built from the fake world's ProgramFiles directory.
  std::string WireGuardLine() const {
    return "[正常] WireGuard: " + world_.ProgramFiles() + "/WireGuard/wireguard.exe\n";
  }
};

TEST_F(DoctorCommand, EverythingFine) {
  SaveSession("Alice.Smith@example.com", true, At("2099-01-01T00:00:00Z"));
  const auto before = StoreFiles();
  // Extra words after doctor change neither the output nor the status.
  auto r = Run({"doctor", "ignored", "--words"});
  EXPECT_EQ(r.out, "[正常] 控制面 HTTPS\n" + WireGuardLine() + AdminLine() +
                       "[正常] 已登录：Alice.Smith@example.com，邮箱验证=true\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  // doctor writes nothing to the store, and asks /healthz once.
  EXPECT_EQ(StoreFiles(), before);
  ASSERT_EQ(fake_.RequestsTo("GET", "/healthz").size(), 1u);
}

// Every session case only gives a hint line; none of them changes the exit status from 0.
TEST_F(DoctorCommand, SessionHints) {
  auto r = Run({"doctor"});
  EXPECT_EQ(r.out, "[正常] 控制面 HTTPS\n" + WireGuardLine() + AdminLine() + "[提示] 尚未登录\n");
  EXPECT_EQ(r.exitStatus, 0);

  SaveSession("bob@example.com", false, At("2020-01-01T00:00:00Z"));
  r = Run({"doctor"});
  EXPECT_EQ(r.out,
            "[正常] 控制面 HTTPS\n" + WireGuardLine() + AdminLine() + "[提示] 登录会话已经过期\n");
  EXPECT_EQ(r.exitStatus, 0);

  // An unreadable record counts as no session.
  std::ofstream(StoreDir() + "/session.dpapi", std::ios::binary) << "garbage";
  r = Run({"doctor"});
  EXPECT_EQ(r.out, "[正常] 控制面 HTTPS\n" + WireGuardLine() + AdminLine() + "[提示] 尚未登录\n");
  EXPECT_EQ(r.exitStatus, 0);

  // An expiry in the future in +08:00 counts as a live session, even with the email unverified.
  SaveSession("bob@example.com", false, At("2099-01-01T00:00:00+08:00"));
  r = Run({"doctor"});
  EXPECT_EQ(r.out, "[正常] 控制面 HTTPS\n" + WireGuardLine() + AdminLine() +
                       "[正常] 已登录：bob@example.com，邮箱验证=false\n");
}

TEST_F(DoctorCommand, UnhealthyControlPlaneEndsWithStatusOne) {
  fake_.Set("GET", "/healthz", ServerReply::Json(503, R"({"error":"maintenance"})"));
  auto r = Run({"doctor"});
  // The first line, newline included.
  const std::string first = r.out.substr(0, r.out.find('\n') + 1);
  EXPECT_TRUE(first.starts_with("[失败] 控制面: ")) << first;
  EXPECT_NE(first.find("503"), std::string::npos) << first;
  // A failing control plane still lets the later lines print; only the exit status becomes 1.
  EXPECT_EQ(r.out, first + WireGuardLine() + AdminLine() + "[提示] 尚未登录\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 1);

  // A 200 answer still fails when the reported status is not healthy.
  fake_.Set("GET", "/healthz", ServerReply::Json(200, R"({"status":"degraded"})"));
  r = Run({"doctor"});
  EXPECT_TRUE(r.out.starts_with("[失败] 控制面: 控制面健康状态异常\n")) << r.out;
  EXPECT_EQ(r.exitStatus, 1);
}

TEST_F(DoctorCommand, NoNetworkStillPrintsEveryLine) {
  auto env = Env();
  // Port 1 on loopback gives no answer, yet every line is still printed.
  env.Set("QUELMARIS_API_URL", "https://127.0.0.1:1");
  auto r = Run({"doctor"}, env);
  EXPECT_TRUE(r.out.starts_with("[失败] 控制面: ")) << r.out;
  EXPECT_TRUE(r.out.ends_with(WireGuardLine() + AdminLine() + "[提示] 尚未登录\n")) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 1);
}

TEST_F(DoctorCommand, MissingWireGuardEndsWithStatusOne) {
  // A fake world holding only the system tools, without WireGuard.
  testsupport::FakeWorld bare;
  bare.InstallSystemTools();
  auto env = Env();
  bare.ApplyTo(env);
  auto r = Run({"doctor"}, env);
  // A missing WireGuard alone ends with status 1.
  EXPECT_EQ(r.out, "[正常] 控制面 HTTPS\n[缺少] 官方 WireGuard for Windows\n" + AdminLine() +
                       "[提示] 尚未登录\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 1);
}

class DiagnosticsCommand : public ReadOnlyCommandTest {
 protected:
  // The report with its member order kept.
  nlohmann::ordered_json Report(const testsupport::ProgramResult& r) {
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with("}\n"));
    try {
      // ordered_json keeps members in the order printed, so the key order can be checked.
      return nlohmann::ordered_json::parse(r.out);
    } catch (const std::exception& e) {
      // A parse failure is recorded and an empty value returned, so the test's later checks fail
      // instead of throwing.
      ADD_FAILURE() << e.what() << "\n" << r.out;
      return {};
    }
  }
  static std::vector<std::string> Keys(const nlohmann::ordered_json& json) {
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    return keys;
  }
  void SaveFormalConnection() const {
    cli::ConnectionState state;
    state.RegionID = "hk";
    state.DeviceID = "dev-secret-id-77";
    state.ConfigurationID = "cfg-1";
    // The connection times carry an offset and a fraction, to check conversion to UTC.
    state.ConnectedAt = At("2026-03-01T18:00:00.25+08:00");
    state.ExpiresAt = At("2026-03-01T11:00:00Z");
    state.Transport = "udp";
    SaveConnection(state);
    cli::Identity identity{SecretBytes("cHEiozF0YP2uCRmtq3QskbO0FLVpfXKoMqAgvCVljv=="), kPeer,
                           "dev-secret-id-77"};
    ASSERT_EQ(Store().Save(cli::kIdentityRecord, identity), std::nullopt);
  }
};

TEST_F(DiagnosticsCommand, FullReportInOrderWithoutSecrets) {
  SaveSession("alice.smith@example.com", true, At("2099-06-07T08:09:10.5+02:00"));
  SaveFormalConnection();
  TunnelRunning();
  // The tab-separated peer lines give 1234 received and 5678 sent bytes, and a handshake at
  // 1767225600 seconds since the epoch, which is 2026-01-01T00:00:00Z.
  world_.Scenario()["wg"] = {{"transfer", std::string(kPeer) + "\t1234\t5678\n"},
                             {"latestHandshakes", std::string(kPeer) + "\t1767225600\n"}};
  world_.WriteScenario();
  const auto before = StoreFiles();

  auto r = Run({"diagnostics"});
  auto report = Report(r);
  // Keys appear in this fixed order whenever all of them are present.
  EXPECT_EQ(Keys(report),
            (std::vector<std::string>{"generatedAt",      "clientVersion",    "toolchainVersion",
                                      "operatingSystem",  "architecture",     "administrator",
                                      "apiHealthy",       "wireGuardFound",   "wireGuardRunning",
                                      "authenticated",    "maskedEmail",      "emailVerified",
                                      "sessionExpiresAt", "connectionRegion", "connectedAt",
                                      "configExpiresAt",  "receiveBytes",     "sendBytes",
                                      "latestHandshake",  "regions",          "notes"}));
  EXPECT_TRUE(report["generatedAt"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(report["clientVersion"], "1.0.36");
  EXPECT_FALSE(report["toolchainVersion"].get<std::string>().empty());
  EXPECT_EQ(report["operatingSystem"], "windows");
  EXPECT_EQ(report["architecture"], "amd64");
  EXPECT_EQ(report["administrator"], ::geteuid() == 0);
  EXPECT_EQ(report["apiHealthy"], true);
  EXPECT_EQ(report["wireGuardFound"], true);
  EXPECT_EQ(report["wireGuardRunning"], true);
  EXPECT_EQ(report["authenticated"], true);
  // Only the first character of the local part is kept, followed by "***" and the domain.
  EXPECT_EQ(report["maskedEmail"], "a***@example.com");
  EXPECT_EQ(report["emailVerified"], true);
  // 08:09:10.5 at +02:00 becomes 06:09:10.5 UTC, the fraction kept.
  EXPECT_EQ(report["sessionExpiresAt"], "2099-06-07T06:09:10.5Z");
  EXPECT_EQ(report["connectionRegion"], "hk");
  // 18:00:00.25 at +08:00 becomes 10:00:00.25 UTC.
  EXPECT_EQ(report["connectedAt"], "2026-03-01T10:00:00.25Z");
  EXPECT_EQ(report["configExpiresAt"], "2026-03-01T11:00:00Z");
  EXPECT_EQ(report["receiveBytes"], 1234);
  EXPECT_EQ(report["sendBytes"], 5678);
  // Converted to UTC although the tools report it in the local zone.
  EXPECT_EQ(report["latestHandshake"], "2026-01-01T00:00:00Z");
  ASSERT_EQ(report["regions"].size(), 2u);
  EXPECT_EQ(report["regions"][0]["id"], "hk");
  EXPECT_EQ(report["notes"],
            nlohmann::ordered_json::array(
                {"报告不包含密码、访问令牌、WireGuard 私钥或设备公钥。", "邮箱地址已经脱敏。"}));

  // None of the token, the full email, the peer key, the private key or the device id appears
  // anywhere in the output.
  for (const std::string& secret :
       {std::string(kToken), std::string("alice.smith@example.com"), std::string(kPeer),
        std::string("cHEiozF0YP2uCRmtq3QskbO0FLVpfXKoMqAgvCVljv=="),
        std::string("dev-secret-id-77")}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << "the report contains a secret";
  }
  // The public list: no token is sent.
  auto regionRequests = fake_.RequestsTo("GET", "/v1/regions");
  ASSERT_EQ(regionRequests.size(), 1u);
  EXPECT_EQ(regionRequests[0].Header("Authorization"), std::nullopt);
  // diagnostics leaves the store untouched.
  EXPECT_EQ(StoreFiles(), before);
}

TEST_F(DiagnosticsCommand, IndentedLikeWriteJson) {
  auto r = Run({"diagnostics"});
  // Two-space indentation, with a newline after the closing brace.
  EXPECT_TRUE(r.out.starts_with("{\n  \"generatedAt\": \"")) << r.out;
  EXPECT_NE(r.out.find("\n  \"clientVersion\": \"1.0.36\",\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(
      "  \"notes\": [\n    \"报告不包含密码、访问令牌、WireGuard 私钥或设备公钥。\",\n"
      "    \"邮箱地址已经脱敏。\"\n  ]\n}\n"))
      << r.out;
}

TEST_F(DiagnosticsCommand, NothingAvailable) {
  testsupport::FakeWorld bare;
  bare.InstallSystemTools();
  auto env = Env();
  bare.ApplyTo(env);
  // No control plane and no WireGuard: each failure adds its own error key to the report.
  env.Set("QUELMARIS_API_URL", "https://127.0.0.1:1");
  auto report = Report(Run({"diagnostics"}, env));
  // authenticated and emailVerified still appear as false, while maskedEmail, connectionRegion,
  // the byte counts and regions are left out.
  EXPECT_EQ(Keys(report), (std::vector<std::string>{
                              "generatedAt", "clientVersion", "toolchainVersion", "operatingSystem",
                              "architecture", "administrator", "apiHealthy", "apiError",
                              "wireGuardFound", "wireGuardRunning", "wireGuardError",
                              "authenticated", "emailVerified", "sessionExpiresAt", "connectedAt",
                              "configExpiresAt", "latestHandshake", "regionError", "notes"}));
  EXPECT_EQ(report["apiHealthy"], false);
  EXPECT_FALSE(report["apiError"].get<std::string>().empty());
  EXPECT_FALSE(report["regionError"].get<std::string>().empty());
  EXPECT_EQ(report["wireGuardError"], "未找到官方 WireGuard for Windows");
  for (const char* key :
       {"sessionExpiresAt", "connectedAt", "configExpiresAt", "latestHandshake"}) {
    // Times that are not known are printed as the zero time 0001-01-01T00:00:00Z.
    EXPECT_EQ(report[key], "0001-01-01T00:00:00Z") << key;
  }
  EXPECT_EQ(report["notes"].size(), 2u);
}

TEST_F(DiagnosticsCommand, ExpiredSessionAndStoppedTunnel) {
  SaveSession("alice@example.com", true, At("2020-01-01T00:00:00Z"));
  world_.SetServiceState("STOPPED");
  auto report = Report(Run({"diagnostics"}));
  EXPECT_EQ(report["authenticated"], false);
  EXPECT_FALSE(report.contains("maskedEmail"));
  EXPECT_EQ(report["emailVerified"], false);
  // An expired session reports the zero time, not its stored 2020 expiry.
  EXPECT_EQ(report["sessionExpiresAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(report["wireGuardFound"], true);
  EXPECT_EQ(report["wireGuardRunning"], false);
  for (const char* key : {"receiveBytes", "sendBytes", "wireGuardError", "connectionRegion"}) {
    EXPECT_FALSE(report.contains(key)) << key;
  }
  EXPECT_EQ(report["latestHandshake"], "0001-01-01T00:00:00Z");
  // With the tunnel stopped, wg.exe is never asked, so there are no byte counts.
  EXPECT_TRUE(world_.CallsOf("wg.exe").empty());
}

TEST_F(DiagnosticsCommand, RunningTunnelWithoutHandshakeAndUnmaskableEmail) {
  SaveSession("no-at-sign", false, At("2099-01-01T00:00:00Z"));
  TunnelRunning();
  world_.Scenario()["wg"] = {{"transfer", std::string(kPeer) + "\t10\t0\n"},
                             {"latestHandshakes", std::string(kPeer) + "\t0\n"}};
  world_.WriteScenario();
  auto report = Report(Run({"diagnostics"}));
  EXPECT_EQ(report["authenticated"], true);
  // An email without "@" is left out instead of masked.
  EXPECT_FALSE(report.contains("maskedEmail"));
  EXPECT_EQ(report["receiveBytes"], 10);
  // A handshake time of 0 seconds becomes the zero time.
  EXPECT_FALSE(report.contains("sendBytes"));  // left out when 0
  EXPECT_EQ(report["latestHandshake"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(report.contains("wireGuardError"));
}

TEST_F(DiagnosticsCommand, HandshakeBeyondTheYear9999IsNone) {
  TunnelRunning();
  world_.Scenario()["wg"] = {{"transfer", std::string(kPeer) + "\t10\t0\n"},
                             {"latestHandshakes", std::string(kPeer) + "\t9223372036854775807\n"}};
  world_.WriteScenario();
  auto result = Run({"diagnostics"});
  EXPECT_EQ(result.exitStatus, 0);
  auto report = Report(result);
  EXPECT_EQ(report["latestHandshake"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(report["receiveBytes"], 10);
}

TEST_F(DiagnosticsCommand, StatisticsErrorAndEmptyRegionList) {
  TunnelRunning();
  world_.Answer("wg.exe", {"show", "QuelmarisVPN", "transfer"}, {FakeResponse::Failure(1)});
  fake_.Configure([](testsupport::FakeScenario& s) { s.regions = "[]"; });
  auto report = Report(Run({"diagnostics"}));
  EXPECT_EQ(report["wireGuardRunning"], true);
  // A failing transfer query is reported with its exit status while the tunnel still counts as
  // running.
  EXPECT_EQ(report["wireGuardError"], "读取 WireGuard 流量: exit status 1");
  // An empty region list gives neither regions nor regionError.
  EXPECT_FALSE(report.contains("regions"));
  EXPECT_FALSE(report.contains("regionError"));
}

}  // namespace
}  // namespace quelmaris::e2e
