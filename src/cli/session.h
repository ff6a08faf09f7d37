#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "controlplane/records.h"

namespace quelmaris::securestore {
class Store;
}

namespace quelmaris::cli {

// The record that holds the signed-in session (controlplane::Session).
inline constexpr const char* kSessionRecord = "session";

// The record's form: the members "Account" (the account's own JSON form), "AccessToken" and
// "ExpiresAt", apart from the login reply's lower-case ones. Existing stores hold this text.
JsonValue storedSessionJson(const controlplane::Session& session);
// Members missing from the JSON (or null) leave the session's fields as they are.
Status readStoredSession(const nlohmann::json& json, controlplane::Session& session);

// Saves the session as the record; loads it back (what was decoded before a failure stays in
// `session`).
Status saveSession(const securestore::Store& store, const controlplane::Session& session);
Status loadSession(const securestore::Store& store, controlplane::Session& session);

// What the stored session is good for at a given instant, from worst to best: each state
// implies that the ones before it do not hold.
enum class SessionState {
  Missing,  // no record that reads and decodes
  Expired,  // does not expire strictly after the instant
  NoToken,  // unexpired, but without an access token
  Valid,
};

// Reads the stored session into `session` (what was decoded before a failure stays there too,
// so that a caller can wipe it) and judges it at `now`. Each command maps the state to its own
// message.
SessionState readSession(const securestore::Store& store, controlplane::Session& session,
                         const Time& now);
SessionState readSession(const securestore::Store& store, controlplane::Session& session);

// The stored session unless it is missing or expired, otherwise "登录会话无效，请重新登录"
// (without the cause of a load failure). An empty token passes: the control plane judges it.
Result<controlplane::Session> validSession(const securestore::Store& store, const Time& now);
Result<controlplane::Session> validSession(const securestore::Store& store);

// For the commands that change the machine's connection: the stored session unless it is
// missing ("尚未登录，请先运行 login") or expired ("登录会话已经过期，请重新登录"), which end
// the process through fatal.
controlplane::Session signedInSessionOrExit(const securestore::Store& store);

}  // namespace quelmaris::cli
