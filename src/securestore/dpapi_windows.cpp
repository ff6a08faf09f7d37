/*
 * Encrypts and decrypts through the Windows Data Protection API for the current user.
 * CryptProtectData, CryptUnprotectData and LocalFree are resolved by name on first use and kept
 * for the life of the process; a failed lookup is stored as an error code that every later call
 * returns. Each call wraps its input in a DATA_BLOB-shaped struct and copies the API's output out
 * before OutputBlob zeroes and frees it.
 */
#include <windows.h>

#include <cstdint>
#include <system_error>

#include "securestore/dpapi.h"
#include "sys/windows_error.h"

namespace quelmaris::securestore {
namespace {

// Passed to both calls so the API fails instead of showing a prompt.
constexpr DWORD kUiForbidden = 0x1;  // CRYPTPROTECT_UI_FORBIDDEN
constexpr wchar_t kDescription[] = L"Quelmaris VPN";

// Laid out as the Windows DATA_BLOB.
struct dataBlob {
  DWORD Size = 0;
  BYTE* Data = nullptr;
};

using ProtectFn = BOOL(WINAPI*)(dataBlob*, LPCWSTR, dataBlob*, PVOID, PVOID, DWORD, dataBlob*);
using UnprotectFn = BOOL(WINAPI*)(dataBlob*, LPWSTR*, dataBlob*, PVOID, PVOID, DWORD, dataBlob*);
using LocalFreeFn = HLOCAL(WINAPI*)(HLOCAL);

struct DpapiFunctions {
  ProtectFn protect = nullptr;
  UnprotectFn unprotect = nullptr;
  LocalFreeFn localFree = nullptr;
  DWORD loadError = ERROR_SUCCESS;
};

template <class Fn>
Fn lookup(HMODULE module, const char* name) {
  return module == nullptr
             ? nullptr
             : reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// Resolved by name once, on first use; crypt32 is loaded from the system directory only.
const DpapiFunctions& functions() {
  // A function-local static is initialised once, even with concurrent first callers, so the
  // lookups run a single time.
  static const DpapiFunctions loaded = [] {
    DpapiFunctions f;
    HMODULE crypt32 = ::LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    f.protect = lookup<ProtectFn>(crypt32, "CryptProtectData");
    f.unprotect = lookup<UnprotectFn>(crypt32, "CryptUnprotectData");
    f.localFree = lookup<LocalFreeFn>(kernel32, "LocalFree");
    if (f.protect == nullptr || f.unprotect == nullptr || f.localFree == nullptr) {
      f.loadError = ::GetLastError();
      // A lookup can fail without a last error being set; ERROR_PROC_NOT_FOUND keeps such a
      // failure from reading as success.
      if (f.loadError == ERROR_SUCCESS) f.loadError = ERROR_PROC_NOT_FOUND;
    }
    return f;
  }();
  return loaded;
}

Error systemError(DWORD code) { return Error::FromSystem(sys::WindowsErrorCode(code)); }

// Size = byte count, Data = null for an empty input.
dataBlob blobFromBytes(std::string_view bytes) {
  dataBlob blob;
  blob.Size = static_cast<DWORD>(bytes.size());
  blob.Data = bytes.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return blob;
}

// Frees the output blob with LocalFree on every way out.
class OutputBlob {
 public:
  explicit OutputBlob(LocalFreeFn localFree) : localFree_(localFree) {}
  OutputBlob(const OutputBlob&) = delete;
  OutputBlob& operator=(const OutputBlob&) = delete;
  ~OutputBlob() {
    // Data stays null when the call failed, so nothing is freed; otherwise the bytes are zeroed
    // before the buffer is handed back to the system.
    if (blob.Data != nullptr) {
      SecureZeroMemory(blob.Data, blob.Size);
      localFree_(blob.Data);
    }
  }
  dataBlob blob;

 private:
  LocalFreeFn localFree_;
};

}  // namespace

Result<std::string> protect(std::string_view plaintext) {
  const auto& f = functions();
  if (f.loadError != ERROR_SUCCESS) {
    return Fail(Error::Wrap("Windows DPAPI 加密失败", systemError(f.loadError)));
  }
  dataBlob input = blobFromBytes(plaintext);
  OutputBlob output(f.localFree);
  if (!f.protect(&input, kDescription, nullptr, nullptr, nullptr, kUiForbidden, &output.blob)) {
    return Fail(Error::Wrap("Windows DPAPI 加密失败", systemError(::GetLastError())));
  }
  // Copies the ciphertext out before the destructor of `output` zeroes and frees the buffer.
  return std::string(reinterpret_cast<const char*>(output.blob.Data), output.blob.Size);
}

Result<SecretBytes> unprotect(std::string_view ciphertext) {
  const auto& f = functions();
  if (f.loadError != ERROR_SUCCESS) {
    return Fail(Error::Wrap("Windows DPAPI 解密失败", systemError(f.loadError)));
  }
  dataBlob input = blobFromBytes(ciphertext);
  OutputBlob output(f.localFree);
  if (!f.unprotect(&input, nullptr, nullptr, nullptr, nullptr, kUiForbidden, &output.blob)) {
    const DWORD code = ::GetLastError();
    // Only the text: a refusal must never test as a missing record.
    return Fail(Error::Wrap("Windows DPAPI 解密失败", Error(systemError(code).Text())));
  }
  // Copies the plaintext into SecretBytes before the system buffer is zeroed and freed.
  return SecretBytes(output.blob.Data, output.blob.Size);
}

}  // namespace quelmaris::securestore
