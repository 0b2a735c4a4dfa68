// The setup page's plans and helpers: which program each job runs, the refusals, cleaning a
// program's output line, a project's folder name and moving its files all or nothing; and
// opening at login's entry.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "vok_core/json/value.hpp"
#include "vok_desktop/login/login.hpp"
#include "vok_desktop/setup/handlers.hpp"
#include "vok_desktop/setup/jobs.hpp"
#include "vok_desktop/setup/plans.hpp"
#include "vok_desktop/ui/vok_ui.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/setup.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_desktop::setup {
namespace {

namespace fs = std::filesystem;

// The processor is fixed so that the download names expected below are the same on whatever
// machine runs the tests; the other fields keep their defaults.
Settings settings() {
  Settings s;
  s.arch = "aarch64";
  return s;
}

// A plan is a variant (`Command`, `Pull` or `Open`), and `std::get` throws when a job gives
// another kind, so each lookup also checks the kind. Nothing planned here is run.
TEST(SetupPlans, EachJobIsOneProgramAndItsArguments) {
  vok_test::TempDir dir;
  vok_test::EnvGuard env{"VOK_CLAUDE_BIN", "VOK_CODEX_BIN", "HOME", "PATH"};
  const auto claude = dir.write("bin/claude", "#!/bin/sh\n", 0755);
  // `HOME` and `PATH` name folders that were not created, so a Claude, Codex or Ollama installed
  // on the machine cannot change the answers. Claude is found through its variable alone, as an
  // executable file.
  env.set("VOK_CLAUDE_BIN", claude.string())
      .set("VOK_CODEX_BIN", dir.path().string())
      .set("HOME", (dir / "home").string())
      .set("PATH", (dir / "empty").string());
  EXPECT_EQ(std::get<Command>(VOK_MUST(plan("login_claude", "", settings()))).argv,
            (std::vector<std::string>{claude.string(), "auth", "login", "--claudeai"}));
  EXPECT_EQ(plan("login_codex", "", settings()).error().message(),
            "ChatGPT subscription (Codex) is not installed yet")
      << "a folder named by VOK_CODEX_BIN is no program";
  const auto codex = std::get<Command>(VOK_MUST(plan("install_codex", "", settings())));
  ASSERT_EQ(codex.argv.size(), 3u);
  EXPECT_EQ(codex.argv[0], "/bin/bash");
  EXPECT_EQ(codex.argv[1], "-c");
  // The script is one argument, and `$HOME` and `$t` are left for bash to expand when the job
  // runs. With `pipefail` a failed curl fails the pipeline even if tar does not, and `set -e` then
  // ends the script before the `mv` that would replace an installed codex.
  EXPECT_EQ(codex.argv[2],
            "set -e; set -o pipefail; t=$(mktemp -d); curl --proto '=https' --tlsv1.2 -fsSL "
            "\"https://github.com/openai/codex/releases/latest/download/"
            "codex-aarch64-unknown-linux-musl.tar.gz\" | tar -xz -C \"$t\"; mkdir -p "
            "\"$HOME/.local/bin\"; mv \"$t/codex-aarch64-unknown-linux-musl\" "
            "\"$HOME/.local/bin/codex\"; chmod +x \"$HOME/.local/bin/codex\"; rm -rf \"$t\"; echo "
            "Installed.");
  // Without `pipefail` the status would be that of the last bash, which succeeds on empty input,
  // so a failed download would pass for a finished install.
  EXPECT_EQ(
      std::get<Command>(VOK_MUST(plan("install_claude", "", settings()))).argv[2],
      "set -o pipefail; curl --proto '=https' --tlsv1.2 -fsSL \"https://claude.ai/install.sh\" | "
      "bash");
  EXPECT_EQ(std::get<Pull>(VOK_MUST(plan("pull_ollama", "qwen3:4b-instruct", settings()))).model,
            "qwen3:4b-instruct");
  // The last name holds a no-break space, two bytes in UTF-8, so a test for ASCII blanks would let
  // it through.
  for (std::string model : {"", "a b", "a\tb", "a\u00a0b"})
    EXPECT_EQ(plan("pull_ollama", model, settings()).error().message(), "which model?") << model;
  // Job names are matched with their case: a capital letter makes an unknown job.
  EXPECT_EQ(plan("Login_claude", "", settings()).error().message(), "unknown job `Login_claude`");
  EXPECT_EQ(plan("start_ollama", "", settings()).error().message(),
            "Ollama is not installed yet. Use Get Ollama first.");
}

// Without the Ollama application its program's server is started on its own: the job ends,
// done, while that server still runs, and nothing of the server's output holds the job.
TEST(SetupJobs, OllamaWithoutItsApplicationStartsItsServerAndTheJobEndsWhileItRuns) {
  vok_test::TempDir dir;
  vok_test::EnvGuard env{"HOME", "PATH"};
  const fs::path bin = dir / "bin";
  dir.write("bin/ollama",
            "#!/bin/sh\nhere=$(dirname \"$0\")\necho \"$@\" > \"$here/heard\"\n"
            "read line < \"$here/release\"\n",
            0755);
  ASSERT_EQ(::mkfifo((bin / "heard").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((bin / "release").c_str(), 0600), 0);
  env.set("HOME", (dir / "home").string()).set("PATH", bin.string() + ":/usr/bin:/bin");
  const Plan started = VOK_MUST(plan("start_ollama", "", settings()));
  ASSERT_TRUE(std::holds_alternative<Command>(started));
  // The program's path is the last argument, so "serve" is not an argument of this command; that
  // the server gets it shows in what the pipe hears.
  EXPECT_EQ(std::get<Command>(started).argv.back(), (bin / "ollama").string());

  auto feed = vok_host::Feed::create();
  // The receiver is taken before the job starts, so it is in place for the first event.
  auto rx = feed->receiver();
  Jobs jobs;
  jobs.start(1, started, std::nullopt, vok_host::Emitter(feed), settings());

  // The server was started, with "serve".
  const int heard = ::open((bin / "heard").c_str(), O_RDONLY | O_NONBLOCK);
  // A plain open of a pipe for reading waits for a writer and would hang the test if the server
  // were not started. With `O_NONBLOCK` it returns at once, and the poll does the waiting, for up
  // to 30 seconds.
  ASSERT_GE(heard, 0);
  pollfd ready{.fd = heard, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&ready, 1, 30000), 1);
  // The buffer is larger than the six bytes of "serve\n", so further arguments would show in the
  // comparison; the resize after the read cuts off the unused zeros.
  std::string said(16, '\0');
  const ssize_t n = ::read(heard, said.data(), said.size());
  ::close(heard);
  ASSERT_GT(n, 0);
  said.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(said, "serve\n");

  // The job ends while the server waits to be let go.
  std::string end;
  while (end.empty()) {
    auto e = rx.recv_until(vok_os::sync::CancelToken::never(),
                           vok_os::sync::Clock::now() + std::chrono::seconds(30));
    if (!e) break;
    const auto& payload = (**e)["payload"];
    // Running reports and events of other ids are passed over; the first other state of job 1 is
    // its end.
    if (payload["id"] == 1 && payload["state"] != "running") end = payload.dump();
  }
  std::ofstream(bin / "release") << "\n";  // lets the stand-in server end
  EXPECT_EQ(end, R"({"id":1,"state":"done","text":""})");
}

TEST(SetupPlans, DownloadAddressesAreHttpsOrOnThisComputer) {
  const auto s = Settings::from(
      vok_os::env::Vars::of({{"VOK_CLAUDE_INSTALL_URL", "http://downloads.example/install.sh"},
                             {"VOK_CODEX_RELEASES_URL", "http://127.0.0.1:9/releases/"},
                             {"OLLAMA_HOST", "http://10.0.0.2:11434/"}}));
  // Plain http to a named host is dropped for the default address, while the loopback one is kept,
  // less its final slash. `OLLAMA_HOST` goes through neither step: it stays http, to another
  // computer, with its slash.
  EXPECT_EQ(s.claude_install, "https://claude.ai/install.sh");
  EXPECT_EQ(s.codex_releases, "http://127.0.0.1:9/releases");
  EXPECT_EQ(s.ollama, "http://10.0.0.2:11434/") << "used unchanged";
  EXPECT_FALSE(s.arch.empty());
  auto local = settings();
  local.claude_install = "http://127.0.0.1:9/install.sh";
  // For a loopback http address the script leaves out `--proto '=https' --tlsv1.2`, since curl
  // would refuse the address with them.
  EXPECT_EQ(std::get<Command>(VOK_MUST(plan("install_claude", "", local))).argv[2],
            "set -o pipefail; curl -fsSL \"http://127.0.0.1:9/install.sh\" | bash");
}

TEST(SetupPlans, AStepIsShownAsAShellWouldTakeIt) {
  // A script is shown as its own text, without the `/bin/bash -c` that runs it, and with `{arch}`
  // already filled in.
  EXPECT_EQ(shown(script_plan("echo {arch}", "x86_64")), "echo x86_64");
  // Arguments are quoted just where a shell would need it. An empty one becomes `''`, or it would
  // vanish, and a single quote inside closes the quoting, is escaped, and opens it again.
  EXPECT_EQ(shown(Command{{"/home/ada/my bin/claude", "auth", "login", "it's", ""}}),
            R"('/home/ada/my bin/claude' auth login 'it'\''s' '')");
  // Pulls and opened applications have no command line, so there is nothing to show, which is not
  // an error.
  EXPECT_EQ(shown(Pull{"qwen3:4b-instruct"}), std::nullopt);
  EXPECT_EQ(shown(Open{"/Applications/Ollama.app"}), std::nullopt);
}

TEST(SetupJobs, OutputLinesLoseTheirTerminalEscapes) {
  struct Case {
    std::string line, text;
  };
  // Sequences that begin with ESC and `[` go whole, and one cut off by the end of the line goes up
  // to that end. Any other ESC goes alone, so `(B` stays as text. In the sixth case the first ESC
  // is dropped alone and the second still starts a sequence, leaving "z". Carriage returns are
  // dropped too.
  for (const Case& k : std::initializer_list<Case>{{"\x1b[32mDone\x1b[0m", "Done"},
                                                   {"a\r\rb", "ab"},
                                                   {"\x1b[1;31", ""},
                                                   {"x\x1b(By", "x(By"},
                                                   {"end\x1b", "end"},
                                                   {"\x1b\x1b[2Kz", "z"},
                                                   {"plain text", "plain text"}})
    EXPECT_EQ(strip_ansi(k.line), k.text) << k.line;
}

TEST(SetupFolders, NamesAndMovesAllOrNothing) {
  // Dots and spaces are trimmed from both ends in any mix; a name with nothing left, or a
  // placeholder name, becomes "My project".
  EXPECT_EQ(folder_name(" . Notes. . "), "Notes");
  for (std::string_view n : {"default", "untitled", "", " . "})
    EXPECT_EQ(folder_name(n), "My project") << n;
  vok_test::TempDir dir;
  dir.write("work/a.txt", "a");
  dir.write("work/.hidden", "h");
  // The result is the folder where the files now are: the target after a move, the source when
  // nothing moved. Missing parent folders of the target are made, hidden files go along, and the
  // emptied source folder stays.
  EXPECT_EQ(VOK_MUST(moved_into(dir / "work", dir / "Documents/VOK/Notes")),
            dir / "Documents/VOK/Notes");
  EXPECT_TRUE(fs::exists(dir / "Documents/VOK/Notes/.hidden"));
  EXPECT_TRUE(fs::is_empty(dir / "work"));
  dir.write("other/a.txt", "b");
  dir.write("other/b.txt", "c");
  // `a.txt` is already in the target from the first move, so `b.txt`, which has no rival there,
  // must stay behind as well.
  EXPECT_EQ(VOK_MUST(moved_into(dir / "other", dir / "Documents/VOK/Notes")), dir / "other")
      << "a name in the way moves nothing";
  EXPECT_TRUE(fs::exists(dir / "other/b.txt"));
}

// The handlers as the page reaches them: the ids jobs are given, the refusals of their
// parameters, the remembered model, and which pages open.
TEST(SetupHandlers, IdsRefusalsAndTheRememberedModel) {
  vok_test::TempDir dir;
  auto choice = choice::Choice::load(dir / "store");
  auto nowhere = settings();
  // The pull started below goes to port 1 of this computer and not to an Ollama that may be
  // running on it.
  nowhere.ollama = "http://127.0.0.1:1";
  ui::FeatureParts features;
  handlers(features, choice, nowhere);
  const auto& table = features.handlers();
  auto feed = vok_host::Feed::create();
  auto rx = feed->receiver();
  // There is no engine and there are no links, so the calls below must be answered, or refused,
  // before either is needed.
  const vok_host::ProjectHandlerCtx project{
      .engine = nullptr, .feed = vok_host::Emitter(feed), .links = nullptr, .project = {}};
  const vok_host::WindowHandlerCtx window{
      .engine = nullptr, .feed = vok_host::Emitter(feed), .links = nullptr};
  // A result's JSON and an error's message come back as the same kind of string, so both are
  // compared alike. An unknown name, or a window handler called as a project one, throws.
  auto call_project = [&](const std::string& name, vok_core::json::Value params) {
    auto r = std::get<vok_host::ProjectHandler>(table.at(name))(project, std::move(params),
                                                                vok_os::sync::CancelToken::never());
    return r ? r->dump() : r.error().message();
  };
  auto call_window = [&](const std::string& name, vok_core::json::Value params) {
    auto r = std::get<vok_host::WindowHandler>(table.at(name))(window, std::move(params),
                                                               vok_os::sync::CancelToken::never());
    return r ? r->dump() : r.error().message();
  };
  EXPECT_EQ(table.size(), 8u);
  EXPECT_EQ(call_project("reduzuv.state", nullptr), R"({"model":null})");
  // Blanks around the spec are trimmed, and the model's own name may hold a colon: here the
  // provider is `ollama` and the model `qwen3:4b-instruct`.
  EXPECT_EQ(call_window("reduzuv.use_model", {{"spec", " ollama:qwen3:4b-instruct "}}),
            R"({"model":"ollama:qwen3:4b-instruct"})");
  EXPECT_EQ(call_project("reduzuv.state", nullptr), R"({"model":"ollama:qwen3:4b-instruct"})");
  EXPECT_EQ(call_window("reduzuv.use_model", {{"spec", "nothing"}}),
            "a model is `provider:model`, got `nothing`");
  EXPECT_EQ(call_window("reduzuv.use_project", {{"name", "  "}}), "a project has a name");

  // What a step runs, shown before it runs; showing it starts nothing and takes no id.
  EXPECT_EQ(call_project("reduzuv.plan", {{"job", "install_claude"}}),
            R"({"command":"set -o pipefail; curl --proto '=https' --tlsv1.2 -fsSL )"
            R"(\"https://claude.ai/install.sh\" | bash"})");
  EXPECT_EQ(call_project("reduzuv.plan", {{"job", "pull_ollama"}, {"model", "m"}}),
            R"({"command":null})");
  EXPECT_EQ(call_project("reduzuv.plan", {{"job", "install_nothing"}}),
            "unknown job `install_nothing`");

  // Every run takes the next id, a refused one too.
  EXPECT_EQ(call_project("reduzuv.run", {{"job", "install_nothing"}}),
            "unknown job `install_nothing`");
  EXPECT_EQ(call_project("reduzuv.run", {{"job", "pull_ollama"}, {"model", ""}}), "which model?");
  // Ids 1 and 2 went to the two refusals above and the plan calls took none, so the first run that
  // starts gets 3.
  EXPECT_EQ(call_project("reduzuv.run", {{"job", "pull_ollama"}, {"model", "m"}}), R"({"id":3})");
  // An id must be a whole number of zero or more; the string "7" is not converted.
  for (const auto& id : {vok_core::json::Value("7"), vok_core::json::Value(-1),
                         vok_core::json::Value(1.5), vok_core::json::Value(nullptr)})
    EXPECT_EQ(call_project("reduzuv.cancel_job", {{"id", id}}), "Which sign-in?") << id.dump();
  // No job 7 was ever started, yet the cancel succeeds and the feed still reports an end for that
  // id.
  EXPECT_EQ(call_project("reduzuv.cancel_job", {{"id", 7}}), "{}");
  std::string cancelled;
  while (cancelled.empty()) {
    auto e = rx.recv_until(vok_os::sync::CancelToken::never(),
                           vok_os::sync::Clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(e);
    // The feed may also carry events of pull 3, so the loop passes over them until id 7 appears.
    if ((**e)["payload"]["id"] == 7) cancelled = (**e)["payload"].dump();
  }
  EXPECT_EQ(cancelled, R"({"id":7,"state":"failed","text":"Sign-in cancelled."})");

  for (std::string url : {"http://example.com", "HTTPS://example.com", "", "javascript:alert(1)",
                          "file:///etc/passwd"})
    EXPECT_EQ(call_window("reduzuv.open", {{"url", url}}), "only https pages open") << url;
}

}  // namespace
}  // namespace vok_desktop::setup

