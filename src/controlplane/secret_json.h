#pragma once

#include <string_view>

#include "base/secret.h"

namespace quelmaris::controlplane {

// Appends `text` as a JSON string, escaped exactly as the JSON writer escapes strings, to a
// buffer that wipes itself: for bodies that carry a password.
void AppendJsonString(SecretBytes& out, std::string_view text);

}  // namespace quelmaris::controlplane
