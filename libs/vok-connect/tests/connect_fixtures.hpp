// What the connections tests share: a secret store in memory that can be told to fail, a
// raw HTTP exchange with the sign-in's loopback port (the person's browser coming back), an
// identity token with a chosen payload, and a provider whose endpoints are a fake server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vok_connect/catalog/catalog.hpp"
#include "vok_connect/oauth/sign_in.hpp"
#include "vok_connect/secrets/secrets.hpp"

namespace connect_test {

class MemorySecrets final : public vok_connect::secrets::Secrets {
 public:
  vok_connect::ConnectResult<std::optional<std::string>> get(std::string_view key) override {
    std::lock_guard lock(m_);
    if (fail_) return std::unexpected(vok_connect::ConnectError::secrets("the store is locked"));
    if (auto it = values_.find(std::string(key)); it != values_.end()) return it->second;
    return std::nullopt;
  }
  vok_connect::ConnectResult<void> set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(m_);
    if (fail_) return std::unexpected(vok_connect::ConnectError::secrets("the store is locked"));
    values_[std::string(key)] = std::string(value);
    return {};
  }
  vok_connect::ConnectResult<void> remove(std::string_view key) override {
    std::lock_guard lock(m_);
    if (fail_) return std::unexpected(vok_connect::ConnectError::secrets("the store is locked"));
    values_.erase(std::string(key));
    return {};
  }
  std::map<std::string, std::string> values() {
    std::lock_guard lock(m_);
    return values_;
  }
  void fail(bool on) {
    std::lock_guard lock(m_);
    fail_ = on;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::string> values_;
  bool fail_ = false;
};

// Sends the pieces of a request to 127.0.0.1:port, 20 ms apart, and reads until the other
// side closes (at most 10 s): the whole answer, or "" when nothing came.
inline std::string http_exchange(std::uint16_t port, const std::vector<std::string>& pieces) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "(refused)";
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)!::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Sends `request` whole; see above.
inline std::string http_exchange(std::uint16_t port, std::string_view request) {
  return http_exchange(port, std::vector<std::string>{std::string(request)});
}

// The browser's request for `target` on the sign-in's port.
inline std::string browse(std::uint16_t port, std::string_view target) {
  return http_exchange(port,
                       fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port));
}

// An identity token "header.payload.signature" whose payload is `json`.
inline std::string id_token(std::string_view json) {
  return "eyJhbGciOiJub25lIn0." + vok_connect::oauth::b64(json) + ".c2ln";
}

// A provider "Lab" whose endpoints are under `base`, with the client id "lab-client".
inline vok_connect::catalog::Provider provider(const std::string& base) {
  vok_connect::catalog::Provider p;
  p.id = "lab";
  p.label = "Lab";
  p.oauth.auth_url = base + "/authorize";
  p.oauth.token_url = base + "/token";
  p.oauth.revoke_url = base + "/revoke";
  p.oauth.client_id = "lab-client";
  p.oauth.identity_scopes = {"openid", "email"};
  return p;
}

}  // namespace connect_test

namespace connect_test {

// The loopback port and the state of an authorization address.
struct Return {
  std::uint16_t port = 0;
  std::string state;
};
inline Return return_of(const std::string& url) {
  Return r;
  const std::string port_key = "redirect_uri=http%3A%2F%2F127.0.0.1%3A";
  if (auto p = url.find(port_key); p != std::string::npos)
    r.port = static_cast<std::uint16_t>(std::stoi(url.substr(p + port_key.size())));
  if (auto s = url.find("&state="); s != std::string::npos) r.state = url.substr(s + 7, 32);
  return r;
}

}  // namespace connect_test
