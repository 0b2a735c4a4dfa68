// The project process service and its tool with real processes: a small loopback server that
// becomes ready by the address it prints and by its port, kept output, stopping a whole
// process group, the start-up sweep of groups a killed program left, listening ports, and the
// tool installer over an injected catalog. The person's shell is a fake `SHELL` script that
// sets the PATH its login files would.
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <thread>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/process/command.hpp"
#include "vok_proc/detail/helpers.hpp"
#include "vok_proc/install/installs.hpp"
#include "vok_proc/processes.hpp"
#include "vok_proc/tool.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/blob_resolver.hpp"
#include "vok_tools/run_ctx.hpp"

namespace vok_proc {
namespace {

using namespace detail;  // the service's helpers

using vok_core::json::Value;
using vok_os::sync::CancelToken;
using namespace std::chrono_literals;

// A Python server on loopback (a free port when `port` is 0); it prints its address unless
// `quiet`.
std::string server(bool quiet, int port = 0) {
  return fmt::format(
      "python3 -c \"import socket, time\n"
      "s = socket.socket(); s.bind(('127.0.0.1', {})); s.listen(4)\n{}"
      "time.sleep(120)\"",
      port, quiet ? "" : "print('Local: http://127.0.0.1:%d/' % s.getsockname()[1], flush=True)\n");
}

// Waits until no process of the group is left (killed members stay until the system reaps
// them, which some containers do slowly); false after 5 seconds.
bool group_gone(std::uint32_t group) {
  for (int i = 0; i < 2500 && group_alive(group); ++i) std::this_thread::sleep_for(2ms);
  return !group_alive(group);
}

// A loopback port nobody listens on now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Service {
  vok_test::TempDir dir;
  std::filesystem::path project = dir / "project";
  std::filesystem::path bin = dir / "login-bin";
  std::optional<Processes> processes;

  explicit Service(std::string catalog = "[]") {
    std::filesystem::create_directories(project / "web");
    std::filesystem::create_directories(bin);
    auto fake = dir.write("fake-shell",
                          "#!/bin/sh\nif [ \"$1\" = -i ]; then echo 'welcome'; export PATH=\"" +
                              bin.string() +
                              ":$HOME/bin:/usr/bin:/bin\"; shift 2; fi\nexec /bin/sh \"$@\"\n",
                          0755);
    processes = Processes::open_with(dir / "store/processes", shell::Shell(fake),
                                     VOK_MUST(install::Catalog::parse(catalog)));
    processes->set_stop_grace(500ms);
  }
  Processes& p() { return *processes; }
  Result<Info> start(std::string command, std::string folder = "",
                     std::optional<std::uint16_t> port = std::nullopt) {
    return p().start(project, Start{.command = std::move(command),
                                    .folder = std::move(folder),
                                    .open = std::nullopt,
                                    .port = port});
  }
};

struct NoBlobs final : vok_tools::BlobResolver {
  std::optional<std::filesystem::path> path(std::string_view) const override {
    return std::nullopt;
  }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(vok_tools::AdapterError::ArtifactNotFound{std::string(id)});
  }
};

