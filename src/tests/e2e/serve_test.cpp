// `vok-desktop --serve` as a process: the address line, the page and the remote API over
// loopback TCP and over a Unix socket with saved tokens, the one-time token kept out of the
// log, the stop signals (the grace line, "stopping now" for a second signal), and a start
// whose earlier work cannot be taken up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <regex>
#include <thread>

#include "serve_process.hpp"
#include "vok_core/json/value.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vok_desktop_e2e::kGraceLine;
using vok_desktop_e2e::Program;
using vok_desktop_e2e::Reply;
using vok_desktop_e2e::request;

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
  // The program's own pictures are the page's files too.
  const Reply picture = request("GET", base + "/ext/mascot/idle.webp");
  EXPECT_EQ(picture.status, 200);
  EXPECT_TRUE(picture.body.starts_with("RIFF") && picture.body.substr(8, 4) == "WEBP");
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

// A host name is resolved, and the address it bound to is the address line's: "localhost"
// serves on this computer's loopback.
TEST(Serve, AHostNameServesOnTheAddressItResolvesTo) {
  vok_test::TempDir dir;
  Program program(dir, {"--serve", "localhost:0", "--store", (dir / "store").string()});
  const std::string address = program.out_line();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      address, m, std::regex(R"(http://(127\.0\.0\.1|\[::1\]):(\d+)/\?token=[0-9a-f]{32})")))
      << address << " / " << program.err_line();
  EXPECT_EQ(request("GET", "http://" + m[1].str() + ":" + m[2].str() + "/health").status, 200);
  program.signal(SIGTERM);
  EXPECT_EQ(program.err_line(), kGraceLine);
  EXPECT_EQ(program.wait(), 0);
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

// A served runtime, with saved tokens or with its one printed token, starts without computer
// use: a token holder's capabilities name no computer, its switch is refused, and nothing of
// computer use is written to the store.
TEST(Serve, AServedRuntimeHasNoComputer) {
  for (const bool tokens : {true, false}) {
    vok_test::TempDir dir;
    const fs::path store = dir / "store";
    std::string token;
    if (tokens) {
      Program maker(dir, {"token", "create", "Desk"}, {"VOK_REDUZUV_HOME=" + store.string()});
      token = maker.out_line();
      ASSERT_EQ(maker.wait(), 0);
      ASSERT_TRUE(token.starts_with("vok_")) << token;
    }
    std::vector<std::string> args{"--serve", "127.0.0.1:0", "--store", store.string()};
    if (tokens) args.emplace_back("--tokens");
    Program program(dir, args);
    const std::string line = program.out_line();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"((http://127\.0\.0\.1:\d+)/.*)"))) << line;
    const std::string base = m[1].str();
    if (!tokens) {
      const auto at = vok_desktop_e2e::served(line);
      ASSERT_TRUE(at) << line;
      token = at->token;
    }
    const auto caps = vok_desktop_e2e::rpc(base, token, "capabilities");
    ASSERT_TRUE(caps.is_object() && caps.value("ok", false)) << caps.dump();
    ASSERT_FALSE(caps["result"].empty()) << caps.dump();
    for (const auto& cap : caps["result"]) EXPECT_NE(cap.value("id", ""), "computer") << cap.dump();
    const auto turned =
        vok_desktop_e2e::rpc(base, token, "capability_turn", {{"id", "computer"}, {"on", true}});
    EXPECT_FALSE(turned.is_object() && turned.value("ok", false)) << turned.dump();
    const auto context = vok_desktop_e2e::rpc(base, token, "computer_context");
    EXPECT_TRUE(context.value("ok", false) && context["result"].is_null()) << context.dump();
    program.signal(SIGTERM);
    // What the store's folders said at the start comes before the grace line.
    std::string said = program.err_line();
    while (!said.empty() && said != kGraceLine) said = program.err_line();
    EXPECT_EQ(said, kGraceLine);
    EXPECT_EQ(program.wait(), 0);
    EXPECT_FALSE(fs::exists(store / "computer.json")) << tokens;
    EXPECT_FALSE(fs::exists(store / "computer-hazard.json")) << tokens;
  }
}

// The project a window chose is the one the next start opens, by name (a rename follows it),
// even after a kill.
TEST(Serve, TheChosenProjectIsOpenedAgainAtTheNextStart) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const std::vector<std::string> args{"--serve", "127.0.0.1:0", "--store", store.string()};
  const auto project_of = [](const vok_desktop_e2e::Served& at) {
    const auto summary = vok_desktop_e2e::rpc(at.base, at.token, "summary");
    return summary["result"]["project"]["name"].get<std::string>();
  };
  std::string home;
  {
    Program program(dir, args);
    const auto at = vok_desktop_e2e::served(program.out_line());
    ASSERT_TRUE(at);
    home = project_of(*at);
    EXPECT_EQ(vok_desktop_e2e::rpc(at->base, at->token, "add_project", {{"name", "garden"}})["ok"],
              true);
    ASSERT_EQ(project_of(*at), "garden");
    program.signal(SIGKILL);
    program.wait();
  }
  {
    Program program(dir, args);
    const auto at = vok_desktop_e2e::served(program.out_line());
    ASSERT_TRUE(at);
    EXPECT_EQ(project_of(*at), "garden");
    EXPECT_EQ(vok_desktop_e2e::rpc(at->base, at->token, "switch_project", {{"name", home}})["ok"],
              true);
    program.signal(SIGTERM);
    EXPECT_EQ(program.err_line(), kGraceLine);
    EXPECT_EQ(program.wait(), 0);
  }
  Program program(dir, args);
  const auto at = vok_desktop_e2e::served(program.out_line());
  ASSERT_TRUE(at);
  EXPECT_EQ(project_of(*at), home);
}

}  // namespace

