/*
 * Builds two strings for diagnostics. One is the compiler name and version, fixed by the
 * preprocessor at build time. The other is an email address masked down to the first character of
 * its local part plus the domain.
 */
#include "cli/diagnostics.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace quelmaris::cli {
namespace {

// Two levels, so that a macro such as __GNUC__ expands to its number before being turned into a
// string.
#define QUELMARIS_STRINGIFY_(x) #x
#define QUELMARIS_STRINGIFY(x) QUELMARIS_STRINGIFY_(x)

}  // namespace

std::string toolchainVersion() {
#if defined(__clang__)
  std::string name = "clang++ " QUELMARIS_STRINGIFY(__clang_major__) "." QUELMARIS_STRINGIFY(
      __clang_minor__) "." QUELMARIS_STRINGIFY(__clang_patchlevel__);
#elif defined(__GNUC__)
  std::string name = "g++ " QUELMARIS_STRINGIFY(__GNUC__) "." QUELMARIS_STRINGIFY(
      __GNUC_MINOR__) "." QUELMARIS_STRINGIFY(__GNUC_PATCHLEVEL__);
#else
  std::string name = "c++";
#endif
#if defined(__MINGW64__)
  name = "mingw-w64 " + name;
#endif
  return name;
}

std::string maskEmail(std::string_view email) {
  const std::string_view trimmed = TrimSpace(email);
  const std::size_t at = trimmed.rfind('@');
  // For "ab@cd" the last "@" is at 2, giving "a***@cd"; "@cd", "ab@" and "abc" all give "".
  if (at == std::string_view::npos || at == 0 || at == trimmed.size() - 1) return "";
  const DecodedRune first = DecodeRune(trimmed);
  std::string masked;
  if (first.valid) {
    masked.assign(trimmed.substr(0, first.size));
  } else {
    AppendRune(masked, U'\uFFFD');
  }
  masked += "***@";
  masked += trimmed.substr(at + 1);
  return masked;
}

}  // namespace quelmaris::cli
