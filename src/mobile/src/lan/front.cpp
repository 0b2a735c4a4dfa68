// The local TLS front door (front.hpp): an accept loop thread, and for each connection a kept
// thread that runs the handshake and pumps bytes between the TLS stream and the loopback
// client server, both sockets non-blocking under one poll.
#include "vok_mobile/lan/front.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "report.hpp"
#include "vok_os/sync/spare_threads.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_mobile::lan {

namespace {

constexpr std::size_t kPumpBuffer = 8 * 1024;

bool non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string peer_text(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&peer);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
  }
  return text;
}

std::string tls_error_text(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return fmt::format("{}: {}", what, text);
}

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Milliseconds left until `deadline` for poll, at least 0.
int left_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// The handshake under its limit; the error text, or empty on success.
std::string handshake(SSL* ssl, int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const int done = SSL_accept(ssl);
    if (done == 1) return {};
    const int why = SSL_get_error(ssl, done);
    short events = 0;
    if (why == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (why == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return errno != 0 ? vok_os::IoError::last_os_error().message()
                        : "the peer closed the connection during the TLS handshake";
    } else {
      return tls_error_text("TLS handshake failed");
    }
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&p, 1, left_ms(deadline));
    if (ready == 0) return "TLS handshake timed out";
    if (ready < 0 && errno != EINTR) return vok_os::IoError::last_os_error().message();
  }
}

int connect_target(std::uint16_t port, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = vok_os::IoError::last_os_error().message();
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    error = vok_os::IoError::last_os_error().message();
    ::close(fd);
    return -1;
  }
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// One direction's bytes waiting to be written.
struct Pending {
  std::array<char, kPumpBuffer> bytes{};
  std::size_t start = 0;
  std::size_t end = 0;
  bool empty() const { return start == end; }
};

