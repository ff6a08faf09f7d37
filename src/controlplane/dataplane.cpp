/*
 * Checks that the machine's current route reaches the public internet, and reports the result of
 * that data-plane check to the control plane. ConnectivityCheck tries the client's connectivity
 * targets in order and stops at the first one that passes, keeping the most recent failure for its
 * error. ReportDataPlane sends one diagnostics entry for a device through the client's shared
 * request path.
 */
#include <map>
#include <string>
#include <utility>

#include "build_config.h"
#include "controlplane/client.h"
#include "controlplane/url.h"

namespace quelmaris::controlplane {
namespace {

// A home page is at least this big; a smaller answer is a captive portal or an error page.
constexpr std::size_t kMinPageBytes = 512;
// This is the read limit handed to Do for each target; the page check itself needs only
// kMinPageBytes of it.
constexpr std::size_t kMaxPageBytes = 4096;

}  // namespace

Status Client::ConnectivityCheck(const Context& ctx) const {
  Status latest;
  for (const auto& target : connectivityTargets_) {
    // A target that does not parse is skipped and its error becomes the latest failure, so a later
    // target can still pass.
    if (!ParseURL(target)) {
      latest = Error("parse \"" + target + "\": invalid URL");
      continue;
    }
    HttpRequest req;
    req.method = "GET";
    req.url = target;
    req.headers = {
        {"Accept", "text/html,*/*"}, {"Cache-Control", "no-cache"}, {"User-Agent", userAgent_}};
    // Only the first 4,096 bytes count: a page that stalls after them still passes.
    req.endAtLimit = true;
    auto reply = http_->Do(ctx, req, kMaxPageBytes);
    if (!reply) {
      latest = std::move(reply.error());
      continue;
    }
    const std::size_t count = reply->body.size();
    // Any status from 200 to 499 counts as reached. A 404 page of 600 bytes passes, while a 200
    // reply of 300 bytes, any 5xx, or a read error fails.
    const bool passed =
        !reply->readError && reply->status >= 200 && reply->status <= 499 && count >= kMinPageBytes;
    if (passed) return std::nullopt;
    latest = Error(target + " returned HTTP " + std::to_string(reply->status) + " with " +
                   std::to_string(count) +
                   " bytes: " + (reply->readError ? reply->readError->Text() : "<nil>"));
  }
  // With an empty target list the loop never runs and `latest` stays empty, so this message stands
  // in for a failure.
  if (!latest) latest = Error("no connectivity targets configured");
  return Error::Wrap("VPN 线路真实联网检查失败", std::move(*latest));
}

Status Client::ReportDataPlane(const Context& ctx, std::string_view token,
                               std::string_view deviceID, std::string_view routeID,
                               std::string_view transport, std::string_view result) const {
  // Only the exact text "success" is reported as success. Any other result becomes "failure" with
  // level "error" and the failure summary.
  const bool success = result == "success";
  const JsonValue metadata = JsonValue::FromMap({{"result", success ? "success" : "failure"},
                                                 {"routeId", routeID},
                                                 {"transport", transport}});
  const JsonValue body = JsonValue::FromMap({
      {"appVersion", QUELMARIS_VERSION},
      {"category", "data_plane"},
      {"level", success ? "info" : "error"},
      {"metadata", metadata},
      {"osVersion", "windows"},
      {"platform", "windows"},
      {"summary", success ? "VPN 线路真实联网检查通过" : "VPN 线路真实联网检查失败"},
  });
  return request(ctx, "POST", "/v1/devices/" + EscapePathSegment(deviceID) + "/diagnostics", token,
                 &body, nullptr);
}

}  // namespace quelmaris::controlplane
