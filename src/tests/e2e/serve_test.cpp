// `vok-desktop --serve` as a process: the address line, the page and the remote API over
// loopback TCP and over a Unix socket with saved tokens, the one-time token kept out of the
// log, and the stop signals (the grace line, "stopping now" for a second signal).
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "vok_test/child_process.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// vok-desktop started with pipes on its standard output and error, in an environment of the
// test's own (TERM set, HOME in the test's folder, the scripted model).
class Program {
 public:
  Program(const vok_test::TempDir& dir, const std::vector<std::string>& args,
          std::vector<std::string> extra_env = {}) {
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "TERM=dumb",
        "HOME=" + (dir / "home").string(),
        "VOK_PROVIDER=mock",
        "VOK_MOCK_SCRIPT=" + dir.write("script.json", R"([{"content":"Hello."}])").string(),
    };
    for (auto& e : extra_env) env.push_back(std::move(e));
    const std::string program = vok_test::beside_test("vok-desktop").string();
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
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The next line of standard output / error ("" at its end or after 30 seconds).
  std::string out_line() { return line(out_, out_kept_); }
  std::string err_line() { return line(err_, err_kept_); }
  void signal(int sig) const { ::kill(pid_, sig); }
  // Waits for the exit; the exit status, -1 for a signal.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static std::string line(int fd, std::string& kept) {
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
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_kept_;
  std::string err_kept_;
};

struct Reply {
  long status = 0;
  std::string body;
};

Reply request(const std::string& method, const std::string& url,
              std::vector<std::string> headers = {}, const std::string& body = "",
              const std::string& unix_socket = "") {
  Reply out;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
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

const std::string kGraceLine = "stopping: letting work reach a safe point (up to 25s)";
const std::string kUnknownAnswer = R"({"ok":false,"error":"unknown method `Hello`"})";

TEST(Serve, LoopbackWithAOneTimeTokenUntilStopped) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  Program program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()}, {"VOK_LOG=debug"});
  const std::string address = program.out_line();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(address, m,
                               std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))")))
      << address << " / " << program.err_line();
  const std::string base = "http://127.0.0.1:" + m[1].str();
  const std::string token = m[2].str();

  // The page and the remote API.
  EXPECT_EQ(request("GET", base + "/health").status, 200);
  const Reply page = request("GET", base + "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  const Reply refused = request("POST", base + "/rpc", {}, R"({"method":"hello"})");
  EXPECT_EQ(refused.status, 401);
  // The host's own router answers (method names are exact).
  const Reply unknown =
      request("POST", base + "/rpc", {"x-vok-token: " + token}, R"({"method":"Hello"})");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, kUnknownAnswer);

  // The first stop signal: the grace line, then a clean end.
  program.signal(SIGTERM);
  EXPECT_EQ(program.err_line(), kGraceLine);
  EXPECT_EQ(program.wait(), 0);
  EXPECT_EQ(program.err_line(), "");

  // The token is the terminal's only: the log (at its most talkative) never has it.
  const std::string log = vok_test::read_file(store / "vok.log");
  EXPECT_EQ(log.find(token), std::string::npos);
  // The opening made the default project's store in the store folder.
  EXPECT_TRUE(fs::exists(store));

  // A fresh token at every start.
  Program again(dir, {"--serve", "--store", store.string()});
  const std::string second = again.out_line();
  ASSERT_TRUE(
      std::regex_match(second, m, std::regex(R"(http://127\.0\.0\.1:\d+/\?token=([0-9a-f]{32}))")))
      << second;
  EXPECT_NE(m[1].str(), token);
  again.signal(SIGINT);
  EXPECT_EQ(again.err_line(), kGraceLine);
  EXPECT_EQ(again.wait(), 0);
}

TEST(Serve, ASecondSignalStopsNow) {
  vok_test::TempDir dir;
  Program program(dir, {"--serve", "--store", (dir / "store").string()}, {"VOK_STOP_GRACE_SECS=3"});
  ASSERT_NE(program.out_line(), "");
  // Both signals wait while the program is held, so the second is there as the first is
  // taken.
  program.signal(SIGSTOP);
  program.signal(SIGTERM);
  program.signal(SIGINT);
  program.signal(SIGCONT);
  EXPECT_EQ(program.err_line(), "stopping: letting work reach a safe point (up to 3s)");
  EXPECT_EQ(program.err_line(), "stopping now");
  EXPECT_EQ(program.wait(), 0);
}

TEST(Serve, UnixSocketWithSavedTokens) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const fs::path socket = dir / "run" / "vok.sock";
  Program program(dir,
                  {"--serve", "unix:" + socket.string(), "--tokens", "--store", store.string()});
  EXPECT_EQ(program.err_line(), "no access tokens in " + (store / "access.json").string() +
                                    " yet: create one, or every client is refused");
  EXPECT_EQ(program.out_line(), "unix:" + socket.string());
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(request("GET", "http://localhost/health", {}, "", socket.string()).status, 200);
  EXPECT_EQ(
      request("POST", "http://localhost/rpc", {}, R"({"method":"hello"})", socket.string()).status,
      401);
  // A second program on the same socket is refused, and the live one is left alone.
  Program second(dir, {"--serve", "unix:" + socket.string(), "--tokens", "--store",
                       (dir / "store2").string()});
  (void)second.err_line();  // the empty token file's warning
  EXPECT_EQ(second.err_line(), "vok-desktop: " + socket.string() + ": already serving");
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(request("GET", "http://localhost/health", {}, "", socket.string()).status, 200);

  program.signal(SIGTERM);
  EXPECT_EQ(program.err_line(), kGraceLine);
  EXPECT_EQ(program.wait(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

}  // namespace
