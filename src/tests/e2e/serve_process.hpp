// vok-desktop as a process for the end-to-end tests of `--serve`: the program started with
// pipes on its standard streams in an environment of the test's own, plain HTTP requests
// through libcurl, and the page's event stream ("/events") read frame by frame. A program
// whose standard error holds a sanitizer's report fails the test once it has ended, whatever
// the test read of it.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "vok_test/child_process.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_desktop_e2e {

using namespace std::chrono_literals;

inline const std::string kGraceLine = "stopping: letting work reach a safe point (up to 25s)";

// A sanitizer's report in `said`, from its first mark on; none when it holds none.
inline std::optional<std::string> sanitizer_report(std::string_view said) {
  for (const std::string_view mark : {"ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer"})
    if (const auto at = said.find(mark); at != std::string_view::npos)
      return std::string(said.substr(at, 4000));
  return std::nullopt;
}

// Where a program serving on 127.0.0.1 listens, from its address line.
struct Served {
  int port = 0;
  std::string base;
  std::string token;
};

inline std::optional<Served> served(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))")))
    return std::nullopt;
  return Served{std::stoi(m[1].str()), "http://127.0.0.1:" + m[1].str(), m[2].str()};
}

// vok-desktop started with pipes on its standard output and error, in an environment of the
// test's own (TERM set, HOME in the test's folder, the scripted model answering "Hello.", its
// scripts' "when" rules on).
// `extra_env` adds variables or replaces those defaults by name; `as_user` runs it as that
// user and group (a test run by root), with no supplementary groups; `name` is the program
// beside the test that is started (vok-desktop unless told).
class Program {
 public:
  Program(const vok_test::TempDir& dir, const std::vector<std::string>& args,
          const std::vector<std::string>& extra_env = {},
          std::optional<uid_t> as_user = std::nullopt, std::string_view name = "vok-desktop") {
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> env;
    auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
    for (std::string e : {
             std::string("PATH=/usr/bin:/bin"),
             std::string("TERM=dumb"),
             "HOME=" + (dir / "home").string(),
             std::string("VOK_PROVIDER=mock"),
             "VOK_MOCK_SCRIPT=" + dir.write("script.json", R"([{"content":"Hello."}])").string(),
             std::string("VOK_MOCK_RULES=1"),
         }) {
      bool replaced = false;
      for (const auto& x : extra_env) replaced = replaced || name_of(x) == name_of(e);
      if (!replaced) env.push_back(std::move(e));
    }
    for (const auto& e : extra_env) env.push_back(e);
    const std::string program = vok_test::beside_test(std::string(name)).string();
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // Everything the child needs is made before the fork: it only calls what is safe there.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (as_user &&
          (::setgroups(0, nullptr) != 0 || ::setgid(*as_user) != 0 || ::setuid(*as_user) != 0))
        ::_exit(126);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      check_err();
    }
    ::close(out_);
    ::close(err_);
  }

  // The next line of standard output / error ("" at its end or after 30 seconds).
  std::string out_line() { return line(out_, out_kept_, nullptr); }
  std::string err_line() { return line(err_, err_kept_, &err_all_); }
  void signal(int sig) const { ::kill(pid_, sig); }
  // Whether the program has ended, or ends within `limit` (then `wait` answers at once).
  bool ends_within(std::chrono::milliseconds limit) const {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    ::close(fd);
    return ended;
  }
  // Waits for the exit; the exit status, -1 for a signal.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    check_err();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Once the program has ended: what its standard error still holds is read without waiting
  // (a child of its may keep the pipe open), kept for `err_line`, and a sanitizer's report in
  // anything it wrote fails the test.
  void check_err() {
    ::fcntl(err_, F_SETFL, ::fcntl(err_, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = ::read(err_, buffer, sizeof buffer)) > 0;) {
      err_kept_.append(buffer, static_cast<std::size_t>(n));
      err_all_.append(buffer, static_cast<std::size_t>(n));
    }
    if (const auto report = sanitizer_report(err_all_))
      ADD_FAILURE() << "vok-desktop's standard error holds a sanitizer's report:\n" << *report;
  }

  // `all`, when given, keeps every byte read.
  static std::string line(int fd, std::string& kept, std::string* all) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (true) {
      if (const auto end = kept.find('\n'); end != std::string::npos) {
        std::string out = kept.substr(0, end);
        kept.erase(0, end + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buffer[4096];
      const auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return "";
      kept.append(buffer, static_cast<std::size_t>(n));
      if (all) all->append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_kept_;
  std::string err_kept_;
  std::string err_all_;  // everything read from its standard error
};

struct Reply {
  long status = 0;
  std::string body;
};

inline Reply request(const std::string& method, const std::string& url,
                     std::vector<std::string> headers = {}, const std::string& body = "",
                     const std::string& unix_socket = "") {
  Reply out;
  CURL* curl = curl_easy_init();
  // "Expect:" turns off curl's 100-continue for bodies past a mebibyte, as the program's own
  // client does: the program answers no interim 100, and curl would wait a second for it
  // before it sent each such body.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  auto write = +[](char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
  };
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!unix_socket.empty()) curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, unix_socket.c_str());
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return out;
}

