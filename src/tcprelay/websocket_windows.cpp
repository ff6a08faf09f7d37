// The relay's WebSocket client on Windows: the shared Beast client over Schannel, on the socket
// that the relay's own dial connected to the address it routed.
#include "tcprelay/websocket_beast.h"
// clang-format off
#include "tcprelay/schannel_stream.h"
// clang-format on

namespace quelmaris::tcprelay {

Result<std::unique_ptr<WebSocketConn>> DialWebSocket(const Context& ctx,
                                                     boost::asio::io_context& loop,
                                                     const WebSocketDialOptions& options) {
  using namespace wsimpl;
  if (options.url.scheme == "wss") {
    using TLSStream = SchannelStream<BufferedSocket>;
    return dialWith<TLSStream>(
        ctx, loop, options, [&]() -> Result<std::unique_ptr<BeastConnection<TLSStream>>> {
          std::unique_ptr<SchannelSession> session;
          if (auto ec = SchannelSession::New(options.url.hostname, session)) {
            return Fail(Error::FromSystem(ec));
          }
          return std::make_unique<BeastConnection<TLSStream>>(
              nullptr, loop, std::shared_ptr<SchannelSession>(std::move(session)));
        });
  }
  return dialWith<BufferedSocket>(
      ctx, loop, options, [&]() -> Result<std::unique_ptr<BeastConnection<BufferedSocket>>> {
        return std::make_unique<BeastConnection<BufferedSocket>>(nullptr, loop);
      });
}

}  // namespace quelmaris::tcprelay
