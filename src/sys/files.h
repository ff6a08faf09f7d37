#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace quelmaris::sys {

// Joins two path pieces with the platform separator and cleans duplicate and trailing
// separators.
std::string JoinPath(std::string_view base, std::string_view name);

// Whole-file read. A missing file fails with an error that tests as Condition::NotExist.
Result<std::string> ReadFile(const std::string& path);
Result<SecretBytes> ReadSecretFile(const std::string& path);
// Creates or truncates the file with the given permission bits and writes all bytes.
Status WriteFile(const std::string& path, std::string_view bytes, unsigned mode);
// Creates the directory and every missing parent with the given bits; an existing one is fine.
Status MakeDirectories(const std::string& path, unsigned mode);
// Replaces `to` with `from` in one step.
Status RenameFile(const std::string& from, const std::string& to);
// Removes a file; a missing one fails with Condition::NotExist.
Status RemoveFile(const std::string& path);
bool FileExists(const std::string& path);

}  // namespace quelmaris::sys
