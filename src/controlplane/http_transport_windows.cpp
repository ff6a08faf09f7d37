#include <windows.h>
// After windows.h, which it needs.
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.h"
#include "base/strings.h"
#include "controlplane/http_transport.h"
#include "sys/env.h"
#include "sys/utf16.h"
#include "sys/windows_error.h"

namespace quelmaris::controlplane {
namespace {

using namespace std::chrono_literals;

constexpr auto kExchangeLimit = 15s;
constexpr DWORD kMaxRedirects = 10;

class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
  }
  HINTERNET get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

 private:
  HINTERNET handle_ = nullptr;
};

// Wipes a wide copy of the header that holds the bearer token.
struct WipedWide {
  std::wstring text;
  ~WipedWide() { SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t)); }
};

bool equalIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The host and port a request with a bearer token was made for.
struct TokenHost {
  std::wstring host;  // empty: the request carries no token
  INTERNET_PORT port = 0;
};

bool mayCarryToken(std::wstring_view host, INTERNET_PORT port, const TokenHost& tokenHost) {
  return !host.empty() && port == tokenHost.port && equalIgnoringCase(host, tokenHost.host);
}

// Keeps a bearer token to the host and port it was made for across redirects, as the other
// build keeps it: WinHTTP itself carries every added header to wherever a redirect leads.
void dropTokenLeavingHost(HINTERNET request, const wchar_t* location, const TokenHost& tokenHost) {
  std::wstring url = location != nullptr ? location : L"";
  // Some WinHTTP versions hand over the Location as the server wrote it: a path stays on the
  // same host, "//host/..." names another one.
  if (url.starts_with(L"/") && !url.starts_with(L"//")) return;
  if (url.starts_with(L"//")) url.insert(0, L"https:");
  std::wstring host;
  INTERNET_PORT port = 0;
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  if (::WinHttpCrackUrl(url.c_str(), 0, 0, &parts) && parts.lpszHostName != nullptr) {
    host.assign(parts.lpszHostName, parts.dwHostNameLength);
    port = parts.nPort;
  }
  if (mayCarryToken(host, port, tokenHost)) return;
  // An empty value removes the header, for this hop and every later one.
  ::WinHttpAddRequestHeaders(request, L"Authorization:", static_cast<DWORD>(-1),
                             WINHTTP_ADDREQ_FLAG_REPLACE);
}

// One exchange as WinHTTP's asynchronous mode runs it: each call returns at once and its end
// arrives through the status callback, on a thread of WinHTTP's. So the exchange waits for that
// end or for its context, whichever comes first, and a cancelled context ends it at once; the
// request handle is then closed, which on Windows stops the operation under way. Under Wine the
// operation goes on in WinHTTP's own thread until its time limits, so what it still touches (the
// body it sends, the buffer it reads into) lives here, and this lives until WinHTTP closed the
// handle, its last callback, even when the exchange has long returned.
struct Exchange {
  std::mutex mutex;
  std::optional<Context> waker;  // cancelled when the call under way has ended
  bool ended = false;
  DWORD error = ERROR_SUCCESS;
  DWORD bytesRead = 0;

  TokenHost tokenHost;
  std::optional<SecretBytes> body;
  std::array<char, 16384> buffer{};

  void end(DWORD callError, DWORD bytes) {
    std::lock_guard lock(mutex);
    ended = true;
    error = callError;
    bytesRead = bytes;
    if (waker) waker->Cancel();
  }
};

// The request handle's context value: the exchange's share, freed with the handle.
using ExchangeShare = std::shared_ptr<Exchange>;

void CALLBACK onStatus(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID info,
                       DWORD length) {
  auto* share = reinterpret_cast<ExchangeShare*>(context);
  if (share == nullptr) return;
  Exchange& exchange = **share;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_REDIRECT:
      if (!exchange.tokenHost.host.empty()) {
        dropTokenLeavingHost(request, static_cast<const wchar_t*>(info), exchange.tokenHost);
      }
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      exchange.end(ERROR_SUCCESS, 0);
      return;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      exchange.end(ERROR_SUCCESS, length);
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
      exchange.end(result != nullptr ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      return;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete share;
      return;
    default:
      return;
  }
}

constexpr DWORD kNotifications =
    WINHTTP_CALLBACK_FLAG_SENDREQUEST_COMPLETE | WINHTTP_CALLBACK_FLAG_HEADERS_AVAILABLE |
    WINHTTP_CALLBACK_FLAG_READ_COMPLETE | WINHTTP_CALLBACK_FLAG_REQUEST_ERROR |
    WINHTTP_CALLBACK_FLAG_REDIRECT | WINHTTP_CALLBACK_FLAG_HANDLES;