namespace {

// A connection from 127.0.0.1 that sent the head of a request without a credential and holds
// back its body: it keeps a slot of the requests without one until its body's deadline.
class HeldBody {
 public:
  explicit HeldBody(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    const std::string head = "POST /session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Length: 1000\r\n\r\n";
    (void)!::send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
  }
  HeldBody(const HeldBody&) = delete;
  HeldBody& operator=(const HeldBody&) = delete;
  ~HeldBody() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// A browser tab's requests: one libcurl handle whose cookies carry over from one request to
// the next, as a page's do.
class Tab {
 public:
  Tab() : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 20000L);
  }
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;
  ~Tab() { curl_easy_cleanup(curl_); }

  Reply get(const std::string& url) {
    Reply out;
    auto write = +[](char* data, size_t size, size_t n, void* user) {
      static_cast<std::string*>(user)->append(data, size * n);
      return size * n;
    };
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &out.body);
    if (curl_easy_perform(curl_) == CURLE_OK)
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
  }

 private:
  CURL* curl_;
};

// Eight connections from the page's own address that send the head of a request without a
// credential and hold back its body take every slot that address has for requests without
// one; the page the owner's address opens and every file it asks for are still served.
TEST(Serve, IdleConnectionsWithoutACredentialLeaveTheFirstPageLoadServed) {
  vok_test::TempDir dir;
  Program program(dir, {"--serve", "127.0.0.1:0", "--store", (dir / "store").string()});
  const auto served = vok_desktop_e2e::served(program.out_line());
  ASSERT_TRUE(served);
  std::vector<std::unique_ptr<HeldBody>> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<HeldBody>(served->port));
  // Those beyond the address's share are refused after a second; the rest hold theirs.
  std::this_thread::sleep_for(1200ms);
  Tab tab;
  const Reply page = tab.get(served->base + "/?token=" + served->token);
  ASSERT_EQ(page.status, 200);
  std::vector<std::string> files;
  // The page's own files, named relative to it ("app.css", "js/app.js"); not "data:" ones.
  const std::regex linked(R"re((?:src|href)="([^":]+)")re");
  for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), linked);
       it != std::sregex_iterator(); ++it)
    files.push_back("/" + (*it)[1].str());
  ASSERT_FALSE(files.empty()) << page.body;
  for (const auto& file : files) EXPECT_EQ(tab.get(served->base + file).status, 200) << file;
  // A request without anything of the page's waits for that address's share and is refused.
  EXPECT_EQ(request("GET", served->base + files.front()).status, 503);
  idle.clear();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

// The work an earlier process left is taken up while the program opens, before the address
// line: an open automation run whose record does not read fails the start, with no address
// line and the failure on standard error.
TEST(Serve, AStartWhoseOpenRunCannotBeTakenUpFailsBeforeTheAddressLine) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const std::vector<std::string> args{"--serve", "127.0.0.1:0", "--store", store.string()};
  std::string project;
  {
    Program program(dir, args);
    const auto at = vok_desktop_e2e::served(program.out_line());
    ASSERT_TRUE(at);
    project = vok_desktop_e2e::rpc(at->base, at->token, "summary")["result"]["project"]["id"];
    program.signal(SIGTERM);
    EXPECT_EQ(program.err_line(), kGraceLine);
    EXPECT_EQ(program.wait(), 0);
  }
  {
    auto opened = vok_store::Store::open(store);
    ASSERT_TRUE(opened) << opened.error().message();
    vok_core::json::Value run = vok_core::json::Value::object();
    run["id"] = "r-unreadable";
    run["phase"] = "running";
    run["revision"] = "the second";
    const auto put =
        opened->records().transact(project, [&](vok_store::records::RecordTransaction& tx) {
          return tx.put_record("automation_run", "r-unreadable", run);
        });
    ASSERT_TRUE(put) << put.error().message();
  }
  Program program(dir, args);
  const std::string address = program.out_line();
  EXPECT_EQ(address, "");
  EXPECT_EQ(program.wait(), 1);
  std::string said;
  for (std::string line = program.err_line(); !line.empty(); line = program.err_line())
    said += line + "\n";
  EXPECT_NE(said.find("vok-desktop: "), std::string::npos) << said;
  EXPECT_NE(said.find(R"("the second")"), std::string::npos) << said;
}

}  // namespace