// Copies both ways until both streams have ended; the error text, or empty. A socket found
// empty is read again only once poll says it has something (or OpenSSL holds bytes of it
// already), so a request costs its reads and writes and no calls that would only fail.
std::string pump(SSL* ssl, int tls_fd, int plain_fd) {
  Pending up;              // from the phone to the server
  Pending down;            // from the server to the phone
  bool tls_open = true;    // the phone may still send
  bool plain_open = true;  // the server may still send
  bool up_closed = false;
  bool down_closed = false;
  bool tls_readable = true;
  bool plain_readable = true;
  for (;;) {
    bool moved = false;
    short tls_events = 0;
    short plain_events = 0;
    // Phone → server.
    if (tls_open && up.empty() && !tls_readable && SSL_has_pending(ssl) == 0) {
      tls_events |= POLLIN;
    } else if (tls_open && up.empty()) {
      std::size_t n = 0;
      errno = 0;
      const int got = SSL_read_ex(ssl, up.bytes.data(), up.bytes.size(), &n);
      if (got == 1) {
        up.start = 0;
        up.end = n;
        moved = true;
      } else {
        const int why = SSL_get_error(ssl, got);
        if (why == SSL_ERROR_WANT_READ) {
          tls_readable = false;
          tls_events |= POLLIN;
        } else if (why == SSL_ERROR_WANT_WRITE) {
          tls_events |= POLLOUT;
        } else if (why == SSL_ERROR_ZERO_RETURN ||
                   (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) ||
                   (why == SSL_ERROR_SSL &&
                    ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
          ERR_clear_error();
          tls_open = false;
          moved = true;
        } else if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
          return vok_os::IoError::last_os_error().message();  // errno is set: EOF is above
        } else {
          return tls_error_text("TLS read failed");
        }
      }
    }
    if (!up.empty()) {
      const ssize_t n =
          ::send(plain_fd, up.bytes.data() + up.start, up.end - up.start, MSG_NOSIGNAL);
      if (n > 0) {
        up.start += static_cast<std::size_t>(n);
        moved = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        plain_events |= POLLOUT;
      } else if (n < 0 && errno != EINTR) {
        return vok_os::IoError::last_os_error().message();
      }
    }
    // Server → phone.
    if (plain_open && down.empty() && !plain_readable) {
      plain_events |= POLLIN;
    } else if (plain_open && down.empty()) {
      const ssize_t n = ::recv(plain_fd, down.bytes.data(), down.bytes.size(), 0);
      if (n > 0) {
        down.start = 0;
        down.end = static_cast<std::size_t>(n);
        moved = true;
      } else if (n == 0) {
        plain_open = false;
        moved = true;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        plain_readable = false;
        plain_events |= POLLIN;
      } else if (errno != EINTR) {
        return vok_os::IoError::last_os_error().message();
      }
    }
    if (!down.empty()) {
      std::size_t n = 0;
      errno = 0;
      const int put = SSL_write_ex(ssl, down.bytes.data() + down.start, down.end - down.start, &n);
      if (put == 1) {
        down.start += n;
        moved = true;
      } else {
        const int why = SSL_get_error(ssl, put);
        if (why == SSL_ERROR_WANT_WRITE) {
          tls_events |= POLLOUT;
        } else if (why == SSL_ERROR_WANT_READ) {
          tls_events |= POLLIN;
        } else if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
          return errno != 0 ? vok_os::IoError::last_os_error().message()
                            : "the phone closed the connection";
        } else {
          return tls_error_text("TLS write failed");
        }
      }
    }
    // The end of one side's stream ends writing on the other.
    if (!tls_open && up.empty() && !up_closed) {
      ::shutdown(plain_fd, SHUT_WR);
      up_closed = true;
    }
    if (!plain_open && down.empty() && !down_closed) {
      (void)SSL_shutdown(ssl);  // the close_notify; reading goes on
      ERR_clear_error();
      down_closed = true;
      moved = true;
    }
    if (!tls_open && !plain_open && up.empty() && down.empty()) return {};
    if (moved) continue;
    std::array<pollfd, 2> waits{pollfd{.fd = tls_fd, .events = tls_events, .revents = 0},
                                pollfd{.fd = plain_fd, .events = plain_events, .revents = 0}};
    if (tls_events == 0 && plain_events == 0) return {};
    const int ready = ::poll(waits.data(), waits.size(), -1);
    if (ready < 0 && errno != EINTR) return vok_os::IoError::last_os_error().message();
    // An end or an error reads as readable: the next read reports it.
    constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
    if ((waits[0].revents & kReadable) != 0) tls_readable = true;
    if ((waits[1].revents & kReadable) != 0) plain_readable = true;
  }
}

void forward(int fd, Slot slot, ServerConfig config, std::uint16_t target,
             std::chrono::milliseconds handshake_limit) {
  (void)slot;  // held until the connection ends
  // A write to a phone that went away fails with EPIPE in this thread instead of ending the
  // program with SIGPIPE (OpenSSL writes to the socket itself).
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + handshake_limit;
  std::string error;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(config.get()));
  int plain = -1;
  if (!ssl || !non_blocking(fd) || SSL_set_fd(ssl.get(), fd) != 1) {
    error = tls_error_text("the TLS connection could not be set up");
  } else if (errno = 0, error = handshake(ssl.get(), fd, deadline); error.empty()) {
    plain = connect_target(target, error);
    if (plain >= 0 && !non_blocking(plain)) error = vok_os::IoError::last_os_error().message();
    if (error.empty()) {
      errno = 0;
      error = pump(ssl.get(), fd, plain);
    }
  }
  ERR_clear_error();
  if (!error.empty()) detail::report("iPhone connection", error);
  ssl.reset();
  if (plain >= 0) ::close(plain);
  ::close(fd);
}

vok_os::sync::SpareThreads& connection_threads() {
  static vok_os::sync::SpareThreads& threads = vok_os::sync::SpareThreads::kept("vok-front-conn");
  return threads;
}

}  // namespace

struct Front::State {
  Socket listener;
  std::shared_ptr<Identity> identity;
  std::uint16_t target = 0;
  std::shared_ptr<Slots> slots;
  FrontOptions options;
  std::uint16_t port = 0;
  int stop_fd = -1;
  std::thread loop;

