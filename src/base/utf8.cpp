/*
 * Reads one code point from the front of UTF-8 text with strict range checks, writes a code point
 * back as UTF-8, and checks whole texts by decoding one rune after another. ValidUTF8 ends only
 * because DecodeRune consumes at least one byte of any non-empty text, even an invalid one.
 */
#include "base/utf8.h"

#include <string>

namespace quelmaris {

namespace {

// Continuation bytes have the form 10xxxxxx.
bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view text) noexcept {
  if (text.empty()) return {};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1, true};
  const DecodedRune invalid{0xFFFD, 1, false};
  std::size_t need = 0;
  // The accepted range of the second byte rules out overlong forms, surrogates and values
  // above U+10FFFF in one check.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t rune = 0;
  // Lead bytes C0 and C1 could only start overlong two-byte forms, so two-byte leads start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    rune = b0 & 0x0F;
    // After E0 the second byte must be A0 or more, which rules out overlong forms; after ED it
    // stops at 9F, which rules out the surrogates D800 to DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    rune = b0 & 0x07;
    // After F0 the second byte must be 90 or more against overlong forms; after F4 it stops at 8F,
    // so nothing passes U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  // A cut sequence counts as one invalid byte, so decoding resumes at the byte after the lead.
  if (text.size() < need + 1) return invalid;
  const auto b1 = static_cast<unsigned char>(text[1]);
  if (b1 < lo || b1 > hi) return invalid;
  rune = (rune << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!isContinuation(b)) return invalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, need + 1, true};
}

// For example, U+20AC falls in the three-byte branch and gives E2 82 AC.
void AppendRune(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

bool ValidUTF8(std::string_view text) noexcept {
  while (!text.empty()) {
    const DecodedRune decoded = DecodeRune(text);
    if (!decoded.valid) return false;
    text.remove_prefix(decoded.size);
  }
  return true;
}

}  // namespace quelmaris
