// The person's other computers, which the window adds and a served program does not: through
// the window's composition served over "/rpc" (tests/child/window_host.cpp), a computer added
// over ssh (a real sshd on loopback standing for it, this program's own server build installed
// and started there with nohup and a pid file, a tunnel to its socket), its question answered
// from here, a PDF read there with the reader installed beside it, its service killed and back,
// and removed leaving nothing there; a second runtime added by address and pairing code; and
// the token subcommand on the file the server reads.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "pdf_fixture.hpp"
#include "serve_process.hpp"
#include "vok_reach/setup.hpp"
#include "vok_test/sshd.hpp"

namespace vok_desktop_e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The other computer's task asks before it writes its notes, then answers.
constexpr char kAskingScript[] =
    R"([{"tool_calls":[{"name":"files.write","arguments":{"path":"notes.md","text":"short\n"}}]},)"
    R"({"content":"The notes are written."}])";

// The window's composition served at an address: the host that adds other computers.
constexpr char kWindowHost[] = "vok_desktop_window_host";

// The served program's `computer_setup` events for `target` until its end (done or failure).
std::vector<json> setup_events(EventStream& events, const std::string& target) {
  std::vector<json> seen;
  while (auto e = events.next()) {
    if (e->value("kind", "") != "computer_setup" || e->value("target", "") != target) continue;
    seen.push_back(*e);
    if (e->contains("done") || e->contains("failure")) break;
  }
  return seen;
}

// Asks `computers` until `name`'s state is `state` (the follower's notices reach the feed as
// {"kind":"attention","linked":true}); false after `limit`.
bool state_becomes(const Served& at, EventStream& events, const std::string& name,
                   const std::string& state, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const json list = rpc(at.base, at.token, "computers");
    for (const auto& c : list["result"]["computers"])
      if (c["name"] == name && c["state"] == state) return true;
    auto e = events.next();
    if (!e) return false;
  }
  return false;
}

