// The game preview server (preview.hpp).
//
// Each preview is a listening socket on 127.0.0.1 with an accept thread and one thread per
// connection (16 at most), each reading one head within its time limit and answering it. A
// watch thread per preview waits for its deadline (moved on by every renewal) or its stop,
// then ends the server: the listening socket closes, the connections under way are cut off
// and waited for.
#include "vok_games/preview.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_core/text/ascii.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_games {

namespace {

using Clock = std::chrono::steady_clock;

// How much a preview serves at once, and for how long.
constexpr std::size_t kConnections = 16;
constexpr std::size_t kHeadLimit = 8192;
constexpr std::size_t kReadPiece = 1024;
constexpr std::chrono::seconds kConnectionLimit{10};

constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kPolicy =
    "Content-Security-Policy: default-src 'none'; script-src 'self' 'unsafe-inline' "
    "'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; connect-src 'self'; img-src 'self' "
    "data: blob:; media-src 'self' blob:; worker-src 'self'; frame-src 'none'; object-src "
    "'none'; base-uri 'none'; form-action 'none'; navigate-to 'none'";

// The parts of `text` between single blanks (two blanks make an empty part).
std::vector<std::string_view> split(std::string_view text, std::string_view by) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = text.find(by);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + by.size());
  }
}

// Whether some line after the first names the host exactly ("Host", in any case, at the
// line's start with its colon right after it).
bool host_matches(const std::vector<std::string_view>& lines, std::string_view host) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.find(':') != 4 || !vok_core::text::equals_ignore_ascii_case(line.substr(0, 4), "host"))
      continue;
    if (vok_core::text::trim_ascii(line.substr(5)) == host) return true;
  }
  return false;
}

