// A TLS client stream over Schannel for Asio and Beast: the reads and writes of an Asio stream,
// with a SchannelSession doing the TLS and the stream below (`Next`) carrying its bytes. Only
// the Windows file of the relay's WebSocket client includes it.
#pragma once

// clang-format off
#include <utility>  // before Asio: g++ 12 needs std::exchange declared first
// clang-format on
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tcprelay/schannel_session.h"

namespace quelmaris::tcprelay::wsimpl {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Schannel's error codes as Beast carries them, with the session's own texts.
class SchannelErrors final : public boost::system::error_category {
 public:
  explicit SchannelErrors(const std::error_category& inner) : inner_(inner) {}
  const char* name() const noexcept override { return inner_.name(); }
  std::string message(int value) const override { return inner_.message(value); }

  static beast::error_code From(const std::error_code& ec) {
    // One adapter for each of the session's categories, for the whole program.
    static const SchannelErrors sspi(schannelCategory());
    static const SchannelErrors certificate(certificateCheckCategory());
    return {ec.value(), &ec.category() == &schannelCategory() ? sspi : certificate};
  }

 private:
  const std::error_category& inner_;
};

template <class Next>
class SchannelStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  using lowest_layer_type = typename Next::lowest_layer_type;

  template <class Arg>
  SchannelStream(Arg&& arg, std::shared_ptr<SchannelSession> session)
      : next_(std::forward<Arg>(arg)), session_(std::move(session)) {}

