#include "controlplane/client.h"

#include <utility>

#include "base/strings.h"
#include "build_config.h"
#include "controlplane/url.h"

namespace quelmaris::controlplane {
namespace {

// Home pages of two large public sites, tried in this order.
const std::vector<std::string>& defaultConnectivityTargets() {
  static const std::vector<std::string> targets = {"https://www.bing.com/",
                                                   "https://www.apple.com/"};
  return targets;
}

}  // namespace

Client::Client(std::string baseURL, std::shared_ptr<HttpTransport> http, std::string userAgent)
    : baseURL_(std::move(baseURL)),
      http_(std::move(http)),
      userAgent_(std::move(userAgent)),
      connectivityTargets_(defaultConnectivityTargets()) {}

Result<Client> Client::New(std::string_view baseURL, std::shared_ptr<HttpTransport> http) {
  std::string_view trimmed = TrimSpace(baseURL);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);

  const auto url = ParseURL(trimmed);
  // A bare "?" or "#" is refused as well: every path is appended to this text, and behind
  // either mark it would no longer be a path.
  const bool accepted = url && ToLowerASCII(url->scheme) == "https" && !url->host.empty() &&
                        !HostWithoutPort(url->host).empty() && !url->hasUserinfo &&
                        !url->hasQuery && !url->hasFragment &&
                        (url->path.empty() || url->path == "/");
  if (!accepted) return Fail("控制面地址必须是不包含路径和查询参数的 HTTPS 地址");

  if (!http) http = NewHttpTransport();
  std::string userAgent =
      std::string("QuelmarisVPN-Windows/") + QUELMARIS_VERSION + " (windows; amd64)";
  return Client(std::string(trimmed), std::move(http), std::move(userAgent));
}

Client Client::WithConnectivityTargets(std::vector<std::string> targets) const {
  Client copy = *this;
  copy.connectivityTargets_ = std::move(targets);
  return copy;
}

std::string Client::Hostname() const {
  const auto url = ParseURL(baseURL_);
  if (!url) return {};
  return HostWithoutPort(url->host);
}

}  // namespace quelmaris::controlplane
