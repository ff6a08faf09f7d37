// What Windows reads from quelmaris-windows.exe before it runs a line of it: the version resource
// (the file's properties in Explorer, what installers and package managers read) and the
// application manifest, read through the system's own APIs.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "build_config.h"
#include "sys/process.h"
#include "sys/utf16.h"
#include "windows_exe/exe_under_test.h"

namespace quelmaris {
namespace {

using sys::Narrow;
using sys::Widen;

// RT_MANIFEST and the identifier of a process's own manifest (1), in the wide form that the
// resource functions used here take.
const LPCWSTR kManifestType = MAKEINTRESOURCEW(24);
const LPCWSTR kProcessManifest = MAKEINTRESOURCEW(1);

const std::string& exe() { return testsupport::ExeUnderTest(); }

// "1.0.36" as the four numbers of a fixed version: 1, 0, 36, 0.
std::array<unsigned, 4> versionNumbers(const std::string& text) {
  std::array<unsigned, 4> numbers{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < numbers.size() && at <= text.size(); ++i) {
    const std::size_t dot = std::min(text.find('.', at), text.size());
    if (dot > at) numbers[i] = static_cast<unsigned>(std::stoul(text.substr(at, dot - at)));
    at = dot + 1;
  }
  return numbers;
}

struct VersionInfo {
  std::vector<unsigned char> data;

  template <typename T>
  const T* Query(const std::wstring& path, UINT* size = nullptr) const {
    void* value = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(data.data(), path.c_str(), &value, &length)) return nullptr;
    if (size != nullptr) *size = length;
    return static_cast<const T*>(value);
  }
};

VersionInfo readVersionInfo(const std::string& file) {
  const std::wstring path = Widen(file);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  VersionInfo info;
  if (size == 0) return info;
  info.data.resize(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, info.data.data())) info.data.clear();
  return info;
}

std::string commandOutput(const std::vector<std::string>& args) {
  auto r = sys::RunProgram(exe(), args, sys::RunOptions().Collect(sys::Capture::Output));
  EXPECT_TRUE(r.ok()) << r.error->Text();
  return std::string(r.output.view());
}

TEST(ExeResources, VersionResourceCarriesTheVersionThatTheProgramPrints) {
  const VersionInfo info = readVersionInfo(exe());
  ASSERT_FALSE(info.data.empty()) << "no version resource in " << exe();
  ASSERT_EQ(commandOutput({"version"}), std::string(QUELMARIS_VERSION) + "\n");

  const auto* fixed = info.Query<VS_FIXEDFILEINFO>(L"\\");
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const auto want = versionNumbers(QUELMARIS_VERSION);
  const std::array<unsigned, 4> file{HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                                     HIWORD(fixed->dwFileVersionLS),
                                     LOWORD(fixed->dwFileVersionLS)};
  const std::array<unsigned, 4> product{
      HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
      HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS)};
  EXPECT_EQ(file, want);
  EXPECT_EQ(product, want);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask & VS_FF_DEBUG, 0u);

  // The strings of the one language the resource lists: Chinese (PRC) in UTF-16.
  struct Translation {
    WORD language;
    WORD codePage;
  };
  UINT size = 0;
  const auto* translations = info.Query<Translation>(L"\\VarFileInfo\\Translation", &size);
  ASSERT_NE(translations, nullptr);
  ASSERT_EQ(size, sizeof(Translation));
  EXPECT_EQ(translations[0].language, 0x0804);
  EXPECT_EQ(translations[0].codePage, 1200);

  const std::vector<std::pair<std::wstring, std::string>> strings{
      {L"FileVersion", QUELMARIS_VERSION},
      {L"ProductVersion", QUELMARIS_VERSION},
      {L"ProductName", "Quelmaris VPN"},
      {L"FileDescription", "Quelmaris VPN 命令行客户端"},
      {L"CompanyName", "Quelmaris"},
      {L"InternalName", "quelmaris-windows"},
      {L"OriginalFilename", "quelmaris-windows.exe"},
      {L"LegalCopyright", "Copyright © Quelmaris"},
  };
  for (const auto& [name, value] : strings) {
    UINT length = 0;
    const auto* text = info.Query<wchar_t>(L"\\StringFileInfo\\080404b0\\" + name, &length);
    ASSERT_NE(text, nullptr) << Narrow(name);
    // The length counts the terminating zero.
    EXPECT_EQ(Narrow(std::wstring(text, length > 0 ? length - 1 : 0)), value) << Narrow(name);
  }
}

struct ModuleFree {
  void operator()(HMODULE module) const { ::FreeLibrary(module); }
};
using Module = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFree>;

BOOL CALLBACK countName(HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) {
  ++*reinterpret_cast<int*>(count);
  return TRUE;
}

