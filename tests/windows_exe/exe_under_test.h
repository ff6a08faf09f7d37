#pragma once

#include <string>

#include "support/wine_path.h"
#include "sys/env.h"

namespace quelmaris::testsupport {

// The quelmaris-windows.exe these tests run and read: the one this build made, or the one that
// QUELMARIS_TEST_EXE names (a Windows path), so that the same tests check a packaged exe.
inline const std::string& ExeUnderTest() {
  static const std::string path = [] {
    auto chosen = sys::GetEnv("QUELMARIS_TEST_EXE");
    return chosen && !chosen->empty() ? *chosen : WinePath(QUELMARIS_EXE);
  }();
  return path;
}

}  // namespace quelmaris::testsupport
