#include <utility>

#include "base/json_read.h"
#include "base/secret.h"
#include "base/strings.h"
#include "controlplane/client.h"
#include "controlplane/envelopes.h"
#include "controlplane/url.h"

namespace quelmaris::controlplane {
namespace {

// An HTTP method is a token: visible ASCII without separators.
bool validMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::string HTTPError::Message() const {
  // The code is the server's text and ends up on the user's terminal.
  return "控制面返回 HTTP " + std::to_string(Status) + " (" + ReplaceControlCharacters(Code) + ")";
}

Error HTTPError::ToError() const { return Error(Message()); }

Status Client::request(const Context& ctx, std::string_view method, std::string_view path,
                       std::string_view token, const JsonValue* body, const Decoder& decode) const {
  std::optional<SecretBytes> encoded;
  if (body != nullptr) {
    auto text = EncodeSecretJson(*body, JsonStyle::Compact);
    if (!text) return Error::Wrap("编码请求", std::move(text.error()));
    encoded.emplace(std::move(*text));
  }
  return requestEncoded(ctx, method, path, token, std::move(encoded), decode);
}

Status Client::requestEncoded(const Context& ctx, std::string_view method, std::string_view path,
                              std::string_view token, std::optional<SecretBytes> body,
                              const Decoder& decode) const {
  HttpRequest req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  if (!validMethod(method)) {
    return Error::Wrap("创建请求", Error("net/http: invalid method " + Quote(method)));
  }
  if (!ParseURL(req.url)) {
    return Error::Wrap("创建请求", Error("parse " + Quote(req.url) + ": invalid URL"));
  }
  const bool hasBody = body.has_value();
  req.body = std::move(body);
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("User-Agent", userAgent_);
  if (hasBody) req.headers.emplace_back("Content-Type", "application/json");
  req.bearerToken = SecretBytes(token);

  auto reply = http_->Do(ctx, req, kMaxReplyBytes);
  req.bearerToken.Wipe();
  if (!reply) return Error::Wrap("连接控制面", std::move(reply.error()));
  // A login reply carries the new token; the raw bytes do not outlive the decoding.
  struct BodyWiper {
    std::string& body;
    ~BodyWiper() { SecureWipe(body.data(), body.size()); }
  } wiper{reply->body};

  if (reply->status >= 200 && reply->status <= 299) {
    if (!decode) return std::nullopt;
    auto json = DecodeFirstValue(reply->body);
    if (!json) {
      // A body that broke off explains itself better by the read failure than by its end.
      Error cause = reply->readError ? std::move(*reply->readError) : std::move(json.error());
      return Error::Wrap("解析控制面响应", std::move(cause));
    }
    // The parsed tree holds its own copy of a login reply's token.
    Status decoded = decode(*json);
    WipeStrings(*json);
    if (decoded) return Error::Wrap("解析控制面响应", std::move(*decoded));
    return std::nullopt;
  }

  HTTPError refused{reply->status, {}};
  ErrorReply errorBody;
  if (!DecodeReply(reply->body, errorBody)) refused.Code = errorBody.Code;
  return refused.ToError();
}

Status Client::Health(const Context& ctx) const {
  HealthReply reply;
  if (auto err = request(ctx, "GET", "/healthz", {}, nullptr,
                         [&](const nlohmann::json& json) { return FromJson(json, reply); })) {
    return err;
  }
  if (reply.Status != "ok") return Error("控制面健康状态异常");
  return std::nullopt;
}

}  // namespace quelmaris::controlplane
