// The game preview server (preview.hpp).
//
// Each preview's server is one thread polling its listening socket and a wake pipe (written on
// every renewal and on stop) with a time-out at its deadline; each accepted connection is a
// thread of its own with a 10-second deadline on every read and write. Stopping a preview
// closes the wake pipe's writer, which ends the server, which shuts down its connections and
// joins them before the listening socket closes.
#include "vok_games/preview.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_core/text/utf8.hpp"

namespace vok_games {

namespace preview {

namespace {

constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; style-src 'self' "
    "'unsafe-inline'; connect-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; "
    "worker-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "navigate-to 'none'";

bool ieq4(std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view trim(std::string_view s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

}  // namespace

std::string_view mime(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "application/javascript";
  if (ext == "wasm") return "application/wasm";
  if (ext == "png") return "image/png";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string answer(std::string_view head, const std::map<std::string, std::string>& files,
                   std::string_view token, std::string_view host) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto end = head.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(head.substr(start));
      break;
    }
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto end = lines[0].find(' ', start);
    parts.push_back(lines[0].substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  bool host_matches = false;
  for (std::size_t i = 1; i < lines.size() && !host_matches; ++i) {
    const auto colon = lines[i].find(':');
    if (colon == 4 && ieq4(lines[i], "host") && trim(lines[i].substr(5)) == host)
      host_matches = true;
  }
  const std::string prefix = "/" + std::string(token) + "/";
  if (parts.size() != 3 || parts[0] != "GET" || !host_matches || !parts[1].starts_with(prefix))
    return std::string(kNotFound);
  const auto file = files.find(std::string(parts[1].substr(prefix.size())));
  if (file == files.end()) return std::string(kNotFound);
  std::string out = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n"
      "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: "
      "nosniff\r\nContent-Security-Policy: {}\r\n\r\n",
      mime(file->first), file->second.size(), kPolicy);
  out += file->second;
  return out;
}

}  // namespace preview

namespace {

using Clock = std::chrono::steady_clock;

// Serves one connection within its deadline; the outcome is dropped.
void serve(int fd, std::shared_ptr<const std::map<std::string, std::string>> files,
           std::string token, std::string host) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  auto wait = [&](short events) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(left)) > 0;
  };
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!wait(POLLIN)) return;
    char buffer[1024];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    if (head.size() + static_cast<std::size_t>(n) > 8192) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  if (!vok_core::text::valid_utf8(head)) return;
  const std::string reply =
      preview::answer(head.substr(0, head.find("\r\n\r\n")), *files, token, host);
  for (std::size_t sent = 0; sent < reply.size();) {
    if (!wait(POLLOUT)) return;
    const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

struct Previews::Preview {
  std::string owner;
  std::mutex mutex;
  Clock::time_point renewed;
  int wake_write = -1;
  std::atomic<bool> ended{false};
  std::thread server;

  ~Preview() {
    {
      const std::scoped_lock lock(mutex);
      if (wake_write >= 0) ::close(wake_write);  // the server ends at its next wait
      wake_write = -1;
    }
    if (server.joinable()) server.join();
  }
  bool renew() {
    const std::scoped_lock lock(mutex);
    if (ended.load() || wake_write < 0) return false;
    renewed = Clock::now();
    const char byte = 1;
    return ::write(wake_write, &byte, 1) == 1;
  }
};

Previews::Previews(std::chrono::milliseconds lease, std::chrono::milliseconds lifetime)
    : lease_(lease), lifetime_(lifetime) {}

Previews::~Previews() {
  auto map = map_.lock(vok_os::sync::CancelToken::never());
  if (map) (*map)->clear();
}

Result<Value> Previews::start(const std::string& owner, const Directory& revision) {
  auto map = map_.lock(vok_os::sync::CancelToken::never());
  if (!map) return std::unexpected(Error("Game previews are stopping"));
  for (auto it = (*map)->begin(); it != (*map)->end();)
    it = it->second->ended.load() ? (*map)->erase(it) : std::next(it);
  if ((*map)->size() > 3)
    return std::unexpected(Error("Stop another game preview before opening this one"));
  auto files =
      std::make_shared<const std::map<std::string, std::string>>(VOK_TRY(files::web(revision)));

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) return std::unexpected(Error::last_os_error());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const auto error = Error::last_os_error();
    ::close(listener);
    return std::unexpected(error);
  }
  const std::string host = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
  auto lease_token = token();
  if (!lease_token) {
    ::close(listener);
    return std::unexpected(lease_token.error());
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(listener);
    return std::unexpected(Error::last_os_error());
  }
  auto preview = std::make_shared<Preview>();
  preview->owner = owner;
  preview->renewed = Clock::now();
  preview->wake_write = wake[1];
  const auto started = Clock::now();
  preview->server = std::thread([raw = preview.get(), listener, wake_read = wake[0], files,
                                 token = *lease_token, host, lease = lease_, lifetime = lifetime_,
                                 started] {
    // The running connections; each socket is closed by this thread once its connection
    // thread was joined, so its number cannot be reused while a shutdown may reach it.
    struct Connection {
      std::thread thread;
      int fd;
      std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Connection> connections;
    while (true) {
      Clock::time_point renewed;
      {
        const std::scoped_lock lock(raw->mutex);
        renewed = raw->renewed;
      }
      const auto deadline = std::min(renewed + lease, started + lifetime);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd polls[2] = {{listener, POLLIN, 0}, {wake_read, POLLIN, 0}};
      const int ready = ::poll(polls, 2, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready < 0 && errno != EINTR) break;
      if (polls[1].revents & (POLLIN | POLLHUP)) {
        char drain[64];
        if (::read(wake_read, drain, sizeof drain) == 0) break;  // the writer closed: stopped
      }
      for (auto c = connections.begin(); c != connections.end();) {
        if (c->done->load()) {
          c->thread.join();
          ::close(c->fd);
          c = connections.erase(c);
        } else {
          ++c;
        }
      }
      if (polls[0].revents & POLLIN) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          break;
        }
        if (connections.size() > 15) {
          ::close(fd);
          continue;
        }
        auto flag = std::make_shared<std::atomic<bool>>(false);
        connections.push_back(Connection{std::thread([fd, files, token, host, flag] {
                                           serve(fd, files, token, host);
                                           // The peer sees the end at once; the number stays
                                           // this connection's until the server closes it
                                           // after the join.
                                           ::shutdown(fd, SHUT_RDWR);
                                           flag->store(true);
                                         }),
                                         fd, flag});
      }
    }
    raw->ended.store(true);
    for (auto& c : connections) ::shutdown(c.fd, SHUT_RDWR);
    for (auto& c : connections) {
      c.thread.join();
      ::close(c.fd);
    }
    ::close(listener);
    ::close(wake_read);
  });
  (**map)[*lease_token] = preview;
  return Value{{"lease", *lease_token},
               {"url", fmt::format("http://{}/{}/index.html", host, *lease_token)}};
}

Result<Value> Previews::lease(const std::string& owner, const std::string& token, bool stop) {
  auto map = map_.lock(vok_os::sync::CancelToken::never());
  if (!map) return std::unexpected(Error("Game previews are stopping"));
  auto it = (*map)->find(token);
  if (it == (*map)->end()) return Value{{"playing", false}};
  if (it->second->owner != owner)
    return std::unexpected(Error("This game belongs to another project"));
  if (stop) {
    (*map)->erase(it);
    return Value{{"playing", false}};
  }
  if (!it->second->renew()) return std::unexpected(Error("Game preview ended. Choose Play again"));
  return Value{{"playing", true}};
}

}  // namespace vok_games