// Runs the installed program on the other computer's side (this machine, its home) with
// `args`; its first line of output.
std::string run_there(const vok_test::Sshd& sshd, const std::vector<std::string>& args) {
  const fs::path program = sshd.remote_home() / ".local/share/vok-desktop/vok-desktop";
  std::string line = "HOME='" + sshd.remote_home().string() + "' '" + program.string() + "'";
  for (const auto& a : args) line += " '" + a + "'";
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return {};
  char buf[512] = {};
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

int pid_there(const vok_test::Sshd& sshd) {
  std::ifstream in(sshd.remote_home() / ".local/state/vok-desktop/serve.pid");
  int pid = 0;
  in >> pid;
  return pid;
}

TEST(WindowComputers, AddedOverSshAnsweredFromHereKilledBackAndRemoved) {
  vok_test::TempDir dir;
  const fs::path remote_script = dir.write("remote.json", kAskingScript);
  vok_test::Sshd sshd(
      {"VOK_PROVIDER=mock", "VOK_MOCK_SCRIPT=" + remote_script.string(), "VOK_MOCK_DELAY_MS=5"});
  Program program(
      dir, {"--serve", "127.0.0.1:0", "--store", (dir / "store").string()},
      {"HOME=" + sshd.local_home().string(), "VOK_SSH_CONFIG=" + sshd.client_config().string()},
      std::nullopt, kWindowHost);
  const std::string line = program.out_line();
  const auto at = served(line);
  ASSERT_TRUE(at) << line << " / " << program.err_line();
  EventStream events(at->port, at->token);
  ASSERT_TRUE(events.ready());
  // Whatever the test's end, the service it started there ends with it.
  struct EndThere {
    const vok_test::Sshd& sshd;
    ~EndThere() {
      if (const int pid = pid_there(sshd); pid > 0) ::kill(pid, SIGKILL);
    }
  } end_there{sshd};

  const json hosts = rpc(at->base, at->token, "computer_hosts");
  EXPECT_EQ(hosts["result"],
            (json::array({{{"name", "box"}, {"user", "root"}, {"hostname", "127.0.0.1"}}})))
      << hosts.dump();
  EXPECT_EQ(rpc(at->base, at->token, "computer_add", {{"target", " box "}})["result"],
            (json{{"started", true}}));
  EXPECT_EQ(rpc(at->base, at->token, "computer_add", {{"target", "box"}})["error"],
            "box is being set up");
  const auto steps = setup_events(events, "box");
  std::vector<std::string> names;
  for (const auto& e : steps)
    if (e.contains("step")) names.push_back(e["step"]);
  // The look that chose the build, then remote setup's own connection and look, its install,
  // start and pairing, and the tunnel.
  EXPECT_EQ(names, (std::vector<std::string>{"connect", "look", "connect", "look", "install",
                                             "start", "pair", "tunnel"}));
  ASSERT_FALSE(steps.empty());
  ASSERT_EQ(steps.back().value("done", false), true) << steps.back().dump();
  EXPECT_EQ(steps.back()["name"], "box");
  ASSERT_TRUE(state_becomes(*at, events, "box", "ok", std::chrono::seconds(30)));
  const json places = rpc(at->base, at->token, "places");
  EXPECT_EQ(places["result"]["places"][0]["name"], "box") << places.dump();
  EXPECT_EQ(places["result"]["can_add"], true);

  // The other runtime's question reaches this runtime's waiting list and is answered here.
  const std::string socket =
      (sshd.remote_home() / ".local/state/vok-desktop/sock/serve.sock").string();
  const std::string remote_token = run_there(sshd, {"token", "create", "tester"});
  ASSERT_TRUE(remote_token.starts_with("vok_")) << remote_token;
  const auto remote = [&](const std::string& method, const json& params) {
    const Reply r = request("POST", "http://localhost/rpc", {"x-vok-token: " + remote_token},
                            json{{"method", method}, {"params", params}}.dump(), socket);
    return json::parse(r.body, nullptr, false);
  };
  ASSERT_EQ(remote("command", {{"line", "/agent new bob"}})["ok"], true);
  const json tasked = remote("command", {{"line", "/task bob write the notes"}});
  ASSERT_EQ(tasked["ok"], true) << tasked.dump();
  json item;
  for (int i = 0; i < 200 && item.is_null(); ++i) {
    const json all = rpc(at->base, at->token, "attention_all");
    for (const auto& it : all["result"]["items"])
      if (it.value("runtime", "") == "box" && it.value("kind", "") == "question") item = it;
    if (item.is_null() && !events.next()) break;
  }
  ASSERT_FALSE(item.is_null()) << "the other runtime's question did not arrive: there "
                               << remote("attention", json::object()).dump() << " here "
                               << rpc(at->base, at->token, "attention_all").dump() << " task "
                               << tasked.dump() << " log "
                               << vok_test::read_file(sshd.remote_home() /
                                                      ".local/state/vok-desktop/serve.log");
  EXPECT_EQ(rpc(at->base, at->token, "attention_answer",
                {{"runtime", "box"}, {"id", item["id"]}, {"decision", "allow_once"}})["ok"],
            true);

  // The program there reads a PDF (the reader's text behind the page of it) with the reader
  // installed beside it, the file beside this program.
  const fs::path there = sshd.remote_home() / ".local/share/vok-desktop";
  const auto digest = [](const fs::path& file) {
    return vok_reach::setup::sha256_of(file).value_or("none");
  };
  EXPECT_EQ(digest(there / "vok-pdf-text"), digest(vok_test::beside_test("vok-pdf-text")));
  const auto read_pdf_there = [&]() {
    const json summary = remote("summary", json::object())["result"];
    const json& project = summary["project"];
    const fs::path folder = project.contains("workspace") && project["workspace"].is_string()
                                ? fs::path(project["workspace"].get<std::string>())
                                : sshd.remote_home() / ".vok-desktop-computer/workspaces" /
                                      project["id"].get<std::string>();
    fs::create_directories(folder);
    std::ofstream(folder / "report.pdf", std::ios::binary)
        << vok_files::testing::make_pdf({{"Quarterly figures"}});
    return remote(
        "resource",
        {{"ref", {{"location", summary["location"]}, {"kind", "file"}, {"id", "report.pdf"}}},
         {"operation", {{"kind", "file_read"}, {"input", {{"path", "report.pdf"}}}}}});
  };
  const json read = read_pdf_there();
  EXPECT_EQ(read["result"].value("kind", json()), "pdf") << read.dump();
  EXPECT_FALSE(read["result"].contains("why")) << read.dump();
  // Without it, as the program was installed before it carried its reader, the program there
  // still serves and says what is missing.
  fs::remove(there / "vok-pdf-text");
  const json missing = read_pdf_there();
  EXPECT_EQ(missing["result"].value("why", ""),
            "report.pdf does not read as pdf: VOK's PDF reader (vok-pdf-text) is missing")
      << missing.dump();

  // Killed there: shown down within 5 seconds; back when its service runs again.
  const int pid = pid_there(sshd);
  ASSERT_GT(pid, 0);
  const auto killed_at = std::chrono::steady_clock::now();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(state_becomes(*at, events, "box", "down", std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, std::chrono::seconds(5));
  EXPECT_EQ(rpc(at->base, at->token, "computer_add", {{"target", "box"}})["result"],
            (json{{"started", true}}));  // setting it up again starts the stopped service
  ASSERT_EQ(setup_events(events, "box").back().value("done", false), true);
  ASSERT_TRUE(state_becomes(*at, events, "box", "ok", std::chrono::seconds(30)));
  // Set up again, the install that lacked its reader has it back.
  EXPECT_EQ(digest(there / "vok-pdf-text"), digest(vok_test::beside_test("vok-pdf-text")));
  const json mended = read_pdf_there();
  EXPECT_EQ(mended["result"].value("kind", json()), "pdf") << mended.dump();
  EXPECT_FALSE(mended["result"].contains("why")) << mended.dump();

  // Removed: no program, reader, pid file, socket or token of this runtime there; nothing
  // here.
  EXPECT_EQ(rpc(at->base, at->token, "computer_remove", {{"name", "box"}})["result"],
            json::object());
  // Nor the reader beside it: the program's folder is gone too.
  EXPECT_FALSE(fs::exists(there)) << "left there: " << [&] {
    std::string names;
    for (const auto& e : fs::directory_iterator(there)) names += e.path().filename().string() + " ";
    return names;
  }();
  EXPECT_FALSE(fs::exists(sshd.remote_home() / ".local/state/vok-desktop/serve.pid"));
  EXPECT_FALSE(fs::exists(socket));
  const std::string tokens_there =
      vok_test::read_file(sshd.remote_home() / ".vok-desktop-computer/access.json");
  EXPECT_EQ(tokens_there.find("\"vok-"), std::string::npos) << tokens_there;
  EXPECT_EQ(rpc(at->base, at->token, "computers")["result"]["computers"], json::array());
  EXPECT_EQ(rpc(at->base, at->token, "places")["result"]["places"], json::array());
  EXPECT_EQ(rpc(at->base, at->token, "computer_remove", {{"name", "box"}})["error"],
            "box is not added here");
}

// A served runtime adds no other computer, with its saved secrets and the ssh configuration
// there: its page is told it cannot, and adding one is refused.
TEST(ServedComputers, NoneAreAddedFromAServedRuntime) {
  vok_test::TempDir dir;
  vok_test::Sshd sshd;
  Program program(
      dir, {"--serve", "127.0.0.1:0", "--store", (dir / "store").string()},
      {"HOME=" + sshd.local_home().string(), "VOK_SSH_CONFIG=" + sshd.client_config().string()});
  const auto at = served(program.out_line());
  ASSERT_TRUE(at) << program.err_line();
  EXPECT_EQ(rpc(at->base, at->token, "computers")["result"],
            (json{{"can_add", false}, {"computers", json::array()}}));
  EXPECT_EQ(rpc(at->base, at->token, "places")["result"]["can_add"], false);
  EXPECT_EQ(rpc(at->base, at->token, "computer_add", {{"target", "box"}})["error"],
            "this app does not add computers");
}

TEST(WindowComputers, AddedByAddressAndPairingCode) {
  vok_test::TempDir dir;
  const fs::path other_store = dir / "other";
  Program other(dir, {"--serve", "127.0.0.1:0", "--tokens", "--store", other_store.string()});
  const std::string other_line = other.out_line();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(other_line, m, std::regex(R"(http://127\.0\.0\.1:(\d+))")))
      << other_line << " / " << other.err_line();
  const std::string address = m[0].str();
  // A computer is named by the host typed, this computer's own runtime too.
  const std::string named = "127.0.0.1";
  Program program(dir, {"--serve", "127.0.0.1:0", "--store", (dir / "store").string()}, {},
                  std::nullopt, kWindowHost);
  const auto at = served(program.out_line());
  ASSERT_TRUE(at);
  EventStream events(at->port, at->token);
  ASSERT_TRUE(events.ready());

  // A code made there with the token subcommand, on the token file that runtime reads (and,
  // with "create", a saved token).
  const fs::path cli = vok_test::beside_test("vok-desktop");
  const auto made_there = [&](const std::string& words) {
    FILE* p = ::popen(("HOME='" + (dir / "home").string() + "' VOK_REDUZUV_HOME='" +
                       other_store.string() + "' '" + cli.string() + "' token " + words)
                          .c_str(),
                      "r");
    char buf[256] = {};
    std::string line = fgets(buf, sizeof buf, p) ? buf : "";
    ::pclose(p);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  };
  const std::string code = made_there("pair");
  ASSERT_EQ(code.size(), 9u) << code;

  EXPECT_EQ(rpc(at->base, at->token, "computer_add",
                {{"target", address + "/"}, {"code", "WRNG-CODE"}})["error"],
            "That code did not work. Make a new one on that computer with vok-desktop token pair "
            "(a code is good for 10 minutes, once).");
  // A runtime serving with the one token of its start pairs nothing: its refusal reads as
  // any refused code's.
  {
    Program plain(dir, {"--serve", "127.0.0.1:0", "--store", (dir / "plain").string()});
    const std::string plain_line = plain.out_line();
    std::smatch pm;
    ASSERT_TRUE(std::regex_search(plain_line, pm, std::regex(R"(http://127\.0\.0\.1:\d+)")))
        << plain_line;
    EXPECT_EQ(rpc(at->base, at->token, "computer_add",
                  {{"target", pm[0].str()}, {"code", code}})["error"],
              "That code did not work. Make a new one on that computer with vok-desktop token "
              "pair (a code is good for 10 minutes, once).");
  }
  const json added =
      rpc(at->base, at->token, "computer_add", {{"target", address + "/"}, {"code", code}});
  ASSERT_EQ(added["result"], (json{{"name", named}})) << added.dump();
  ASSERT_TRUE(state_becomes(*at, events, named, "ok", std::chrono::seconds(30)));
  const json list = rpc(at->base, at->token, "computers")["result"]["computers"];
  EXPECT_EQ(list[0]["name"], named);
  EXPECT_EQ(list[0]["address"], true);
  EXPECT_EQ(list[0]["linger"], true);
  EXPECT_EQ(rpc(at->base, at->token, "computer_add",
                {{"target", "http://example.com"}, {"code", "x"}})["error"],
            "The address must start with https:// (the code and the session travel over it)");

  // A saved token made there is no pairing code: it is redeemed as a code, and refused.
  const std::string saved = made_there("create here");
  ASSERT_TRUE(saved.starts_with("vok_")) << saved;
  EXPECT_EQ(
      rpc(at->base, at->token, "computer_add", {{"target", address}, {"code", saved}})["error"],
      "That code did not work. Make a new one on that computer with vok-desktop token pair "
      "(a code is good for 10 minutes, once).");
  // The address kept already keeps its name; another address is named by its own host.
  EXPECT_EQ(
      rpc(at->base, at->token, "computer_add", {{"target", address}, {"code", made_there("pair")}}),
      (json{{"ok", true}, {"result", {{"name", named}}}}));
  ASSERT_TRUE(state_becomes(*at, events, named, "ok", std::chrono::seconds(30)));
  const std::string by_name = "http://localhost:" + m[1].str();
  EXPECT_EQ(
      rpc(at->base, at->token, "computer_add", {{"target", by_name}, {"code", made_there("pair")}}),
      (json{{"ok", true}, {"result", {{"name", "localhost"}}}}));
  std::vector<std::pair<std::string, std::string>> kept;
  const json listed = rpc(at->base, at->token, "computers")["result"]["computers"];
  for (const auto& c : listed) kept.emplace_back(c["name"], c["target"]);
  std::ranges::sort(kept);
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, std::string>>{{named, address},
                                                                    {"localhost", by_name}}));
}

}  // namespace
}  // namespace vok_desktop_e2e

