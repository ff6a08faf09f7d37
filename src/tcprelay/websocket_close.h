#pragma once

#include <system_error>

namespace quelmaris::tcprelay {

// The category of errors that carry the status code of a close frame from the server; its
// messages read "websocket: close 1000 (normal)".
const std::error_category& closeCategory();

}  // namespace quelmaris::tcprelay
