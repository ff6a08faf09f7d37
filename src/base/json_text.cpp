#include "base/json_text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "base/strings.h"
#include "base/utf8.h"

namespace quelmaris {
namespace {

// Output of other programs can carry bytes of another code page (PowerShell writes a pipe in
// the console's OEM code page, so a Chinese adapter name arrives in GBK). Each byte that does
// not belong to UTF-8 reads as U+FFFD, so one such name does not make the document unreadable.
// Empty when the text is all UTF-8 already.
std::string withReplacementCharacters(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const DecodedRune decoded = DecodeRune(rest);
    if (!decoded.valid && out.empty()) out.assign(text.substr(0, text.size() - rest.size()));
    if (!decoded.valid) {
      out += "\xEF\xBF\xBD";
    } else if (!out.empty()) {
      out.append(rest.substr(0, decoded.size));
    }
    rest.remove_prefix(decoded.size);
  }
  return out;
}

// The code unit of a "\uXXXX" escape at `pos`, if one is there.
std::optional<char32_t> unicodeEscape(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  char32_t unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const char c = text[i];
    unit <<= 4;
    if (c >= '0' && c <= '9') {
      unit |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<char32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return unit;
}

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The end of the number that starts at `pos`, read as the parser reads it: the longest text
// that follows the grammar of RFC 8259, -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, whatever
// comes after it. nullopt when the text there breaks off inside a number (as in "1." or "-"),
// which the parser reports without the number.
std::optional<std::size_t> numberEnd(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && IsASCIIDigit(text[i])) ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return std::nullopt;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return std::nullopt;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return std::nullopt;
  }
  return i;
}

// True for a number whose magnitude is too large for a double. Numbers too small for one read
// as zero, as the library reads them.
bool overflowsDouble(std::string_view token) {
  std::string copy(token);
  errno = 0;
  const double value = std::strtod(copy.c_str(), nullptr);
  return errno == ERANGE && std::isinf(value);
}

struct Edit {
  std::size_t pos;
  std::string_view replacement;
  std::size_t length;
};

constexpr std::string_view kReplacementEscape = "\\uFFFD";

// Finds what must change: surrogate escapes inside strings and overflowing numbers outside.
// Everything else is left to the parser, which reports it as before.
void findEdits(std::string_view text, std::vector<Edit>& edits,
               std::vector<OverflowingNumber>& overflowing) {
  std::size_t numbers = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] != '\\') {
          ++i;
          continue;
        }
        const auto unit = unicodeEscape(text, i);
        if (!unit) {
          i += 2;
          continue;
        }
        if (isHighSurrogate(*unit)) {
          const auto next = unicodeEscape(text, i + 6);
          if (next && isLowSurrogate(*next)) {
            i += 12;
            continue;
          }
          edits.push_back({i, kReplacementEscape, 6});
        } else if (isLowSurrogate(*unit)) {
          edits.push_back({i, kReplacementEscape, 6});
        }
        i += 6;
      }
      ++i;
    } else if (c == '-' || IsASCIIDigit(c)) {
      // The parser takes "1e400" out of "1e400+5" too, and would refuse it quoting its digits.
      const auto end = numberEnd(text, i);
      if (!end) {
        ++i;
        continue;
      }
      const std::string_view token = text.substr(i, *end - i);
      // A number straight after another token ("5-1e999") is a syntax error as it stands; its
      // zero would join that token into another number ("50").
      const bool joinsPrevious =
          i > 0 &&
          (IsASCIIDigit(text[i - 1]) || std::isalpha(static_cast<unsigned char>(text[i - 1])) ||
           text[i - 1] == '.' || text[i - 1] == '+' || text[i - 1] == '-');
      if (!joinsPrevious && overflowsDouble(token)) {
        overflowing.push_back({numbers, std::string(token)});
        edits.push_back({i, "0", token.size()});
      }
      ++numbers;
      i = *end;
    } else {
      ++i;
    }
  }
}

}  // namespace

PreparedJsonText PrepareJsonText(std::string_view text) {
  PreparedJsonText prepared;
  prepared.text = withReplacementCharacters(text);
  const std::string_view source = prepared.text.empty() ? text : prepared.text;
  std::vector<Edit> edits;
  findEdits(source, edits, prepared.overflowing);
  if (edits.empty()) return prepared;
  if (prepared.text.empty()) prepared.text.assign(text);
  for (const Edit& edit : edits) {
    // Every edit keeps the length, so positions in error texts stay those of the input.
    char* at = prepared.text.data() + edit.pos;
    std::fill(at, at + edit.length, ' ');
    std::copy(edit.replacement.begin(), edit.replacement.end(), at);
  }
  return prepared;
}

}  // namespace quelmaris