namespace vok_desktop_e2e {
namespace {

// `vok-desktop token` while a runtime serves the same store: a token made from the terminal
// is taken at once, and its revocation locks it out.
TEST(ServedComputers, TokensMadeAndRevokedFromTheTerminalOnTheServedFile) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  Program program(dir, {"--serve", "127.0.0.1:0", "--tokens", "--store", store.string()});
  std::smatch m;
  const std::string line = program.out_line();
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+))"))) << line;
  const std::string base = m[0].str();
  const auto token = [&](const std::string& words) {
    const std::string cmd = "HOME='" + (dir / "home").string() + "' VOK_REDUZUV_HOME='" +
                            store.string() + "' '" + vok_test::beside_test("vok-desktop").string() +
                            "' token " + words;
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
  };
  const std::string made = token("create desk");
  const std::string secret = made.substr(0, made.find('\n'));
  ASSERT_TRUE(secret.starts_with("vok_")) << made;
  EXPECT_EQ(token("list"), "desk\n");
  const auto hello = [&] {
    return request("POST", base + "/rpc", {"Authorization: Bearer " + secret},
                   R"({"method":"hello","params":{}})")
        .status;
  };
  EXPECT_EQ(hello(), 200);
  EXPECT_EQ(token("revoke desk"), "revoked `desk`\n");
  EXPECT_EQ(hello(), 401);
}

}  // namespace
}  // namespace vok_desktop_e2e