TEST(ProjectProcesses, AServerIsReadyByThePrintedAddressAndItsOutputKept) {
  Service s;
  auto events = s.p().subscribe();
  NoBlobs blobs;
  tool::ProcessTool tool(s.p());
  auto out = tool.run(
      "process.start",
      Value{{"command", server(false)}, {"folder", "./web/"}, {"open", "/home"}, {"wait", 20}},
      vok_tools::RunCtx(blobs).with_workspace(s.project), CancelToken::never());
  ASSERT_TRUE(out) << out.error().message();
  const auto& r = out->output;
  EXPECT_EQ((*r)["state"], "ready") << vok_core::json::dump(r);
  EXPECT_EQ((*r)["folder"], "web");
  EXPECT_TRUE((*r)["url"].get<std::string>().starts_with("http://localhost:"));
  EXPECT_EQ((*r)["already_running"], false);
  EXPECT_TRUE((*r)["output"].get<std::string>().starts_with("Local: http://127.0.0.1:"));
  EXPECT_EQ(out->command, (std::vector<std::string>{(*r)["command"].get<std::string>()}));
  const auto port =
      static_cast<std::uint16_t>(std::stoi((*r)["url"].get<std::string>().substr(17)));

  // Events: started, the output, then changed with the page to open.
  std::vector<std::string> types;
  std::optional<std::string> open;
  while (types.empty() || types.back() != "changed") {
    auto e = events.recv_until(CancelToken::never(), vok_os::sync::Clock::now() + 10s);
    ASSERT_TRUE(e);
    auto v = to_json(*e);
    types.push_back(v["type"]);
    if (v.contains("open")) open = v["open"];
  }
  EXPECT_EQ(types.front(), "started");
  EXPECT_EQ(open, (*r)["url"].get<std::string>() + "home");

  // A second start of the same command answers the running one.
  auto again =
      tool.run("process.start", Value{{"command", server(false) + "  "}, {"folder", "web"}},
               vok_tools::RunCtx(blobs).with_workspace(s.project), CancelToken::never());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again->output)["id"], (*r)["id"]);
  EXPECT_EQ((*again->output)["already_running"], true);

  // Its port counts: it printed it and its group listens there.
  const auto serving = s.p().in(s.project).serving();
  ASSERT_TRUE(serving) << serving.error().message();
  EXPECT_EQ(*serving, (std::vector<std::uint16_t>{port}));
  EXPECT_EQ(s.p().in(s.dir / "elsewhere").serving().value(), std::vector<std::uint16_t>{});
  EXPECT_TRUE(std::filesystem::exists(s.dir / "store/processes/running.json"));

  auto listed = tool.run("process.list", Value{{"id", (*r)["id"]}}, vok_tools::RunCtx(blobs),
                         CancelToken::never());
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed->output)["output"].get<std::string>().starts_with("Local:"));
  auto stopped = tool.run("process.stop", Value{{"id", (*r)["id"]}}, vok_tools::RunCtx(blobs),
                          CancelToken::never());
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped->output)["state"], "stopped");
  EXPECT_FALSE(std::filesystem::exists(s.dir / "store/processes/running.json"));
  EXPECT_EQ(
      tool.run("process.stop", Value::object(), vok_tools::RunCtx(blobs), CancelToken::never())
          .error()
          .message(),
      "invalid input for `process.stop`: `id` is the process to stop (process.list)");
  EXPECT_EQ(
      tool.run("process.stop", Value{{"id", ""}}, vok_tools::RunCtx(blobs), CancelToken::never())
          .error()
          .message(),
      "invalid input for `process.stop`: there is no process ``");
}

// Python holds back what it prints into a pipe; the address of a server that does not flush
// still arrives as it is printed, and the wait ends there rather than at its end.
TEST(ProjectProcesses, AServerThatDoesNotFlushIsReadyByTheAddressItPrints) {
  Service s;
  NoBlobs blobs;
  tool::ProcessTool tool(s.p());
  const std::string command =
      "python3 -c \"import socket, time\n"
      "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(4)\n"
      "print('Serving on http://127.0.0.1:%d/' % s.getsockname()[1])\n"
      "time.sleep(600)\"";
  auto out = tool.run("process.start", Value{{"command", command}, {"wait", 300}},
                      vok_tools::RunCtx(blobs).with_workspace(s.project), CancelToken::never());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ((*out->output)["state"], "ready") << vok_core::json::dump(out->output);
  EXPECT_TRUE(
      (*out->output)["output"].get<std::string>().starts_with("Serving on http://127.0.0.1:"));
}

TEST(ProjectProcesses, AQuietServerIsReadyByItsPort) {
  Service s;
  const int port = free_port();
  auto started = s.start(server(true, port), "", static_cast<std::uint16_t>(port));
  ASSERT_TRUE(started) << started.error().message();
  auto ready = s.p().settle(started->id, 20s, CancelToken::never());
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->state, State::ready);
  EXPECT_EQ(ready->url, "http://localhost:" + std::to_string(port) + "/");
  // Ready by its port, its address is known: the port counts among those the project serves.
  EXPECT_EQ(s.p().in(s.project).serving().value(),
            (std::vector<std::uint16_t>{static_cast<std::uint16_t>(port)}));
}

