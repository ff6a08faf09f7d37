/*
 * Opens and closes a Windows Filtering Platform engine session through fwpuclnt.dll, which is
 * loaded when the object is built and released when it is destroyed. The two entry points are
 * looked up by name on each call, so a missing library or export becomes an error result rather
 * than a failed program start. SystemEngineAPI hands out a fresh instance on each call.
 */
#include <windows.h>

#include <bit>
#include <system_error>

#include "protection/engine.h"
#include "sys/windows_error.h"

namespace quelmaris::protection {
namespace {

constexpr UINT32 kAuthnWinNT = 10;  // RPC_C_AUTHN_WINNT

using OpenFunction = DWORD(WINAPI*)(const wchar_t* serverName, UINT32 authnService,
                                    void* authIdentity, const void* session, HANDLE* engine);
using CloseFunction = DWORD(WINAPI*)(HANDLE engine);

Error systemError(DWORD code, std::string_view what) {
  return Error::FromSystem(sys::WindowsErrorCode(code), what);
}

class WindowsEngineAPI final : public EngineAPI {
 public:
  WindowsEngineAPI() {
    // Only from the system directory, so a planted copy next to the program is never loaded.
    module_ = ::LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module_ == nullptr) loadError_ = ::GetLastError();
  }
  ~WindowsEngineAPI() override {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  // Copying would let two objects free the same module handle.
  WindowsEngineAPI(const WindowsEngineAPI&) = delete;
  WindowsEngineAPI& operator=(const WindowsEngineAPI&) = delete;

  // A load failure from the constructor surfaces only here, on use. A nonzero status from
  // FwpmEngineOpen0 still comes back as a value, not a failure, so the caller must check the
  // number; `handle` is written either way.
  Result<std::uint32_t> Open(Handle& handle) const override {
    if (module_ == nullptr) return Fail(systemError(loadError_, "加载 fwpuclnt.dll"));
    FARPROC proc = ::GetProcAddress(module_, "FwpmEngineOpen0");
    if (proc == nullptr) return Fail(systemError(::GetLastError(), "查找 FwpmEngineOpen0"));
    HANDLE engine = nullptr;
    DWORD status =
        std::bit_cast<OpenFunction>(proc)(nullptr, kAuthnWinNT, nullptr, nullptr, &engine);
    handle = reinterpret_cast<Handle>(engine);
    return static_cast<std::uint32_t>(status);
  }

  std::uint32_t Close(Handle handle) const override {
    FARPROC proc = module_ != nullptr ? ::GetProcAddress(module_, "FwpmEngineClose0") : nullptr;
    // Without the library or the export this reports ERROR_PROC_NOT_FOUND as a status instead of
    // calling anything.
    if (proc == nullptr) return ERROR_PROC_NOT_FOUND;
    return static_cast<std::uint32_t>(
        std::bit_cast<CloseFunction>(proc)(reinterpret_cast<HANDLE>(handle)));
  }

 private:
  HMODULE module_ = nullptr;
  DWORD loadError_ = 0;
};

}  // namespace

std::unique_ptr<EngineAPI> SystemEngineAPI() { return std::make_unique<WindowsEngineAPI>(); }

}  // namespace quelmaris::protection
