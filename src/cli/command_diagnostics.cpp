/*
 * Builds the diagnostics report. It checks the API's health, fetches the public region list, asks
 * the WireGuard tools for their state and traffic, reads the stored session and connection record,
 * and prints one indented JSON object. A check that fails puts its error text in the report and
 * does not stop the command; only a failed write of the report ends the command through fatal.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "build_config.h"
#include "cli/commands.h"
#include "cli/connection_records.h"
#include "cli/console.h"
#include "cli/diagnostics.h"
#include "cli/session.h"
#include "controlplane/client.h"
#include "controlplane/records.h"
#include "securestore/store.h"
#include "wireguard/tools.h"

namespace quelmaris::cli {
namespace {

// The program is built for 64-bit Windows; the names match the client's user agent.
constexpr const char* kOperatingSystem = "windows";
constexpr const char* kArchitecture = "amd64";

// Both notes go into every report under "notes".
constexpr const char* kNoSecretsNote = "报告不包含密码、访问令牌、WireGuard 私钥或设备公钥。";
constexpr const char* kMaskedEmailNote = "邮箱地址已经脱敏。";

}  // namespace

void diagnosticsCommand(const CommandEnv& env, const std::vector<std::string>&) {
  const Time generatedAt = Time::Now().UTC();
  const bool administrator = wireguard::IsAdministrator();

  std::string apiError;
  // Runs once, on the spot; the result is true only when Health returned no error, and the error's
  // text is kept for apiError.
  const bool apiHealthy = [&] {
    auto err = env.client.Health(env.ctx);
    if (err) apiError = err->Text();
    return !err;
  }();

  // The public list: no access token is sent.
  std::string regionError;
  controlplane::List<controlplane::Region> regions;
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
  // Stays at its default when no handshake is known, and is added to the report all the same.
  Time latestHandshake;
  // Without located tools both flags stay false; statistics are asked for only while the tunnel
  // runs.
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
    maskedEmail = maskEmail(session.Account.Email);
    emailVerified = session.Account.EmailVerified;
    sessionExpiresAt = session.ExpiresAt.UTC();
  }

  std::string connectionRegion;
  Time connectedAt;
  Time configExpiresAt;
  // Without a connection record, the region stays empty and both times stay at their defaults.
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
  // Texts appear only when non-empty, but booleans and times are always added, even at their
  // defaults.
  report.AddUnlessEmpty("apiError", apiError);
  report.Add("wireGuardFound", wireGuardFound).Add("wireGuardRunning", wireGuardRunning);
  report.AddUnlessEmpty("wireGuardError", wireGuardError);
  report.Add("authenticated", authenticated);
  report.AddUnlessEmpty("maskedEmail", maskedEmail);
  report.Add("emailVerified", emailVerified).Add("sessionExpiresAt", sessionExpiresAt);
  report.AddUnlessEmpty("connectionRegion", connectionRegion);
  report.Add("connectedAt", connectedAt).Add("configExpiresAt", configExpiresAt);
  // Zero counters are left out, so their absence means no statistics were read or no traffic was
  // counted.
  if (receiveBytes != 0) report.Add("receiveBytes", receiveBytes);
  if (sendBytes != 0) report.Add("sendBytes", sendBytes);
  report.Add("latestHandshake", latestHandshake);
  // Added only when there is a non-empty list; a failed fetch leaves just regionError.
  if (regions && !regions->empty()) report.Add("regions", controlplane::ListToJson(regions));
  report.AddUnlessEmpty("regionError", regionError);
  report.Add("notes", JsonValue(JsonValue::Array{kNoSecretsNote, kMaskedEmailNote}));

  // A failed write is fatal, wrapped with the name of the step.
  if (auto err = writeJSONLine(report, JsonStyle::Indented)) {
    fatal(Error::Wrap("输出诊断报告", std::move(*err)));
  }
}

}  // namespace quelmaris::cli
