// The TLS front door (tls_front.hpp): one Asio event loop on a kept thread accepts, and each
// connection is a chain of asynchronous steps on it (handshake, connect, the two copies, the
// close), holding its place until the last of them ends.
#include "vok_server/serve/tls_front.hpp"

#include <openssl/ssl.h>

#include <array>
#include <future>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "listener_impl.hpp"
#include "vok_os/sync/spare_threads.hpp"
#include "vok_server/serve/relayed_peers.hpp"

namespace vok_server::serve {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kPiece = 8 * 1024;

// A clean end of a stream: the peer's TLS close, or the connection's end without it.
bool ended(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// Named, not anonymous: the door's state (a class of the header's) holds passages, and a
// type of an anonymous namespace may not be part of it.
namespace front_door {

// One connection through the door.
struct Passage : std::enable_shared_from_this<Passage> {
  Passage(Socket socket, std::string from, std::shared_ptr<ssl_ctx_st> config,
          std::shared_ptr<DoorPlace> held, const TlsFrontOptions& options)
      : context(adopt(std::move(config))),
        tls(std::move(socket), context),
        plain(tls.get_executor()),
        timer(tls.get_executor()),
        place(std::move(held)),
        target(options.target_port),
        relayed(options.relayed),
        peer(std::move(from)),
        failed(options.failed) {}

  // The context shares the configuration with the identity that made it.
  static asio::ssl::context adopt(std::shared_ptr<ssl_ctx_st> config) {
    SSL_CTX_up_ref(config.get());
    return asio::ssl::context(config.get());
  }

  void start(std::chrono::milliseconds handshake_limit) {
    timer.expires_after(handshake_limit);
    timer.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec) return;
      self->timed_out = true;
      error_code ignored;
      self->tls.lowest_layer().cancel(ignored);
    });
    tls.async_handshake(
        asio::ssl::stream_base::server, [self = shared_from_this()](const error_code& ec) {
          if (self->over) return;
          self->timer.cancel();
          if (self->timed_out) return self->fail("TLS handshake timed out");
          if (ended(ec))
            return self->fail("the peer closed the connection during the TLS handshake");
          if (ec) return self->fail("TLS handshake failed: " + ec.message());
          if (self->place) self->place->through();
          self->connect();
        });
  }

  // The connection to the target, from a loopback port noted with the phone's address first
  // (relayed_peers.hpp), so that the target counts the phone by its own address.
  void connect() {
    if (relayed) {
      error_code ec;
      plain.open(tcp::v4(), ec);
      if (!ec) plain.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
      if (!ec) noted = plain.local_endpoint(ec).port();
      if (ec) return fail(ec.message());
      relayed->note(noted, peer);
    }
    plain.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), target),
                        [self = shared_from_this()](const error_code& ec) {
                          if (self->over) return;
                          if (ec) {
                            if (self->relayed) self->relayed->forget(self->noted);
                            return self->fail(ec.message());
                          }
                          error_code ignored;
                          self->plain.set_option(tcp::no_delay(true), ignored);
                          self->read_up();
                          self->read_down();
                        });
  }

  // Phone to target.
  void read_up() {
    if (closing) return close_tls();
    tls.async_read_some(asio::buffer(up),
                        [self = shared_from_this()](const error_code& ec, std::size_t n) {
                          if (self->over) return;
                          if (self->closing) return self->close_tls();
                          if (ended(ec)) {
                            error_code ignored;
                            self->plain.shutdown(tcp::socket::shutdown_send, ignored);
                            self->phone_open = false;
                            return;
                          }
                          if (ec) return self->fail("TLS read failed: " + ec.message());
                          self->watch_request(n);
                          asio::async_write(self->plain, asio::buffer(self->up, n),
                                            [self](const error_code& e, std::size_t) {
                                              if (self->over) return;
                                              // The target that ended may refuse the rest: nothing
                                              // is lost then.
                                              if (self->closing) return self->close_tls();
                                              if (e) return self->fail(e.message());
                                              self->read_up();
                                            });
                        });
  }

  // Tells the place once the phone's bytes so far end a request head ("\r\n\r\n"): the
  // bytes are only looked at until then, across reads.
  void watch_request(std::size_t n) {
    static constexpr std::string_view kHeadEnd = "\r\n\r\n";
    for (std::size_t i = 0; i < n && head_matched < kHeadEnd.size(); ++i)
      head_matched = up[i] == kHeadEnd[head_matched] ? head_matched + 1 : (up[i] == '\r' ? 1 : 0);
    if (head_matched == kHeadEnd.size() && !told_request) {
      told_request = true;
      if (place) place->requested();
    }
  }

  // Target to phone.
  void read_down() {
    plain.async_read_some(
        asio::buffer(down), [self = shared_from_this()](const error_code& ec, std::size_t n) {
          if (self->over) return;
          if (ec == asio::error::eof) return self->target_ended();
          if (ec) return self->fail(ec.message());
          asio::async_write(self->tls, asio::buffer(self->down, n),
                            [self](const error_code& e, std::size_t) {
                              if (self->over) return;
                              if (e) return self->fail("TLS write failed: " + e.message());
                              self->read_down();
                            });
        });
  }

  // The target has said all: the phone is sent TLS's close once its read under way is ended
  // (one operation at a time reads the stream).
  void target_ended() {
    closing = true;
    if (!phone_open) return close_tls();
    error_code ignored;
    tls.lowest_layer().cancel(ignored);  // the read's end goes on to close_tls
  }

  void close_tls() {
    if (std::exchange(shutting, true)) return;
    timer.expires_after(kClosingWait);
    timer.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->close();
    });
    tls.async_shutdown([self = shared_from_this()](const error_code&) {
      self->timer.cancel();
      self->close();
    });
  }

  void fail(const std::string& why) {
    if (failed) failed(why);
    close();
  }

  void close() {
    over = true;
    error_code ignored;
    timer.cancel();
    tls.lowest_layer().close(ignored);
    plain.close(ignored);
  }

  asio::ssl::context context;
  asio::ssl::stream<Socket> tls;
  tcp::socket plain;
  asio::steady_timer timer;
  std::shared_ptr<DoorPlace> place;
  std::uint16_t target;
  std::shared_ptr<RelayedPeers> relayed;
  std::string peer;         // the phone's address
  std::uint16_t noted = 0;  // the loopback port noted with it
  std::function<void(const std::string&)> failed;
  std::array<char, kPiece> up{};
  std::array<char, kPiece> down{};
  std::size_t head_matched = 0;  // how much of a request head's end the last bytes matched
  bool told_request = false;
  bool timed_out = false;
  bool phone_open = true;
  bool closing = false;
  bool shutting = false;  // TLS's close was begun
  bool over = false;      // closed: what is still under way ends unheard
};

}  // namespace front_door

