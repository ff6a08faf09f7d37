#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace quelmaris::sys {

// A file that this process opened in a PrivateDirectory, closed when the owner goes away. On
// Windows others may open it for reading only, never for writing or deleting, while it is open.
class PrivateFile {
 public:
  PrivateFile(PrivateFile&&) noexcept;
  PrivateFile& operator=(PrivateFile&&) noexcept;
  ~PrivateFile();

  // Writes all bytes at the end and forces them to the disk.
  Status Write(std::string_view bytes);
  // Overwrites the first `size` bytes with zeros, forces them to the disk and removes the file,
  // all through this handle (the name is removed only while it still names this file). The
  // owner is closed afterwards. Failures are ignored: this runs on the way out, when nothing
  // can be done about them.
  void WipeAndRemove(std::size_t size) noexcept;

  // The platform's handle or descriptor, for handing the file to a child process.
  std::intptr_t Native() const noexcept;

  struct State;

 private:
  friend class PrivateDirectory;
  explicit PrivateFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A folder that only this program's elevated runs may change, for the files through which an
// elevated run hands secrets and commands to others (the tunnel's configuration, the relay
// helper's ready, stop and log files). On POSIX it is owned by this user and has the bits 0700;
// on Windows it is owned by Administrators and only SYSTEM and Administrators have access, with
// nothing inherited from the folders above. It is entered once, and every later step goes
// through the handle kept open (on Windows the folder cannot be renamed or deleted meanwhile), so
// that a folder or link swapped in under the same path cannot redirect a write.
//
// Names are plain file names in the folder, never paths. No step follows a link.
class PrivateDirectory {
 public:
  // Creates the folder and its missing parents, or enters the existing one: on POSIX its bits
  // are repaired; on Windows one that is not private is moved aside (and removed when empty) and
  // made anew, since a handle opened before a repair would keep its rights. The folders above are
  // entered one at a time from the root: a link, junction or other reparse point among them is
  // followed only where only an administrator (root) can have put it and can change it, and
  // below the first folder that anybody else can change, none is. On Windows they stay held
  // until the owner goes away, so that none can be renamed or removed. A link at `path` itself
  // is always refused, and so is a folder of another owner on POSIX.
  static Result<PrivateDirectory> Open(const std::string& path);

  PrivateDirectory(PrivateDirectory&&) noexcept;
  PrivateDirectory& operator=(PrivateDirectory&&) noexcept;
  ~PrivateDirectory();

  const std::string& Path() const noexcept;
  // The full path of `name` in the folder, for programs that take a path.
  std::string Join(std::string_view name) const;

  // A new file, open for reading and writing: whatever was left at the name is removed first
  // (a link itself, never what it points to), then the file is created exclusively with access
  // for this program only (POSIX 0600; Windows SYSTEM and Administrators, set at creation).
  Result<PrivateFile> CreateNew(std::string_view name) const;
  // The file open for appending, created as CreateNew creates when missing. An existing one
  // must be a regular file with no other name (a hard link to a file elsewhere is refused), owned
  // by this program (POSIX: this user; Windows: the private owner and access list).
  Result<PrivateFile> OpenForAppend(std::string_view name) const;
  // A regular file of at most `maxBytes` bytes; a missing one fails with Condition::NotExist.
  Result<SecretBytes> ReadFile(std::string_view name, std::size_t maxBytes) const;
  // Removes the name when it is a regular file; anything else stays, and a missing name is
  // fine. Failures are ignored, as for every clean-up.
  void RemoveFile(std::string_view name) const noexcept;
  // For a file that a run cut off left behind: when the name is a regular file of this
  // program with no other name, overwrites it with zeros and removes it; anything else only
  // loses the name, never its content.
  void WipeLeftover(std::string_view name) const noexcept;
  // Whether something exists under the name.
  bool Exists(std::string_view name) const;

  struct State;

 private:
  explicit PrivateDirectory(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quelmaris::sys
