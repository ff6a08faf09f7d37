#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "sys/files.h"

namespace quelmaris::testsupport {

// The file's bytes, or empty text when it cannot be read: tests compare with what they expect.
inline std::string ReadFileBytes(const std::string& path) {
  auto bytes = sys::ReadFile(path);
  return bytes ? std::move(*bytes) : std::string();
}

// Writes `bytes` to the file, making its missing folders first; fails the test when it cannot.
inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (!folder.empty()) {
    if (auto err = sys::MakeDirectories(folder, 0700)) throw std::runtime_error(err->Text());
  }
  if (auto err = sys::WriteFile(path, bytes, 0600)) throw std::runtime_error(err->Text());
}

}  // namespace quelmaris::testsupport