struct TlsFront::State : std::enable_shared_from_this<State> {
  State(std::unique_ptr<Listener::Impl> l, TlsFrontOptions o)
      : listener(std::move(l)), options(std::move(o)), retry(listener->io) {}

  void accept_next() {
    listener->acceptor.async_accept(
        [self = shared_from_this()](const error_code& ec, Socket socket) {
          if (ec == asio::error::operation_aborted || !self->listener->acceptor.is_open()) return;
          if (ec) {
            if (self->options.accept_failed) self->options.accept_failed(ec.message());
            self->retry.expires_after(kAcceptRetry);
            self->retry.async_wait([self](const error_code& e) {
              if (!e) self->accept_next();
            });
            return;
          }
          self->admit(std::move(socket));
          self->accept_next();
        });
  }

  void admit(Socket socket) {
    std::string peer = peer_of(socket);
    // The passage is made once it has its place; its place taken back later closes it on
    // this thread.
    auto made = std::make_shared<std::weak_ptr<front_door::Passage>>();
    auto close = [door = weak_from_this(), made] {
      const auto state = door.lock();
      if (!state) return;
      asio::post(state->listener->io, [made] {
        if (auto passage = made->lock(); passage && !passage->over)
          passage->fail("the connection's place went to a newer one");
      });
    };
    auto held = options.admit ? options.admit(peer, std::move(close)) : nullptr;
    if (!held) return;  // closed unanswered as the socket goes
    auto config = options.config ? options.config() : nullptr;
    if (!config) {
      if (options.failed) options.failed("the TLS connection could not be set up");
      return;
    }
    send_at_once(socket);
    auto passage = std::make_shared<front_door::Passage>(
        std::move(socket), std::move(peer), std::move(config), std::move(held), options);
    *made = passage;
    passage->start(options.handshake_limit);
  }

  // Stops accepting and waits until the listening socket is closed (its port is free when
  // this returns); the loop ends once the last connection has.
  void close() {
    std::promise<void> closed;
    auto done = closed.get_future();
    asio::post(listener->io, [self = shared_from_this(), &closed] {
      error_code ignored;
      self->listener->acceptor.close(ignored);
      self->retry.cancel();
      closed.set_value();
    });
    done.wait();
  }

  std::unique_ptr<Listener::Impl> listener;  // its event loop runs the door
  TlsFrontOptions options;
  asio::steady_timer retry;
};

ServerResult<TlsFront> TlsFront::start(Listener listener, TlsFrontOptions options) {
  if (listener.port() == 0)
    return std::unexpected(ServerError::refused("a TLS front door needs a TCP listener"));
  auto state = std::make_shared<State>(std::move(listener).release(), std::move(options));
  state->accept_next();
  static vok_os::sync::SpareThreads& loops = vok_os::sync::SpareThreads::kept("vok-front-door");
  // The loop goes on after a failure, so that the door's release is always heard; it ends once
  // the door is released and its last connection has ended.
  loops.start([state] {
    for (;;) {
      try {
        state->listener->io.run();
        return;
      } catch (const std::exception& e) {
        if (state->options.failed) state->options.failed(std::string("the door: ") + e.what());
      }
    }
  });
  return TlsFront(std::move(state));
}

TlsFront::TlsFront(std::shared_ptr<State> state) : state_(std::move(state)) {}
TlsFront::TlsFront(TlsFront&&) noexcept = default;
TlsFront& TlsFront::operator=(TlsFront&& other) noexcept {
  if (this != &other) {
    if (state_) state_->close();
    state_ = std::move(other.state_);
  }
  return *this;
}
TlsFront::~TlsFront() {
  if (state_) state_->close();
}

}  // namespace vok_server::serve
