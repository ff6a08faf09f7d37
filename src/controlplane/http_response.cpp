/*
 * Looks up a response header by name, ignoring ASCII case, and returns the first match's value or
 * nothing.
 */
#include "base/strings.h"
#include "controlplane/http_transport.h"

namespace quelmaris::controlplane {

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  const std::string wanted = ToLowerASCII(name);
  for (const auto& [key, value] : headers) {
    if (ToLowerASCII(key) == wanted) return value;
  }
  return std::nullopt;
}

}  // namespace quelmaris::controlplane
