/*
 * Derives the runtime folder's path as "runtime" joined under the store's directory.
 */
#include "cli/runtime_directory.h"

#include "securestore/store.h"
#include "sys/files.h"

namespace quelmaris::cli {

std::string runtimeDirectory(const securestore::Store& store) {
  return sys::JoinPath(store.Directory(), "runtime");
}

}  // namespace quelmaris::cli
