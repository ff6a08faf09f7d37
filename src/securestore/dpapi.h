#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace quelmaris::securestore {

// Encrypts for the current user on this machine. Failures read "Windows DPAPI 加密失败: ...".
Result<std::string> protect(std::string_view plaintext);
// Reverses protect. Any failure (damaged blob, other user, other machine) reads
// "Windows DPAPI 解密失败: ..." and never tests as a missing file.
Result<SecretBytes> unprotect(std::string_view ciphertext);

}  // namespace quelmaris::securestore