namespace vok_desktop_e2e {
namespace {

// A computer whose host key this computer does not know yet: the setup fails at "connect"
// with a terminal command, which "computer_terminal" opens as a Terminal of this runtime.
TEST(WindowComputers, AStepThatNeedsThePersonOffersItsTerminal) {
  vok_test::TempDir dir;
  vok_test::Sshd sshd;
  {
    std::ofstream config(sshd.client_config(), std::ios::app);
    config << "Host newbox\n  HostName 127.0.0.1\n  Port " << sshd.port()
           << "\n  User root\n  UserKnownHostsFile " << (dir / "none").string()
           << "\n  StrictHostKeyChecking yes\n";
  }
  Program program(
      dir, {"--serve", "127.0.0.1:0", "--store", (dir / "store").string()},
      {"HOME=" + sshd.local_home().string(), "VOK_SSH_CONFIG=" + sshd.client_config().string()},
      std::nullopt, kWindowHost);
  const auto at = served(program.out_line());
  ASSERT_TRUE(at);
  EventStream events(at->port, at->token);
  ASSERT_TRUE(events.ready());
  EXPECT_EQ(rpc(at->base, at->token, "computer_terminal", {{"target", "newbox"}})["error"],
            "nothing to answer for newbox");
  ASSERT_EQ(rpc(at->base, at->token, "computer_add", {{"target", "newbox"}})["result"],
            (json{{"started", true}}));
  const auto steps = setup_events(events, "newbox");
  ASSERT_FALSE(steps.empty());
  const json failure = steps.back()["failure"];
  EXPECT_EQ(failure["step"], "connect") << steps.back().dump();
  EXPECT_EQ(failure["terminal"], true) << steps.back().dump();
  EXPECT_TRUE(failure["words"].get<std::string>().starts_with("Could not reach 127.0.0.1") ||
              failure["words"].get<std::string>().starts_with("Could not reach newbox"))
      << failure.dump();
  const json opened =
      rpc(at->base, at->token, "computer_terminal", {{"target", "newbox"}, {"cols", 1}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_TRUE(opened["result"]["session"].is_string());
  EXPECT_EQ(opened["result"]["ref"]["kind"], "terminal");
  EXPECT_EQ(rpc(at->base, at->token, "computers")["result"]["computers"], json::array());
}

}  // namespace
}  // namespace vok_desktop_e2e
