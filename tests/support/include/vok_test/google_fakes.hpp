// The loopback stand-ins for Google of tests/peers/google-fakes.mjs (an OAuth provider from
// npm, a calendar and a mail service), started for one test: their two base addresses, a
// test catalog whose Google provider signs in there, the browser's part of a sign-in (follow
// the authorization address to the redirect and bring it back to the program's loopback
// port), and the fakes' control requests. Header-only, raw sockets, so that it links nothing;
// its user links fmt.
//
//   vok_test::GoogleFakes google;
//   ASSERT_TRUE(google.started());
//   std::ofstream(catalog) << google.catalog();
//   google.sign_in(connecting.url());          // the person allowed it in their browser
//   auto state = google.control("GET", "/_control/state");
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "vok_test/child_process.hpp"

namespace vok_test {

struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
  // The value of a header of the head (the name as written, matched without regard to case).
  std::string header(std::string_view name) const {
    std::string lower_head;
    for (char c : head)
      lower_head.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    std::string key = "\r\n";
    for (char c : name)
      key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    key += ":";
    const auto at = lower_head.find(key);
    if (at == std::string::npos) return {};
    auto start = at + key.size();
    while (start < head.size() && head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// One HTTP/1.1 request to http://127.0.0.1:{port}{target}, read to the end (10 s at most).
inline HttpAnswer http_request(int port, std::string_view method, std::string_view target,
                               std::string_view body = "",
                               std::string_view type = "application/json") {
  HttpAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return answer;
  }
  const std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nContent-Type: "
      "{}\r\nContent-Length: {}\r\n\r\n{}",
      method, target, port, type, body.size(), body);
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = all.find("\r\n\r\n");
  answer.head = all.substr(0, end);
  answer.body = end == std::string::npos ? std::string() : all.substr(end + 4);
  if (all.size() > 12) answer.status = std::atoi(all.substr(9, 3).c_str());
  // The fakes answer whole bodies or chunked ones (express); the chunks are joined here.
  if (answer.header("transfer-encoding") == "chunked") {
    std::string joined;
    std::size_t at = 0;
    while (at < answer.body.size()) {
      const auto eol = answer.body.find("\r\n", at);
      if (eol == std::string::npos) break;
      const std::size_t size = std::stoul(answer.body.substr(at, eol - at), nullptr, 16);
      if (size == 0) break;
      joined += answer.body.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
    answer.body = std::move(joined);
  }
  return answer;
}

// The port of an "http://127.0.0.1:{port}…" address; 0 for anything else.
inline int port_of(std::string_view address) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!address.starts_with(kPrefix)) return 0;
  return std::atoi(std::string(address.substr(kPrefix.size())).c_str());
}

// The path and query of an "http://127.0.0.1:{port}…" address.
inline std::string target_of(std::string_view address) {
  const auto slash = address.find('/', std::string_view("http://").size());
  return slash == std::string_view::npos ? std::string("/") : std::string(address.substr(slash));
}

class GoogleFakes {
 public:
  GoogleFakes()
      : child_(node(),
               {find_upwards("tests/peers/google-fakes.mjs").value_or("google-fakes.mjs")}) {
    const std::string line = child_.line();
    oauth_ = member(line, "oauth");
    api_ = member(line, "api");
  }
  ~GoogleFakes() { child_.finish(); }

  bool started() const { return !oauth_.empty() && !api_.empty(); }
  const std::string& oauth() const { return oauth_; }
  const std::string& api() const { return api_; }

  // A catalog document: the built-in capabilities, Google signing in at the fakes with the
  // client id "vok-test".
  std::string catalog() const {
    return fmt::format(
        R"({{"providers":[{{"id":"google","label":"Google","oauth":{{"auth_url":"{0}/authorize",)"
        R"("token_url":"{0}/token","revoke_url":"{0}/revoke","client_id":"vok-test",)"
        R"("identity_scopes":["openid","email"],"params":{{"access_type":"offline","prompt":"consent"}}}}}}],)"
        R"("capabilities":[)"
        R"({{"id":"web","label":"Web","says":"search the web and read pages","tools":["web"]}},)"
        R"({{"id":"files","label":"Files","says":"read and write files in the project folder","tools":["files"]}},)"
        R"({{"id":"mail","label":"Mail","says":"send email from your account","tools":["mail"],)"
        R"("provider":"google","service":"google.mail","scopes":["https://www.googleapis.com/auth/gmail.send"]}},)"
        R"({{"id":"calendar","label":"Calendar","says":"see your events and add new ones","tools":["calendar"],)"
        R"("provider":"google","service":"google.calendar","scopes":["https://www.googleapis.com/auth/calendar.events"]}}]}})",
        oauth_);
  }
  // VOK_CONNECTIONS_BASES for the fakes' calendar and mail.
  std::string bases() const {
    return fmt::format("google.calendar={0}/calendar/v3,google.mail={0}/gmail/v1", api_);
  }

  // The browser's part of a sign-in: opens the authorization address, follows the provider's
  // redirect to the loopback address it names and answers what that page said.
  HttpAnswer sign_in(const std::string& url) const {
    const auto authorized = http_request(port_of(url), "GET", target_of(url));
    const std::string back = authorized.header("location");
    return http_request(port_of(back), "GET", target_of(back));
  }

  HttpAnswer control(std::string_view method, std::string_view path,
                     std::string_view body = "") const {
    return http_request(port_of(api_), method, path, body);
  }

 private:
  static std::string node() {
    for (const char* dir : {"/usr/local/bin/node", "/usr/bin/node"})
      if (::access(dir, X_OK) == 0) return dir;
    return "node";
  }
  static std::string member(const std::string& line, std::string_view key) {
    const std::string marker = fmt::format("\"{}\":\"", key);
    const auto at = line.find(marker);
    if (at == std::string::npos) return {};
    const auto start = at + marker.size();
    return line.substr(start, line.find('"', start) - start);
  }

  ChildProcess child_;
  std::string oauth_;
  std::string api_;
};

}  // namespace vok_test
