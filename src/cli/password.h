#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace quelmaris::cli {

// One read from a byte source into `buffer`: the number of bytes read, 0 at end of input.
using ByteReader = std::function<Result<std::size_t>(std::span<std::uint8_t> buffer)>;

// Hidden entry on the console: writes `prompt` to standard output, switches echo off, reads one
// line (of any length) and puts the console back as it was on every way out. Trailing carriage
// returns and line feeds are removed; an empty line is an empty password.
Result<SecretBytes> readPassword(std::string_view prompt);

// The whole of `reader` (at most 4,097 bytes are read) without trailing carriage returns and
// line feeds; empty or longer than 4,096 bytes is refused.
Result<SecretBytes> readPasswordFromReader(const ByteReader& reader);
Result<SecretBytes> readPasswordFromStdin();

}  // namespace quelmaris::cli
