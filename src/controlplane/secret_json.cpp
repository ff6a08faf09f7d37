#include "controlplane/secret_json.h"

#include "base/utf8.h"

namespace quelmaris::controlplane {

void AppendJsonString(SecretBytes& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.PushBack('"');
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte < 0x80) {
      text.remove_prefix(1);
      switch (byte) {
        case '"':
          out.Append("\\\"");
          break;
        case '\\':
          out.Append("\\\\");
          break;
        case '\n':
          out.Append("\\n");
          break;
        case '\r':
          out.Append("\\r");
          break;
        case '\t':
          out.Append("\\t");
          break;
        default:
          if (byte < 0x20 || byte == '<' || byte == '>' || byte == '&') {
            out.Append("\\u00");
            out.PushBack(static_cast<std::uint8_t>(kHex[byte >> 4]));
            out.PushBack(static_cast<std::uint8_t>(kHex[byte & 0xF]));
          } else {
            out.PushBack(byte);
          }
      }
      continue;
    }
    const DecodedRune rune = DecodeRune(text);
    if (!rune.valid) {
      out.Append("\\ufffd");
      text.remove_prefix(1);
      continue;
    }
    if (rune.rune == 0x2028) {
      out.Append("\\u2028");
    } else if (rune.rune == 0x2029) {
      out.Append("\\u2029");
    } else {
      out.Append(text.substr(0, rune.size));
    }
    text.remove_prefix(rune.size);
  }
  out.PushBack('"');
}

}  // namespace quelmaris::controlplane