// "/rpc" with the token: the answer's JSON, null when the request failed or the answer is not
// JSON.
inline nlohmann::json rpc(const std::string& base, const std::string& token,
                          const std::string& method,
                          const nlohmann::json& params = nlohmann::json::object()) {
  const Reply reply = request("POST", base + "/rpc", {"x-vok-token: " + token},
                              nlohmann::json{{"method", method}, {"params", params}}.dump());
  if (reply.status != 200) return nullptr;
  return nlohmann::json::parse(reply.body, nullptr, false);
}

// The page's event stream of a program served on 127.0.0.1:`port`, read over a socket of
// its own: `next` gives the feed events one by one ("data:" frames; comments are skipped).
class EventStream {
 public:
  EventStream(int port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    const std::string head = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nx-vok-token: " + token + "\r\nAccept: text/event-stream\r\n\r\n";
    if (::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size()))
      return;
    // The response head, then the stream's first comment: the subscription is live.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    const auto end = read_until("\r\n\r\n", deadline);
    if (!end) return;
    status_line_ = kept_.substr(0, kept_.find("\r\n"));
    kept_.erase(0, *end + 4);
    ready_ = read_until(": ready\n\n", deadline).has_value();
    if (ready_) kept_.erase(0, kept_.find(": ready\n\n") + 9);
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool ready() const { return ready_; }
  const std::string& status_line() const { return status_line_; }

  // The next event, nullopt when the stream ended or none came within 30 seconds (the
  // stream's pings do not count).
  std::optional<nlohmann::json> next() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (true) {
      const auto end = read_until("\n\n", deadline);
      if (!end) return std::nullopt;
      std::string frame = kept_.substr(0, *end);
      kept_.erase(0, *end + 2);
      if (!frame.starts_with("data: ")) continue;  // ": ping" and the like
      auto event = nlohmann::json::parse(frame.substr(6), nullptr, false);
      if (!event.is_discarded()) return event;
    }
  }

  // Events until one of `kind` (included), which is the last; nullopt when none came.
  std::optional<std::vector<nlohmann::json>> until(const std::string& kind) {
    std::vector<nlohmann::json> seen;
    while (auto event = next()) {
      seen.push_back(*event);
      if (event->value("kind", "") == kind) return seen;
    }
    return std::nullopt;
  }

 private:
  // Reads until `mark` is in the kept bytes; its position, nullopt at the end or at `until`.
  std::optional<std::size_t> read_until(std::string_view mark,
                                        std::chrono::steady_clock::time_point until) {
    while (true) {
      if (const auto at = kept_.find(mark); at != std::string::npos) return at;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char buffer[4096];
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      kept_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  bool ready_ = false;
  std::string status_line_;
  std::string kept_;
};

}  // namespace vok_desktop_e2e
