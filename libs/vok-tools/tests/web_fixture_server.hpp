// Fixture HTTP servers for the web tests, inside the test network namespace
// (web_netns.hpp): port 80 on every IPv4 address of the namespace and on ::1. Every request
// is recorded with the local address it reached, so a test can prove that a refused
// address was never contacted. Handlers that must hang (time-outs, cancellation) wait on
// `hold` until the server is released.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "web_netns.hpp"

namespace vok_tools::web::nettest {

class FixtureServer {
 public:
  struct Hit {
    std::string local_addr;
    std::string path;
  };

  // `routes` adds the handlers; it is called once per listening server.
  explicit FixtureServer(const std::function<void(httplib::Server&, FixtureServer&)>& routes) {
    for (const char* host : {"0.0.0.0", "::1"}) {
      auto server = std::make_unique<httplib::Server>();
      // Recorded before the handler runs, so a request is on the list before its answer.
      server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(mutex_);
        hits_.push_back({req.local_addr, req.path});
        return httplib::Server::HandlerResponse::Unhandled;
      });
      routes(*server, *this);
      if (!server->bind_to_port(host, 80)) {
        failed_ = std::string("cannot listen on ") + host + " port 80";
        return;
      }
      httplib::Server* raw = server.get();
      threads_.emplace_back([raw] { raw->listen_after_bind(); });
      servers_.push_back(std::move(server));
    }
  }

  ~FixtureServer() {
    release();
    for (auto& s : servers_) {
      // A stop() that comes before the server thread has entered its accept loop is lost
      // (this version of httplib has no readiness event), so wait for the loop first.
      while (!s->is_running()) std::this_thread::yield();
      s->stop();
    }
    for (auto& t : threads_) t.join();
  }

  const std::string& failed() const { return failed_; }

  std::vector<Hit> hits() {
    std::lock_guard lock(mutex_);
    return hits_;
  }
  void clear_hits() {
    std::lock_guard lock(mutex_);
    hits_.clear();
  }
  // Whether any request reached `address`.
  bool reached(std::string_view address) {
    std::lock_guard lock(mutex_);
    for (const Hit& h : hits_)
      if (h.local_addr == address) return true;
    return false;
  }

  // For a handler: tells waiters that it runs, then waits until release().
  void hold() {
    std::unique_lock lock(mutex_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  // Waits until a handler is in hold().
  void wait_held() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return held_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::vector<std::unique_ptr<httplib::Server>> servers_;
  std::vector<std::thread> threads_;
  std::string failed_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Hit> hits_;
  int held_ = 0;
  bool released_ = false;
};

// A test suite whose fixture server, with the handlers `Routes` adds, runs in the test
// network namespace for the whole suite. A namespace or server that could not be set up
// fails every test of the suite.
template <void (*Routes)(httplib::Server&, FixtureServer&)>
class ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!enter_public_namespace()) server_ = new FixtureServer(Routes);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    const auto& failed = enter_public_namespace();
    ASSERT_FALSE(failed) << *failed;
    ASSERT_TRUE(server_->failed().empty()) << server_->failed();
    server_->clear_hits();
  }

  static inline FixtureServer* server_ = nullptr;
};

// Answers every connection to address:port with one fixed response, written as it is (for
// answers a regular server would complete, such as one without a content type).
class RawServer {
 public:
  RawServer(const char* address, std::uint16_t port, std::string response)
      : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, address, &in.sin_addr);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(fd_, 16) != 0) {
      failed_ = "cannot listen for the raw server";
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept loop
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  const std::string& failed() const { return failed_; }

 private:
  void serve() {
    while (true) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      for (std::size_t sent = 0; sent < response_.size();) {
        const ssize_t n = ::write(c, response_.data() + sent, response_.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::string response_;
  std::string failed_;
  std::thread thread_;
};

}  // namespace vok_tools::web::nettest