// How one asynchronous call ended.
enum class Step { Done, Failed, Ended };

// Starts a call with `start` and waits until it has ended or `bounded` has. `failure` receives the
// error of a call that failed.
template <typename Start>
Step runStep(Exchange& exchange, const Context& bounded, DWORD& failure, Start start) {
  const Context step = bounded.WithCancel();
  {
    std::lock_guard lock(exchange.mutex);
    exchange.ended = false;
    exchange.error = ERROR_SUCCESS;
    exchange.bytesRead = 0;
    exchange.waker = step;
  }
  if (!start()) {
    failure = ::GetLastError();
    return Step::Failed;
  }
  step.Wait();
  std::lock_guard lock(exchange.mutex);
  exchange.waker.reset();
  if (!exchange.ended) return Step::Ended;
  if (exchange.error != ERROR_SUCCESS) {
    failure = exchange.error;
    return Step::Failed;
  }
  return Step::Done;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = sys::GetEnv(name);
    if (value && !value->empty()) return *value;
  }
  return {};
}

// "http://user@proxy:3128/" -> "proxy:3128"; WinHTTP wants host and port only.
std::wstring proxyServer(std::string proxy) {
  if (auto scheme = proxy.find("://"); scheme != std::string::npos) proxy.erase(0, scheme + 3);
  if (auto at = proxy.rfind('@'); at != std::string::npos) proxy.erase(0, at + 1);
  if (auto slash = proxy.find('/'); slash != std::string::npos) proxy.erase(slash);
  return sys::Widen(proxy);
}

// The no-proxy list "a.example, .b.example, 10.0.0.1" as WinHTTP's bypass list: each name
// also covers its subdomains, as the other tools on the system read it.
std::wstring bypassList(const std::string& noProxy) {
  std::string out;
  for (std::string_view entry : split(noProxy, ",")) {
    entry = TrimSpace(entry);
    if (entry.empty()) continue;
    std::string name(entry);
    if (name.front() == '.') name.erase(0, 1);
    if (name.starts_with("*.")) name.erase(0, 2);
    if (!out.empty()) out += ';';
    out += name + ";*." + name;
  }
  return sys::Widen(out);
}