// Of several processes with an address, the ports count where their own group listens: not a
// printed port nobody listens on, nor a process without an address.
TEST(ProjectProcesses, OnlyThePortsTheirOwnGroupsListenOnCount) {
  Service s;
  const int port = free_port();
  auto listening = s.start(server(true, port), "", static_cast<std::uint16_t>(port));
  ASSERT_TRUE(listening) << listening.error().message();
  ASSERT_EQ(s.p().settle(listening->id, 20s, CancelToken::never())->state, State::ready);
  auto claims = s.start(
      "python3 -c \"import time\nprint('Local: http://127.0.0.1:9/', flush=True)\n"
      "time.sleep(120)\"");
  ASSERT_TRUE(claims) << claims.error().message();
  // Its printed address is known once its output has come (it is never ready: nothing listens).
  for (int i = 0; i < 5000 && !s.p().get(claims->id)->url; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(s.p().get(claims->id)->url, "http://localhost:9/");
  ASSERT_TRUE(s.start("sleep 120"));
  const auto serving = s.p().in(s.project).serving();
  ASSERT_TRUE(serving) << serving.error().message();
  EXPECT_EQ(*serving, (std::vector<std::uint16_t>{static_cast<std::uint16_t>(port)}));
}

TEST(ProjectProcesses, StopEndsTheWholeGroupAndExitsAreKept) {
  Service s;
  // The command leaves a child in its group that ignores SIGTERM.
  auto started = s.start("sh -c 'trap \"\" TERM; sleep 300' & echo child; wait");
  ASSERT_TRUE(started);
  auto exited = s.start("echo out; echo err; exit 3");
  ASSERT_TRUE(exited);
  auto ended = s.p().wait_end(exited->id, 10s, CancelToken::never());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, State::exited);
  EXPECT_EQ(ended->code, 3);
  const auto text = s.p().output(exited->id, 100).value();
  EXPECT_NE(text.find("out\n"), std::string::npos);
  EXPECT_NE(text.find("err\n"), std::string::npos);
  EXPECT_EQ(s.p().output(exited->id, 3), "rr\n");

  const auto group = started->pid;
  EXPECT_TRUE(group_alive(group));
  auto stopped = s.p().stop(started->id);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, State::stopped);
  auto after = s.p().wait_end(started->id, 10s, CancelToken::never());
  EXPECT_TRUE(group_gone(group));
  EXPECT_EQ(after->state, State::stopped);  // the exit waiter leaves a stopped process stopped
  EXPECT_EQ(s.p().stop(exited->id)->state, State::exited);
  EXPECT_EQ(s.p().stop("p99"), std::nullopt);
  EXPECT_EQ(s.p().in(s.dir / "other").stop(exited->id), std::nullopt);

  auto list = s.p().list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, exited->id);  // both ended: newest first
}

