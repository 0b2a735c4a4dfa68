// Clients the end-to-end tests drive the server with: raw bytes over a socket (the exact
// wire), libcurl for ordinary requests, a server-sent event reader, and the curl program.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vok_server::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected client socket (TCP on 127.0.0.1 or a Unix socket), closed on destruction.
class RawSocket {
 public:
  // EXPECT_EQ, not the ASSERT form, because a function that returns a value cannot use the fatal
  // one: a refused connection fails the test but still returns a socket object.
  static RawSocket tcp(std::uint16_t port) {
    RawSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
  }
  // A connection from another loopback address (`source`, such as "127.0.0.2").
  static RawSocket tcp_from(const char* source, std::uint16_t port) {
    RawSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, source, &from.sin_addr), 1);
    // Binding before connect fixes the address the server sees as the peer. The port stays zero,
    // so the kernel picks a free one.
    EXPECT_EQ(::bind(s.fd_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
  }
  static RawSocket unix_socket(const std::filesystem::path& path) {
    RawSocket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Writes at most the size of sun_path, ending zero included, so an overlong path is cut
    // instead of overrunning the field.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::connect(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
  }
  // The source is left with -1, so its destructor closes nothing. Bytes already received move
  // along with the descriptor.
  RawSocket(RawSocket&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)) {}
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
      // a closed peer into an error instead of a SIGPIPE that would end the test process; an error
      // just stops sending.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Ends the sending direction only: the server reads EOF while its answer can still be received
  // here.
  void half_close() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    ::close(fd_);
    // Keeps the destructor from closing the number a second time, when it may already belong to
    // another descriptor.
    fd_ = -1;
  }

  // Everything until the server closes (or `limit` passes).
  std::string read_all(std::chrono::milliseconds limit = 10s) {
    // Fixed once, so `limit` covers the whole call and not each read.
    const auto deadline = Clock::now() + limit;
    while (fill(deadline)) {
    }
    return std::exchange(buffer_, {});
  }
  // Reads until `text` has arrived; what came up to and including it, or none at EOF or
  // after `limit`.
  std::optional<std::string> read_until(std::string_view text,
                                        std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      // Searched before reading, since an earlier chunk may already hold the text. With
      // "ab\r\n\r\ncd" buffered and "\r\n\r\n" wanted, `at` is 2, the first 6 bytes are returned
      // and "cd" stays for the next call.
      if (const auto at = buffer_.find(text); at != std::string::npos) {
        std::string out = buffer_.substr(0, at + text.size());
        buffer_.erase(0, at + text.size());
        return out;
      }
      // What has arrived without a match stays in the buffer, where pending() shows it.
      if (!fill(deadline)) return std::nullopt;
    }
  }
  // Whether the server closed the connection (EOF) within `limit`, reading what comes.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      const std::size_t before = buffer_.size();
      // fill() is false for a passed deadline as well as for EOF; eof_ tells the two apart.
      if (!fill(deadline)) return eof_;
      if (buffer_.size() == before) return eof_;
    }
  }
  const std::string& pending() const { return buffer_; }
  int fd() const { return fd_; }

 private:
  explicit RawSocket(int fd) : fd_(fd) {}
  // One read; false at EOF, error or deadline.
  bool fill(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Also keeps a negative timeout from poll, which would wait without end. Less than one
    // millisecond left rounds down to zero and counts as passed.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero is an orderly close and a negative value an error such as a reset; both set eof_, while
    // a poll timeout does not.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buffer_;
  bool eof_ = false;
};

// The status line, headers and body of a raw response.
struct Response {
  std::string status;  // "200 OK"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Matches the name by exact case and returns the first of several equal headers.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
};

// Without the blank line that ends the headers, the result is an empty Response. The body is kept
// as it came, with any chunk framing still in it.
inline Response parse_response(const std::string& raw) {
  Response r;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  std::size_t pos = head.find("\r\n");
  const std::string line = head.substr(0, pos);
  // Skips the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives "200 OK".
  if (line.size() > 9) r.status = line.substr(9);
  while (pos != std::string::npos) {
    const std::size_t next = head.find("\r\n", pos + 2);
    // For "HTTP/1.1 200 OK\r\nA: b", pos is 15, the header starts at 17 and next is npos, so the
    // rest, "A: b", is taken as the last header.
    const std::string h =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const auto colon = h.find(": ");
    if (colon != std::string::npos) r.headers.emplace_back(h.substr(0, colon), h.substr(colon + 2));
    pos = next;
  }
  return r;
}

// One request through libcurl.
struct CurlRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  std::string unix_socket;  // path, when the server listens there
};
struct CurlResponse {
  long status = 0;
  std::string body;
  std::string headers;
  CURLcode code = CURLE_OK;
};

inline CurlResponse curl_request(const CurlRequest& request) {
  CurlResponse out;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // The unary plus makes a plain function pointer, which the variadic curl_easy_setopt needs.
  // Returning less than the full count would make libcurl abort the transfer.
  auto write = +[](char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
  };
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!request.unix_socket.empty())
    curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());
  if (request.body) {
    // libcurl keeps this pointer without copying, so the body must outlive the perform call. The
    // explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
  }
  out.code = curl_easy_perform(curl);
  // Stays 0 when the connection ended before a response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

// Runs the curl program with `args`; its output, or none when it could not run.
inline std::string run_curl(const std::vector<std::string>& args) {
  std::string command = "curl --silent --show-error --noproxy '*' --max-time 20";
  for (const auto& a : args) {
    // Single quotes keep the shell from expanding an argument. A quote inside closes the string,
    // adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    command += " '";
    for (char c : a) {
      if (c == '\'')
        command += "'\\''";
      else
        command += c;
    }
    command += "'";
  }
  command += " 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

}  // namespace vok_server::testing