  ~State() {
    if (stop_fd >= 0) {
      const std::uint64_t one = 1;
      (void)::write(stop_fd, &one, sizeof one);
    }
    if (loop.joinable()) loop.join();
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void accept_loop() {
    vok_os::sync::set_current_thread_name("vok-front-door");
    for (;;) {
      std::array<pollfd, 2> waits{pollfd{.fd = listener.fd(), .events = POLLIN, .revents = 0},
                                  pollfd{.fd = stop_fd, .events = POLLIN, .revents = 0}};
      if (::poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) {
        detail::report("iPhone access", vok_os::IoError::last_os_error().message());
        continue;
      }
      if (waits[1].revents != 0) return;
      if (waits[0].revents == 0) continue;
      sockaddr_storage peer{};
      socklen_t size = sizeof peer;
      const int fd =
          ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        detail::report("iPhone access", vok_os::IoError::last_os_error().message());
        pollfd pause{.fd = stop_fd, .events = POLLIN, .revents = 0};
        if (::poll(&pause, 1, 50) > 0) return;
        continue;
      }
      auto slot = slots->take(peer_text(peer));
      if (!slot) {
        ::close(fd);
        continue;
      }
      const int on = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      connection_threads().start([fd, held = std::move(*slot), config = identity->acceptor(),
                                  to = target, limit = options.handshake_limit]() mutable {
        forward(fd, std::move(held), std::move(config), to, limit);
      });
    }
  }
};

std::vector<std::string> reach_at(const std::vector<Ipv4>& addresses, std::uint16_t port) {
  std::vector<std::string> urls;
  urls.reserve(addresses.size());
  for (const Ipv4 a : addresses) urls.push_back(fmt::format("https://{}:{}", dotted(a), port));
  return urls;
}

MobileResult<Front> Front::start(const std::filesystem::path& store, std::uint16_t target_port,
                                 FrontOptions options) {
  Key key = VOK_TRY(tls_key(store));
  std::vector<Ipv4> offered = VOK_TRY(options.addresses());
  auto identity =
      VOK_TRY(Identity::make(std::move(key), std::move(offered), std::chrono::system_clock::now()));
  auto slots = Slots::make(kTotalConnections, kConnectionsPerAddress);
  Socket listener = VOK_TRY(saved_port<Socket>(store, kLanPortFile, kFirstLanPort,
                                               [](std::uint16_t port) { return bind(port); }));
  return serve(std::move(listener), std::move(identity), target_port, std::move(slots),
               std::move(options));
}

MobileResult<Front> Front::serve(Socket listener, std::shared_ptr<Identity> identity,
                                 std::uint16_t target_port, std::shared_ptr<Slots> slots,
                                 FrontOptions options) {
  const std::uint16_t port = VOK_TRY(listener.port());
  auto state = std::make_unique<State>();
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state->stop_fd < 0) return std::unexpected(MobileError(vok_os::IoError::last_os_error()));
  state->listener = std::move(listener);
  state->identity = std::move(identity);
  state->target = target_port;
  state->slots = std::move(slots);
  state->options = std::move(options);
  state->port = port;
  State* raw = state.get();
  state->loop = std::thread([raw] { raw->accept_loop(); });
  return Front(std::move(state));
}

Front::Front(std::unique_ptr<State> state) : state_(std::move(state)) {}
Front::Front(Front&&) noexcept = default;
Front& Front::operator=(Front&&) noexcept = default;
Front::~Front() = default;

std::uint16_t Front::port() const {
  return state_->port;
}

const std::shared_ptr<Identity>& Front::identity() const {
  return state_->identity;
}

MobileResult<Reach> Front::reach() const {
  std::vector<Ipv4> addresses = VOK_TRY(state_->options.addresses());
  const auto now = std::chrono::system_clock::now();
  if (addresses.empty())
    return std::unexpected(MobileError("This computer is not on Wi-Fi or Tailscale."));
  VOK_TRY(state_->identity->refresh(addresses, now));
  std::vector<std::string> urls = reach_at(addresses, state_->port);
  std::string first = urls.front();
  return Reach{
      .first = std::move(first),
      .pinned = Pinned{.urls = std::move(urls), .tls_key_sha256 = state_->identity->key_sha256()}};
}

}  // namespace vok_mobile::lan