// A process that ends on its own while a stop is on its way keeps its exit: the stop is held
// after it found the process until the process has exited.
TEST(ProjectProcesses, AnExitBeforeTheStopMarksItStaysAnExit) {
  Service s;
  const auto gate = s.project / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  auto started = s.start("cat gate > /dev/null; exit 4");
  ASSERT_TRUE(started);
  s.p().hold_for_test(Processes::Hold::stop_found, [&] {
    std::ofstream(gate) << "go";  // opens once the command reads the gate
    EXPECT_EQ(s.p().wait_end(started->id, 10s, CancelToken::never())->state, State::exited);
  });
  auto answer = s.p().stop(started->id);
  s.p().hold_for_test(Processes::Hold::stop_found, {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->state, State::exited);
  EXPECT_EQ(answer->code, 4);
  EXPECT_EQ(s.p().get(started->id)->state, State::exited);
}

TEST(ProjectProcesses, KeepsEightRunningAtMostAndTheEightLatestEnded) {
  Service s;
  std::vector<std::string> ended;
  for (int i = 0; i < 10; ++i) {
    auto started = s.start(fmt::format("echo run {}", i));
    ASSERT_TRUE(started);
    ended.push_back(started->id);
    ASSERT_EQ(s.p().wait_end(started->id, 10s, CancelToken::never())->state, State::exited);
  }
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(s.start(fmt::format("sleep 60 # {}", i)));
  // Starting the tenth removed the two oldest ended ones; the list holds the rest.
  EXPECT_EQ(s.p().get(ended[0]), std::nullopt);
  EXPECT_EQ(s.p().get(ended[1]), std::nullopt);
  EXPECT_TRUE(s.p().get(ended[9]).has_value());
  EXPECT_EQ(s.start("sleep 61").error().message(),
            "8 processes run already; stop one first (process.list)");
  EXPECT_TRUE(s.start("  sleep 60 # 3").has_value());  // a running twin is still answered
  // A big output keeps its newest 256 KiB.
  s.p().stop_all();
  EXPECT_FALSE(std::filesystem::exists(s.dir / "store/processes/running.json"));
  for (const auto& info : s.p().list()) EXPECT_NE(info.state, State::running) << info.id;
  auto loud = s.start("head -c 300000 /dev/zero | tr '\\0' x; printf end");
  ASSERT_TRUE(loud);
  (void)s.p().wait_end(loud->id, 10s, CancelToken::never());
  EXPECT_EQ(s.p().in(s.project).raw_output(loud->id)->size(), kOutputBytes);
  EXPECT_EQ(s.p().output(loud->id, 100), std::string(97, 'x') + "end");
  EXPECT_EQ(s.p().in(s.dir / "other").raw_output(loud->id), std::nullopt);
}

// Two starts at once with seven running: the first is kept right after the count let it
// through until the other has either passed the count too or been refused.
TEST(ProjectProcesses, TwoStartsAtOnceNeverRunMoreThanEight) {
  Service s;
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(s.start(fmt::format("sleep 60 # {}", i)));
  std::mutex m;
  std::condition_variable cv;
  int admitted = 0, refused = 0;
  s.p().hold_for_test(Processes::Hold::start_admitted, [&] {
    std::unique_lock lock(m);
    ++admitted;
    cv.notify_all();
    cv.wait(lock, [&] { return admitted + refused >= 2; });
  });
  std::vector<Result<Info>> answers(2, std::unexpected(ProcError{ProcError::NoCommand{}}));
  std::vector<std::thread> starts;
  for (int i = 0; i < 2; ++i)
    starts.emplace_back([&, i] {
      answers[i] = s.start(fmt::format("sleep 60 # late {}", i));
      if (!answers[i]) {
        std::lock_guard lock(m);
        ++refused;
        cv.notify_all();
      }
    });
  for (auto& t : starts) t.join();
  s.p().hold_for_test(Processes::Hold::start_admitted, {});
  std::size_t running = 0;
  for (const auto& info : s.p().list())
    running += info.state == State::running || info.state == State::ready;
  EXPECT_EQ(running, 8u);
  EXPECT_EQ(answers[0].has_value() + answers[1].has_value(), 1);
  for (const auto& answer : answers) {
    if (!answer) {
      EXPECT_EQ(answer.error().message(), "8 processes run already; stop one first (process.list)");
    }
  }
  // However many run, the refusal names the limit.
  EXPECT_EQ(s.start("sleep 61").error().message(),
            "8 processes run already; stop one first (process.list)");
  s.p().stop_all();
}

TEST(ProjectProcesses, RefusesBeforeAnythingStarts) {
  Service s(
      R"([{"id": "demo", "label": "Demo", "says": "", "programs": ["demo"], "install": []}])");
  EXPECT_EQ(s.start("   ").error().message(), "`command` is the command line to run");
  EXPECT_EQ(s.start("ls", "../").error().message(), "`..` is not a folder inside the project");
  EXPECT_EQ(s.start("demo --serve").error().message(),
            "`demo` is not installed on this computer. Call acquire_capability with need \"demo\": "
            "it asks the person to install it. Then start the process again.");
  s.p().installing().record_failure("demo", "it ended with exit 1.");
  EXPECT_NE(
      s.start("demo").error().message().find("VOK tried to install it and it failed: it ended "
                                             "with exit 1."),
      std::string::npos);
  EXPECT_NE(s.start("zig build").error().message().find("does not know how to install it"),
            std::string::npos);
  EXPECT_TRUE(s.p().list().empty());
  NoBlobs blobs;
  tool::ProcessTool tool(s.p());
  EXPECT_EQ(tool.run("process.start", Value{{"command", "open -a Safari"}},
                     vok_tools::RunCtx(blobs).with_workspace(s.project), CancelToken::never())
                .error()
                .message(),
            "invalid input for `process.start`: project processes do not open or control desktop "
            "apps; use the Computer capability");
  EXPECT_EQ(tool.run("process.start", Value{{"command", "ls"}}, vok_tools::RunCtx(blobs),
                     CancelToken::never())
                .error()
                .message(),
            "invalid input for `process.start`: there is no project folder to run in");
  EXPECT_EQ(
      tool.run("process.restart", Value::object(), vok_tools::RunCtx(blobs), CancelToken::never())
          .error()
          .message(),
      "unknown action: process.restart");
  EXPECT_EQ(vok_core::json::dump(tool.run("process.list", Value{{"id", 5}},
                                          vok_tools::RunCtx(blobs), CancelToken::never())
                                     ->output),
            R"({"processes":[]})");
}

TEST(ProjectProcesses, TheChildGetsTheLoginEnvironmentWithBrowserNone) {
  vok_test::EnvGuard env;
  env.set("VOK_SECRETS_KEY", "k").set("BROWSER", "firefox");
  Service s;
  auto started = s.start("echo \"[$PATH|$BROWSER|${VOK_SECRETS_KEY:-none}]\"");
  ASSERT_TRUE(started);
  (void)s.p().wait_end(started->id, 10s, CancelToken::never());
  EXPECT_EQ(s.p().output(started->id, 1000),
            "[" + s.bin.string() + ":" + std::getenv("HOME") + "/bin:/usr/bin:/bin|none|none]\n");
}

// Python runs unbuffered unless the person's own environment says otherwise.
TEST(ProjectProcesses, PythonRunsUnbufferedUnlessThePersonSetItOtherwise) {
  for (const char* own : {"", "0"}) {
    vok_test::EnvGuard env{"PYTHONUNBUFFERED"};
    if (*own)
      env.set("PYTHONUNBUFFERED", own);
    else
      env.unset("PYTHONUNBUFFERED");
    Service s;
    auto started = s.start("echo \"[${PYTHONUNBUFFERED-unset}]\"");
    ASSERT_TRUE(started);
    (void)s.p().wait_end(started->id, 10s, CancelToken::never());
    EXPECT_EQ(s.p().output(started->id, 1000), std::string("[") + (*own ? own : "1") + "]\n");
  }
}

TEST(ProjectProcesses, TheStartUpSweepEndsGroupsAKilledProgramLeft) {
  vok_test::TempDir dir;
  const auto folder = dir / "processes";
  std::filesystem::create_directories(folder);
  // What a killed program leaves: a running group and its record.
  auto cmd = vok_os::process::command("/bin/sh");
  cmd.args({"-c", "sleep 300 & sleep 300"});
  auto child = VOK_MUST(cmd.spawn());
  const auto pid = static_cast<std::uint32_t>(*child.id());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A reused pid is left alone: its start lies 10 seconds from the recorded one.
  auto other = vok_os::process::command("/bin/sh");
  other.args({"-c", "sleep 300"});
  auto bystander = VOK_MUST(other.spawn());
  const auto other_pid = static_cast<std::uint32_t>(*bystander.id());
  vok_test::write_file(
      folder / "running.json",
      fmt::format(R"([{{"pid": {}, "command": "dev", "started": {}, "recorded": 0}},
                                       {{"pid": {}, "command": "old", "started": {}, "recorded": 0}},
                                       {{"pid": 1, "command": "init", "started": 0, "recorded": 0}}])",
                  pid, now, other_pid, now - 10));
  {
    auto service = Processes::open_with(folder, shell::Shell("/bin/sh"), install::Catalog{});
    EXPECT_FALSE(std::filesystem::exists(folder / "running.json"));
    auto status = child.wait(CancelToken::never());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGKILL);
    EXPECT_TRUE(group_gone(pid));
    EXPECT_TRUE(group_alive(other_pid));
  }
  ::kill(-static_cast<pid_t>(other_pid), SIGKILL);
  (void)bystander.wait(CancelToken::never());

  // A record file that is not JSON is removed and nothing is killed.
  vok_test::write_file(folder / "running.json", "not json");
  auto service = Processes::open_with(folder, shell::Shell("/bin/sh"), install::Catalog{});
  EXPECT_FALSE(std::filesystem::exists(folder / "running.json"));
}

