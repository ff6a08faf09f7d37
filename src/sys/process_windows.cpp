#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <winternl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/secret.h"
#include "base/utf8.h"
#include "sys/process.h"
#include "sys/system_environment.h"
#include "sys/unique_handle.h"
#include "sys/utf16.h"
#include "sys/windows_error.h"

namespace quelmaris::sys {
namespace {

Error lastError(std::string_view what) {
  return Error::FromSystem(WindowsErrorCode(::GetLastError()), what);
}

// For texts built in the call: the code is read before anything else can overwrite it.
Error lastError(DWORD code, std::string_view what) {
  return Error::FromSystem(WindowsErrorCode(code), what);
}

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
  appendQuoted(line, Widen(program));
  for (const auto& arg : args) {
    line += L' ';
    appendQuoted(line, Widen(arg));
  }
  return line;
}

Result<UniqueHandle> openNul(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open NUL"));
  return UniqueHandle(h);
}

struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};

// A pipe whose child end is inheritable and whose parent end is not.
Result<Pipe> makePipe(bool childReads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  // A roomy pipe: the output is collected by polling, and a program must not stall on a
  // full pipe between two polls.
  if (!::CreatePipe(&r, &w, &inherit, 1 << 20)) return Fail(lastError("pipe"));
  Pipe p{UniqueHandle(r), UniqueHandle(w)};
  HANDLE parentEnd = childReads ? p.write.get() : p.read.get();
  if (!::SetHandleInformation(parentEnd, HANDLE_FLAG_INHERIT, 0)) return Fail(lastError("pipe"));
  return p;
}

struct Started {
  UniqueHandle process;
  DWORD pid = 0;
};

// The block CreateProcessW takes: each entry ended by a null character, and one more at the end.
std::wstring environmentBlock(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const auto& entry : entries) {
    block += Widen(entry);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// Creates the process with exactly the three standard handles inherited, nothing else; with
// this process's environment when `environment` is null.
Result<Started> create(const std::string& program, const std::vector<std::string>& args, HANDLE in,
                       HANDLE out, HANDLE err, DWORD flags, bool hideWindow,
                       const std::vector<std::string>* environment) {
  std::wstring line = commandLine(program, args);
  std::wstring block;
  if (environment != nullptr) block = environmentBlock(*environment);
  const std::wstring application = Widen(program);

  std::vector<HANDLE> inherited{in};
  if (out != in) inherited.push_back(out);
  if (err != in && err != out) inherited.push_back(err);

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    const DWORD code = ::GetLastError();
    return Fail(lastError(code, "fork/exec " + program));
  }
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } guard{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                   nullptr)) {
    const DWORD code = ::GetLastError();
    return Fail(lastError(code, "fork/exec " + program));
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
                        flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                        environment != nullptr ? block.data() : nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
    const DWORD code = ::GetLastError();
    return Fail(lastError(code, "fork/exec " + program));
  }
  ::CloseHandle(info.hThread);
  return Started{UniqueHandle(info.hProcess), info.dwProcessId};
}

// Moves whatever the pipe holds right now into `into`, without blocking; true when there was
// something.
bool drainAvailable(HANDLE pipe, SecretBytes& into) {
  bool any = false;
  std::array<char, 16384> buffer;
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
    DWORD got = 0;
    const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
    if (!::ReadFile(pipe, buffer.data(), want, &got, nullptr) || got == 0) break;
    into.Append(std::string_view(buffer.data(), got));
    any = true;
  }
  SecureWipe(buffer.data(), buffer.size());
  return any;
}

bool validPid(ProcessID pid) { return pid > 0 && pid <= 0xFFFFFFFFLL; }

