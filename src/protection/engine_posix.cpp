#include "protection/engine.h"

namespace quelmaris::protection {
namespace {

// There is no filtering engine outside Windows: the probe reports it as not accessible.
class UnavailableEngineAPI final : public EngineAPI {
 public:
  Result<std::uint32_t> Open(Handle&) const override {
    return Fail("Windows Filtering Platform 仅在 Windows 上可用");
  }
  std::uint32_t Close(Handle) const override { return 0; }
};

}  // namespace

std::unique_ptr<EngineAPI> SystemEngineAPI() { return std::make_unique<UnavailableEngineAPI>(); }

}  // namespace quelmaris::protection
