/*
 * Implements the doctor and diagnostics commands, plus the compiler-version and email-masking
 * helpers the report uses. doctor prints one line per check and ends with status 1 after all lines
 * when the control plane or WireGuard check failed. diagnostics gathers the same facts, plus the
 * region list, tunnel counters and the stored connection record, into one indented JSON report. A
 * failing check becomes an error string inside the report. Only failing to encode or write the
 * report ends the process, through fatal.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "build_config.h"
#include "cli/connection_records.h"
#include "cli/console.h"
#include "cli/diagnostics.h"
#include "cli/read_only_commands.h"
#include "cli/session.h"
#include "controlplane/client.h"
#include "controlplane/records.h"
#include "securestore/store.h"
#include "sys/console_io.h"
#include "wireguard/tools.h"

namespace quelmaris::cli {
namespace {

// Two levels, so that the version macros expand to their numbers before being stringified.
#define QUELMARIS_STRINGIFY_(x) #x
#define QUELMARIS_STRINGIFY(x) QUELMARIS_STRINGIFY_(x)

// The program is built for 64-bit Windows; the names match the client's user agent.
constexpr const char* kOperatingSystem = "windows";
constexpr const char* kArchitecture = "amd64";

// Both notes are written as they stand into the report's "notes" array.
constexpr const char* kNoSecretsNote = "报告不包含密码、访问令牌、WireGuard 私钥或设备公钥。";
constexpr const char* kMaskedEmailNote = "邮箱地址已经脱敏。";

// Ends the process with status 1 after the results already written, without an error line.
[[noreturn]] void exitFailed() {
  // Both the C++ stream and the C buffer are flushed because _Exit skips the flushing exit would
  // do, so buffered result lines would otherwise be lost.
  std::cout.flush();
  std::fflush(stdout);
  std::_Exit(1);
}

// Optional text members are left out rather than written as "", so a missing key means there was
// nothing to report.
void addUnlessEmpty(JsonValue& json, const char* key, const std::string& value) {
  if (!value.empty()) json.Add(key, value);
}

}  // namespace

std::string toolchainVersion() {
#if defined(__clang__)
  std::string name = "clang++ " QUELMARIS_STRINGIFY(__clang_major__) "." QUELMARIS_STRINGIFY(
      __clang_minor__) "." QUELMARIS_STRINGIFY(__clang_patchlevel__);
#elif defined(__GNUC__)
  std::string name = "g++ " QUELMARIS_STRINGIFY(__GNUC__) "." QUELMARIS_STRINGIFY(
      __GNUC_MINOR__) "." QUELMARIS_STRINGIFY(__GNUC_PATCHLEVEL__);
#else
  std::string name = "c++";
#endif
#if defined(__MINGW64__)
  name = "mingw-w64 " + name;
#endif
  return name;
}

std::string maskEmail(std::string_view email) {
  const std::string_view trimmed = TrimSpace(email);
  const std::size_t at = trimmed.rfind('@');
  if (at == std::string_view::npos || at == 0 || at == trimmed.size() - 1) return "";
  const DecodedRune first = DecodeRune(trimmed);
  std::string masked;
  if (first.valid) {
    masked.assign(trimmed.substr(0, first.size));
  } else {
    AppendRune(masked, U'\uFFFD');
  }
  masked += "***@";
  masked += trimmed.substr(at + 1);
  return masked;
}

void doctor(const CommandEnv& env, const std::vector<std::string>&) {
  // Only the control-plane and WireGuard checks set this; the administrator and session lines are
  // hints and never change the status.
  bool failed = false;

  if (auto err = env.client.Health(env.ctx)) {
    printLine("[失败] 控制面: " + err->Text());
    failed = true;
  } else {
    printLine("[正常] 控制面 HTTPS");
  }

  if (auto tools = wireguard::Locate()) {
    printLine("[正常] WireGuard: " + tools->WireGuardExe);
  } else {
    printLine("[缺少] 官方 WireGuard for Windows");
    failed = true;
  }

  printLine(wireguard::IsAdministrator() ? "[正常] 当前终端具有管理员权限"
                                         : "[提示] 连接和断开时需要使用管理员终端");

  // The user's own terminal: the address is shown as stored.
  controlplane::Session session;
  // None of the session outcomes sets failed, so a signed-out user still gets status 0 when both
  // checks pass.
  switch (readSession(env.store, session)) {
    case SessionState::Missing:
      printLine("[提示] 尚未登录");
      break;
    case SessionState::Expired:
      printLine("[提示] 登录会话已经过期");
      break;
    case SessionState::NoToken:
    case SessionState::Valid:
      printLine("[正常] 已登录：" + session.Account.Email +
                "，邮箱验证=" + (session.Account.EmailVerified ? "true" : "false"));
      break;
  }

  // Checked after every line is printed, so one failure does not hide the remaining checks.
  if (failed) exitFailed();
}

void diagnostics(const CommandEnv& env, const std::vector<std::string>&) {
  // Taken once before any check, so the timestamp marks when gathering began.
  const Time generatedAt = Time::Now().UTC();
  const bool administrator = wireguard::IsAdministrator();

  std::string apiError;
  // Invoked at once so apiHealthy can be const while the error text is captured into apiError.
  const bool apiHealthy = [&] {
    auto err = env.client.Health(env.ctx);
    if (err) apiError = err->Text();
    return !err;
  }();

  // The public list: no access token is sent.
  std::string regionError;
  controlplane::List<controlplane::Region> regions;
  // A failed fetch is kept as regionError instead of stopping the report.
  if (auto list = env.client.Regions(env.ctx)) {
    regions = std::move(*list);
  } else {
    regionError = list.error().Text();
  }

  bool wireGuardFound = false;
  bool wireGuardRunning = false;
  std::string wireGuardError;
  std::uint64_t receiveBytes = 0;
  std::uint64_t sendBytes = 0;
  // Stays default-constructed when there is no handshake, and is written to the report that way.
  Time latestHandshake;
  // Statistics are asked for only when Locate succeeded and the service runs, so at most one of
  // the two stages writes wireGuardError.
  if (auto tools = wireguard::Locate(); !tools) {
    wireGuardError = tools.error().Text();
  } else {
    wireGuardFound = true;
    wireGuardRunning = tools->Running();
    if (wireGuardRunning) {
      if (auto stats = tools->Statistics(); !stats) {
        wireGuardError = stats.error().Text();
      } else {
        receiveBytes = stats->ReceiveBytes;
        sendBytes = stats->SendBytes;
        if (stats->HasLatestHandshake) latestHandshake = stats->LatestHandshake.UTC();
      }
    }
  }

  bool authenticated = false;
  std::string maskedEmail;
  bool emailVerified = false;
  Time sessionExpiresAt;
  // An unexpired session counts as signed in here even without a token.
  if (controlplane::Session session; readSession(env.store, session) >= SessionState::NoToken) {
    authenticated = true;
    // Masked here, unlike doctor, because the report is meant to be passed on.
    maskedEmail = maskEmail(session.Account.Email);
    emailVerified = session.Account.EmailVerified;
    sessionExpiresAt = session.ExpiresAt.UTC();
  }

  std::string connectionRegion;
  Time connectedAt;
  Time configExpiresAt;
  // When no record loads, the three times stay default-constructed and are still written.
  if (ConnectionState state; env.store.TryLoad(kConnectionRecord, state)) {
    connectionRegion = state.RegionID;
    connectedAt = state.ConnectedAt.UTC();
    configExpiresAt = state.ExpiresAt.UTC();
  }

  JsonValue report = JsonValue::Object();
  report.Add("generatedAt", generatedAt)
      .Add("clientVersion", QUELMARIS_VERSION)
      .Add("toolchainVersion", toolchainVersion())
      .Add("operatingSystem", kOperatingSystem)
      .Add("architecture", kArchitecture)
      .Add("administrator", administrator)
      .Add("apiHealthy", apiHealthy);
  addUnlessEmpty(report, "apiError", apiError);
  report.Add("wireGuardFound", wireGuardFound).Add("wireGuardRunning", wireGuardRunning);
  addUnlessEmpty(report, "wireGuardError", wireGuardError);
  report.Add("authenticated", authenticated);
  addUnlessEmpty(report, "maskedEmail", maskedEmail);
  report.Add("emailVerified", emailVerified).Add("sessionExpiresAt", sessionExpiresAt);
  addUnlessEmpty(report, "connectionRegion", connectionRegion);
  report.Add("connectedAt", connectedAt).Add("configExpiresAt", configExpiresAt);
  // Zero counters are omitted, which is also what happens when WireGuard is not running.
  if (receiveBytes != 0) report.Add("receiveBytes", receiveBytes);
  if (sendBytes != 0) report.Add("sendBytes", sendBytes);
  report.Add("latestHandshake", latestHandshake);
  // Written only when the list arrived and has entries; a failed fetch appears as regionError
  // instead.
  if (regions && !regions->empty()) report.Add("regions", controlplane::ListToJson(regions));
  addUnlessEmpty(report, "regionError", regionError);
  report.Add("notes", JsonValue(JsonValue::Array{kNoSecretsNote, kMaskedEmailNote}));

  // The report is encoded first and then written in one call with its line feed. Errors from
  // either step are wrapped with the report's context. errno is read right after the failed write,
  // before anything else can change it.
  auto encoded = EncodeJson(report, JsonStyle::Indented);
  if (!encoded) fatal(Error::Wrap("输出诊断报告", std::move(encoded.error())));
  encoded->push_back('\n');
  if (!sys::WriteStandard(sys::StandardStream::Output, *encoded)) {
    fatal(Error::Wrap(
        "输出诊断报告",
        Error::FromSystem(std::error_code(errno, std::generic_category()), "写入标准输出")));
  }
}

}  // namespace quelmaris::cli