namespace vok_desktop::login {
namespace {

TEST(OpeningAtLogin, TheEntryRunsThisProgramAndIsTheSwitch) {
  vok_test::TempDir dir;
  vok_test::EnvGuard env{"HOME", "XDG_CONFIG_HOME"};
  // With `XDG_CONFIG_HOME` unset the entry's folder falls back to `.config` under the home folder.
  // Neither exists yet, so switching on has to make them.
  env.set("HOME", dir.path().string()).unset("XDG_CONFIG_HOME");
  const auto path = dir / ".config/autostart/dev.tevok.reduzuv.desktop";
  EXPECT_EQ(item_path(), path);
  EXPECT_EQ(view().dump(), R"({"supported":true,"on":false})");
  ASSERT_TRUE(set(true));
  ASSERT_TRUE(set(true)) << "twice is the same";
  EXPECT_EQ(view().dump(), R"({"supported":true,"on":true})");
  std::ifstream in(path);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // The file must hold exactly the entry for the running program's own path.
  EXPECT_EQ(text, entry(*program()));
  ASSERT_TRUE(set(false));
  ASSERT_TRUE(set(false)) << "no file is off already";
  EXPECT_EQ(view().dump(), R"({"supported":true,"on":false})");
  // Inside the quoted `Exec` value a double quote, backtick, dollar sign and backslash each get a
  // backslash before them. A percent sign is doubled, since a single one starts a field code in
  // desktop entries: `100%` becomes `100%%`.
  EXPECT_EQ(entry("/opt/V\"o`k $x\\y/100%/vok-desktop"),
            "[Desktop Entry]\nType=Application\nName=VOK\nExec=\"/opt/V\\\"o\\`k "
            "\\$x\\\\y/100%%/vok-desktop\"\n"
            "X-GNOME-Autostart-enabled=true\n");
  env.set("XDG_CONFIG_HOME", (dir / "cfg").string());
  EXPECT_EQ(item_path(), dir / "cfg/autostart/dev.tevok.reduzuv.desktop");
  // With neither variable there is no path for the entry. Switching off is then refused as well,
  // unlike switching off when the file is merely absent, while `view` reports "off" without
  // failing.
  env.unset("HOME").unset("XDG_CONFIG_HOME");
  EXPECT_EQ(set(true).error().message(), "Vok cannot find your home folder");
  EXPECT_EQ(set(false).error().message(), "Vok cannot find your home folder");
  EXPECT_EQ(view()["on"], false);
}

}  // namespace
}  // namespace vok_desktop::login
