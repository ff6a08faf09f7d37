/*
 * Streams each escaped piece of text straight into the self-wiping buffer.
 */
#include "controlplane/secret_json.h"

#include "base/json_escape.h"

namespace quelmaris::controlplane {

void AppendJsonString(SecretBytes& out, std::string_view text) {
  EscapeJsonString(text, [&](std::string_view piece) { out.Append(piece); });
}

}  // namespace quelmaris::controlplane
