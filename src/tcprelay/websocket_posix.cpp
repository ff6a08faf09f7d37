// The relay's WebSocket client on POSIX: the shared Beast client over OpenSSL.
// clang-format off
#include <utility>  // before Asio: g++ 12 needs std::exchange declared first
// clang-format on
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tcprelay/websocket_beast.h"

namespace quelmaris::tcprelay {
namespace wsimpl {

using TLSStream = asio::ssl::stream<BufferedSocket>;

template <class Handler>
void asyncClientHandshake(TLSStream& s, const std::string&, Handler&& handler) {
  s.async_handshake(asio::ssl::stream_base::client, std::forward<Handler>(handler));
}

namespace {

bool isIPLiteral(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The TLS connection with the platform's defaults: system roots (and SSL_CERT_FILE /
// SSL_CERT_DIR), TLS 1.2 or newer, the URL's host name sent as SNI and checked against the
// certificate.
class TLSConnection {
 public:
  static Result<std::unique_ptr<BeastConnection<TLSStream>>> Make(asio::io_context& loop,
                                                                  const std::string& hostname) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    beast::error_code ec;
    tls->set_default_verify_paths(ec);
    if (ec) return Fail(beastError(ec));
    tls->set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    auto conn = std::make_unique<BeastConnection<TLSStream>>(tls, loop, *tls);
    auto& stream = conn->transport();
    if (!isIPLiteral(hostname) &&
        SSL_set_tlsext_host_name(stream.native_handle(), hostname.c_str()) != 1) {
      return Fail("tls: cannot set the server name");
    }
    stream.set_verify_callback(asio::ssl::host_name_verification(hostname));
    // Asio lets OpenSSL give its record buffers back after every record, and take them again
    // for the next: the connection keeps them instead, a datagram must not cost an allocation.
    SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    return conn;
  }
};

}  // namespace
}  // namespace wsimpl

Result<std::unique_ptr<WebSocketConn>> DialWebSocket(const Context& ctx,
                                                     boost::asio::io_context& loop,
                                                     const WebSocketDialOptions& options) {
  using namespace wsimpl;
  if (options.url.scheme == "wss") {
    return dialWith<TLSStream>(ctx, loop, options,
                               [&] { return TLSConnection::Make(loop, options.url.hostname); });
  }
  return dialWith<BufferedSocket>(
      ctx, loop, options, [&]() -> Result<std::unique_ptr<BeastConnection<BufferedSocket>>> {
        return std::make_unique<BeastConnection<BufferedSocket>>(nullptr, loop);
      });
}

}  // namespace quelmaris::tcprelay
