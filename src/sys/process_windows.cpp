#include <windows.h>

#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "sys/process.h"

namespace quelmaris::sys {
namespace {

Error lastError(std::string_view what) {
  return Error::FromSystem(
      std::error_code(static_cast<int>(::GetLastError()), std::system_category()), what);
}

std::wstring toWide(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string toUTF8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

// An owned handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Close();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }

  HANDLE get() const noexcept { return h_; }
  bool valid() const noexcept { return h_ != nullptr; }
  void Close() noexcept {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line;
  appendQuoted(line, toWide(program));
  for (const auto& arg : args) {
    line += L' ';
    appendQuoted(line, toWide(arg));
  }
  return line;
}

Result<Handle> openNul(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open NUL"));
  return Handle(h);
}

struct Pipe {
  Handle read;
  Handle write;
};

// A pipe whose child end is inheritable and whose parent end is not.
Result<Pipe> makePipe(bool childReads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) return Fail(lastError("pipe"));
  Pipe p{Handle(r), Handle(w)};
  HANDLE parentEnd = childReads ? p.write.get() : p.read.get();
  if (!::SetHandleInformation(parentEnd, HANDLE_FLAG_INHERIT, 0)) return Fail(lastError("pipe"));
  return p;
}

struct Started {
  Handle process;
  DWORD pid = 0;
};

// Creates the process with exactly the three standard handles inherited, nothing else.
Result<Started> create(const std::string& program, const std::vector<std::string>& args, HANDLE in,
                       HANDLE out, HANDLE err, DWORD flags, bool hideWindow) {
  std::wstring line = commandLine(program, args);
  const std::wstring application = toWide(program);

  std::vector<HANDLE> inherited{in};
  if (out != in) inherited.push_back(out);
  if (err != in && err != out) inherited.push_back(err);

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return Fail(lastError("fork/exec " + program));
  }
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } guard{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                   nullptr)) {
    return Fail(lastError("fork/exec " + program));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  if (hideWindow) {
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                        flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        nullptr, &startup.StartupInfo, &info)) {
    return Fail(lastError("fork/exec " + program));
  }
  ::CloseHandle(info.hThread);
  return Started{Handle(info.hProcess), info.dwProcessId};
}

// Moves whatever the pipe holds right now into `into`, without blocking.
void drainAvailable(HANDLE pipe, SecretBytes& into) {
  std::array<char, 16384> buffer;
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
    DWORD got = 0;
    const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
    if (!::ReadFile(pipe, buffer.data(), want, &got, nullptr) || got == 0) break;
    into.Append(std::string_view(buffer.data(), got));
  }
  SecureWipe(buffer.data(), buffer.size());
}

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
  RunResult result;
  auto fail = [&result](Error error) {
    result.error = std::move(error);
    return std::move(result);
  };
  if (options.context != nullptr) {
    if (auto err = options.context->Err()) return fail(std::move(*err));
  }
  auto nulIn = openNul(GENERIC_READ);
  if (!nulIn) return fail(nulIn.error());
  auto nulOut = openNul(GENERIC_WRITE);
  if (!nulOut) return fail(nulOut.error());

  Pipe input;
  if (options.input) {
    auto p = makePipe(true);
    if (!p) return fail(p.error());
    input = std::move(*p);
  }
  Pipe output;
  if (options.capture != Capture::None) {
    auto p = makePipe(false);
    if (!p) return fail(p.error());
    output = std::move(*p);
  }
  HANDLE in = input.read.valid() ? input.read.get() : nulIn->get();
  HANDLE out = output.write.valid() ? output.write.get() : nulOut->get();
  HANDLE err = options.capture == Capture::Combined ? output.write.get() : nulOut->get();

  auto started = create(program, args, in, out, err, 0, options.hideWindow);
  // The child holds its own copies; ours would keep the pipes from ever reaching their end.
  input.read.Close();
  output.write.Close();
  if (!started) return fail(started.error());

  std::thread writer;
  if (input.write.valid()) {
    writer = std::thread([pipe = std::move(input.write), bytes = *options.input]() mutable {
      std::size_t done = 0;
      while (done < bytes.size()) {
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 65536));
        if (!::WriteFile(pipe.get(), bytes.data() + done, chunk, &wrote, nullptr)) break;
        done += wrote;
      }
      pipe.Close();
    });
  }

  bool killed = false;
  for (;;) {
    const DWORD wait = ::WaitForSingleObject(started->process.get(), 10);
    if (output.read.valid()) drainAvailable(output.read.get(), result.output);
    if (wait != WAIT_TIMEOUT) break;
    if (options.context != nullptr && !killed && options.context->Done()) {
      ::TerminateProcess(started->process.get(), 1);
      killed = true;
    }
  }
  if (output.read.valid()) drainAvailable(output.read.get(), result.output);
  if (writer.joinable()) writer.join();

  if (killed) {
    result.error = options.context->Err();
    if (result.error) return result;
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(started->process.get(), &code)) return fail(lastError("wait"));
  if (code != 0) result.error = Error("exit status " + std::to_string(code));
  return result;
}

Result<ProcessID> StartDetached(const std::string& program, const std::vector<std::string>& args,
                                const std::string& logPath) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle log(::CreateFileW(toWide(logPath).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!log.valid()) return Fail(lastError("open " + logPath));
  auto nulIn = openNul(GENERIC_READ);
  if (!nulIn) return Fail(nulIn.error());
  auto started = create(program, args, nulIn->get(), log.get(), log.get(),
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, true);
  if (!started) return Fail(started.error());
  return static_cast<ProcessID>(started->pid);
}

bool ProcessAlive(ProcessID pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  return ::GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

Result<std::string> ProcessExecutable(ProcessID pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFLL) {
    return Fail(Error("invalid process id " + std::to_string(pid)));
  }
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return Fail(lastError("open process"));
  std::wstring buffer(32768, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!::QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size)) {
    return Fail(lastError("query process image"));
  }
  buffer.resize(size);
  return toUTF8(buffer);
}

Result<std::vector<std::string>> ProcessCommandLine(ProcessID pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFLL) {
    return Fail(Error("invalid process id " + std::to_string(pid)));
  }
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return Fail(lastError("open process"));
  // ProcessCommandLineInformation (60) of NtQueryInformationProcess answers with a
  // UNICODE_STRING followed by its characters.
  using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  FARPROC proc = ntdll != nullptr ? ::GetProcAddress(ntdll, "NtQueryInformationProcess") : nullptr;
  if (proc == nullptr) return Fail(Error("command line unavailable"));
  auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(proc));
  struct UnicodeString {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
  };
  std::vector<unsigned char> buffer(65536 + sizeof(UnicodeString));
  ULONG needed = 0;
  if (query(process.get(), 60, buffer.data(), static_cast<ULONG>(buffer.size()), &needed) < 0) {
    return Fail(Error("command line unavailable"));
  }
  const auto* text = reinterpret_cast<const UnicodeString*>(buffer.data());
  std::wstring line(text->Buffer, text->Length / sizeof(wchar_t));
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &count);
  if (argv == nullptr) return Fail(lastError("command line"));
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(toUTF8(argv[i]));
  ::LocalFree(argv);
  return args;
}

Status TerminateProcess(ProcessID pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return Error("invalid process id " + std::to_string(pid));
  Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return lastError("open process");
  if (!::TerminateProcess(process.get(), 1)) return lastError("terminate process");
  return std::nullopt;
}

Result<std::string> ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return Fail(lastError("executable path"));
    if (n < buffer.size()) {
      buffer.resize(n);
      return toUTF8(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace quelmaris::sys