  executor_type get_executor() { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  lowest_layer_type& lowest_layer() { return next_.lowest_layer(); }

  template <class Handler>
  auto async_handshake(Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code)>(
        [this](auto h) { HandshakeOp<std::decay_t<decltype(h)>>(std::move(h), *this); }, handler);
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto h, const MutableBuffers& b) {
          ReadOp<std::decay_t<decltype(h)>, MutableBuffers>(std::move(h), *this, b);
        },
        handler, buffers);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto h, const ConstBuffers& b) {
          WriteOp<std::decay_t<decltype(h)>>(std::move(h), *this, b);
        },
        handler, buffers);
  }

  // Sends the close_notify; does not wait for the server's.
  template <class Handler>
  auto async_shutdown(Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code)>(
        [this](auto h) { ShutdownOp<std::decay_t<decltype(h)>>(std::move(h), *this); }, handler);
  }

 private:
  // Bytes asked from the stream below per read.
  static constexpr std::size_t kChunk = 16 * 1024;

  // Makes room at the end of `input_` for one read from below; the read's handler calls
  // received() with its count.
  asio::mutable_buffer readRoom() {
    readBase_ = input_.size();
    input_.resize(readBase_ + kChunk);
    return asio::buffer(input_.data() + readBase_, kChunk);
  }
  void received(std::size_t n) { input_.resize(readBase_ + n); }

  template <class Handler>
  class HandshakeOp : public beast::async_base<Handler, executor_type> {
   public:
    HandshakeOp(Handler&& handler, SchannelStream& s)
        : beast::async_base<Handler, executor_type>(std::move(handler), s.get_executor()), s_(s) {
      step(false);
    }

    void operator()(beast::error_code ec, std::size_t n = 0) {
      if (reading_) s_.received(ec ? 0 : n);
      const bool wrote = !reading_;
      reading_ = false;
      if (ec) return this->complete(true, ec);
      if (wrote) {
        s_.output_.clear();
        if (progress_ == SchannelSession::Progress::Done) return this->complete(true, ec);
        if (progress_ == SchannelSession::Progress::NeedInput) return read();
      }
      step(true);
    }

   private:
    // Hands the session what arrived; sends what it answers; reads on when it needs more.
    void step(bool continuation) {
      for (;;) {
        if (auto ec = s_.session_->Handshake(s_.input_, s_.output_, progress_)) {
          return this->complete(continuation, SchannelErrors::From(ec));
        }
        if (!s_.output_.empty()) {
          asio::async_write(s_.next_, asio::buffer(s_.output_), std::move(*this));
          return;
        }
        if (progress_ == SchannelSession::Progress::Done) {
          return this->complete(continuation, beast::error_code{});
        }
        if (progress_ == SchannelSession::Progress::NeedInput) return read();
      }
    }

    void read() {
      reading_ = true;
      s_.next_.async_read_some(s_.readRoom(), std::move(*this));
    }

    SchannelStream& s_;
    SchannelSession::Progress progress_ = SchannelSession::Progress::NeedInput;
    bool reading_ = false;
  };

  template <class Handler, class MutableBuffers>
  class ReadOp : public beast::async_base<Handler, executor_type> {
   public:
    ReadOp(Handler&& handler, SchannelStream& s, const MutableBuffers& buffers)
        : beast::async_base<Handler, executor_type>(std::move(handler), s.get_executor()),
          s_(s),
          buffers_(buffers) {
      run(false);
    }

    void operator()(beast::error_code ec, std::size_t n) {
      s_.received(ec ? 0 : n);
      if (ec) return this->complete(true, ec, std::size_t{0});
      run(true);
    }

   private:
    void run(bool continuation) {
      for (;;) {
        if (s_.plainBegin_ < s_.plain_.size() || asio::buffer_size(buffers_) == 0) {
          const std::size_t n = asio::buffer_copy(
              buffers_,
              asio::buffer(s_.plain_.data() + s_.plainBegin_, s_.plain_.size() - s_.plainBegin_));
          s_.plainBegin_ += n;
          if (s_.plainBegin_ == s_.plain_.size()) {
            s_.plain_.clear();
            s_.plainBegin_ = 0;
          }
          return this->complete(continuation, beast::error_code{}, n);
        }
        if (s_.closed_) {
          return this->complete(continuation, beast::error_code(asio::error::eof), std::size_t{0});
        }
        const std::size_t before = s_.input_.size();
        // What the session must answer goes out with the next write.
        if (auto ec = s_.session_->Decrypt(s_.input_, s_.plain_, s_.pendingReply_, s_.closed_)) {
          return this->complete(continuation, SchannelErrors::From(ec), std::size_t{0});
        }
        if (s_.plain_.empty() && !s_.closed_ && s_.input_.size() == before) {
          s_.next_.async_read_some(s_.readRoom(), std::move(*this));
          return;
        }
      }
    }

    SchannelStream& s_;
    MutableBuffers buffers_;
  };

  template <class Handler>
  class WriteOp : public beast::async_base<Handler, executor_type> {
   public:
    template <class ConstBuffers>
    WriteOp(Handler&& handler, SchannelStream& s, const ConstBuffers& buffers)
        : beast::async_base<Handler, executor_type>(std::move(handler), s.get_executor()), s_(s) {
      s_.sealed_.clear();
      std::swap(s_.sealed_, s_.pendingReply_);
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer.data());
        if (auto ec = s_.session_->Encrypt({bytes, buffer.size()}, s_.sealed_)) {
          this->complete(false, SchannelErrors::From(ec), std::size_t{0});
          return;
        }
        size_ += buffer.size();
      }
      asio::async_write(s_.next_, asio::buffer(s_.sealed_), std::move(*this));
    }

    void operator()(beast::error_code ec, std::size_t) {
      this->complete(true, ec, ec ? std::size_t{0} : size_);
    }

   private:
    SchannelStream& s_;
    std::size_t size_ = 0;
  };

  template <class Handler>
  class ShutdownOp : public beast::async_base<Handler, executor_type> {
   public:
    ShutdownOp(Handler&& handler, SchannelStream& s)
        : beast::async_base<Handler, executor_type>(std::move(handler), s.get_executor()), s_(s) {
      s_.sealed_.clear();
      std::swap(s_.sealed_, s_.pendingReply_);
      if (auto ec = s_.session_->Shutdown(s_.sealed_)) {
        this->complete(false, SchannelErrors::From(ec));
        return;
      }
      asio::async_write(s_.next_, asio::buffer(s_.sealed_), std::move(*this));
    }

    void operator()(beast::error_code ec, std::size_t) { this->complete(true, ec); }

   private:
    SchannelStream& s_;
  };

  Next next_;
  std::shared_ptr<SchannelSession> session_;
  std::vector<std::uint8_t> input_;   // received from below, not yet decrypted
  std::size_t readBase_ = 0;          // where the read under way puts its bytes in input_
  std::vector<std::uint8_t> output_;  // the handshake's answer to send
  std::vector<std::uint8_t> plain_;   // decrypted, not yet read
  std::size_t plainBegin_ = 0;
  std::vector<std::uint8_t> sealed_;        // records being written
  std::vector<std::uint8_t> pendingReply_;  // what reading made the session answer
  bool closed_ = false;                     // the server's close_notify arrived
};

// The end of a connection over Schannel: the close_notify.
template <class Next, class Handler>
void async_teardown(beast::role_type, SchannelStream<Next>& s, Handler&& handler) {
  s.async_shutdown(std::forward<Handler>(handler));
}

template <class Next, class Handler>
void asyncClientHandshake(SchannelStream<Next>& s, const std::string&, Handler&& handler) {
  s.async_handshake(std::forward<Handler>(handler));
}

}  // namespace quelmaris::tcprelay::wsimpl
