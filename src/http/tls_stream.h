// A server's TLS connection over a TCP socket that holds no buffer while it
// waits.
//
// Asio's `ssl::stream` keeps two 17 KiB buffers of its own and a BIO pair of
// two more for the whole life of a connection. This stream drives OpenSSL
// through a BIO of its own instead, whose two buffers exist only while an
// operation needs them: encrypted bytes read from the socket stay in the
// input buffer until OpenSSL has taken them, and what OpenSSL writes is sent
// before the operation goes on; both are freed once empty. With
// SSL_MODE_RELEASE_BUFFERS on the context (tls.cpp), OpenSSL frees its own
// record buffers between records too, so a connection waiting for its next
// request holds only OpenSSL's session state (tls.h states the bound).
//
// It is the asynchronous stream Beast's HTTP functions want
// (`async_read_some`, `async_write_some`), plus the server's handshake and
// the closing exchange. Every operation completes with (error_code, bytes).
// Socket errors (and the connection closing its socket when a deadline
// passes) end an operation with their error; a client's close_notify ends a
// read with `net::error::eof`.
//
// Private to the listener, like connection.h. Thread safety: one operation
// at a time, on the connection's thread.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <cstddef>
#include <utility>
#include <vector>

#include "common/secure.h"

namespace qor99::http::wire {

namespace tls_detail {

namespace beast = boost::beast;
namespace net = boost::asio;
using beast::error_code;

// What one attempt of an operation came to.
struct Step {
  error_code error;
  size_t bytes = 0;
  bool want_input = false;  // more bytes from the client are needed first
};

// The OpenSSL side: one SSL object, the BIO and its two buffers. Each step
// makes one attempt with the bytes at hand.
class Engine {
 public:
  explicit Engine(SSL_CTX* context);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Step Handshake();
  // Decrypted bytes into `into`.
  Step Read(net::mutable_buffer into);
  // Encrypts `from` (all of it) into the output.
  Step Write(net::const_buffer from);
  // Sends close_notify, then reads and drops what comes until the client's.
  Step Shutdown();

  // True when bytes from the client wait here or in OpenSSL: a read can go
  // on without the socket.
  bool HasInput() const;
  // Room for at most `wanted` bytes from the socket (at least a little).
  net::mutable_buffer PrepareInput(size_t wanted);
  void CommitInput(size_t n);

  bool HasOutput() const { return output_.size() > 0; }
  net::const_buffer Output() const { return output_.data(); }
  void OutputSent();

  // Frees whichever buffer is empty.
  void Release();

 private:
  static int bioWrite(BIO* bio, const char* data, int size);
  static int bioRead(BIO* bio, char* data, int size);
  static long bioControl(BIO* bio, int command, long number, void* pointer);
  Step failed(int result);

  SSL* ssl_;
  beast::flat_buffer input_;   // encrypted, from the client
  beast::flat_buffer output_;  // encrypted, for the client
};

// The most plain text one write encrypts: one TLS record.
inline constexpr size_t kMaxWrite = 16 * 1024;

}  // namespace tls_detail

class TLSStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  TLSStream(boost::asio::ip::tcp::socket socket, SSL_CTX* context)
      : next_(std::move(socket)), engine_(context) {}
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;

  // The names Beast's stream concepts require.
  executor_type get_executor() noexcept { return next_.get_executor(); }
  boost::asio::ip::tcp::socket& next_layer() { return next_; }

  // True when the client's next bytes are already here (sent along with the
  // handshake or a previous request): a read needs no wait for the socket.
  bool HasPendingInput() const { return engine_.HasInput(); }

  template <class Token>
  auto AsyncHandshake(Token&& token) {
    return run([](tls_detail::Engine& engine) { return engine.Handshake(); },
               std::forward<Token>(token));
  }

  template <class Token>
  auto AsyncShutdown(Token&& token) {
    return run([](tls_detail::Engine& engine) { return engine.Shutdown(); },
               std::forward<Token>(token));
  }

  // Reads into the first non-empty buffer of `buffers`.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer into;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && into.size() == 0; ++it)
      into = *it;
    return run([into](tls_detail::Engine& engine) { return engine.Read(into); },
               std::forward<Token>(token));
  }

  // Writes one record of at most kMaxWrite bytes from the front of `buffers`.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    auto first = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    while (first != end && boost::asio::const_buffer(*first).size() == 0) ++first;
    boost::asio::const_buffer from;
    // The plain text may carry secrets: a copy is wiped when freed.
    std::vector<char, WipingAllocator<char>> copy;
    if (first != end) {
      from = *first;
      size_t total = std::min(boost::asio::buffer_size(buffers), tls_detail::kMaxWrite);
      if (from.size() < total) {
        // Gathered, so that a reply's many small pieces make one record.
        copy.resize(total);
        from = boost::asio::const_buffer(
            copy.data(), boost::asio::buffer_copy(boost::asio::buffer(copy), buffers));
      } else {
        from = boost::asio::const_buffer(from.data(), std::min(from.size(), tls_detail::kMaxWrite));
      }
    }
    return run(
        [from, copy = std::move(copy)](tls_detail::Engine& engine) { return engine.Write(from); },
        std::forward<Token>(token));
  }

 private:
  // Runs `attempt` until it needs nothing more from the client: sends what
  // each attempt wrote, reads when it wants input, then completes.
  template <class Attempt>
  class Operation {
   public:
    Operation(TLSStream& stream, Attempt attempt) : stream_(stream), attempt_(std::move(attempt)) {}

    template <class Self>
    void operator()(Self& self, tls_detail::error_code ec = {}, size_t transferred = 0) {
      tls_detail::Engine& engine = stream_.engine_;
      switch (phase_) {
        case Phase::kStart:
          step_ = attempt_(engine);
          break;
        case Phase::kReading:
          if (ec) return finish(self, ec, 0);
          engine.CommitInput(transferred);
          step_ = attempt_(engine);
          break;
        case Phase::kWriting:
          engine.OutputSent();
          if (ec) return finish(self, ec, 0);
          break;
        case Phase::kDone:
          return self.complete(ec, transferred);
      }
      if (engine.HasOutput()) {
        phase_ = Phase::kWriting;
        return boost::asio::async_write(stream_.next_, engine.Output(), std::move(self));
      }
      if (step_.want_input && !step_.error) {
        phase_ = Phase::kReading;
        boost::system::error_code ignored;
        size_t available = stream_.next_.available(ignored);
        return stream_.next_.async_read_some(engine.PrepareInput(available), std::move(self));
      }
      finish(self, step_.error, step_.bytes);
    }

   private:
    enum class Phase { kStart, kReading, kWriting, kDone };

    template <class Self>
    void finish(Self& self, tls_detail::error_code ec, size_t bytes) {
      stream_.engine_.Release();
      if (phase_ == Phase::kStart) {
        // Done without waiting: the handler must not run inside the call
        // that started the operation.
        phase_ = Phase::kDone;
        return boost::asio::post(stream_.get_executor(),
                                 boost::beast::bind_front_handler(std::move(self), ec, bytes));
      }
      self.complete(ec, bytes);
    }

    TLSStream& stream_;
    Attempt attempt_;
    tls_detail::Step step_;
    Phase phase_ = Phase::kStart;
  };

  template <class Attempt, class Token>
  auto run(Attempt attempt, Token&& token) {
    return boost::asio::async_compose<Token, void(tls_detail::error_code, size_t)>(
        Operation<Attempt>(*this, std::move(attempt)), token, next_);
  }

  boost::asio::ip::tcp::socket next_;
  tls_detail::Engine engine_;
};

}  // namespace qor99::http::wire
