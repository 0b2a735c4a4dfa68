// Outside accounts and the Git panel, what a person waits for:
//
//   sign-in         a whole sign-in against the loopback OAuth provider (oauth2-mock-server,
//                   tests/peers/google-fakes.mjs) with a scripted browser: the start, the
//                   browser's round trip through the provider to the program's loopback port,
//                   the code's exchange, the account kept (target <= 500 ms); in process, and
//                   through the served program (POST /rpc "capability_connect", the browser,
//                   then "capabilities" until the calendar is ready)
//   calendar list   250 events listed through the calendar tool (the token cached) against a
//                   plain GET of the same JSON from the same service (the ratio is printed)
//   git state       the state of a 10,000-file repository with a few changes against `git status
//                   --porcelain=v2` run the same way (target <= 1.5x; the ratio is printed); in
//                   process, and through the served program (the resource operation
//                   "extension" of "reduzuv.git_state")
//
// Run: build/default/bench/vok_bench_connect (node, git and the npm test peers from
// scripts/setup; the served figures need build/default/src/vok-desktop). Reports, does not
// gate.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "ratio_reporter.hpp"
#include "vok_connect/connections/connections.hpp"
#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_desktop/git/git.hpp"
#include "vok_net/http/client.hpp"
#include "vok_services/google/calendar.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/google_fakes.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vok_core::json::Value;
using vok_os::sync::CancelToken;

// Both sides use this one key: BM_SignIn and Calendar250 put it in this process's environment
// before they open a FileSecrets store, and Served hands it to the child under the same variable
// name.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The fakes are made on first use and shared for the rest of the run, so the events and the page
// size that Calendar250 posts to them are still set for a benchmark that runs later.
vok_test::GoogleFakes& google() {
  static vok_test::GoogleFakes fakes;
  return fakes;
}

// The served program on a store of its own, with the fakes' catalog; its address and token.
class Served {
 public:
  // Returns once the program has printed its address line, so a caller can send requests at once.
  // A step that fails just returns: base_ stays empty and up() answers false, which callers must
  // check before rpc(). pid_ stays -1 when no child was made, and the destructor then has nothing
  // to stop.
  explicit Served(const std::map<std::string, std::string>& extra = {}) {
    const auto program = vok_test::find_upwards("src/vok-desktop");
    if (!program) return;
    // The temporary stream closes at the end of this statement, so the catalog is complete on disk
    // before the child starts. script.json below is written the same way.
    std::ofstream(dir_ / "catalog.json") << google().catalog();
    fs::create_directories(dir_ / "home");
    // The child gets this map in place of the bench's own environment (clearenv runs first), so a
    // variable it needs has to be listed here. HOME points into the temporary folder, which keeps
    // the person's own files out of the run.
    std::map<std::string, std::string> env{
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"HOME", (dir_ / "home").string()},
        {"TERM", "dumb"},
        {"VOK_PROVIDER", "mock"},
        {"VOK_MOCK_SCRIPT", (dir_ / "script.json").string()},
        {"VOK_SECRETS_KEY", kKey},
        {"VOK_CONNECTIONS_CATALOG", (dir_ / "catalog.json").string()},
        {"VOK_CONNECTIONS_BASES", google().bases()},
        {"GIT_AUTHOR_NAME", "Ada"},
        {"GIT_AUTHOR_EMAIL", "ada@example.com"},
        {"GIT_COMMITTER_NAME", "Ada"},
        {"GIT_COMMITTER_EMAIL", "ada@example.com"}};
    // Laid over the defaults, so an entry of the same name in extra replaces the one above.
    for (const auto& [k, v] : extra) env[k] = v;
    std::ofstream(dir_ / "script.json") << "[]";
    // The child's standard output becomes the write end of this pipe: the line with the port it
    // was given (it is asked for port 0) and its token comes back that way.
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);
      ::close(out[0]);
      ::close(out[1]);
      ::clearenv();
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      const std::string store = (dir_ / "store").string();
      ::execl(program->c_str(), program->c_str(), "--serve", "127.0.0.1:0", "--store",
              store.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Read a byte at a time, so the loop stops exactly at the first newline. The parent has closed
    // its own write end by now; without that, a child that dies early (127 when execl fails) would
    // never bring the end of the stream, and this read would wait forever.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    const auto at = line.find("http://");
    if (at == std::string::npos) return;
    const std::string url = line.substr(at);
    base_ = url.substr(0, url.find('/', 7));
    token_ = url.substr(url.find("token=") + 6);
  }
  // Waits for the program to exit, since dir_ is destroyed right after this body and the running
  // program still has its store there.
  ~Served() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return !base_.empty(); }
  const vok_test::TempDir& dir() const { return dir_; }

  // The result of a host method through POST /rpc; null when it failed.
  Value rpc(std::string_view method, const Value& params = Value::object()) {
    // One client_ serves the calls of a Served object, while the token goes along in a header each
    // time. A caller can't tell the failures apart: no connection, an unreadable body and an
    // answer that isn't ok all come back as null, so the benchmarks test for is_object().
    vok_net::http::Request request{.method = vok_net::http::Method::post, .url = base_ + "/rpc"};
    request.headers.push_back({"content-type", "application/json"});
    request.headers.push_back({"x-vok-token", token_, true});
    request.body = Value{{"method", method}, {"params", params}}.dump();
    auto response = client_.send(std::move(request), CancelToken::never());
    if (!response) return nullptr;
    auto text = response->read_all();
    if (!text) return nullptr;
    auto answer = vok_core::json::parse(*text);
    // The object test has to come before the lookup of "ok". An answer of {"ok":false} ends here
    // as null.
    if (!answer || !answer->is_object() || (*answer)["ok"] != true) return nullptr;
    return (*answer)["result"];
  }

 private:
  vok_test::TempDir dir_;
  pid_t pid_ = -1;
  std::string base_;
  std::string token_;
  vok_net::http::Client client_;
};