// A value the person's login files export as bytes that are not UTF-8 reaches a process the
// service starts as those bytes, through the real login shell.
TEST(ProjectProcesses, AStartedProcessSeesTheLoginEnvironmentsBytes) {
  vok_test::TempDir home;
  vok_test::EnvGuard env;
  env.set("HOME", home.path().string());
  home.write(".bash_profile", "export ODD_BYTES=\"$(printf 'caf\\351 \\377\\200=x')\"\n", 0644);
  vok_test::TempDir dir;
  std::filesystem::create_directories(dir / "project");
  auto service =
      Processes::open_with(dir / "store/processes", shell::Shell("/bin/bash"), install::Catalog{});
  auto started = service.start(dir / "project", Start{.command = "printf %s \"$ODD_BYTES\" > seen",
                                                      .folder = "",
                                                      .open = std::nullopt,
                                                      .port = std::nullopt});
  ASSERT_TRUE(started) << started.error().message();
  const auto ended = service.wait_end(started->id, 10s, CancelToken::never());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, State::exited);
  EXPECT_EQ(ended->code, 0);
  EXPECT_EQ(vok_test::read_file(dir / "project/seen"), "caf\xE9 \xFF\x80=x");
}

TEST(ProjectProcesses, TheEndOfTheServiceEndsWhatStillRuns) {
  std::uint32_t group = 0;
  vok_test::TempDir keep;
  {
    Service s;
    auto started = s.start("sleep 300");
    ASSERT_TRUE(started);
    group = started->pid;
    EXPECT_TRUE(group_alive(group));
    const auto record = vok_test::read_file(s.dir / "store/processes/running.json");
    EXPECT_TRUE(record.starts_with("[\n  {\n    \"pid\": " + std::to_string(group) + ",\n"))
        << record;
    EXPECT_FALSE(record.ends_with("\n"));
  }
  EXPECT_TRUE(group_gone(group));
}