std::vector<std::pair<std::string, std::string>> parseHeaders(std::wstring_view raw) {
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string text = sys::Narrow(raw);
  bool first = true;
  for (std::string_view line : split(text, "\r\n")) {
    if (first) {  // the status line
      first = false;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    headers.emplace_back(std::string(line.substr(0, colon)),
                         std::string(TrimSpace(line.substr(colon + 1))));
  }
  return headers;
}

// "Get", "Post", ... as the request line names it in error texts.
std::string methodWord(std::string_view method) {
  std::string word = ToLowerASCII(method);
  if (!word.empty()) word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

// Bounds WinHTTP's next step by what is left of the exchange. The exchange itself ends at its
// deadline whatever WinHTTP does; these limits end the operation in WinHTTP's thread too where
// closing the handle does not (Wine). The wait for the reply's headers has a limit of its own
// (90 s by default).
void boundNextStep(HINTERNET request, const Context& bounded) {
  const auto ms = static_cast<int>(std::max<long long>(
      1, std::chrono::ceil<std::chrono::milliseconds>(bounded.Remaining()).count()));
  ::WinHttpSetTimeouts(request, ms, ms, ms, ms);
  DWORD responseLimit = static_cast<DWORD>(ms);
  ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseLimit,
                     sizeof responseLimit);
}

// A session with the proxy from the environment and TLS 1.2 or newer; null with `error` set
// when it cannot be opened.
HINTERNET openSession(DWORD& error) {
  HINTERNET session = nullptr;
  // WinHTTP ignores the proxy variables other tools honour; read them here.
  const std::string proxy = firstEnv({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  const std::string noProxy = firstEnv({"no_proxy", "NO_PROXY"});
  if (!proxy.empty() && noProxy != "*") {
    const std::wstring server = proxyServer(proxy);
    const std::wstring bypass = bypassList(noProxy);
    session = ::WinHttpOpen(L"quelmaris-windows", WINHTTP_ACCESS_TYPE_NAMED_PROXY, server.c_str(),
                            bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(),
                            WINHTTP_FLAG_ASYNC);
  } else {
    session = ::WinHttpOpen(L"quelmaris-windows", WINHTTP_ACCESS_TYPE_NO_PROXY,
                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  if (session == nullptr) {
    error = ::GetLastError();
    return nullptr;
  }
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    // Systems without TLS 1.3 refuse the flag.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  return session;
}

class WinHttpTransport final : public HttpTransport {
 public:
  WinHttpTransport() : session_(openSession(openError_)) {}
  ~WinHttpTransport() override {
    if (session_ != nullptr) ::WinHttpCloseHandle(session_);
  }
  WinHttpTransport(const WinHttpTransport&) = delete;
  WinHttpTransport& operator=(const WinHttpTransport&) = delete;

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request,
                          std::size_t bodyLimit) override;

 private:
  // Before the session, which the constructor opens and which sets it on a failure.
  DWORD openError_ = ERROR_SUCCESS;  // why the session could not be opened
  HINTERNET session_ = nullptr;
};

Result<HttpResponse> WinHttpTransport::Do(const Context& ctx, const HttpRequest& request,
                                          std::size_t bodyLimit) {
  const std::string what = methodWord(request.method) + " \"" + request.url + "\"";
  if (auto err = ctx.Err()) return Fail(Error::Wrap(what, std::move(*err)));
  if (session_ == nullptr) return Fail(Error::Wrap(what, sys::WindowsError(openError_)));

  const std::wstring url = sys::Widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return Fail(Error::Wrap(what, sys::WindowsError(::GetLastError())));
  }
  // A bearer token must never travel in clear text.
  if (parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return Fail(Error::Wrap(what, Error("unsupported protocol scheme")));
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // A token that could end the line early or start another one never becomes a header.
  if (HasControlCharacter(request.bearerToken.view())) {
    return Fail(Error::Wrap(what, Error("net/http: invalid header field value for "
                                        "\"Authorization\"")));
  }

  const Context bounded = ctx.WithTimeout(kExchangeLimit);

  // A session keeps the connections of its requests for reuse, and WinHTTP may send a request
  // again on a new connection when a kept one turns out dead, unable to tell whether the server
  // had read it. A request that changes something (a POST that issues a tunnel configuration)
  // must never be carried out twice, so each gets a session of its own, whose pool is empty,
  // and keeps no connection afterwards. The cost is a TCP and TLS handshake per such request.
  const bool ownConnection = request.method != "GET";
  DWORD ownSessionError = ERROR_SUCCESS;
  InternetHandle ownSession(ownConnection ? openSession(ownSessionError) : nullptr);
  if (ownConnection && !ownSession) {
    return Fail(Error::Wrap(what, sys::WindowsError(ownSessionError)));
  }
  InternetHandle connection(
      ::WinHttpConnect(ownConnection ? ownSession.get() : session_, host.c_str(), parts.nPort, 0));
  if (!connection) return Fail(Error::Wrap(what, sys::WindowsError(::GetLastError())));
  HINTERNET rawRequest = ::WinHttpOpenRequest(connection.get(), sys::Widen(request.method).c_str(),
                                              path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (rawRequest == nullptr) return Fail(Error::Wrap(what, sys::WindowsError(::GetLastError())));

  auto exchange = std::make_shared<Exchange>();
  const bool carriesToken = !request.bearerToken.empty();
  if (carriesToken) exchange->tokenHost = TokenHost{host, parts.nPort};
  if (request.body) exchange->body.emplace(request.body->view());
  // From here the handle owns a share of the exchange and gives it back in its last callback.
  auto* share = new ExchangeShare(exchange);
  auto context = reinterpret_cast<DWORD_PTR>(share);
  if (!::WinHttpSetOption(rawRequest, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
      ::WinHttpSetStatusCallback(rawRequest, onStatus, kNotifications, 0) ==
          WINHTTP_INVALID_STATUS_CALLBACK) {
    const DWORD error = ::GetLastError();
    ::WinHttpCloseHandle(rawRequest);
    delete share;
    return Fail(Error::Wrap(what, sys::WindowsError(error)));
  }

  boundNextStep(rawRequest, bounded);
  DWORD redirects = kMaxRedirects;
  ::WinHttpSetOption(rawRequest, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                     sizeof redirects);
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  ::WinHttpSetOption(rawRequest, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  // WinHTTP would keep the cookies of one reply and send them with every later request of the
  // session; the client speaks with tokens only.
  DWORD noCookies = WINHTTP_DISABLE_COOKIES;
  ::WinHttpSetOption(rawRequest, WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies);
  if (ownConnection) {
    DWORD noKeepAlive = WINHTTP_DISABLE_KEEP_ALIVE;
    ::WinHttpSetOption(rawRequest, WINHTTP_OPTION_DISABLE_FEATURE, &noKeepAlive,
                       sizeof noKeepAlive);
  }

  HttpResponse response;
  bool headersDone = false;
  bool ended = false;  // the context or the deadline ended a call under way
  DWORD failure = ERROR_SUCCESS;
  auto step = [&](auto start) {
    const Step result = runStep(*exchange, bounded, failure, start);
    ended = result == Step::Ended;
    return result == Step::Done;
  };

  for (const auto& [name, value] : request.headers) {
    const std::wstring line = sys::Widen(name + ": " + value);
    if (!::WinHttpAddRequestHeaders(rawRequest, line.c_str(), static_cast<DWORD>(line.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      failure = ::GetLastError();
      break;
    }
  }
  if (failure == ERROR_SUCCESS && carriesToken) {
    // Widened straight into a buffer that is wiped, grown before the token goes in.
    WipedWide line{L"Authorization: Bearer "};
    const auto* token = reinterpret_cast<const char*>(request.bearerToken.data());
    const int tokenSize = static_cast<int>(request.bearerToken.size());
    const int wide = ::MultiByteToWideChar(CP_UTF8, 0, token, tokenSize, nullptr, 0);
    const std::size_t prefix = line.text.size();
    line.text.resize(prefix + static_cast<std::size_t>(std::max(wide, 0)));
    ::MultiByteToWideChar(CP_UTF8, 0, token, tokenSize, line.text.data() + prefix, wide);
    if (!::WinHttpAddRequestHeaders(rawRequest, line.text.c_str(),
                                    static_cast<DWORD>(line.text.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      failure = ::GetLastError();
    }
  }
  bool received = false;
  if (failure == ERROR_SUCCESS) {
    void* body = exchange->body ? exchange->body->data() : nullptr;
    const auto bodySize = static_cast<DWORD>(exchange->body ? exchange->body->size() : 0);
    received = step([&] {
      return ::WinHttpSendRequest(rawRequest, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                  bodySize > 0 ? body : WINHTTP_NO_REQUEST_DATA, bodySize, bodySize,
                                  context);
    });
    if (received) {
      boundNextStep(rawRequest, bounded);
      received = step([&] { return ::WinHttpReceiveResponse(rawRequest, nullptr); });
    }
  }
  if (received) {
    DWORD status = 0;
    DWORD size = sizeof status;
    ::WinHttpQueryHeaders(rawRequest, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    response.status = static_cast<long>(status);
    DWORD rawSize = 0;
    ::WinHttpQueryHeaders(rawRequest, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &rawSize, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(rawSize / sizeof(wchar_t) + 1, L'\0');
    if (::WinHttpQueryHeaders(rawRequest, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                              WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &rawSize,
                              WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(rawSize / sizeof(wchar_t));
      response.headers = parseHeaders(raw);
    }
    headersDone = true;
    for (;;) {
      const std::size_t room = bodyLimit - std::min(bodyLimit, response.body.size());
      if (request.endAtLimit && room == 0) {
        response.truncated = true;
        break;
      }
      // One byte past the limit tells a body of exactly the limit from a longer one.
      const std::size_t asked = request.endAtLimit ? room : room + 1;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(exchange->buffer.size(), asked));
      boundNextStep(rawRequest, bounded);
      if (!step([&] {
            return ::WinHttpReadData(rawRequest, exchange->buffer.data(), want, nullptr);
          })) {
        break;
      }
      const DWORD got = exchange->bytesRead;
      if (got == 0) break;
      if (got > room) {
        response.body.append(exchange->buffer.data(), room);
        response.truncated = true;
        break;
      }
      response.body.append(exchange->buffer.data(), got);
    }
  }
  // Also ends an operation still under way: at once on Windows, at its time limit under Wine.
  ::WinHttpCloseHandle(rawRequest);

  if (failure == ERROR_SUCCESS && !ended) return response;
  std::optional<Error> error;
  if (ended || bounded.Done()) {
    if (auto err = ctx.Err()) {
      error = std::move(*err);
    } else {
      error = Error("Timeout was reached");
    }
  } else {
    error = sys::WindowsError(failure);
  }
  if (!headersDone) return Fail(Error::Wrap(what, std::move(*error)));
  response.readError = std::move(*error);
  return response;
}

}  // namespace

std::shared_ptr<HttpTransport> NewHttpTransport() { return std::make_shared<WinHttpTransport>(); }

}  // namespace quelmaris::controlplane
