// A fake vendor server on 127.0.0.1 with byte-exact control over what it sends: each
// request is answered by the next queued script of actions (send bytes, wait for a gate
// the test opens, close). Requests are recorded for the test to inspect. Scripts send
// whole HTTP responses, so chunk boundaries, stalls and broken bodies are the test's
// choice. Every connection is closed after its response. Header-only; its user links fmt.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace vok_test::fake {

// Opening is one-way: nothing sets the flag back, so a gate opened before a script reaches it lets
// that script straight through, and one gate can release several waiting connections at once.
class Gate {
 public:
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until opened; gives up after `limit` so a failing test cannot hang.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(m_);
    // The flag is tested under the lock before sleeping and after each wake-up, so an early open()
    // is not missed and a spurious wake-up does not count. The result is false when the limit ran
    // out first.
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Send {
  std::string bytes;
};
struct Wait {
  std::shared_ptr<Gate> gate;
};
// Ends a script early; actions queued after it are skipped.
struct Close {};
using Action = std::variant<Send, Wait, Close>;
using Script = std::vector<Action>;

// One request as read_request parsed it. The path keeps its query string, and a header sent twice
// keeps its last value.
struct Recorded {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

inline std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 307:
      return "Temporary Redirect";
    case 402:
      return "Payment Required";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// A whole response with Content-Length.
inline std::string whole(int status, std::string_view content_type, std::string_view body,
                         std::string_view extra_headers = "") {
  // Content-Length is the body's size in bytes. extra_headers goes in directly before the
  // Connection line, so each header in it must bring its own line end, as in "Retry-After: 1\r\n".
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}",
      status, reason(status), content_type, body.size(), extra_headers, body);
}
inline std::string chunked_head(int status, std::string_view content_type) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\nConnection: "
      "close\r\n\r\n",
      status, reason(status), content_type);
}
inline std::string chunk(std::string_view data) {
  // The size is in hexadecimal: 26 bytes of data start with "1a". Empty data gives "0\r\n\r\n",
  // the same bytes as last_chunk(), and so ends the body.
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}
// One server-sent event carrying `data`, as one chunk of a chunked body.
inline std::string sse_chunk(std::string_view data) {
  // For "hi" the event is "data: hi\n\n", 10 bytes, so the chunk's size line is "a".
  return chunk(fmt::format("data: {}\n\n", data));
}
inline std::string last_chunk() {
  return "0\r\n\r\n";
}

class Server {
 public:
  Server() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below, so servers
    // running side by side do not collide.
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses the listening socket. The socket already listens by
    // then, so a client may connect as soon as the constructor returns.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The same server on a Unix-domain socket at `path` (replaced when it exists).
  explicit Server(const std::string& path) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    // Set before the thread starts, as accept_loop reads it without the lock. port_ stays 0 here,
    // so base() gives no usable address for this kind of server.
    unix_ = true;
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~Server() {
    stop_ = true;
    {
      // Opening the gates and shutting the sockets down wakes workers blocked in a wait or a recv.
      // The lock must be released before the joins, since serve() takes it once more to finish.
      std::lock_guard lock(m_);
      for (auto& g : gates_) g->open();
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // The acceptor goes first: it alone adds to workers_, so the list is fixed when the loop below
    // walks it.
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  std::string base(std::string_view path = "") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  // A gate the test opens; the server opens every gate when it stops.
  std::shared_ptr<Gate> gate() {
    auto g = std::make_shared<Gate>();
    std::lock_guard lock(m_);
    // The server keeps a share so that its destructor can open the gate. A gate made elsewhere
    // would hold its worker until the wait's own limit.
    gates_.push_back(g);
    return g;
  }

  void reply(Script script) {
    std::lock_guard lock(m_);
    // Scripts are used first in, first out, one per request, whichever connection or path the
    // request came on.
    scripts_.push_back(std::move(script));
  }
  void reply(std::string response) { reply(Script{Send{std::move(response)}}); }

  std::vector<Recorded> requests() {
    std::lock_guard lock(m_);
    return requests_;
  }
  // Waits until `n` requests arrived.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    // Counts all requests since the server started, not since the last call; false means the limit
    // passed first.
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms limit brings the loop back to check stop_ even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      // Sends small pieces at once instead of letting TCP hold them back to merge them, so the
      // script's separate sends are not delayed. Unix-domain sockets have no such option.
      if (!unix_) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(m_);
      // Listed before its worker exists, so the worker's later erase finds it.
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  bool read_request(int fd, Recorded& r) {
    std::string buf;
    char tmp[65536];
    std::size_t head_end;
    // Searches the whole buffer after each read, because the blank line may be split between two
    // reads.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    const std::string head = buf.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from position 4:
    // "/a".
    r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      const std::string line = head.substr(pos, e - pos);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers[name] = value;
      }
      pos = e + 2;
    }
    const std::size_t length =
        r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    // The reads for the head may already have brought part or all of the body; the loop below
    // fetches only what is still short of the declared length.
    r.body = buf.substr(head_end + 4);
    while (r.body.size() < length) {
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      r.body.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }

  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that
      // has gone into an error return instead of a SIGPIPE that would end the test program.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void serve(int fd) {
    Recorded r;
    if (read_request(fd, r)) {
      Script script;
      {
        std::lock_guard lock(m_);
        // Recording the request and taking its script under one lock keeps both in the same order.
        // It happens before any answer is sent, so wait_requests() can return while the response
        // is still held at a gate.
        requests_.push_back(r);
        if (!scripts_.empty()) {
          script = std::move(scripts_.front());
          scripts_.pop_front();
        } else {
          script = Script{Send{whole(500, "text/plain", "no scripted reply")}};
        }
        cv_.notify_all();
      }
      // Runs without the lock, so a script waiting at a gate holds up neither other connections
      // nor the test's own calls.
      for (auto& a : script) {
        if (auto* s = std::get_if<Send>(&a)) send_all(fd, s->bytes);
        if (auto* w = std::get_if<Wait>(&a)) w->gate->wait();
        if (std::holds_alternative<Close>(a)) break;
      }
    }
    std::lock_guard lock(m_);
    // Unlisting and closing under one lock keeps the destructor from shutting down a descriptor
    // number that has since been reused.
    std::erase(open_fds_, fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  bool unix_ = false;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  // Guards the scripts, requests, gates and open sockets, which the test, the acceptor and the
  // workers share.
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Script> scripts_;
  std::vector<Recorded> requests_;
  std::vector<std::shared_ptr<Gate>> gates_;
  std::vector<int> open_fds_;
};

// A port on 127.0.0.1 that refuses connections (bound once, then closed).
inline int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port is left at 0, so the kernel picks a free one; it has to be read back before the
  // socket is closed.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vok_test::fake
