#pragma once

// Windows tests only: the Win32 environment, which the programs a test starts inherit and which
// the C runtime's own copy (setenv, _putenv) does not reach.

#include <windows.h>

#include <optional>
#include <string>

#include "sys/env.h"
#include "sys/utf16.h"

namespace quelmaris::testsupport {

// Sets a variable of this process, and so of the programs it starts, until it goes away; then
// the old value, or none, is back.
class ScopedVariable {
 public:
  ScopedVariable(const std::string& name, const std::string& value)
      : name_(sys::Widen(name)), saved_(sys::GetEnv(name)) {
    ::SetEnvironmentVariableW(name_.c_str(), sys::Widen(value).c_str());
  }
  ~ScopedVariable() {
    ::SetEnvironmentVariableW(name_.c_str(), saved_ ? sys::Widen(*saved_).c_str() : nullptr);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::wstring name_;
  std::optional<std::string> saved_;
};

}  // namespace quelmaris::testsupport
