#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "base/strings.h"
#include "controlplane/http_transport.h"
#include "sys/env.h"

namespace quelmaris::controlplane {
namespace {

constexpr long kExchangeLimitMs = 15'000;
constexpr long kMaxRedirects = 10;
// How often a waiting transfer looks at the caller's context.
constexpr int kPollIntervalMs = 20;

void globalInit() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)code;
}

// The state one transfer's callbacks share.
struct Transfer {
  const Context* ctx = nullptr;
  std::size_t bodyLimit = 0;
  bool endAtLimit = false;
  HttpResponse response;
  bool headersDone = false;  // status and headers of the final reply have arrived
  bool redirectPending = false;
};

std::string_view trimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line = trimLine(std::string_view(data, length));
  if (HasPrefix(line, "HTTP/")) {
    // A new reply starts: an interim one, or the target of a redirect.
    transfer->response.headers.clear();
    transfer->headersDone = false;
    const auto space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos) {
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
    }
    transfer->response.status = status;
    return length;
  }
  if (line.empty()) {
    const long status = transfer->response.status;
    const bool interim = status >= 100 && status < 200;
    const bool redirect =
        status >= 300 && status < 400 && transfer->response.Header("Location").has_value();
    if (!interim && !redirect) transfer->headersDone = true;
    return length;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                            std::string(TrimSpace(line.substr(colon + 1))));
  }
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  auto& body = transfer->response.body;
  const size_t room = transfer->bodyLimit - std::min(transfer->bodyLimit, body.size());
  if (length > room || (transfer->endAtLimit && length == room)) {
    // Whatever lies beyond the limit is never read: take what fits and end the transfer.
    body.append(data, std::min(length, room));
    transfer->response.truncated = true;
    return CURL_WRITEFUNC_ERROR;
  }
  body.append(data, length);
  return length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<Transfer*>(user);
  return transfer->ctx->Done() ? 1 : 0;
}

