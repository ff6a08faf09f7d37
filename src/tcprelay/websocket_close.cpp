/*
 * Gives close-frame status codes an error category of their own, so an Error built from one can be
 * recognised later and its code read back. Messages name the code and, for listed codes, its
 * meaning; CloseCode searches an error's chain of causes.
 */
#include "tcprelay/websocket_close.h"

#include <string>

#include "tcprelay/websocket.h"

namespace quelmaris::tcprelay {
namespace {

class CloseCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "websocket close"; }
  std::string message(int code) const override {
    std::string text = "websocket: close " + std::to_string(code);
    switch (code) {
      case 1000:
        return text + " (normal)";
      case 1001:
        return text + " (going away)";
      case 1002:
        return text + " (protocol error)";
      case 1003:
        return text + " (unsupported data)";
      case 1005:
        return text + " (no status)";
      case 1006:
        return text + " (abnormal closure)";
      case 1007:
        return text + " (invalid payload data)";
      case 1008:
        return text + " (policy violation)";
      case 1009:
        return text + " (message too big)";
      case 1010:
        return text + " (mandatory extension missing)";
      case 1011:
        return text + " (internal server error)";
      case 1015:
        return text + " (TLS handshake error)";
      default:
        return text;
    }
  }
};

}  // namespace

// One object for the whole program, made on first use: categories compare by identity, so each
// caller must get this same one.
const std::error_category& closeCategory() {
  static const CloseCategory category;
  return category;
}

std::optional<std::uint16_t> CloseCode(const Error& error) {
  // The error itself is checked first, then each cause in turn; the first in this category gives
  // the code.
  for (const Error* e = &error; e != nullptr; e = e->Cause()) {
    if (e->Code().category() == closeCategory()) {
      return static_cast<std::uint16_t>(e->Code().value());
    }
  }
  return std::nullopt;
}

}  // namespace quelmaris::tcprelay
