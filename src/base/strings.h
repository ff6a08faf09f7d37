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

}  // namespace quelmaris
