#pragma once

#include <cstddef>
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

// For files in folders that someone else may write to. Reads a regular file of at most
// `maxBytes` bytes, never through a link: a link, a directory, a device or a pipe at `path`
// fails at once (a pipe without waiting for a writer), and so does a longer file. A missing file
// fails with Condition::NotExist.
Result<SecretBytes> ReadRegularFile(const std::string& path, std::size_t maxBytes);
// Writes a file that did not exist: whatever was left at `path` is removed first (a link
// itself, never what it points to), then the file is created exclusively, never through a
// link, with the given permission bits; all bytes are written and forced to the disk.
Status WriteNewFile(const std::string& path, std::string_view bytes, unsigned mode);
// Creates the directory and every missing parent with the given bits; an existing one is fine.
Status MakeDirectories(const std::string& path, unsigned mode);
// Replaces `to` with `from` in one step.
Status RenameFile(const std::string& from, const std::string& to);
// Removes a file; a missing one fails with Condition::NotExist.
Status RemoveFile(const std::string& path);
bool FileExists(const std::string& path);

// Whether the path names a place independent of the current directory (and, on Windows, of
// the current drive).
bool IsAbsolutePath(std::string_view path);

}  // namespace quelmaris::sys
