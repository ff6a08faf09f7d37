// clang-format off
#include <utility>  // before Asio: g++ 12 needs std::exchange declared first
// clang-format on
#include "direct_websocket.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <stdexcept>

namespace quelmaris::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

// The stream is built from ioc and tls, so those two must stay declared before it; buffer holds
// one received message between read and consume.
struct DirectWebSocketTransport::Impl {
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  ws::stream<asio::ssl::stream<tcp::socket>, false> stream{ioc, tls};
  beast::flat_buffer buffer;
};

DirectWebSocketTransport::DirectWebSocketTransport(const testsupport::TestCA& ca,
                                                   std::uint16_t port, const std::string& token)
    : impl_(std::make_unique<Impl>()) {
  // The server's certificate must chain to the test CA and, through the callback set below, name
  // localhost.
  impl_->tls.load_verify_file(ca.CACertFile());
  impl_->tls.set_verify_mode(asio::ssl::verify_peer);
  auto& tlsStream = impl_->stream.next_layer();
  auto& socket = tlsStream.next_layer();
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  // A lost reply must end the run, not hang it.
  timeval limit{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // SNI is set on the raw OpenSSL handle before the TLS handshake, whose ClientHello carries it.
  SSL_set_tlsext_host_name(tlsStream.native_handle(), "localhost");
  tlsStream.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  tlsStream.handshake(asio::ssl::stream_base::client);
  // The decorator adds the bearer token to the upgrade request that the next handshake sends.
  impl_->stream.set_option(ws::stream_base::decorator([token](ws::request_type& request) {
    request.set(beast::http::field::authorization, "Bearer " + token);
  }));
  impl_->stream.handshake("localhost:" + std::to_string(port), "/relay");
  impl_->stream.binary(true);
  // Without auto-fragmenting, each Send goes out as one frame; a message over 65535 bytes makes
  // Receive fail.
  impl_->stream.auto_fragment(false);
  impl_->stream.read_message_max(65535);
}

DirectWebSocketTransport::~DirectWebSocketTransport() {
  beast::error_code ignored;
  // Sends a normal close frame; any error is ignored so the destructor never throws.
  impl_->stream.close(ws::close_code::normal, ignored);
}

void DirectWebSocketTransport::Send(std::span<const std::uint8_t> payload) {
  impl_->stream.write(asio::buffer(payload.data(), payload.size()));
}

bool DirectWebSocketTransport::Receive(std::vector<std::uint8_t>& reply, int /*waitMillis*/) {
  beast::error_code ec;
  // Blocks until a whole message arrives, or until the 5 s receive limit makes the read fail;
  // waitMillis is not used.
  impl_->stream.read(impl_->buffer, ec);
  if (ec) return false;
  const auto data = impl_->buffer.cdata();
  const auto* bytes = static_cast<const std::uint8_t*>(data.data());
  reply.assign(bytes, bytes + data.size());
  // Emptying the buffer makes the next read start from an empty buffer rather than append to this
  // message.
  impl_->buffer.consume(impl_->buffer.size());
  return true;
}

}  // namespace quelmaris::bench
