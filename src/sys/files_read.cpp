/*
 * Reads a whole file into memory by passing each chunk from ReadFileChunks to a growing buffer: a
 * plain string, or SecretBytes for secret contents.
 */
#include "sys/file_chunks.h"
#include "sys/files.h"

namespace quelmaris::sys {

Result<std::string> ReadFile(const std::string& path) {
  std::string out;
  if (auto err = ReadFileChunks(path, [&](const unsigned char* data, std::size_t size) {
        out.append(reinterpret_cast<const char*>(data), size);
      })) {
    // On a failed read the partly filled buffer is dropped and only the error is returned.
    return Fail(std::move(*err));
  }
  return out;
}

Result<SecretBytes> ReadSecretFile(const std::string& path) {
  SecretBytes out;
  if (auto err = ReadFileChunks(
          path, [&](const unsigned char* data, std::size_t size) { out.Append(data, size); })) {
    return Fail(std::move(*err));
  }
  return out;
}

}  // namespace quelmaris::sys
