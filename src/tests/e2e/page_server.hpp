// A loopback web server of fixed pages for the window's Browser view: each path answers its
// page (or 404), one request per connection, with the paths asked for kept in order.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace vok_desktop_test {

// The constructor opens the listening socket and starts one thread, which takes connections in
// turn, reads each request head and answers from the page map. The test's thread meets it only in
// the stop flag and in the list of paths, which a mutex guards.
class PageServer {
 public:
  struct Page {
    std::string type;
    std::string body;
  };

  explicit PageServer(std::map<std::string, Page> pages) : pages_(std::move(pages)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof(at));
    ::listen(fd_, 16);
    // The port was left 0 in the bind, so the kernel picks a free one; it is read back here for
    // url().
    socklen_t size = sizeof(at);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
    // Started last, once the socket listens and every member run() uses is initialised.
    thread_ = std::thread([this] { run(); });
  }
  ~PageServer() {
    // The thread must have ended before its socket is closed, since run() still polls and accepts
    // on it.
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  // Gives a copy made under the lock, as the server's thread may append meanwhile.
  std::vector<std::string> asked() const {
    std::lock_guard lock(lock_);
    return asked_;
  }

 private:
  void run() {
    while (!stop_.load()) {
      pollfd wait{.fd = fd_, .events = POLLIN, .revents = 0};
      // The 50 ms limit lets an idle loop notice stop_, so the destructor's join returns soon.
      if (::poll(&wait, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }
  void answer(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd wait{.fd = client, .events = POLLIN, .revents = 0};
      // A client silent for two seconds is dropped unanswered and its path is not recorded; others
      // wait until then.
      if (::poll(&wait, 1, 2000) <= 0) return;
      const ssize_t n = ::read(client, buffer, sizeof(buffer));
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto start = head.find(' ');
    const auto end = head.find(' ', start + 1);
    std::string path = start == std::string::npos ? "" : head.substr(start + 1, end - start - 1);
    {
      std::lock_guard lock(lock_);
      asked_.push_back(path);
    }
    // "GET /a?x=1 HTTP/1.1" is recorded as "/a?x=1" but looked up as "/a"; without a '?' the whole
    // path is the key.
    const auto query = path.find('?');
    const auto it = pages_.find(path.substr(0, query));
    const std::string response =
        it == pages_.end()
            ? std::string(
                  "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            : fmt::format(
                  "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                  "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
                  it->second.type, it->second.body.size(), it->second.body);
    std::string_view rest = response;
    while (!rest.empty()) {
      // One send may take only part of the response, hence the loop; MSG_NOSIGNAL makes a closed
      // peer an error instead of a SIGPIPE that ends the test.
      const ssize_t n = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Not changed after construction, so the thread reads it without the lock.
  std::map<std::string, Page> pages_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<std::string> asked_;
};

}  // namespace vok_desktop_test
