#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quelmaris {

// A number of the document that no double can hold (1e400), by its place among the
// document's numbers.
struct OverflowingNumber {
  std::size_t ordinal = 0;
  std::string text;
};

// JSON text made ready for the parser library, which refuses some texts that RFC 8259 allows.
struct PreparedJsonText {
  // The text to parse; empty when the input can be parsed as it is.
  std::string text;
  std::vector<OverflowingNumber> overflowing;
};

// Each byte that is not part of valid UTF-8 becomes U+FFFD; an escaped surrogate that is not
// half of a pair becomes the escape of U+FFFD; a number beyond a double's range becomes a zero
// padded with spaces to the same length and is listed in `overflowing`, so that a reader can
// refuse it where a field takes it and ignore it elsewhere. Text that is not JSON stays as
// broken as it was.
PreparedJsonText PrepareJsonText(std::string_view text);

}  // namespace quelmaris
