// The serving loop (server.hpp): one Asio event loop thread accepts connections, refuses
// those over the limit, and runs the 250-millisecond tick; each accepted connection is served
// by a connection task on a kept thread.
#include "vok_server/serve/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "context.hpp"
#include "listener_impl.hpp"
#include "routes.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/random.hpp"
#include "vok_os/sync/spare_threads.hpp"
#include "vok_os/sync/thread_name.hpp"
#include "vok_server/serve/relayed_peers.hpp"
#include "vok_server/serve/request_reader.hpp"
#include "vok_server/served_host.hpp"
#include "vok_server/sign_in.hpp"

namespace vok_server::serve {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kTickPeriod{250};
constexpr std::chrono::milliseconds kRefusalBudget{100};
// Refusals written at once by the event loop; beyond, a refusal is one write that does not
// wait, and the connection closes at once.
constexpr std::size_t kMostRefusals = 64;
// A connection that finds every place held is read by the event loop itself, at most this
// many at once (a newer one takes the turn of the longest waiting) and each for at most this
// long, until its head shows whether it carries a credential (admission.hpp).
constexpr std::size_t kMostReadAhead = 64;
constexpr std::chrono::milliseconds kReadAheadWait{1000};
// How long a connection's head is awaited before nothing more to read makes it a slow head:
// long enough for the rest of a head sent whole to come on a busy machine (or a phone's
// through the TLS front, a round trip later), short beside the second a place is kept.
constexpr std::chrono::milliseconds kSlowHeadAfter{500};
// The head readers' places (admission.hpp). The runtime server's slow heads give their places
// up to newer ones at once, so heads that never end cannot keep a whole one from being read;
// the client listener's places go only after a second, and a connection beyond them is
// dropped.
constexpr HeadReaders::Limits kHeadReaders{.room = 96,
                                           .slow = 96,
                                           .share = 16,
                                           .slow_after = kSlowHeadAfter,
                                           .keep_slow = std::chrono::milliseconds(0),
                                           .stale = std::chrono::milliseconds(1000)};
constexpr HeadReaders::Limits kClientListenerHeadReaders{
    .room = 32,
    .slow = 32,
    .share = 32,
    .slow_after = kSlowHeadAfter,
    .keep_slow = std::chrono::milliseconds(1000),
    .stale = std::chrono::milliseconds(1000)};

// The head readers' places of a server.
HeadReaders::Limits head_readers(const Context& ctx) {
  if (const auto n = ctx.held_places)
    return {.room = *n,
            .slow = *n,
            .share = *n,
            .slow_after = kSlowHeadAfter,
            .keep_slow = std::chrono::hours(24),
            .stale = std::chrono::hours(24)};
  return ctx.client_listener ? kClientListenerHeadReaders : kHeadReaders;
}

std::string login_name() {
  char buffer[4096];
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found)
    return found->pw_name;
  return {};
}

// Answers a connection the server has no place for within the time budget, whatever it asks
// for: "503" and "connection limit reached"; lets the client read it, and drops the connection
// whatever happened.
struct Refusal : std::enable_shared_from_this<Refusal> {
  Refusal(Socket s, std::atomic<std::size_t>& count)
      : socket(std::move(s)), timer(socket.get_executor()), active(count) {}
  ~Refusal() { --active; }

  void start() {
    timer.expires_after(kRefusalBudget);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->close();
    });
    bytes = refusal_bytes();
    asio::async_write(
        socket, asio::buffer(bytes),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (ec) return self->close();
          boost::system::error_code ignored;
          self->socket.shutdown(asio::socket_base::shutdown_send, ignored);
          self->drain();
        });
  }
  void drain() {
    socket.async_read_some(
        asio::buffer(scratch),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (ec) return self->close();
          self->drain();
        });
  }
  void close() {
    boost::system::error_code ignored;
    timer.cancel();
    socket.close(ignored);
  }
  static std::string refusal_bytes() {
    return plain(status::unavailable, std::string(kLimitAnswerBody)).bytes();
  }

  Socket socket;
  asio::steady_timer timer;
  std::atomic<std::size_t>& active;
  std::string bytes;
  std::array<char, 1024> scratch{};
};

}  // namespace

struct ClientServer::State {
  State(std::unique_ptr<Listener::Impl> l, std::shared_ptr<Context> c)
      : listener(std::move(l)),
        ctx(std::move(c)),
        heads(head_readers(*ctx)),
        tick(listener->io),
        retry(listener->io),
        workers(std::make_unique<vok_os::sync::SpareThreads>("vok-conn", std::chrono::seconds(10),
                                                             64)) {}

