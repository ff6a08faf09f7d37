#include "cli/session.h"

#include "securestore/store.h"

namespace quelmaris::cli {

Result<controlplane::Session> validSession(const securestore::Store& store, const Time& now) {
  controlplane::Session session;
  if (!store.Load("session", session) && session.ExpiresAt.After(now)) return session;
  return Fail("登录会话无效，请重新登录");
}

Result<controlplane::Session> validSession(const securestore::Store& store) {
  return validSession(store, Time::Now());
}

}  // namespace quelmaris::cli
