// The filtering proxy: accepting, reading the request head, deciding and relaying.
#include "filter_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "vok_browser/local_rule.hpp"
#include "vok_net/url.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_browser {

namespace {

// Runs a proxy on a loopback port: one thread accepts, and each client gets a thread that reads
// its request head, opens the upstream connection and copies bytes until one side ends.
// Inner::open decides before anything is dialled, and its error text goes back to the client
// through refuse. The stop eventfd sits in every poll set and is never read, so one write keeps it
// readable and wakes all the threads. Shutdown depends on order: signal, join the acceptor, join
// the connections, close the descriptors.
constexpr std::size_t kHeadLimit = 64 * 1024;

// A negative descriptor was never opened, so failure paths can pass theirs on untested.
void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// send may take only part of the data, so the loop moves on by what was taken. MSG_NOSIGNAL turns
// a peer that has gone into an error return; without it SIGPIPE could end the whole process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void refuse(int fd, std::string_view reason) {
  send_all(fd, fmt::format("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                           reason.size(), reason));
}

// Copies bytes both ways until either side ends or `stop` is signalled.
void relay(int a, int b, int stop) {
  char buf[16384];
  for (;;) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the data, so a stop ends the relay even while bytes are waiting.
    if (fds[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or socket error also sets revents; the recv below then returns zero or less and
      // ends the relay.
      if (!fds[i].revents) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      // 1 - i is the opposite side: bytes from a (0) go to b (1), and the other way round.
      if (!send_all(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

struct Target {
  std::string host;  // as written (an IPv6 literal without brackets)
  std::uint16_t port = 80;
};

// "[::1]:8080" gives host ::1 and port 8080; "example.com" and "example.com:" both keep the
// fallback port. An unclosed bracket, text other than a port after the bracket, or an empty host
// gives nullopt.
std::optional<Target> split_authority(std::string_view authority, std::uint16_t fallback) {
  Target t;
  t.port = fallback;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(':'))
      authority.remove_prefix(1);
    else if (!authority.empty())
      return std::nullopt;
  } else {
    const auto colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    authority = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  }
  if (!authority.empty()) {
    unsigned value = 0;
    const auto [end, ec] =
        std::from_chars(authority.data(), authority.data() + authority.size(), value);
    // The parse must reach the last character, so "80x" is rejected, as are 0 and 65536.
    if (ec != std::errc() || end != authority.data() + authority.size() || value == 0 ||
        value > 65535)
      return std::nullopt;
    t.port = static_cast<std::uint16_t>(value);
  }
  if (t.host.empty()) return std::nullopt;
  return t;
}

// Each piece relayed leaves at once: without TCP_NODELAY a piece written while the one
// before is unacknowledged waits for the peer's delayed acknowledgement (some 40 ms).
void send_at_once(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

// Returns a connected descriptor that the caller must close, or -1 once its own socket is closed
// again.
int dial_tcp(const vok_net::IpAddress& address, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.family == vok_net::IpAddress::Family::v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, address.bytes.data(), 4);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    length = sizeof *in6;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The limit stays on the socket after connecting, so a later send blocked for ten seconds fails
  // as well.
  const timeval limit{.tv_sec = 10, .tv_usec = 0};  // connect(2) gives up after it
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return -1;
  }
  send_at_once(fd);
  return fd;
}

// State shared by the acceptor and the connection threads. The policy, both descriptors and the
// port are set before the acceptor starts and only read by the threads; the mutex guards the
// connections list.
struct FilterProxy::Inner {
  ProxyPolicy policy;
  int listener = -1;
  int stop = -1;  // an eventfd: readable once the proxy stops
  std::uint16_t port = 0;
  std::mutex mutex;
  struct Connection {
    std::thread thread;
    // Held by both the list entry and the thread's lambda. It is set as the thread's last step, so
    // joining a connection marked done hardly waits.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Connection> connections;
  std::thread acceptor;

  // The connection to the checked address, or the refusal text (the whole of the answer).
  vok_core::Expected<int, std::string> open(const Target& target) {
    const std::string bracketed =
        target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    auto url = vok_net::Url::parse("http://" + bracketed + ":" + std::to_string(target.port) + "/");
    if (!url) return std::unexpected(fmt::format("`{}` is not an address", bracketed));
    std::vector<vok_net::IpAddress> addresses;
    if (this_computer(*url)) {
      // This computer is never looked up: only the project's served ports, on loopback.
      if (!policy.local_port(target.port))
        return std::unexpected(vok_net::refusal_message(url->host()));
      // A literal is dialled as given; a name such as localhost gets both loopback addresses, IPv4
      // tried first.
      if (auto literal = vok_net::IpAddress::parse(target.host))
        addresses.push_back(*literal);
      else
        addresses = {vok_net::IpAddress::v4(127, 0, 0, 1), *vok_net::IpAddress::parse("::1")};
    } else {
      if (auto literal = vok_net::IpAddress::parse(target.host)) {
        addresses.push_back(*literal);
      } else {
        auto found = policy.lookup(target.host, target.port, vok_os::sync::CancelToken::never());
        if (!found)
          return std::unexpected(fmt::format("{}: {}", url->host(), found.error().message()));
        addresses = std::move(*found);
      }
      // One private address among several refuses the whole host. The empty list needs its own
      // test, because any_of over nothing is false.
      if (addresses.empty() || std::any_of(addresses.begin(), addresses.end(), vok_net::private_ip))
        return std::unexpected(vok_net::refusal_message(url->host()));
    }
    // Dials the addresses just checked, not the name, and keeps the first that connects.
    for (const auto& address : addresses) {
      const int fd = policy.dial(address, target.port);
      if (fd >= 0) return fd;
    }
    return std::unexpected(fmt::format("{}: could not connect", url->host()));
  }

  // Owns client: each way out closes it, and once open has succeeded the upstream descriptor is
  // closed here too.
  void serve(int client) {
    vok_os::sync::set_current_thread_name("browser-proxy");
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      // Tested before reading, so a head of exactly 65536 bytes can still grow by one 4096-byte
      // buffer before it is dropped.
      if (head.size() > kHeadLimit) return close_fd(client);
      pollfd fds[2] = {{client, POLLIN, 0}, {stop, POLLIN, 0}};
      // The 30 seconds apply to each wait for more bytes, not to the whole head.
      if (::poll(fds, 2, 30000) <= 0 || fds[1].revents) return close_fd(client);
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return close_fd(client);
      head.append(buf, static_cast<std::size_t>(n));
    }
    // Whatever lies past the blank line was read along with the head; it is the start of a body or
    // of tunnelled data and has to be passed on.
    const auto head_end = head.find("\r\n\r\n") + 4;
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    // The method ends at the first space and the version starts after the last. A line with fewer
    // than two spaces is dropped without an answer.
    const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return close_fd(client);
    const std::string method = line.substr(0, sp1);
    const std::string target_text = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = line.substr(sp2 + 1);
    if (method == "CONNECT") {
      const auto target = split_authority(target_text, 443);
      if (!target) return refuse(client, "bad proxy request"), close_fd(client);
      auto upstream = open(*target);
      if (!upstream) return refuse(client, upstream.error()), close_fd(client);
      // The client waits for the 200 before it uses the tunnel. Bytes it sent early go upstream
      // ahead of the relay, which would otherwise never see them.
      if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
          send_all(*upstream, std::string_view(head).substr(head_end)))
        relay(client, *upstream, stop);
      close_fd(*upstream);
      return close_fd(client);
    }
    // Absolute form: http://host[:port]/path
    if (!target_text.starts_with("http://"))
      return refuse(client, "bad proxy request"), close_fd(client);
    const auto path_at = target_text.find('/', 7);
    const std::string authority =
        target_text.substr(7, path_at == std::string::npos ? std::string::npos : path_at - 7);
    const std::string path = path_at == std::string::npos ? "/" : target_text.substr(path_at);
    const auto target = split_authority(authority, 80);
    if (!target) return refuse(client, "bad proxy request"), close_fd(client);
    auto upstream = open(*target);
    if (!upstream) return refuse(client, upstream.error()), close_fd(client);
    std::string forwarded = method + " " + path + " " + version + "\r\n";
    // Stops at the blank line: after the last header, at + 2 equals head_end.
    for (std::size_t at = line_end + 2; at + 2 < head_end;) {
      const auto end = head.find("\r\n", at);
      const std::string header = head.substr(at, end - at);
      at = end + 2;
      // Header names ignore case, so they are compared in lower case. The four dropped headers
      // concern only the connection between client and proxy.
      std::string name = header.substr(0, header.find(':'));
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      if (name == "connection" || name == "proxy-connection" || name == "keep-alive" ||
          name == "proxy-authorization")
        continue;
      forwarded += header + "\r\n";
    }
    // Asks the upstream server to end the connection after its answer, and that end is what lets
    // relay return.
    forwarded += "Connection: close\r\n\r\n";
    forwarded += head.substr(head_end);
    if (send_all(*upstream, forwarded)) relay(client, *upstream, stop);
    close_fd(*upstream);
    close_fd(client);
  }

  void accept_loop() {
    vok_os::sync::set_current_thread_name("browser-proxy");
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      send_at_once(client);
      std::lock_guard lock(mutex);
      // Finished threads are collected whenever a new client arrives. The join must come before
      // the entry is erased, since destroying a joinable std::thread terminates the process.
      connections.remove_if([](Connection& c) {
        if (!c.done->load()) return false;
        c.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      connections.push_back({std::thread([this, client, done] {
                               serve(client);
                               done->store(true);
                             }),
                             done});
    }
  }
};

Result<std::unique_ptr<FilterProxy>> FilterProxy::start(ProxyPolicy policy) {
  auto inner = std::make_shared<Inner>();
  inner->policy = std::move(policy);
  inner->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  inner->stop = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Bound to loopback only, with port 0, so the system picks a free port and getsockname reports
  // which.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (inner->listener < 0 || inner->stop < 0 ||
      ::bind(inner->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(inner->listener, 64) != 0 ||
      ::getsockname(inner->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close_fd(inner->listener);
    close_fd(inner->stop);
    return std::unexpected(
        BrowserError(BrowserError::Kind::unavailable,
                     fmt::format("the browser's address filter: {}", std::strerror(errno))));
  }
  inner->port = ntohs(address.sin_port);
  // The raw pointer stays valid because the destructor joins this thread before inner_ is
  // released.
  inner->acceptor = std::thread([raw = inner.get()] { raw->accept_loop(); });
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<FilterProxy>(new FilterProxy(std::move(inner)));
}

std::uint16_t FilterProxy::port() const {
  return inner_->port;
}

FilterProxy::~FilterProxy() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(inner_->stop, &one, sizeof one);
  // With the acceptor gone nobody adds connections, so the list taken below is complete.
  inner_->acceptor.join();
  std::list<Inner::Connection> connections;
  {
    std::lock_guard lock(inner_->mutex);
    connections.swap(inner_->connections);
  }
  for (auto& c : connections) c.thread.join();
  // Closed only after all the joins, because the threads poll these descriptors until they end.
  close_fd(inner_->listener);
  close_fd(inner_->stop);
}

}  // namespace vok_browser
