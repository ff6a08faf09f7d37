#pragma once

#include <cstddef>
#include <string_view>

namespace quelmaris {

// One code point read from the front of UTF-8 text. Overlong forms, surrogates, values above
// U+10FFFF and cut sequences are invalid; an invalid lead byte counts as one byte on its own.
struct DecodedRune {
  char32_t rune = 0;
  std::size_t size = 0;  // bytes consumed: 1 for an invalid byte, 0 only for empty text
  bool valid = false;
};

DecodedRune DecodeRune(std::string_view text) noexcept;

// True when the whole text is valid UTF-8.
bool ValidUTF8(std::string_view text) noexcept;

// Appends the UTF-8 form of a valid code point.
void AppendRune(std::string& out, char32_t rune);

}  // namespace quelmaris
