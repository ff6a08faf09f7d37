#pragma once

#include <string>

namespace quelmaris::securestore {
class Store;
}

namespace quelmaris::cli {

// The folder of the elevated runs' working files beside the store's records: the tunnel's
// configuration file and the relay helper's ready, stop and log files.
std::string runtimeDirectory(const securestore::Store& store);

}  // namespace quelmaris::cli