void BM_SignIn(benchmark::State& state) {
  if (!google().started()) return state.SkipWithError("the loopback OAuth provider did not start");
  // The iterations share one store and one Connections, so opening them is not part of the figure;
  // from the second iteration on, the same capability is signed in to again.
  vok_test::TempDir store;
  ::setenv("VOK_SECRETS_KEY", kKey, 1);
  auto connections = vok_connect::connections::Connections::open(
      store.path(), *vok_connect::catalog::Catalog::from_text(google().catalog()),
      *vok_connect::secrets::FileSecrets::in_store(store.path()));
  for (auto _ : state) {
    auto connecting = connections.begin("calendar");
    if (!connecting) return state.SkipWithError(connecting.error().message().c_str());
    // The browser runs on a thread of its own because its trip ends at this program's loopback
    // port, while finish() completes the sign-in on this thread. The lambda takes its own copy of
    // the address, as the next statement consumes *connecting.
    auto browser =
        std::async(std::launch::async, [url = connecting->url()] { return google().sign_in(url); });
    auto account = std::move(*connecting).finish(CancelToken::never());
    // Joined before the account is looked at, so the browser's thread is over on the failing path
    // too, and an exception from it surfaces here. The wait counts towards the iteration.
    browser.get();
    if (!account) return state.SkipWithError(account.error().message().c_str());
  }
}
BENCHMARK(BM_SignIn)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SignInServed(benchmark::State& state) {
  if (!google().started()) return state.SkipWithError("the loopback OAuth provider did not start");
  Served served;
  if (!served.up()) return state.SkipWithError("build/default/src/vok-desktop did not serve");
  for (auto _ : state) {
    const Value started = served.rpc("capability_connect", Value{{"id", "calendar"}});
    if (!started.is_object()) return state.SkipWithError("capability_connect failed");
    // No second thread is needed here, unlike in BM_SignIn: the program that takes the browser's
    // redirect is another process.
    google().sign_in(started["url"].get<std::string>());
    bool ready = false;
    // The return of sign_in does not end the measurement. The served program is asked again,
    // without a pause, until it lists the calendar as ready, so the figure runs to the moment the
    // page could show it.
    while (!ready) {
      for (const auto& c : served.rpc("capabilities"))
        ready = ready || (c.value("id", "") == "calendar" && c.value("state", "") == "ready");
    }
    // Disconnecting is kept off the clock. It is needed because a calendar still listed as ready
    // would end the next iteration's polling loop before its own sign-in had finished.
    state.PauseTiming();
    served.rpc("capability_disconnect", Value{{"id", "calendar"}});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SignInServed)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The fakes' calendar with 250 events in one page, and a connected account.
struct Calendar250 {
  // Declared before connections, so it is destroyed after it: the folder outlives the object that
  // was opened on it.
  vok_test::TempDir store;
  std::optional<vok_connect::connections::Connections> connections;
  std::string account;

  // Event i starts i minutes after midnight: event 0 at 00:00, event 75 at 01:15, event 249 at
  // 04:09. They all fall inside the one-day window that both list benchmarks ask for.
  Calendar250() {
    Value events = Value::array();
    for (int i = 0; i < 250; ++i)
      events.push_back(Value{
          {"id", fmt::format("e{}", i)},
          {"summary", fmt::format("Meeting {}", i)},
          {"location", "Room 4"},
          {"attendees", Value::array({Value{{"email", "a@example.com"}}})},
          {"start", {{"dateTime", fmt::format("2030-01-01T{:02}:{:02}:00Z", i / 60 % 24, i % 60)}}},
          {"end", {{"dateTime", "2030-01-02T00:00:00Z"}}}});
    google().control("POST", "/_control/events", Value{{"events", events}}.dump());
    // A page as large as the list lets the plain GET receive the 250 events in a single answer;
    // with smaller pages its count check would fail.
    google().control("POST", "/_control/page", R"({"size":250})");
    ::setenv("VOK_SECRETS_KEY", kKey, 1);
    connections = vok_connect::connections::Connections::open(
        store.path(), *vok_connect::catalog::Catalog::from_text(google().catalog()),
        *vok_connect::secrets::FileSecrets::in_store(store.path()));
    // Sends the calendar tool to the same fake API address that the plain GET builds by hand. For
    // the served program, VOK_CONNECTIONS_BASES has this part.
    connections->set_base("google.calendar", google().api() + "/calendar/v3");
    auto connecting = connections->begin("calendar");
    auto browser =
        std::async(std::launch::async, [url = connecting->url()] { return google().sign_in(url); });
    // account stays empty when the sign-in fails; both list benchmarks check that before they go
    // on.
    if (auto a = std::move(*connecting).finish(CancelToken::never())) account = a->id;
    browser.get();
  }
};

// The same day as the tool's "from" and "to" in BM_ListEventsTool, with ':' written as %3A for the
// query string. Change them together, or the printed ratio compares two different questions.
constexpr std::string_view kWindow =
    "timeMin=2030-01-01T00%3A00%3A00Z&timeMax=2030-01-02T00%3A00%3A00Z";

void BM_ListEventsTool(benchmark::State& state) {
  Calendar250 c;
  if (c.account.empty()) return state.SkipWithError("no account");
  vok_services::google::Calendar calendar(
      {.service = "google.calendar", .account = c.account, .connections = *c.connections});
  const Value input{{"from", "2030-01-01T00:00:00Z"}, {"to", "2030-01-02T00:00:00Z"}};
  for (auto _ : state) {
    auto out = calendar.events(input, CancelToken::never());
    // The count is checked in each iteration, so a short or empty answer can't pass as a fast one.
    if (!out || (*out)["events"].size() != 250) return state.SkipWithError("not 250 events");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ListEventsTool)->Unit(benchmark::kMillisecond);

void BM_ListEventsPlainGet(benchmark::State& state) {
  Calendar250 c;
  if (c.account.empty()) return state.SkipWithError("no account");
  // Fetched before the loop: the timed part is the request, reading the body and parsing it, which
  // is the floor the tool is compared with.
  const std::string token = *c.connections->access_token(c.account, CancelToken::never());
  vok_net::http::Client client;
  const std::string url =
      fmt::format("{}/calendar/v3/calendars/primary/events?{}", google().api(), kWindow);
  for (auto _ : state) {
    vok_net::http::Request request{.url = url};
    request.headers.push_back({"authorization", "Bearer " + token, true});
    auto response = client.send(std::move(request), CancelToken::never());
    if (!response) return state.SkipWithError("no answer");
    auto body = response->read_all();
    if (!body) return state.SkipWithError("no body");
    auto parsed = vok_core::json::parse(*body);
    // This is the service's raw JSON, where the list is called "items"; the tool's own answer
    // calls it "events".
    if (!parsed || (*parsed)["items"].size() != 250) return state.SkipWithError("not 250 events");
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ListEventsPlainGet)->Unit(benchmark::kMillisecond);

// A repository of 10,000 committed files in 100 folders, three of them changed and one new.
const fs::path& repository() {
  // Constructed before work and so destroyed after it. The three git state benchmarks share this
  // one repository, and none of them writes to its files.
  static vok_test::TempDir dir;
  static const fs::path work = [] {
    const fs::path w = dir / "work";
    for (int d = 0; d < 100; ++d) {
      fs::create_directories(w / fmt::format("d{}", d));
      for (int f = 0; f < 100; ++f)
        std::ofstream(w / fmt::format("d{}/f{}.txt", d, f)) << d << ' ' << f << '\n';
    }
    // The identity is given on the command line, so the commit works on a machine with no git
    // configuration. After the commit, three tracked files get a line more and new.txt is left
    // untracked: the four entries the benchmarks count.
    const std::string setup = fmt::format(
        "cd '{}' && git init -q -b main && git -c user.name=Ada -c user.email=a@example.com add -A "
        "&& "
        "git -c user.name=Ada -c user.email=a@example.com commit -qm files && "
        "echo x >> d1/f1.txt && echo x >> d2/f2.txt && echo x >> d3/f3.txt && echo new > new.txt",
        w.string());
    // The empty path is kept in the static like a good one, so after a failure the later
    // benchmarks skip as well instead of building the repository again.
    if (std::system(setup.c_str()) != 0) return fs::path();
    // A first status fills git's index cache, as a person's repository has it.
    (void)std::system(fmt::format("cd '{}' && git status -s > /dev/null", w.string()).c_str());
    return w;
  }();
  return work;
}

void BM_GitState(benchmark::State& state) {
  const auto& work = repository();
  if (work.empty()) return state.SkipWithError("git could not make the repository");
  for (auto _ : state) {
    auto s = vok_desktop::git::state(work, CancelToken::never());
    if (!s || (*s)["files"].size() != 4) return state.SkipWithError("not the four changes");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_GitState)->Unit(benchmark::kMillisecond);

void BM_GitStatusPorcelainV2(benchmark::State& state) {
  const auto& work = repository();
  if (work.empty()) return state.SkipWithError("git could not make the repository");
  for (auto _ : state) {
    // Goes through the program's own git helper, so the cost of starting git is on both sides of
    // the ratio. The output is not parsed here, which leaves that work to show up in BM_GitState.
    auto out = vok_desktop::git::git(work, {"status", "--porcelain=v2"}, std::chrono::seconds(10),
                                     CancelToken::never());
    if (!out) return state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GitStatusPorcelainV2)->Unit(benchmark::kMillisecond);

void BM_GitStateServed(benchmark::State& state) {
  const auto& work = repository();
  if (work.empty()) return state.SkipWithError("git could not make the repository");
  Served served;
  if (!served.up()) return state.SkipWithError("build/default/src/vok-desktop did not serve");
  // The project the program opened by itself is pointed at the repository before the loop. Neither
  // answer is checked here; the count of four in the loop tells whether the folder took effect.
  const Value location = served.rpc("summary")["location"];
  served.rpc("project_folder", Value{{"id", location["project"]}, {"path", work.string()}});
  const Value params{
      {"ref", {{"location", location}, {"kind", "extension"}, {"id", "reduzuv.git_state"}}},
      {"operation", {{"kind", "extension"}, {"input", {{"name", "reduzuv.git_state"}}}}}};
  for (auto _ : state) {
    // Beyond BM_GitState this holds the HTTP round trip and the writing and parsing of the JSON on
    // both ends.
    const Value s = served.rpc("resource", params);
    if (!s.is_object() || s["files"].size() != 4)
      return state.SkipWithError("not the four changes");
  }
}
BENCHMARK(BM_GitStateServed)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A main of its own, since the ratios need the reporter after the run, when it has seen both
  // figures. The names given to ratio() are those of the benchmark functions, so renaming a
  // function means changing them here too.
  vok_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("250 events: calendar tool / plain GET", "BM_ListEventsTool",
                 "BM_ListEventsPlainGet");
  reporter.ratio("10,000 files: git state / git status --porcelain=v2", "BM_GitState",
                 "BM_GitStatusPorcelainV2");
  benchmark::Shutdown();
  return 0;
}