// One manifest, with the identifier that a process's own manifest must have.
TEST(ExeResources, OneApplicationManifest) {
  Module module(::LoadLibraryExW(Widen(exe()).c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  ASSERT_TRUE(module) << ::GetLastError();
  int manifests = 0;
  ::EnumResourceNamesW(module.get(), kManifestType, countName,
                       reinterpret_cast<LONG_PTR>(&manifests));
  EXPECT_EQ(manifests, 1);
  HRSRC found = ::FindResourceW(module.get(), kProcessManifest, kManifestType);
  ASSERT_NE(found, nullptr);
  HGLOBAL loaded = ::LoadResource(module.get(), found);
  ASSERT_NE(loaded, nullptr);
  const std::string text(static_cast<const char*>(::LockResource(loaded)),
                         ::SizeofResource(module.get(), found));
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"", 0), 0u) << text;
}

struct ActCtxRelease {
  void operator()(HANDLE context) const { ::ReleaseActCtx(context); }
};
using ActivationContext = std::unique_ptr<void, ActCtxRelease>;

// The manifest as the loader reads it when it starts the program: it must parse (a manifest
// that does not stops the program from starting at all), and say what it means to.
ActivationContext exeActivationContext() {
  const std::wstring path = Widen(exe());
  ACTCTXW request{};
  request.cbSize = sizeof request;
  request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  request.lpSource = path.c_str();
  request.lpResourceName = kProcessManifest;
  HANDLE context = ::CreateActCtxW(&request);
  EXPECT_NE(context, INVALID_HANDLE_VALUE) << "the manifest does not parse: " << ::GetLastError();
  return ActivationContext(context == INVALID_HANDLE_VALUE ? nullptr : context);
}

std::string setting(HANDLE context, const wchar_t* ns, const wchar_t* name) {
  std::array<wchar_t, 64> value{};
  SIZE_T written = 0;
  if (!::QueryActCtxSettingsW(0, context, ns, name, value.data(), value.size(), &written)) {
    return "(not set: " + std::to_string(::GetLastError()) + ")";
  }
  return Narrow(value.data());
}

TEST(ExeResources, ManifestRunsAsInvokerWithUTF8AndLongPathsOnWindows10And11) {
  ActivationContext context = exeActivationContext();
  ASSERT_TRUE(context);

  ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION level{};
  ASSERT_TRUE(::QueryActCtxW(0, context.get(), nullptr, RunlevelInformationInActivationContext,
                             &level, sizeof level, nullptr))
      << ::GetLastError();
  EXPECT_EQ(level.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
  EXPECT_FALSE(level.UiAccess);

  // A count, then that many entries, each in the form of Windows 10 1903 and later (which adds
  // maxversiontested; mingw-w64's headers still have the older, shorter one).
  struct Element {
    GUID id;
    ACTCTX_COMPATIBILITY_ELEMENT_TYPE type;
    ULONGLONG maxVersionTested;
  };
  struct Information {
    DWORD count;
    Element elements[1];
  };
  Information compatibility{};
  ASSERT_TRUE(::QueryActCtxW(0, context.get(), nullptr, CompatibilityInformationInActivationContext,
                             &compatibility, sizeof compatibility, nullptr))
      << ::GetLastError();
  ASSERT_EQ(compatibility.count, 1u);
  EXPECT_EQ(compatibility.elements[0].type, ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS);
  // The one identifier of Windows 10 and Windows 11.
  const GUID windows10{
      0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}};
  EXPECT_TRUE(::IsEqualGUID(compatibility.elements[0].id, windows10));

  EXPECT_EQ(setting(context.get(), L"http://schemas.microsoft.com/SMI/2019/WindowsSettings",
                    L"activeCodePage"),
            "UTF-8");
  EXPECT_EQ(setting(context.get(), L"http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                    L"longPathAware"),
            "true");
}

// What the manifest does to a process that carries it (the probe has the exe's resources): the
// ANSI code page is UTF-8, so even the narrow arguments the C runtime makes arrive as UTF-8. The
// program reads the wide command line and writes the console as characters either way.
TEST(ExeManifest, AProcessWithItHasUTF8AsItsANSICodePage) {
  auto r = sys::RunProgram(testsupport::WinePath(QUELMARIS_MANIFEST_PROBE), {"中文 参数", "abc"},
                           sys::RunOptions().Collect(sys::Capture::Output));
  ASSERT_TRUE(r.ok()) << r.error->Text();
  EXPECT_EQ(std::string(r.output.view()), "acp=65001\ne4b8ade6968720e58f82e695b0\n616263\n");
}

}  // namespace
}  // namespace quelmaris