  ~State() { stop(); }

  void run() {
    accept_next();
    on_tick();
    loop = vok_os::sync::spawn_named("vok-serve", [this] {
      std::string why;
      try {
        listener->io.run();
      } catch (const std::exception& e) {
        why = e.what();
      } catch (...) {
        why = "an unknown failure";
      }
      // Released on purpose: nothing to tell. Otherwise serving ended on its own.
      if (ctx->stop.cancelled()) return;
      {
        std::lock_guard lock(failure_lock);
        failure = why.empty() ? "the event loop ended" : "the event loop failed: " + why;
      }
      ended.cancel();
    });
  }

  // Ends the event loop first (nothing is accepted any more), then waits for the connection
  // tasks, which end on the cancelled token.
  void stop() {
    ctx->stop.cancel();
    listener->io.stop();
    if (loop.joinable()) loop.join();
    boost::system::error_code ignored;
    listener->acceptor.close(ignored);
    workers.reset();
  }

  void accept_next() {
    listener->acceptor.async_accept([this](const boost::system::error_code& ec, Socket socket) {
      if (ctx->stop.cancelled()) return;
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        retry.expires_after(kAcceptRetry);
        retry.async_wait([this](const boost::system::error_code& e) {
          if (!e) accept_next();
        });
        return;
      }
      send_at_once(socket);
      admit(std::move(socket));
      accept_next();
    });
  }

  // Every connection first waits for its head with a place among the head readers (slow heads
  // give theirs up to newer ones); its caller's pool is taken by the connection task once the
  // head shows who it is (admission.hpp). A connection that finds no place has its head read
  // here instead (`ReadAhead`): one carrying a credential is served all the same.
  void admit(Socket socket) {
    std::string peer = peer_of(socket);
    // A connection a front door of this process carries is its phone's.
    if (relayed)
      if (const auto port = loopback_port_of(socket))
        if (auto phone = relayed->take(*port)) peer = std::move(*phone);
    auto place = heads.enter(socket.native_handle(), peer);
    if (!place) return read_ahead(std::move(socket), std::move(peer));
    serve(std::move(socket), std::move(peer), std::move(*place),
          RequestReader(ctx->client_listener));
  }

  // Hands the connection to a connection task.
  void serve(Socket socket, std::string peer, HeadReaders::Place place, RequestReader reader) {
    boost::system::error_code ec;
    const int fd = socket.release(ec);
    if (ec) return;
    workers->start([ctx = ctx, fd, peer = std::move(peer),
                    slot = ConnectionSlot{.head = std::move(place), .held = {}},
                    reader = std::move(reader)]() mutable {
      serve_connection(ctx, Conn(vok_os::fs::File(fd), std::move(peer)), std::move(slot),
                       std::move(reader));
    });
  }

  // A connection that found every place held: the event loop reads its head, without holding
  // up anything else. Whole heads that carry no credential (a flood's, whose tasks a server
  // short of CPU has not run yet, may hold every place) are refused at once, so the owner's
  // connection, or a paired device's, is served however many of them hold the places. One
  // whose head has not come within kReadAheadWait, or whose turn a newer one took, is refused
  // too, as is one whose head breaks the reading rules.
  struct ReadAhead : std::enable_shared_from_this<ReadAhead> {
    ReadAhead(State& s, Socket so, std::string p)
        : state(s),
          socket(std::move(so)),
          timer(socket.get_executor()),
          peer(std::move(p)),
          reader(s.ctx->client_listener) {}

    void start() {
      timer.expires_after(kReadAheadWait);
      timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->refuse();
      });
      read();
    }
    void read() {
      socket.async_read_some(
          asio::buffer(chunk),
          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            if (self->done) return;
            if (ec) return self->end();  // gone before its head came: nobody to answer
            if (!self->reader.take(std::string_view(self->chunk.data(), n))) return self->refuse();
            if (!self->reader.head_read() && !self->reader.complete()) {
              self->part_read = true;
              return self->read();
            }
            if (!head_carries_credential(*self->state.ctx, self->reader.head(), self->peer))
              return self->refuse();
            self->leave();
            self->state.serve(std::move(self->socket), std::move(self->peer), HeadReaders::Place(),
                              std::move(self->reader));
          });
    }
    // Its turn is over: the timer and the read stop (their handlers find `done`).
    void leave() {
      done = true;
      state.ahead.erase(at);
      timer.cancel();
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
    void refuse() {
      if (done) return;
      leave();
      state.refuse(std::move(socket));
    }
    void end() {
      leave();
      boost::system::error_code ignored;
      socket.close(ignored);
    }

    State& state;
    Socket socket;
    asio::steady_timer timer;
    std::string peer;
    RequestReader reader;
    std::array<char, kReadChunk> chunk{};
    std::list<std::weak_ptr<ReadAhead>>::iterator at{};
    bool part_read = false;  // part of its head came, not the whole of it
    bool done = false;
  };

  // With every turn taken, the newer connection takes the turn of the longest waiting of
  // those whose head came in part, else of the longest waiting: a head sent whole whose bytes
  // have not come yet (its client not run since it connected, on a busy machine) keeps its
  // turn while a storm of heads that never end comes and goes around it.
  void read_ahead(Socket socket, std::string peer) {
    if (ahead.size() >= kMostReadAhead) {
      auto turn = std::ranges::find_if(ahead, [](const std::weak_ptr<ReadAhead>& reading) {
        const auto r = reading.lock();
        return r && r->part_read;
      });
      if (turn == ahead.end()) turn = ahead.begin();
      if (auto taken = turn->lock())
        taken->refuse();
      else
        ahead.erase(turn);
    }
    auto reading = std::make_shared<ReadAhead>(*this, std::move(socket), std::move(peer));
    reading->at = ahead.insert(ahead.end(), reading);
    reading->start();
  }

  // No place for the connection: the client listener drops it; the runtime server answers it,
  // within the budget on the event loop, or beyond kMostRefusals with one write that does not
  // wait.
  void refuse(Socket socket) {
    if (ctx->client_listener) return;
    if (refusals.load() < kMostRefusals) {
      ++refusals;
      std::make_shared<Refusal>(std::move(socket), refusals)->start();
      return;
    }
    // What the client already sent is read first, so that closing with it unread does not
    // reset the connection before the client reads the answer.
    const int fd = socket.native_handle();
    std::array<char, 4096> pending{};
    for (int i = 0; i < 16 && ::recv(fd, pending.data(), pending.size(), MSG_DONTWAIT) > 0; ++i) {
    }
    const std::string bytes = Refusal::refusal_bytes();
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
  }

  void on_tick() {
    if (!resuming.exchange(true)) {
      workers->start([ctx = ctx, flag = &resuming] {
        // A failure is tried again at the next tick.
        (void)ctx->host.client->resume_client_mutations(ctx->stop);
        // A sign-in begun by a device whose access is gone is abandoned.
        if (const access::Tokens* tokens = ctx->tokens(); tokens && ctx->sign_in)
          ctx->sign_in->cancel_if_owner_revoked(
              ctx->sign_in_listener,
              [tokens](std::string_view device) { return tokens->has_external_client_id(device); });
        flag->store(false);
      });
    }
    tick.expires_after(kTickPeriod);
    tick.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) on_tick();
    });
  }

  // Declared first so that it outlives the event loop, whose pending refusals count down on
  // it when they are destroyed with the loop.
  std::atomic<std::size_t> refusals{0};
  std::unique_ptr<Listener::Impl> listener;
  std::shared_ptr<Context> ctx;
  // Connections whose heads are awaited.
  HeadReaders heads;
  // The connections whose heads the event loop reads, longest waiting first (the loop's own).
  std::list<std::weak_ptr<ReadAhead>> ahead;
  asio::steady_timer tick;
  asio::steady_timer retry;
  std::atomic<bool> resuming{false};
  std::unique_ptr<vok_os::sync::SpareThreads> workers;
  std::jthread loop;
  vok_os::sync::CancelToken ended;
  mutable std::mutex failure_lock;
  std::string failure;
  std::string url;
  std::string token;
  std::uint16_t port = 0;
  // The listener's webhook registration with the host, held while serving.
  std::shared_ptr<const void> webhook_lease;
  std::shared_ptr<RelayedPeers> relayed;
};