// Header lists may carry a bearer token; their copies are wiped before they are freed.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() {
    for (curl_slist* node = list; node != nullptr; node = node->next) {
      SecureWipe(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(list);
  }
  bool Append(const char* line) {
    curl_slist* next = curl_slist_append(list, line);
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

struct EasyHandle {
  CURL* handle = curl_easy_init();
  ~EasyHandle() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

struct MultiHandle {
  CURLM* handle = curl_multi_init();
  CURL* added = nullptr;
  ~MultiHandle() {
    if (added != nullptr) curl_multi_remove_handle(handle, added);
    if (handle != nullptr) curl_multi_cleanup(handle);
  }
};

// "Get", "Post", ... as the request line names it in error texts.
std::string methodWord(std::string_view method) {
  std::string word = ToLowerASCII(method);
  if (!word.empty()) word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport() {
    globalInit();
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~CurlTransport() override {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request,
                          std::size_t bodyLimit) override;

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlTransport*>(user)->mutexes_[static_cast<std::size_t>(data) % kLockSlots].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlTransport*>(user)
        ->mutexes_[static_cast<std::size_t>(data) % kLockSlots]
        .unlock();
  }

  static constexpr std::size_t kLockSlots = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLockSlots> mutexes_;
};

Result<HttpResponse> CurlTransport::Do(const Context& ctx, const HttpRequest& request,
                                       std::size_t bodyLimit) {
  const std::string what = methodWord(request.method) + " \"" + request.url + "\"";
  if (auto err = ctx.Err()) return Fail(Error::Wrap(what, std::move(*err)));

  EasyHandle easy;
  MultiHandle multi;
  HeaderList headers;
  if (easy.handle == nullptr || multi.handle == nullptr) {
    return Fail(Error::Wrap(what, Error("libcurl: out of memory")));
  }
  CURL* h = easy.handle;
  Transfer transfer;
  transfer.ctx = &ctx;
  transfer.bodyLimit = bodyLimit;
  transfer.endAtLimit = request.endAtLimit;
  std::array<char, CURL_ERROR_SIZE> errorText{};

  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    hasContentType = hasContentType || ToLowerASCII(name) == "content-type";
    if (!headers.Append((name + ": " + value).c_str())) {
      return Fail(Error::Wrap(what, Error("libcurl: out of memory")));
    }
  }
  if (!request.bearerToken.empty()) {
    // A token that could end the line early or start another one never becomes a header.
    if (HasControlCharacter(request.bearerToken.view())) {
      return Fail(Error::Wrap(what, Error("net/http: invalid header field value for "
                                          "\"Authorization\"")));
    }
    SecretBytes line("Authorization: Bearer ");
    line.Append(request.bearerToken.view());
    line.PushBack('\0');
    if (!headers.Append(reinterpret_cast<const char*>(line.data()))) {
      return Fail(Error::Wrap(what, Error("libcurl: out of memory")));
    }
  }
  // libcurl would otherwise add a form content type to a POST and an Expect header to a large
  // body.
  if (!hasContentType) headers.Append("Content-Type:");
  headers.Append("Expect:");

  long limitMs = kExchangeLimitMs;
  bool limitFromContext = false;
  if (ctx.Deadline()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(ctx.Remaining()).count();
    if (left < kExchangeLimitMs) {
      limitMs = std::max<long>(static_cast<long>(left), 1);
      limitFromContext = true;
    }
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText.data());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A bearer token must never travel in clear text, so redirects stay on https.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl does not read these itself; other tools on the system do.
  const auto caFile = sys::GetEnv("SSL_CERT_FILE");
  const auto caDir = sys::GetEnv("SSL_CERT_DIR");
  if (caFile && !caFile->empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile->c_str());
  if (caDir && !caDir->empty()) curl_easy_setopt(h, CURLOPT_CAPATH, caDir->c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limitMs);
  if (share_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  static constexpr char kEmpty[] = "";
  const char* bodyData =
      request.body ? reinterpret_cast<const char*>(request.body->data()) : kEmpty;
  const auto bodySize = static_cast<curl_off_t>(request.body ? request.body->size() : 0);
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, bodyData);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, bodyData);
    }
  }

  if (request.method != "GET") {
    // libcurl sends a request again on a new connection when a reused one turns out dead, and it
    // cannot tell a connection that died before the request from one the server reset after
    // reading it: a POST that issues a tunnel configuration would be carried out twice. It
    // retries only on a reused connection, so every request that changes something gets a
    // fresh one, closed after use. The cost is a TCP and TLS handshake per such request; the TLS
    // session is resumed from the shared cache.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }

  curl_multi_add_handle(multi.handle, h);
  multi.added = h;
  int running = 1;
  bool canceled = false;
  while (running != 0) {
    if (curl_multi_perform(multi.handle, &running) != CURLM_OK) break;
    if (running == 0) break;
    if (ctx.Done()) {
      canceled = true;
      break;
    }
    curl_multi_poll(multi.handle, nullptr, 0, kPollIntervalMs, nullptr);
  }

  CURLcode code = CURLE_OK;
  if (!canceled) {
    int left = 0;
    code = CURLE_RECV_ERROR;
    while (CURLMsg* message = curl_multi_info_read(multi.handle, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == h) code = message->data.result;
    }
  }
  if (code == CURLE_OPERATION_TIMEDOUT && limitFromContext) {
    // The limit was the caller's deadline, which ends a moment later than libcurl's clock.
    ctx.Wait();
  }
  if (code == CURLE_ABORTED_BY_CALLBACK || (code == CURLE_OPERATION_TIMEDOUT && ctx.Done())) {
    canceled = true;
  }
  if (code == CURLE_WRITE_ERROR && transfer.response.truncated) code = CURLE_OK;

  std::optional<Error> failure;
  if (canceled) {
    failure = ctx.Err().value_or(Error("context canceled", Condition::Canceled));
  } else if (code != CURLE_OK) {
    std::string text = curl_easy_strerror(code);
    const std::string detail = std::string(trimLine(errorText.data()));
    if (!detail.empty() && detail != text) text += ": " + detail;
    failure = Error(text);
  }
  if (failure && !transfer.headersDone) return Fail(Error::Wrap(what, std::move(*failure)));
  if (failure) transfer.response.readError = std::move(*failure);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) transfer.response.status = status;
  return std::move(transfer.response);
}

}  // namespace

std::shared_ptr<HttpTransport> NewHttpTransport() { return std::make_shared<CurlTransport>(); }

}  // namespace quelmaris::controlplane
