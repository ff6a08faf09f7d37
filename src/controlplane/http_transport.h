#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"

namespace quelmaris::controlplane {

// The largest reply body ever read from the control plane.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;

struct HttpRequest {
  std::string method;
  std::string url;
  // Sent in this order; the caller makes names unique. No secret goes here.
  std::vector<std::pair<std::string, std::string>> headers;
  // Kept in wiping memory because a login body carries the password.
  std::optional<SecretBytes> body;
  // The caller needs no more than the limit: the read ends as soon as the body reaches it,
  // without waiting to learn whether more follows, and `truncated` is then set.
  bool endAtLimit = false;
  // Sent as "Authorization: Bearer <token>" after the headers when not empty, built only in
  // memory that is wiped; never to another host or port after a redirect. A token with a
  // control character is refused, never sent.
  SecretBytes bearerToken{};
};

struct HttpResponse {
  long status = 0;
  // Of the final reply after redirects, names as the server sent them.
  std::vector<std::pair<std::string, std::string>> headers;
  // At most the caller's limit.
  std::string body;
  // More body followed beyond the limit (or, with endAtLimit, the limit was reached); the rest
  // was not read.
  bool truncated = false;
  // The body could not be read to its end (connection cut, time limit, cancellation).
  Status readError;

  // First value of a header, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// One HTTPS exchange: connection, TLS, request and reply. A failure before the reply's
// status and headers arrived is an error; a failure while reading the body is reported in
// HttpResponse::readError together with what was read.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request,
                                  std::size_t bodyLimit) = 0;
};

// The platform's HTTPS transport: 15 s per exchange, TLS 1.2 or newer, the system's trust roots
// (plus SSL_CERT_FILE / SSL_CERT_DIR on POSIX), proxies from the environment, connection reuse
// for GET only (any other request gets a connection of its own, so that the transport never
// sends it twice on its own), at most 10 redirects and only to https.
std::shared_ptr<HttpTransport> NewHttpTransport();

}  // namespace quelmaris::controlplane
