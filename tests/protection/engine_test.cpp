/*
 * Drives openAndCloseEngine through a scripted EngineAPI to pin down its results: success closes
 * exactly the handle Open produced, a nonzero open status or a zero handle gives an error text
 * without calling Close, a failing Close becomes an error, and an error from Open itself passes
 * through unchanged.
 */
#include "protection/engine.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quelmaris::protection {
namespace {

// Scripted answers of the two raw calls.
class ScriptedEngineAPI final : public EngineAPI {
 public:
  Result<std::uint32_t> openResult = 0;
  Handle openHandle = 0x1234;
  std::uint32_t closeStatus = 0;
  // Mutable because Close is const; it records each handle Close receives, so a test can check
  // both which handle was closed and whether Close ran at all.
  mutable std::vector<Handle> closed;

  Result<std::uint32_t> Open(Handle& handle) const override {
    handle = openHandle;
    return openResult;
  }
  std::uint32_t Close(Handle handle) const override {
    closed.push_back(handle);
    return closeStatus;
  }
};

TEST(OpenAndCloseEngineTest, OpensAndClosesTheSameHandle) {
  ScriptedEngineAPI api;
  EXPECT_EQ(openAndCloseEngine(api), std::nullopt);
  ASSERT_EQ(api.closed.size(), 1u);
  EXPECT_EQ(api.closed[0], 0x1234u);
}

TEST(OpenAndCloseEngineTest, ErrorTexts) {
  struct Case {
    std::uint32_t openStatus;
    EngineAPI::Handle handle;
    std::uint32_t closeStatus;
    std::string error;
    bool closeCalled;
  };
  // Statuses are printed as eight upper-case hex digits, so 5 becomes 0x00000005 and 0x6ab becomes
  // 0x000006AB; a zero status with a zero handle fails without Close.
  const std::vector<Case> cases = {
      {5, 0, 0, "FwpmEngineOpen0 返回 0x00000005", false},
      {0x80320009u, 0x77, 0, "FwpmEngineOpen0 返回 0x80320009", false},
      {0xFFFFFFFFu, 0, 0, "FwpmEngineOpen0 返回 0xFFFFFFFF", false},
      {0, 0, 0, "WFP 返回了空引擎句柄", false},
      {0, 0x99, 0x6ab, "FwpmEngineClose0 返回 0x000006AB", true},
  };
  for (const auto& c : cases) {
    // A fresh API for each case, so closed starts empty.
    ScriptedEngineAPI api;
    api.openResult = c.openStatus;
    api.openHandle = c.handle;
    api.closeStatus = c.closeStatus;
    Status err = openAndCloseEngine(api);
    ASSERT_TRUE(err.has_value()) << c.error;
    EXPECT_EQ(err->Text(), c.error);
    EXPECT_EQ(!api.closed.empty(), c.closeCalled) << c.error;
  }
}

TEST(OpenAndCloseEngineTest, UnreachableApiPassesItsError) {
  ScriptedEngineAPI api;
  api.openResult = std::unexpected(Error("加载 fwpuclnt.dll: not found"));
  Status err = openAndCloseEngine(api);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "加载 fwpuclnt.dll: not found");
  EXPECT_TRUE(api.closed.empty());
}

}  // namespace
}  // namespace quelmaris::protection
