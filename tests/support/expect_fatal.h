#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/run_program.h"

namespace quelmaris::testsupport {

// The program ended through its fatal-error path with `text`: status 1 and exactly that one line
// on standard error. What it wrote to standard output on the way is the caller's to check.
inline void ExpectFatalLine(const ProgramResult& r, const std::string& text) {
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_EQ(r.err, "错误： " + text + "\n");
}

// The same, with exactly `out` on standard output before it: nothing at all unless given.
inline void ExpectFatal(const ProgramResult& r, const std::string& text,
                        const std::string& out = "") {
  ExpectFatalLine(r, text);
  EXPECT_EQ(r.out, out);
}

}  // namespace quelmaris::testsupport