bool running(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

// Opens a process that is still running. An ended process lingers while anyone holds a handle
// to it; it counts as gone. Waiting tells which, where an exit code of 259 (STILL_ACTIVE)
// would pass for a running process.
Result<UniqueHandle> openRunning(ProcessID pid, DWORD access) {
  if (!validPid(pid)) return Fail(Error("invalid process id " + std::to_string(pid)));
  UniqueHandle process(::OpenProcess(access | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return Fail(lastError("open process"));
  if (!running(process.get())) return Fail(Error("open process: the process has ended"));
  return process;
}

Result<std::string> imageName(HANDLE process) {
  std::wstring buffer(32768, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
    return Fail(lastError("query process image"));
  }
  buffer.resize(size);
  return Narrow(buffer);
}

using QueryInformationProcess = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

QueryInformationProcess queryInformationProcess() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  FARPROC proc = ntdll != nullptr ? ::GetProcAddress(ntdll, "NtQueryInformationProcess") : nullptr;
  return reinterpret_cast<QueryInformationProcess>(reinterpret_cast<void*>(proc));
}

// ProcessCommandLineInformation (60), which answers with a UNICODE_STRING followed by its
// characters.
Result<std::wstring> commandLineOf(HANDLE process) {
  auto query = queryInformationProcess();
  if (query == nullptr) return Fail(Error("command line unavailable"));
  std::vector<unsigned char> buffer(65536 + sizeof(UNICODE_STRING));
  ULONG needed = 0;
  if (query(process, 60, buffer.data(), static_cast<ULONG>(buffer.size()), &needed) < 0) {
    return Fail(Error("command line unavailable"));
  }
  UNICODE_STRING text;
  std::memcpy(&text, buffer.data(), sizeof(text));
  if (text.Length == 0) return std::wstring();
  const auto* begin = reinterpret_cast<const unsigned char*>(text.Buffer);
  if (begin < buffer.data() + sizeof(text) || begin + text.Length > buffer.data() + buffer.size()) {
    return Fail(Error("command line unavailable"));
  }
  return std::wstring(text.Buffer, text.Length / sizeof(wchar_t));
}

template <typename T>
bool readMemory(HANDLE process, const void* address, T& into) {
  SIZE_T got = 0;
  return ::ReadProcessMemory(process, address, &into, sizeof(T), &got) && got == sizeof(T);
}

// The command line in the process parameters that its environment block points to.
Result<std::wstring> commandLineFromParameters(HANDLE process) {
  auto query = queryInformationProcess();
  if (query == nullptr) return Fail(Error("command line unavailable"));
  PROCESS_BASIC_INFORMATION basic{};
  ULONG needed = 0;
  if (query(process, 0, &basic, sizeof(basic), &needed) < 0 || basic.PebBaseAddress == nullptr) {
    return Fail(Error("command line unavailable"));
  }
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!readMemory(process, basic.PebBaseAddress, peb)) {
    return Fail(lastError("read process parameters"));
  }
  if (peb.ProcessParameters == nullptr) return Fail(Error("command line unavailable"));
  if (!readMemory(process, peb.ProcessParameters, parameters)) {
    return Fail(lastError("read process parameters"));
  }
  const UNICODE_STRING& text = parameters.CommandLine;
  std::wstring line(text.Length / sizeof(wchar_t), L'\0');
  SIZE_T got = 0;
  if (!line.empty() && (!::ReadProcessMemory(process, text.Buffer, line.data(),
                                             line.size() * sizeof(wchar_t), &got) ||
                        got != line.size() * sizeof(wchar_t))) {
    return Fail(lastError("read process command line"));
  }
  return line;
}

Result<std::vector<std::string>> splitCommandLine(const std::wstring& line) {
  // CommandLineToArgvW answers an empty line with this program's own path.
  if (line.empty()) return std::vector<std::string>{};
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &count);
  if (argv == nullptr) return Fail(lastError("command line"));
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(Narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

// The system's console tools (PowerShell, sc.exe, icacls.exe) write to a pipe in their
// console's code page, not in UTF-8: on a Chinese Windows an adapter named "以太网" arrives in
// GBK. Output that is not UTF-8 is therefore taken as text of that code page and converted. A
// tool runs on a console of its own, which starts in the system's OEM code page whatever ours
// was switched to.
void fromConsoleCodePage(SecretBytes& output) {
  if (output.size() == 0 || ValidUTF8(output.view())) return;
  const UINT codePage = ::GetOEMCP();
  const auto* bytes = reinterpret_cast<const char*>(output.data());
  const int length = static_cast<int>(output.size());
  const int wide = ::MultiByteToWideChar(codePage, 0, bytes, length, nullptr, 0);
  if (wide <= 0) return;
  std::wstring text(static_cast<std::size_t>(wide), L'\0');
  ::MultiByteToWideChar(codePage, 0, bytes, length, text.data(), wide);
  std::string narrow = Narrow(text);
  output = SecretBytes(narrow);
  SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
  SecureWipe(narrow.data(), narrow.size());
}

// The variable's name in a "NAME=value" entry, compared as Windows compares names.
int compareName(const std::string& entry, const wchar_t* name) {
  return ::CompareStringOrdinal(Widen(entry.substr(0, entry.find('='))).c_str(), -1, name, -1,
                                TRUE);
}

// The system's environment, but with this process's LOCALAPPDATA: the detached program is the
// relay helper, which must find the store where its starter found it, through the same variable,
// even when the user pointed it away from the account's known folder. It is the folder the
// elevated starter works in already, so the helper trusts nothing its starter did not.
std::vector<std::string> detachedEnvironment() {
  auto environment = SystemEnvironment();
  const wchar_t* name = L"LOCALAPPDATA";
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return environment;
  std::wstring own(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, own.data(), size);
  if (length == 0 || length >= size) return environment;
  own.resize(length);
  const std::string entry = "LOCALAPPDATA=" + Narrow(own);
  // In its place by name: the block stays sorted.
  auto at = std::find_if(environment.begin(), environment.end(), [name](const std::string& e) {
    return compareName(e, name) != CSTR_LESS_THAN;
  });
  if (at != environment.end() && compareName(*at, name) == CSTR_EQUAL) {
    *at = entry;
  } else {
    environment.insert(at, entry);
  }
  return environment;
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

  // Not on the user's console: Ctrl+C, Ctrl+Break and closing that console reach this process
  // only, which may still need its tools to undo its work, and never cut a tool off halfway
  // through a change. A process group of its own would still get Ctrl+Break and the close.
  auto started = create(program, args, in, out, err, CREATE_NO_WINDOW, options.hideWindow,
                        options.environment ? &*options.environment : nullptr);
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
  bool flowing = false;
  for (;;) {
    // While output flows it is taken at once; otherwise the exit is awaited a little.
    const DWORD wait = ::WaitForSingleObject(started->process.get(), flowing ? 0 : 10);
    flowing = output.read.valid() && drainAvailable(output.read.get(), result.output);
    if (wait != WAIT_TIMEOUT) break;
    if (options.context != nullptr && !killed && options.context->Done()) {
      ::TerminateProcess(started->process.get(), 1);
      killed = true;
    }
  }
  if (output.read.valid()) (void)drainAvailable(output.read.get(), result.output);
  if (writer.joinable()) writer.join();
  fromConsoleCodePage(result.output);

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
  UniqueHandle log(::CreateFileW(Widen(logPath).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!log.valid()) {
    const DWORD code = ::GetLastError();
    return Fail(lastError(code, "open " + logPath));
  }
  auto nulIn = openNul(GENERIC_READ);
  if (!nulIn) return Fail(nulIn.error());
  const auto environment = detachedEnvironment();
  auto started = create(program, args, nulIn->get(), log.get(), log.get(),
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, true, &environment);
  if (!started) return Fail(started.error());
  return static_cast<ProcessID>(started->pid);
}

Result<ProcessID> StartDetached(const std::string& program, const std::vector<std::string>& args,
                                const PrivateFile& log) {
  // A copy that the program inherits; the caller's own handle is not inheritable.
  HANDLE inheritable = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(log.Native()),
                         ::GetCurrentProcess(), &inheritable, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Fail(lastError("duplicate log"));
  }
  UniqueHandle logHandle(inheritable);
  auto nulIn = openNul(GENERIC_READ);
  if (!nulIn) return Fail(nulIn.error());
  const auto environment = detachedEnvironment();
  auto started = create(program, args, nulIn->get(), logHandle.get(), logHandle.get(),
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, true, &environment);
  if (!started) return Fail(started.error());
  return static_cast<ProcessID>(started->pid);
}

bool ProcessAlive(ProcessID pid) {
  if (!validPid(pid)) return false;
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                     static_cast<DWORD>(pid)));
  if (process.valid()) return running(process.get());
  if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
  // Not ours to wait for: the exit code tells, or, when even that is refused, the process
  // exists.
  UniqueHandle limited(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!limited.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  return ::GetExitCodeProcess(limited.get(), &code) && code == STILL_ACTIVE;
}

Result<std::string> ProcessExecutable(ProcessID pid) {
  auto process = openRunning(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return Fail(process.error());
  return imageName(process->get());
}

bool IsSameExecutable(const std::string& processImage, const std::string& program) {
  const std::wstring image = Widen(processImage);
  const std::wstring wanted = Widen(program);
  return ::CompareStringOrdinal(image.c_str(), static_cast<int>(image.size()), wanted.c_str(),
                                static_cast<int>(wanted.size()), TRUE) == CSTR_EQUAL;
}

Result<std::vector<std::string>> ProcessCommandLine(ProcessID pid) {
  auto process = openRunning(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return Fail(process.error());
  auto line = commandLineOf(process->get());
  if (!line) {
    // Systems without the direct query: read it from the process's own parameters.
    auto readable = openRunning(pid, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
    if (!readable) return Fail(readable.error());
    line = commandLineFromParameters(readable->get());
    if (!line) return Fail(line.error());
  }
  return splitCommandLine(*line);
}

Status TerminateProcess(ProcessID pid) {
  if (!validPid(pid)) return Error("invalid process id " + std::to_string(pid));
  UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return lastError("open process");
  if (!::TerminateProcess(process.get(), 1)) return lastError("terminate process");
  return std::nullopt;
}

Result<std::string> ExecutablePath() {
  // The same source as ProcessExecutable, so that a process can recognise a copy of itself
  // by comparing the two (the module name may differ in form, an 8.3 short name for one).
  if (auto own = imageName(::GetCurrentProcess())) return own;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return Fail(lastError("executable path"));
    if (n < buffer.size()) {
      buffer.resize(n);
      return Narrow(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

struct ProcessHandle::State {
  UniqueHandle process;
};

ProcessHandle::ProcessHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProcessHandle::ProcessHandle(ProcessHandle&&) noexcept = default;
ProcessHandle& ProcessHandle::operator=(ProcessHandle&&) noexcept = default;
ProcessHandle::~ProcessHandle() = default;

Result<ProcessHandle> ProcessHandle::Open(ProcessID pid) {
  // Every right that a question or the termination needs, in one handle. Reading the command
  // line from the process's memory is only needed where the system cannot be asked for it.
  const DWORD needed = PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE;
  auto process = openRunning(pid, needed | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  if (!process) process = openRunning(pid, needed);
  if (!process) return Fail(std::move(process.error()));
  auto state = std::make_unique<State>();
  state->process = std::move(*process);
  return ProcessHandle(std::move(state));
}

bool ProcessHandle::Alive() const { return running(state_->process.get()); }

Result<std::string> ProcessHandle::Executable() const {
  if (!Alive()) return Fail(Error("the process has ended"));
  return imageName(state_->process.get());
}

Result<std::vector<std::string>> ProcessHandle::CommandLine() const {
  if (!Alive()) return Fail(Error("the process has ended"));
  auto line = commandLineOf(state_->process.get());
  if (!line) line = commandLineFromParameters(state_->process.get());
  if (!line) return Fail(std::move(line.error()));
  return splitCommandLine(*line);
}

Status ProcessHandle::Terminate() const {
  if (!Alive()) return Error("the process has ended");
  if (!::TerminateProcess(state_->process.get(), 1)) return lastError("terminate process");
  return std::nullopt;
}

bool ProcessHandle::WaitForEnd(std::chrono::milliseconds limit) const {
  const auto ms = std::max<std::chrono::milliseconds::rep>(limit.count(), 0);
  return ::WaitForSingleObject(state_->process.get(), static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

}  // namespace quelmaris::sys
