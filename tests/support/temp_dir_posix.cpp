/*
 * Creates the test directory with mkdtemp, which fills in the six X's and makes the directory
 * accessible only to its owner. On destruction it gives the owner back full rights on every
 * directory inside, then removes the whole tree.
 */
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "support/temp_dir.h"

namespace quelmaris::testsupport {

TempDir::TempDir() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "quelmaris-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests take permissions away to provoke failures; give them back so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // Rights are added before the iterator's next step, which descends into this directory.
    // Symlinks are passed over so that no target outside the tree has its permissions changed.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(const std::string& name) const { return path_ + "/" + name; }

}  // namespace quelmaris::testsupport
