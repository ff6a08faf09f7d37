#pragma once

#include <string_view>

#include "base/utf8.h"

namespace quelmaris {

// Writes `text` as a JSON string, quotes included, in pieces handed to `write` (called with a
// std::string_view). One escaping for every output buffer, plain or wiping: control characters
// (C0, DEL and C1), the HTML-sensitive "<", ">" and "&", the JavaScript line separators and the
// bidirectional controls are escaped, and invalid UTF-8 becomes U+FFFD.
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
          if (byte < 0x20 || byte == 0x7F || byte == '<' || byte == '>' || byte == '&') {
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
    const char32_t r = rune.rune;
    // C1 controls act on terminals that show the output; line separators end a line in
    // JavaScript source; bidirectional controls reorder what a reader sees around them. Escaped,
    // each reads back as the same character and shows as what it is.
    if ((r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029 || (r >= 0x202A && r <= 0x202E) ||
        (r >= 0x2066 && r <= 0x2069)) {
      const auto hex = [r](int shift) { return kHex[(r >> shift) & 0xF]; };
      const char escape[] = {'\\', 'u', hex(12), hex(8), hex(4), hex(0)};
      write(std::string_view(escape, sizeof escape));
    } else {
      write(text.substr(0, rune.size));
    }
    text.remove_prefix(rune.size);
  }
  write(std::string_view("\""));
}

}  // namespace quelmaris
