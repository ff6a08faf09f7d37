#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"

namespace quelmaris::sys {

// Reads the whole file, handing each chunk to `append` as it arrives. The platform's read
// buffer is wiped afterwards, since the file may hold a secret.
using ChunkSink = std::function<void(const unsigned char* data, std::size_t size)>;
Status ReadFileChunks(const std::string& path, const ChunkSink& append);

}  // namespace quelmaris::sys