ServerResult<ClientServer> ClientServer::start(Listener listener, ServeOptions options) {
  if (!options.host.methods || !options.host.feed)
    return std::unexpected(ServerError::refused("a client server needs a host"));
  options.host = not_served(std::move(options.host));
  const std::uint16_t port = listener.port();
  const bool fixed = std::holds_alternative<FixedToken>(options.check);
  std::string url = listener.url();
  std::string token;
  if (fixed) {
    token = std::get<FixedToken>(options.check).token;
    if (token.empty())
      return std::unexpected(ServerError::refused("a client server needs an access token"));
    url += "?token=" + token;  // the address as bound: single-token serving is loopback only
  }
  auto lease = options.host.webhooks->register_webhook_listener(port, options.webhook_origin);
  if (!lease) return std::unexpected(ServerError::refused(lease.error().message()));
  auto bound = std::move(listener).release();
  auto ctx = std::make_shared<Context>();
  ctx->host = std::move(options.host);
  ctx->assets = std::move(options.assets);
  ctx->check = std::move(options.check);
  ctx->client_listener = options.client_listener;
  ctx->entry_url = std::move(options.entry_url);
  ctx->route_id = std::move(options.route_id);
  ctx->account_pairing = std::move(options.account_pairing);
  ctx->port = port;
  ctx->bound_host = bound->host;
  ctx->request_time_limit = options.request_time_limit;
  ctx->head_time_limit = options.head_time_limit;
  ctx->held_places = options.held_places;
  ctx->user_name = login_name();
  ctx->streams = vok_os::sync::Semaphore(options.stream_limit);
  ctx->sign_in = std::move(options.sign_in);
  if (ctx->sign_in) ctx->sign_in_listener = vok_core::ids::random_uuid();
  ctx->body_time_limit = options.body_time_limit;
  ctx->pools = std::make_shared<Context::Pools>(options.client_listener);
  // The client listener serves no page.
  if (!options.client_listener) {
    std::array<unsigned char, 16> key{};
    if (!vok_core::random::fill(key.data(), key.size()))
      return std::unexpected(ServerError::internal("the random source failed"));
    ctx->page_key = vok_core::hash::to_hex(key.data(), key.size());
  }
  ctx->anonymous_write_limit = options.request_time_limit;
  auto state = std::make_unique<State>(std::move(bound), std::move(ctx));
  state->url = std::move(url);
  state->token = std::move(token);
  state->port = port;
  state->webhook_lease = std::move(*lease);
  state->relayed = std::move(options.relayed);
  state->run();
  return ClientServer(std::move(state));
}

