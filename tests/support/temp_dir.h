#pragma once

#include <string>

namespace quelmaris::testsupport {

// A fresh, private directory under the system's temporary folder, removed with everything in
// it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const noexcept { return path_; }
  // Path() joined with `name`.
  std::string Join(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace quelmaris::testsupport
