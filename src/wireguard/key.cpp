/*
 * Checks WireGuard key text by length and alphabet alone, without decoding: it must be padded
 * standard Base64 that would decode to exactly 32 bytes.
 */
#include <cstddef>
#include <optional>

#include "base/strings.h"
#include "wireguard/config.h"

namespace quelmaris::wireguard {
namespace {

bool isBase64Symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsASCIIDigit(c) || c == '+' ||
         c == '/';
}

// The length that standard Base64 with required padding decodes to; nullopt when malformed.
std::optional<std::size_t> decodedLength(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = 1;
  if (text.size() >= 2 && text[text.size() - 2] == '=') {
    if (padding == 0) return std::nullopt;  // "=" followed by a symbol
    padding = 2;
  }
  // Padding is excluded here, so an '=' anywhere else fails the symbol check.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!isBase64Symbol(text[i])) return std::nullopt;
  }
  // For example, 44 characters with one '=' give 44 / 4 * 3 - 1 = 32.
  return text.size() / 4 * 3 - padding;
}

}  // namespace

Status validateKey(std::string_view key) {
  if (key.find_first_of("\r\n") != std::string_view::npos) {
    return Error("WireGuard 密钥包含非法字符");
  }
  if (decodedLength(key) != std::optional<std::size_t>(32)) return Error("WireGuard 密钥格式无效");
  return std::nullopt;
}

}  // namespace quelmaris::wireguard
