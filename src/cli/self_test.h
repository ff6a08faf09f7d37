#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/secret.h"
#include "cli/connection_records.h"
#include "wireguard/config.h"

namespace quelmaris::securestore {
class Store;
}

namespace quelmaris::cli {

// The building blocks the self-test exercises; the defaults are the real ones.
struct SelfTestParts {
  std::function<Status(const securestore::Store&, const Identity&)> save;
  std::function<Status(const securestore::Store&, Identity&)> load;
  std::function<Result<SecretBytes>(const wireguard::Config&)> render;

  static SelfTestParts Real();
};

// Saves and reloads a test identity in a store inside a fresh temporary directory, renders a
// test configuration, and removes the directory again on every way out. Errors: the temporary
// directory's or the store's own, "DPAPI 往返自检失败", "WireGuard 配置渲染自检失败".
Status runSelfTest(const SelfTestParts& parts);

}  // namespace quelmaris::cli
