#include "sys/install_folder_posix.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "sys/install_folder.h"

namespace quelmaris::sys {
namespace {

namespace fs = std::filesystem;

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

Status checkOne(const fs::path& path, PathPart part) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error::FromSystem(std::error_code(errno, std::generic_category()),
                             "读取 " + path.string() + " 的所有者和权限");
  }
  if (auto why = OthersCanChange(st.st_uid, st.st_mode, part)) {
    return Error(path.string() + "：" + *why);
  }
  return std::nullopt;
}

// The folder that holds the file, then every folder above it up to the root.
Status checkFolders(fs::path folder) {
  for (PathPart part = PathPart::Folder;; part = PathPart::Above) {
    if (auto err = checkOne(folder, part)) return err;
    const fs::path parent = folder.parent_path();
    if (parent == folder || parent.empty()) return std::nullopt;
    folder = parent;
  }
}

// The folders as the path names them (a folder link judged where it leads) and as they really
// are, so that both the links and what they lead to are covered.
Status checkFoldersAsGivenAndResolved(const fs::path& folder) {
  if (auto err = checkFolders(folder)) return err;
  std::error_code ec;
  const fs::path real = fs::canonical(folder, ec);
  if (ec) return Error::FromSystem(ec, "解析 " + folder.string());
  if (real != folder) return checkFolders(real);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> OthersCanChange(uid_t owner, mode_t mode, PathPart part) {
  if (owner != 0) return "所有者不是 root（用户 ID " + std::to_string(owner) + "）";
  const bool othersWrite = (mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!othersWrite) return std::nullopt;
  if (part == PathPart::Above && (mode & S_ISVTX) != 0) return std::nullopt;
  return "组或其他用户可以写入（权限 " + octal(mode) + "）";
}

Status CheckOnlyAdministratorsCanChange(const std::string& path) {
  fs::path current(path);
  if (!current.is_absolute()) return Error("程序路径不是绝对路径：" + path);
  // Each link on the way lies in a folder of its own, whose owners could point it elsewhere.
  for (int links = 0;; ++links) {
    if (links > 40) return Error("链接层数过多：" + path);
    if (auto err = checkFoldersAsGivenAndResolved(current.parent_path())) return err;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(current, ec);
    if (ec) return Error::FromSystem(ec, "读取 " + current.string());
    if (!fs::is_symlink(status)) return checkOne(current, PathPart::File);
    const fs::path target = fs::read_symlink(current, ec);
    if (ec) return Error::FromSystem(ec, "读取链接 " + current.string());
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
}

}  // namespace quelmaris::sys
