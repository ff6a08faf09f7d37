/*
 * Keeps the signed-in session as a JSON record in the secure store and grades it against an
 * instant. A single field list, storedForm, drives both the writing (WriteMembers) and the reading
 * (ReadObject), so the member names in a record match in both directions. readSession ranks what
 * it loads as Missing, Expired, NoToken or Valid. validSession and signedInSessionOrExit turn
 * those states into an error result or an exit of the process.
 */
#include "cli/session.h"

#include "base/json_read.h"
#include "cli/console.h"
#include "securestore/store.h"

namespace quelmaris::cli {
namespace {

// Writing and reading share this one visitor, so a member added here is both saved and loaded.
// Renaming a key would leave records saved under the old key unable to fill that field.
constexpr auto storedForm = [](auto& v, RecordOf<controlplane::Session> auto& r) {
  v("Account", r.Account);
  v("AccessToken", r.AccessToken);
  v("ExpiresAt", r.ExpiresAt);
};

}  // namespace

JsonValue storedSessionJson(const controlplane::Session& session) {
  return WriteMembers(session, storedForm);
}

Status readStoredSession(const nlohmann::json& json, controlplane::Session& session) {
  return ReadObject(json, session, storedForm);
}

Status saveSession(const securestore::Store& store, const controlplane::Session& session) {
  return store.Save(kSessionRecord, storedSessionJson(session));
}

Status loadSession(const securestore::Store& store, controlplane::Session& session) {
  return store.Load(kSessionRecord, [&session](const nlohmann::json& json) {
    return readStoredSession(json, session);
  });
}

SessionState readSession(const securestore::Store& store, controlplane::Session& session,
                         const Time& now) {
  // A load that fails for any reason, whether a store error or a decode error, counts as Missing.
  // Expiry is checked before the token, so an expired session with an empty token reports Expired.
  // An ExpiresAt equal to `now` is not After it, so it is Expired too.
  if (loadSession(store, session)) return SessionState::Missing;
  if (!session.ExpiresAt.After(now)) return SessionState::Expired;
  if (session.AccessToken.empty()) return SessionState::NoToken;
  return SessionState::Valid;
}

SessionState readSession(const securestore::Store& store, controlplane::Session& session) {
  return readSession(store, session, Time::Now());
}

Result<controlplane::Session> validSession(const securestore::Store& store, const Time& now) {
  controlplane::Session session;
  switch (readSession(store, session, now)) {
    case SessionState::Missing:
    case SessionState::Expired:
      return Fail("登录会话无效，请重新登录");
    case SessionState::NoToken:
    case SessionState::Valid:
      break;
  }
  return session;
}

Result<controlplane::Session> validSession(const securestore::Store& store) {
  return validSession(store, Time::Now());
}

controlplane::Session signedInSessionOrExit(const securestore::Store& store) {
  controlplane::Session session;
  switch (readSession(store, session)) {
    case SessionState::Missing:
      // There is no break after either fatal call: it ends the process, so nothing falls through
      // into the next case.
      fatal(Error("尚未登录，请先运行 login"));
    case SessionState::Expired:
      fatal(Error("登录会话已经过期，请重新登录"));
    case SessionState::NoToken:
    case SessionState::Valid:
      break;
  }
  return session;
}

}  // namespace quelmaris::cli
