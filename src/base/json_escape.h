#pragma once

#include <string_view>

#include "base/utf8.h"

namespace quelmaris {

// Writes `text` as a JSON string, quotes included, in pieces handed to `write` (called with a
// std::string_view). One escaping for every output buffer, plain or wiping: control characters,
// the HTML-sensitive "<", ">" and "&", and the JavaScript line separators are escaped, and
// invalid UTF-8 becomes U+FFFD.
template <class Write>
void EscapeJsonString(std::string_view text, Write&& write) {
  static constexpr char kHex[] = "0123456789abcdef";
  write(std::string_view("\""));
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          write(std::string_view("\\\""));
          break;
        case '\\':
          write(std::string_view("\\\\"));
          break;
        case '\n':
          write(std::string_view("\\n"));
          break;
        case '\r':
          write(std::string_view("\\r"));
          break;
        case '\t':
          write(std::string_view("\\t"));
          break;
        default:
          // Control characters always, and the HTML-sensitive ones so the output is safe to
          // embed in a page.
          if (byte < 0x20 || byte == '<' || byte == '>' || byte == '&') {
            const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
            write(std::string_view(escape, sizeof escape));
          } else {
            write(text.substr(0, 1));
          }
      }
      text.remove_prefix(1);
      continue;
    }
    const DecodedRune rune = DecodeRune(text);
    if (!rune.valid) {
      write(std::string_view("\\ufffd"));
      text.remove_prefix(1);
      continue;
    }
    if (rune.rune == 0x2028 || rune.rune == 0x2029) {
      // Line separators end a line in JavaScript source; escaped, the text stays one string.
      write(std::string_view(rune.rune == 0x2028 ? "\\u2028" : "\\u2029"));
    } else {
      write(text.substr(0, rune.size));
    }
    text.remove_prefix(rune.size);
  }
  write(std::string_view("\""));
}

}  // namespace quelmaris
