#pragma once

#include "base/error.h"
#include "base/time.h"
#include "controlplane/records.h"

namespace quelmaris::securestore {
class Store;
}

namespace quelmaris::cli {

// The stored "session" if it expires strictly after `now`; otherwise (missing, unreadable or
// expired) "登录会话无效，请重新登录", without the cause of a load failure.
Result<controlplane::Session> validSession(const securestore::Store& store, const Time& now);
Result<controlplane::Session> validSession(const securestore::Store& store);

}  // namespace quelmaris::cli
