// A held chat whose holding runtime is stopped by SIGTERM or SIGKILL during its turn, then
// started again on the same store: the first message sent after the start is taken and
// answered. The holding runtime is this test program again in a process of its own (a host on
// a store that outlives it, which takes up what the earlier process left as it opens and only
// then serves on loopback, stopping on SIGTERM as the served program does); the side that
// shows the chat is the test itself, following it as "box". Then the
// other way round: the side that shows the chat is the process stopped and started again, and
// the holding runtime is the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "../../src/held/held.hpp"
#include "client.hpp"
#include "host_fixture.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_server/serve/stop_signal.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_host::testing::held_kill_e2e {
namespace {

namespace fs = std::filesystem;
namespace links = vok_interact::links;
namespace serve = vok_server::serve;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kStoreVariable = "VOK_HELD_KILL_STORE";
constexpr std::string_view kHereVariable = "VOK_HELD_KILL_HERE";
constexpr std::string_view kSaid = "held-child: ";
constexpr int kRounds = 4;  // for each signal
constexpr std::string_view kWrote = "I wrote the plan.";

// Points `followed` at the holder's port as "box" and waits until the link answers.
void follow(links::Links& followed, int port) {
  followed.set({links::Endpoint{.id = "box",
                                .address = "http://127.0.0.1:" + std::to_string(port),
                                .token = std::string(kToken)}});
  for (int i = 0; i < 1000 && followed.state("box") != links::State::Ok; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(followed.state("box"), links::State::Ok);
}

// The holding runtime's "chat_execution_mode" at `port`: the person where the chat runs
// chooses to be asked first. Answers the reply's body.
std::string ask_first(int port, const std::string& session) {
  const auto chosen = vok_server::testing::curl_request(
      {"POST",
       "http://127.0.0.1:" + std::to_string(port) + "/rpc",
       {"x-vok-token: " + std::string(kToken)},
       Json{{"method", "chat_execution_mode"},
            {"params", {{"session", session}, {"mode", "manual"}, {"revision", 0}}}}
           .dump(),
       {}});
  return chosen.body;
}

bool chosen_manual(const std::string& body) {
  const Json reply = Json::parse(body, nullptr, false);
  return reply.is_object() && reply.value("ok", false) &&
         reply["result"].value("execution_mode", "") == "manual";
}

// The holding runtime: a host on the store the environment names, with the file tool, whose
// orchestrators take up what an earlier process left while the application opens, as the
// served program's do; then served on loopback, and says "port <n>" once it serves. SIGTERM
// stops the host as the served program does (running turns stop at their next safe point),
// then the process ends.
TEST(HeldKillChild, HoldsChats) {
  const char* store = std::getenv(std::string(kStoreVariable).c_str());
  if (!store) GTEST_SKIP() << "run by HeldKill as the runtime that holds the chat";
  serve::watch_stop_signals();
  const fs::path root = store;
  vok_sdk::testing::CleanEnv clean;
  const fs::path script = root / "script.json";
  // Every message asks to write the plan, and every turn that wrote it says so: a message
  // after any number of starts gets the same two replies.
  std::ofstream(script) << vok_sdk::testing::script(
      {step("", call("files.write", Json{{"path", "plan.md"}, {"text", "# Plan\n"}})),
       R"({"when":{"after_tool":true},"content":")" + std::string(kWrote) + R"("})"});
  clean.mock_script(script);
  vok_interact::interaction::App app("VOK");
  app.builder = vok_sdk::Vok::builder().store_root(root).critic(false).features({.files = true});
  // The program's orchestrators (a chat of a project there is General work), and its start:
  // the project's newest conversation continued.
  app = std::move(app).with_orchestrate(
      std::make_shared<vok_orchestrate::core::ProjectOrchestratorFactory>());
  auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
  auto opened = vok_interact::interaction::App::open(
      std::move(app), vok_interact::interaction::Start{.resume_latest = true}, approver);
  ASSERT_TRUE(opened) << opened.error().chain();
  auto host = open_host(std::move(opened->interaction), std::move(rx), {});
  auto listener = serve::Listener::bind("127.0.0.1:0", false, true);
  ASSERT_TRUE(listener);
  serve::ServeOptions options;
  options.host = host->served();
  options.check = serve::FixedToken{std::string(kToken)};
  auto server = serve::ClientServer::start(std::move(*listener), std::move(options));
  ASSERT_TRUE(server) << server.error().message();
  std::cout << kSaid << "port " << server->port() << std::endl;
  if (serve::wait_for_stop_signal(vok_os::sync::CancelToken::never()) == serve::StopWait::signalled)
    (void)host->stop(2000, vok_os::sync::CancelToken::never());
  std::cout << kSaid << "stopped" << std::endl;
  std::_Exit(0);
}

// The side that holds a chat, as the job file in the environment says: a host on its store
// following "box" at the job's port. The first start makes the chat there and sends a
// message whose turn waits for the person; a start again opens the chat, sends the next
// message while that turn still waits, answers its question and says what the send
// answered, and the new turn waits for the person again. Then until it is stopped (SIGTERM
// stops the host first, as the served program does).
TEST(HeldKillChild, HoldsAChatThere) {
  const char* job_file = std::getenv(std::string(kHereVariable).c_str());
  if (!job_file) GTEST_SKIP() << "run by HeldKill as the side that holds the chat";
  serve::watch_stop_signals();
  Json job;
  std::ifstream(job_file) >> job;
  const fs::path root = job["store"].get<std::string>();
  fs::create_directories(root);
  vok_sdk::testing::CleanEnv clean;
  const fs::path script = root / "script.json";
  std::ofstream(script) << "[]";
  clean.mock_script(script);
  vok_interact::interaction::App app("VOK");
  app.builder = vok_sdk::Vok::builder().store_root(root).critic(false);
  auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
  auto opened = vok_interact::interaction::App::open(std::move(app), {}, approver);
  ASSERT_TRUE(opened) << opened.error().chain();
  auto followed = std::make_shared<links::Links>();
  opened->interaction.window().links = followed;
  auto host = open_host(std::move(opened->interaction), std::move(rx), {});
  follow(*followed, job["port"].get<int>());
  Subscriber seen(*host);
  std::string session;
  Json answered;  // the question of the turn cut off, once answered
  if (!job.contains("session")) {
    vok_core::Project project = vok_core::Project::create("Site", "");
    project.workspace = job["folder"].get<std::string>();
    ASSERT_TRUE(context(*host).engine->store()->projects().put(project));
    ASSERT_TRUE(call_host(*host, "open_project", Json{{"id", project.id.str()}}));
    auto made = call_host(*host, "new_session", Json{{"place", "box"}});
    ASSERT_TRUE(made) << made.error().chain();
    session = (*made)["session"]["id"];
    const std::string chosen = ask_first(job["port"].get<int>(), session);
    ASSERT_TRUE(chosen_manual(chosen)) << chosen;
    ASSERT_EQ(answer_of(*host, "send", Json{{"text", "Write the plan"}}), R"({"started":true})");
  } else {
    session = job["session"];
    // Once the relay's stream is open the chat is opened, and its reading brings the question
    // of the turn cut off.
    auto relay = held::watch_relay(context(*host), "box");
    while (!relay.ready.borrow_and_update())
      ASSERT_TRUE(relay.ready.changed(vok_os::sync::CancelToken::never()));
    ASSERT_TRUE(call_host(*host, "open_session", Json{{"id", session}}));
    for (int i = 0; i < 1000 && held::held_questions(context(*host)).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto open = held::held_questions(context(*host));
    ASSERT_EQ(open.size(), 1U);
    // While that turn waits there, a message is the holding runtime's to refuse: the chat
    // works there.
    std::cout << kSaid << "refused " << answer_of(*host, "send", Json{{"text", "Write it again"}})
              << std::endl;
    answered = open[0]["id"];
    EXPECT_EQ(answer_of(*host, "approve", Json{{"id", answered}, {"decision", "allow_once"}}),
              "{}");
    // Once its end came through the relay, the message is taken.
    seen.wait([&](const std::vector<Json>& events) {
      return std::ranges::any_of(events, [&](const Json& e) {
        return e.value("kind", "") == "turn_finished" && e.value("session", "") == session;
      });
    });
    std::cout << kSaid << "sent " << answer_of(*host, "send", Json{{"text", "Write it again"}})
              << std::endl;
  }
  // The new turn's own question.
  seen.wait([&](const std::vector<Json>& events) {
    return std::ranges::any_of(events, [&](const Json& e) {
      return e.value("kind", "") == "approval" && e.value("id", Json()) != answered;
    });
  });
  std::cout << kSaid << "asked " << session << std::endl;
  if (serve::wait_for_stop_signal(vok_os::sync::CancelToken::never()) == serve::StopWait::signalled)
    (void)host->stop(2000, vok_os::sync::CancelToken::never());
  std::_Exit(0);
}

// The holding runtime in its own process.
struct Holder {
  fs::path store;
  std::unique_ptr<vok_test::ChildProcess> process;

  // Starts it; answers its port, 0 when it did not start.
  int start() {
    vok_test::EnvGuard env;
    env.set(std::string(kStoreVariable), store.string());
    process = std::make_unique<vok_test::ChildProcess>(
        vok_test::beside_test("vok_host_e2e"),
        std::vector<std::string>{"--gtest_filter=HeldKillChild.HoldsChats"});
    for (std::string line = process->line(); !line.empty(); line = process->line())
      if (line.starts_with(kSaid)) return std::atoi(line.c_str() + kSaid.size() + 5);
    return 0;
  }
  void stop(int signal) {
    ::kill(process->pid(), signal);
    (void)process->finish();
    process.reset();
  }
};

// The events after the first `from` of those seen.
std::vector<Json> after(const std::vector<Json>& seen, std::size_t from) {
  return {seen.begin() + static_cast<std::ptrdiff_t>(std::min(from, seen.size())), seen.end()};
}

// The first event of `kind` in `events`, null when there is none.
Json first_of(const std::vector<Json>& events, std::string_view kind) {
  for (const auto& e : events)
    if (e.value("kind", "") == kind) return e;
  return nullptr;
}

// A turn that ended with the plan written.
bool wrote(const Json& e) {
  return e.value("kind", "") == "turn_finished" && e.value("ok", false) &&
         e.value("answer", "") == kWrote;
}

// This side, following the holding runtime as "box", with a chat of a project here made there.
struct HeldHere {
  vok_test::TempDir dir;
  std::shared_ptr<links::Links> followed = std::make_shared<links::Links>();
  HostFixture here{{}, {}, {}, true, [this](vok_interact::interaction::Interaction& ix) {
                     ix.window().links = followed;
                   }};
  Host& host = *here.host;
  Holder holder{.store = dir.path() / "there", .process = nullptr};

  // Starts the holding runtime, follows it and makes the chat there.
  void start() {
    fs::create_directories(holder.store);
    const int port = holder.start();
    ASSERT_GT(port, 0);
    follow(*followed, port);
    const fs::path folder = dir.path() / "site";
    fs::create_directories(folder);
    std::ofstream(folder / "notes.md") << "# Notes\n";
    ::chmod((folder / "notes.md").c_str(), 0644);
    vok_core::Project project = vok_core::Project::create("Site", "");
    project.workspace = fs::canonical(folder).string();
    ASSERT_TRUE(here.x().engine->store()->projects().put(project));
    ASSERT_TRUE(call_host(host, "open_project", Json{{"id", project.id.str()}}));
    auto made = call_host(host, "new_session", Json{{"place", "box"}});
    ASSERT_TRUE(made) << made.error().chain();
    const std::string chosen = ask_first(port, (*made)["session"]["id"]);
    ASSERT_TRUE(chosen_manual(chosen)) << chosen;
  }
  // Stops the holding runtime by `signal`, starts it again on its store and follows it.
  void restart(int signal) {
    holder.stop(signal);
    const int again = holder.start();
    ASSERT_GT(again, 0);
    follow(*followed, again);
  }
};

TEST(HeldKill, AMessageAfterTheHoldingRuntimeStoppedAndStartedAgainIsTaken) {
  HeldHere h;
  ASSERT_NO_FATAL_FAILURE(h.start());
  Host& host = h.host;

  Subscriber seen(host);
  // Sends a message, which must be taken, and waits until its turn asks to write the plan or
  // ends with it written (a turn that follows one cut off while it asked may not ask again).
  const auto send = [&] {
    const std::size_t from = seen.wait([](const auto&) { return true; }).size();
    ASSERT_EQ(answer_of(host, "send", Json{{"text", "Write the plan into plan.md"}}),
              R"({"started":true})");
    const auto since = after(seen.wait([&](const std::vector<Json>& events) {
      const auto since = after(events, from);
      return !first_of(since, "approval").is_null() || std::ranges::any_of(since, wrote);
    }),
                             from);
    ASSERT_TRUE(!first_of(since, "approval").is_null() || std::ranges::any_of(since, wrote))
        << Json(since).dump();
  };
  ASSERT_NO_FATAL_FAILURE(send());
  for (const int signal : {SIGTERM, SIGKILL}) {
    for (int round = 1; round <= kRounds; ++round) {
      SCOPED_TRACE(fmt::format("signal {} round {}", signal, round));
      // The turn there waits for its answer when the runtime is stopped.
      ASSERT_NO_FATAL_FAILURE(h.restart(signal));
      ASSERT_NO_FATAL_FAILURE(send());
    }
  }
  h.holder.stop(SIGKILL);
}

// The side that holds the chat stopped while the chat's turn there waits for the person, then
// started again: a message while that turn waits is refused there, and once the person
// answered it and its end came through the relay, the next message is taken.
TEST(HeldKill, AMessageAfterTheHoldingSideStoppedAndStartedAgainIsTaken) {
  vok_test::TempDir dir;
  // Every message asks to write the plan, and every turn that wrote it says so.
  HostFixture there({step("", call("files.write", Json{{"path", "plan.md"}, {"text", "# Plan\n"}})),
                     R"({"when":{"after_tool":true},"content":")" + std::string(kWrote) + R"("})"},
                    {}, [](vok_interact::interaction::App& app, const fs::path&) {
                      app.builder = std::move(*app.builder).features({.files = true});
                    });
  auto listener = serve::Listener::bind("127.0.0.1:0", false, true);
  ASSERT_TRUE(listener);
  serve::ServeOptions options;
  options.host = there.served;
  options.check = serve::FixedToken{std::string(kToken)};
  auto server = serve::ClientServer::start(std::move(*listener), std::move(options));
  ASSERT_TRUE(server) << server.error().message();

  const fs::path folder = dir.path() / "site";
  fs::create_directories(folder);
  std::ofstream(folder / "notes.md") << "# Notes\n";
  ::chmod((folder / "notes.md").c_str(), 0644);
  Json job{{"store", (dir.path() / "here").string()},
           {"port", server->port()},
           {"folder", fs::canonical(folder).string()}};
  const fs::path job_file = dir.path() / "here-job.json";
  std::unique_ptr<vok_test::ChildProcess> here;
  const auto start = [&] {
    std::ofstream(job_file) << job.dump();
    vok_test::EnvGuard env;
    env.set(std::string(kHereVariable), job_file.string());
    here = std::make_unique<vok_test::ChildProcess>(
        vok_test::beside_test("vok_host_e2e"),
        std::vector<std::string>{"--gtest_filter=HeldKillChild.HoldsAChatThere"});
  };
  const auto said = [&] {
    std::string told;  // what else it said, for the failure's message
    for (std::string line = here->line(); !line.empty(); line = here->line()) {
      if (line.starts_with(kSaid)) return line.substr(kSaid.size());
      if (line.find("Failure") != std::string::npos || line.find("Which is") != std::string::npos ||
          line.find("Expected") != std::string::npos || line.find("Actual") != std::string::npos)
        told += line + "\n";
    }
    return told;
  };
  start();
  const std::string asked = said();
  ASSERT_TRUE(asked.starts_with("asked ")) << asked;
  job["session"] = asked.substr(6);
  for (const int signal : {SIGTERM, SIGKILL}) {
    for (int round = 1; round <= kRounds; ++round) {
      SCOPED_TRACE(fmt::format("signal {} round {}", signal, round));
      ::kill(here->pid(), signal);
      (void)here->finish();
      start();
      EXPECT_EQ(said(), "refused box: the agent is already working");
      EXPECT_EQ(said(), R"(sent {"started":true})");
      EXPECT_EQ(said(), "asked " + job["session"].get<std::string>());
    }
  }
  ::kill(here->pid(), SIGKILL);
  (void)here->finish();
}

// The holding runtime stopped by SIGTERM and SIGKILL in turn at a moment of a running turn
// drawn at random (while the model streams, while the turn waits for the person, while the
// approved call runs or the answer streams, or just after the end), then started again:
// the next message, sent while the page reads the chat again, is taken and answered every
// time, whatever the interrupted turn left.
TEST(HeldKill, AMessageAfterAStopAtAnyMomentOfATurnIsTakenAndAnswered) {
  HeldHere h;
  ASSERT_NO_FATAL_FAILURE(h.start());
  Host& host = h.host;

  Subscriber seen(host);
  // Sends a message, which must be taken; answers the index of the first event after it.
  const auto send = [&] {
    const std::size_t from = seen.wait([](const auto&) { return true; }).size();
    EXPECT_EQ(answer_of(host, "send", Json{{"text", "Write the plan into plan.md"}}),
              R"({"started":true})");
    return from;
  };
  // Waits for the question of the turn begun after `from`, or for that turn's end with the
  // plan written (a turn that follows an interrupted one which wrote it already may not ask
  // again); answers the question when it came, and gives false when neither did.
  const auto approve = [&](std::size_t from) {
    const auto seen_now = seen.wait([&](const std::vector<Json>& events) {
      const auto since = after(events, from);
      return !first_of(since, "approval").is_null() || std::ranges::any_of(since, wrote);
    });
    const auto since = after(seen_now, from);
    const Json approval = first_of(since, "approval");
    if (approval.is_null()) return std::ranges::any_of(since, wrote);
    EXPECT_EQ(answer_of(host, "approve", Json{{"id", approval["id"]}, {"decision", "allow_once"}}),
              "{}");
    return true;
  };

  std::mt19937 draw(std::random_device{}());
  constexpr int kStops = 12;  // SIGTERM and SIGKILL in turn
  for (int stop = 0; stop < kStops; ++stop) {
    const int signal = stop % 2 == 0 ? SIGTERM : SIGKILL;
    const int moment = std::uniform_int_distribution<int>(0, 1)(draw);
    const int wait_ms = std::uniform_int_distribution<int>(0, moment == 0 ? 120 : 300)(draw);
    SCOPED_TRACE(fmt::format("stop {} by signal {}, {} ms {}", stop, signal, wait_ms,
                             moment == 0 ? "after the message" : "after the approval"));
    const std::size_t begun = send();
    if (moment == 1) {
      ASSERT_TRUE(approve(begun));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    ASSERT_NO_FATAL_FAILURE(h.restart(signal));

    // The page reads the chat again as the message goes, as a page that came back does.
    std::jthread read([&] { (void)call_host(host, "transcript", Json{{"limit", 30}}); });
    const std::size_t next = send();
    read.join();
    ASSERT_TRUE(approve(next))
        << Json(after(seen.wait([](const auto&) { return true; }), next)).dump();
    const auto done = seen.wait([&](const std::vector<Json>& events) {
      return std::ranges::any_of(after(events, next), wrote);
    });
    ASSERT_TRUE(std::ranges::any_of(after(done, next), wrote)) << Json(after(done, next)).dump();
  }
  // No stop, SIGTERM's either, ended a turn as the person's cancel does.
  for (const Json& e : seen.wait([](const auto&) { return true; }))
    EXPECT_FALSE(e.value("kind", "") == "turn_finished" && e.value("cancelled", false)) << e.dump();
  h.holder.stop(SIGKILL);
}

}  // namespace
}  // namespace vok_host::testing::held_kill_e2e