// Waits until `fd` can be read (or written) before `deadline`; false once it has passed.
bool ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Writes all of `bytes` before `deadline`; false when the connection failed or the time ran out.
bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!ready(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

namespace preview {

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

Answer answer(std::string_view text, const std::map<std::string, std::string>& files,
              std::string_view token, std::string_view host) {
  const std::vector<std::string_view> lines = split(text, "\r\n");
  const std::vector<std::string_view> parts = split(lines.front(), " ");
  const std::string prefix = "/" + std::string(token) + "/";
  if (parts.size() != 3 || parts[0] != "GET" || !host_matches(lines, host) ||
      !parts[1].starts_with(prefix))
    return Answer{.head = std::string(kNotFound), .body = nullptr};
  const auto file = files.find(std::string(parts[1].substr(prefix.size())));
  if (file == files.end()) return Answer{.head = std::string(kNotFound), .body = nullptr};
  return Answer{.head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: "
                                    "{}\r\nConnection: close\r\nCache-Control: "
                                    "no-store\r\nReferrer-Policy: "
                                    "no-referrer\r\nX-Content-Type-Options: nosniff\r\n{}\r\n\r\n",
                                    mime(file->first), file->second.size(), kPolicy),
                .body = &file->second};
}

void serve(int fd, const std::map<std::string, std::string>& files, std::string_view token,
           std::string_view host, std::chrono::steady_clock::time_point deadline) {
  std::string buffer;
  char piece[kReadPiece];
  while (buffer.size() < 4 || buffer.find("\r\n\r\n") == std::string::npos) {
    if (!ready(fd, POLLIN, deadline)) return;
    const ssize_t n = ::recv(fd, piece, sizeof piece, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // The peer closed, the connection failed, or the head is too long: no answer.
    if (n <= 0 || buffer.size() + static_cast<std::size_t>(n) > kHeadLimit) return;
    buffer.append(piece, static_cast<std::size_t>(n));
  }
  if (!vok_core::text::valid_utf8(buffer)) return;
  const Answer reply = answer(buffer, files, token, host);
  if (!write_all(fd, reply.head, deadline)) return;
  if (reply.body && !write_all(fd, *reply.body, deadline)) return;
  (void)::shutdown(fd, SHUT_WR);
}

}  // namespace preview

// One preview's listening socket, its accept thread and its connections.
class Previews::Server {
 public:
  Server(int listener, std::string host, std::string token,
         std::shared_ptr<const std::map<std::string, std::string>> files,
         std::function<void()> failed)
      : listener_(listener),
        host_(std::move(host)),
        token_(std::move(token)),
        files_(std::move(files)),
        failed_(std::move(failed)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    accepting_ = std::thread([this] { accept_loop(); });
  }

  // Ends serving: nothing more is accepted, the listening socket closes, and every
  // connection under way is cut off and waited for.
  ~Server() {
    {
      const std::scoped_lock lock(mutex_);
      ending_ = true;
    }
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    if (accepting_.joinable()) accepting_.join();
    ::close(listener_);
    std::unique_lock lock(mutex_);
    for (const int fd : open_) (void)::shutdown(fd, SHUT_RDWR);
    changed_.wait(lock, [&] { return open_.empty(); });
    lock.unlock();
    for (const int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  void accept_loop() {
    while (true) {
      pollfd p[2] = {{.fd = listener_, .events = POLLIN, .revents = 0},
                     {.fd = wake_[0], .events = POLLIN, .revents = 0}};
      const int n = ::poll(p, wake_[0] >= 0 ? 2 : 1, 1000);
      {
        const std::scoped_lock lock(mutex_);
        if (ending_) return;
      }
      if (n < 0 && errno != EINTR) return failed_();
      if (n <= 0 || (p[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
          continue;
        return failed_();  // accepting failed: the preview ends
      }
      const std::scoped_lock lock(mutex_);
      if (open_.size() >= kConnections) {
        ::close(fd);  // more than 15 held: closed at once
        continue;
      }
      open_.insert(fd);
      std::thread([this, fd, deadline = Clock::now() + kConnectionLimit] {
        preview::serve(fd, *files_, token_, host_, deadline);
        const std::scoped_lock held(mutex_);
        open_.erase(fd);
        ::close(fd);
        changed_.notify_all();
      }).detach();
    }
  }

  int listener_;
  int wake_[2] = {-1, -1};
  std::string host_;
  std::string token_;
  std::shared_ptr<const std::map<std::string, std::string>> files_;
  std::function<void()> failed_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<int> open_;
  bool ending_ = false;
  std::thread accepting_;
};

struct Previews::Preview {
  std::string owner;
  std::mutex mutex;
  std::condition_variable changed;
  Clock::time_point renewed;
  bool stopping = false;
  bool ended = false;
  std::unique_ptr<Server> server;
  std::thread watch;

  ~Preview() {
    {
      const std::scoped_lock lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    if (watch.joinable()) watch.join();
  }
  bool renew() {
    const std::scoped_lock lock(mutex);
    if (ended) return false;
    renewed = Clock::now();
    changed.notify_all();
    return true;
  }
  bool has_ended() {
    const std::scoped_lock lock(mutex);
    return ended;
  }
  // The server could not accept any more: it ends as after its deadline.
  void failed() {
    {
      const std::scoped_lock lock(mutex);
      stopping = true;
    }
    changed.notify_all();
  }
  // Waits for the lease's end (moved on by renewals), the lifetime's or the stop, then ends
  // serving.
  void run(std::chrono::milliseconds lease, Clock::time_point until) {
    std::unique_lock lock(mutex);
    while (!stopping) {
      const auto deadline = std::min(renewed + lease, until);
      if (Clock::now() >= deadline) break;
      changed.wait_until(lock, deadline);
    }
    ended = true;
    std::unique_ptr<Server> ending = std::move(server);
    lock.unlock();
    ending.reset();  // cuts off the connections under way and waits for them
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
    it = it->second->has_ended() ? (*map)->erase(it) : std::next(it);
  if ((*map)->size() > 3)
    return std::unexpected(Error("Stop another game preview before opening this one"));
  auto files =
      std::make_shared<const std::map<std::string, std::string>>(VOK_TRY(files::web(revision)));

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0)
    return std::unexpected(Error(std::error_code(errno, std::system_category()).message()));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    const int error = errno;
    ::close(listener);
    return std::unexpected(Error(std::error_code(error, std::system_category()).message()));
  }
  const std::string host = fmt::format("127.0.0.1:{}", ntohs(at.sin_port));
  auto lease_token = token();
  if (!lease_token) {
    ::close(listener);
    return std::unexpected(lease_token.error());
  }
  auto preview = std::make_shared<Preview>();
  preview->owner = owner;
  preview->renewed = Clock::now();
  preview->server = std::make_unique<Server>(listener, host, *lease_token, files,
                                             [raw = preview.get()] { raw->failed(); });
  preview->watch = std::thread([raw = preview.get(), lease = lease_,
                                until = Clock::now() + lifetime_] { raw->run(lease, until); });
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
