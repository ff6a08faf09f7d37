/*
 * Makes and removes the test directory through the sys helpers. It throws the helper's error text
 * when creation fails and ignores removal errors.
 */
#include <stdexcept>

#include "support/temp_dir.h"
#include "sys/files.h"
#include "sys/temp_dir.h"

namespace quelmaris::testsupport {

TempDir::TempDir() {
  auto path = sys::MakeTempDirectory("quelmaris-test-");
  if (!path) throw std::runtime_error(path.error().Text());
  path_ = *path;
}

TempDir::~TempDir() { (void)sys::RemoveAll(path_); }

std::string TempDir::Join(const std::string& name) const { return sys::JoinPath(path_, name); }

}  // namespace quelmaris::testsupport