TEST(ToolInstaller, InstallsThroughAProjectProcessAndRemembersAFailure) {
  vok_test::TempDir home;
  vok_test::EnvGuard env;
  env.set("HOME", home.path().string());
  Service s(R"([
    {"id": "demo", "label": "Demo", "says": "a demo", "programs": ["demo"],
     "install": [{"needs": "no-such-manager", "run": "never"},
                 {"needs": "sh", "run": "mkdir -p bin && printf '#!/bin/sh\\n' > bin/demo && chmod +x bin/demo"}]},
    {"id": "broken", "label": "Broken", "says": "", "programs": ["broken"],
     "install": [{"run": "echo boom; exit 3"}]},
    {"id": "nothing", "label": "Nothing", "says": "", "programs": ["nothing"], "install": []}
  ])");
  install::Installs installs(s.p(), 20s);
  const auto never = CancelToken::never();
  EXPECT_TRUE(installs.knows("the Demo tool"));
  EXPECT_FALSE(installs.knows("python"));
  EXPECT_EQ(installs.find("python", never), "no program VOK installs matches `python`.");
  const std::string way = "mkdir -p bin && printf '#!/bin/sh\\n' > bin/demo && chmod +x bin/demo";
  EXPECT_EQ(installs.find("demo", never),
            "Demo is not installed. acquire_capability with need \"demo\" asks the person to "
            "install it (`" +
                way + "`).");
  EXPECT_EQ(installs.propose("demo", never),
            "Installing Demo runs `" + way +
                "` on this computer, as the person, after they allow "
                "it. They can watch it in Processes.");
  EXPECT_EQ(installs.find("nothing", never),
            "Nothing is not installed, and this computer has no way VOK knows to install it.");
  EXPECT_EQ(installs.propose("nothing", never), "VOK has no way to install Nothing here.");
  EXPECT_TRUE(s.p().list().empty()) << "find and propose start nothing";
  EXPECT_EQ(installs.plan_for_command("FOO=1 demo --x")->tool.id, "demo");
  EXPECT_EQ(installs.plan_for_command("./bin/demo"), std::nullopt);

  EXPECT_EQ(installs.acquire("demo", false, never).message,
            "The person did not install Demo. Do what you can without it and say what is missing.");
  auto done = installs.acquire("demo", true, never);
  EXPECT_TRUE(done.acquired) << done.message;
  EXPECT_EQ(done.message, "Demo is installed. Start the process again.");
  EXPECT_TRUE(std::filesystem::exists(home / "bin/demo"));
  ASSERT_EQ(s.p().list().size(), 1u);  // the install ran as a listed project process
  EXPECT_EQ(s.p().list()[0].state, State::exited);
  auto again = installs.acquire("demo", false, never);  // installed: no consent needed
  EXPECT_TRUE(again.acquired);

  auto failed = installs.acquire("broken", true, never);
  EXPECT_FALSE(failed.acquired);
  EXPECT_EQ(failed.message,
            "Broken was not installed: it ended with exit 3. The end of its output:\nboom\n");
  EXPECT_EQ(s.p().installing().failure("broken"),
            "it ended with exit 3. The end of its output:\nboom\n");
  EXPECT_NE(s.start("broken").error().message().find("VOK tried to install it and it failed"),
            std::string::npos);
  EXPECT_EQ(installs.acquire("nothing", true, never).message,
            "VOK has no way to install Nothing on this computer (it needs pkexec with apt-get, npm "
            "or pipx). Tell the person what is missing.");
}

}  // namespace
}  // namespace vok_proc
