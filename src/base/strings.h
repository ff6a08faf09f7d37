#pragma once

#include <string>
#include <string_view>

namespace quelmaris {

// Whether the code point is white space (ASCII or Unicode).
bool IsSpaceRune(char32_t rune);

// Removes leading and trailing white space (ASCII and Unicode spaces in UTF-8).
std::string_view TrimSpace(std::string_view text);

// The value in double quotes with backslash escapes, as "%q" writes it: \a \b \f \n \r \t \v
// \\ \" for those characters, \xNN for other control bytes and invalid UTF-8, \uNNNN for
// non-printable code points; printable UTF-8 text is kept as it is.
std::string Quote(std::string_view text);

bool HasPrefix(std::string_view text, std::string_view prefix);
bool HasSuffix(std::string_view text, std::string_view suffix);
std::string ToLowerASCII(std::string_view text);

// '0' to '9' only, whatever the locale says.
bool IsASCIIDigit(char c);

// Equal once ASCII letters are lower-cased; other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Whether the text holds an ASCII control character (U+0000 to U+001F or U+007F): such text
// could end a header line early, start another one, or cut a C string short.
bool HasControlCharacter(std::string_view text);

// The text with every control character (C0, DEL and the C1 range U+0080 to U+009F) and every
// invalid UTF-8 byte replaced by U+FFFD, so that text from outside cannot move the cursor,
// change colours or start a terminal's escape sequence when it is printed.
std::string ReplaceControlCharacters(std::string_view text);

}  // namespace quelmaris