ClientServer::ClientServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
ClientServer::ClientServer(ClientServer&&) noexcept = default;
ClientServer& ClientServer::operator=(ClientServer&& other) noexcept {
  if (this != &other) {
    ClientServer ending(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}
ClientServer::~ClientServer() {
  // The sign-in this server's clients began ends with it.
  if (state_ && state_->ctx->sign_in)
    state_->ctx->sign_in->cancel_listener(state_->ctx->sign_in_listener);
}

const std::string& ClientServer::url() const {
  return state_->url;
}
const std::string& ClientServer::token() const {
  return state_->token;
}
std::uint16_t ClientServer::port() const {
  return state_->port;
}
const vok_os::sync::CancelToken& ClientServer::ended() const {
  return state_->ended;
}
std::string ClientServer::failure() const {
  std::lock_guard lock(state_->failure_lock);
  return state_->failure;
}

ServerResult<std::string> make_process_token() {
  std::array<unsigned char, 16> b{};
  if (!vok_core::random::fill(b.data(), b.size()))
    return std::unexpected(ServerError::internal("the random source failed"));
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return vok_core::hash::to_hex(b.data(), b.size());
}

ServerResult<ClientServer> ClientListener::serve(ServedHost host,
                                                 std::optional<access::Tokens> tokens) && {
  Listener listener = VOK_TRY(Listener::bind(address, tokens.has_value(), true));
  if (!host.methods || !host.feed)
    return std::unexpected(ServerError::refused("a client server needs a host"));
  host = not_served(std::move(host));
  Check check = FixedToken{};
  if (tokens) {
    host.native_push->serve_with_tokens(*tokens);
    check = std::move(*tokens);
  } else {
    check = FixedToken{VOK_TRY(make_process_token())};
  }
  if (auto resumed = host.client->resume_client_mutations(vok_os::sync::CancelToken::never());
      !resumed)
    return std::unexpected(ServerError::internal(resumed.error().chain()));
  // Sign-ins belong to the account's route: a listener without account pairing serves none.
  const bool paired = account_pairing.has_value();
  return ClientServer::start(std::move(listener),
                             ServeOptions{.host = std::move(host),
                                          .assets = nullptr,
                                          .check = std::move(check),
                                          .client_listener = true,
                                          .entry_url = std::nullopt,
                                          .route_id = std::move(route_id),
                                          .account_pairing = std::move(account_pairing),
                                          .stream_limit = 64,
                                          .request_time_limit = std::chrono::seconds(30),
                                          .sign_in = paired ? std::move(sign_in) : nullptr,
                                          .webhook_origin = std::move(webhook_origin),
                                          .relayed = std::move(relayed)});
}

}  // namespace vok_server::serve
