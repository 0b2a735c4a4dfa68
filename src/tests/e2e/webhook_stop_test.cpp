// A webhook delivery through the real program, killed (SIGKILL) or stopped (SIGTERM) right
// after its 202: `vok-desktop --serve` with the scripted model, the automation "Hook digest"
// (a webhook trigger, an agent step that streams for a while, a result step) set up, verified
// and activated over "/rpc" as the page does, then one signed delivery. The run a 202 answered
// is in the store at the signal (admitted before the answer). After a kill the next start on
// the same store takes it up and finishes it once: one run of the automation, completed with the
// step's answer. A stop ends the run's driver, whose hold ends as any end does: the run is
// interrupted for the person, and the next start leaves it so. Either way the delivery is logged
// once and the same delivery again names that run.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "serve_process.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_host/webhook_signing.hpp"
#include "vok_orchestrate/automation/draft.hpp"
#include "vok_test/raw_sql.hpp"

namespace webhook_stop_test {

namespace fs = std::filesystem;
namespace automation = vok_orchestrate::automation;
using nlohmann::json;
using vok_desktop_e2e::Program;
using vok_desktop_e2e::rpc;
using vok_desktop_e2e::served;
using vok_desktop_e2e::Served;

// The mock model's script and delay, a short grace for the stop, and the sanitizers' options
// of the test run (so a report at the exit also fails the program's status).
std::vector<std::string> environment(const fs::path& script) {
  std::vector<std::string> env{"VOK_MOCK_SCRIPT=" + script.string(), "VOK_MOCK_DELAY_MS=20",
                               "VOK_STOP_GRACE_SECS=1"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(fmt::format("{}={}", name, value));
  return env;
}

struct Serving {
  Serving(const vok_test::TempDir& dir, const fs::path& store, const fs::path& script)
      : program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()}, environment(script)) {
    const std::string line = program.out_line();
    auto found = served(line);
    EXPECT_TRUE(found) << line << " / " << program.err_line();
    if (found) at = *found;
  }
  bool up() const { return at.port != 0; }
  // A resource operation of the current project; its answer's result (null on failure).
  json resource(const json& location, const std::string& kind, const json& input) const {
    const json answer = rpc(at.base, at.token, "resource",
                            {{"ref", {{"location", location}, {"kind", "project"}, {"id", ""}}},
                             {"operation", {{"kind", kind}, {"input", input}}}});
    EXPECT_EQ(answer.value("ok", false), true) << kind << ": " << answer.dump();
    return answer.value("result", json());
  }
  std::string rest_of_errors() {
    std::string out;
    for (std::string line = program.err_line(); !line.empty(); line = program.err_line())
      out += line + "\n";
    return out;
  }

  Program program;
  Served at;
};

// "Hook digest": a webhook's topic thought over by an agent step, whose answer is the result.
json hook_draft() {
  automation::Draft d;
  d.name = "Hook digest";
  d.trigger = automation::trigger::Webhook{};
  d.inputs = {automation::Input{.name = "topic", .port = automation::Port::text, .required = true}};
  d.steps = {
      automation::Step{.id = "think",
                       .name = "Think",
                       .action = automation::action::Agent{.prompt = "Think about the topic"}},
      automation::Step{
          .id = "post",
          .name = "Post",
          .action = automation::action::Result{
              .inputs = {automation::binding::Step{"think", automation::Port::text}}}}};
  auto value = vok_core::json::to_value(d);
  EXPECT_TRUE(value) << value.error().message();
  return value ? json::parse(value->dump()) : json();
}

// What the first program set up: the endpoint with its connection and secret.
struct Hook {
  json location;
  std::string automation;
  std::string endpoint;
  std::string connection;
  std::string secret;
};

Hook armed(const Serving& program) {
  Hook h;
  h.location = rpc(program.at.base, program.at.token, "summary")["result"]["location"];
  const json saved = program.resource(h.location, "automation_save",
                                      {{"request", "save-1"}, {"draft", hook_draft()}});
  h.automation = saved.value("automation", "");
  const json setup = program.resource(h.location, "webhook_setup",
                                      {{"base", program.at.base + "/"},
                                       {"automation", h.automation},
                                       {"expected", saved.value("revision", 0)},
                                       {"request", "hook-1"}});
  if (setup.is_null()) return h;
  h.endpoint = setup["endpoint"]["id"];
  h.connection = setup["receipt"]["connection"]["id"];
  h.secret = setup["secret"];
  program.resource(h.location, "webhook_probe",
                   {{"endpoint", h.endpoint}, {"connection", h.connection}});
  const json grant =
      program.resource(h.location, "automation_prepare",
                       {{"automation", h.automation}, {"expected", saved.value("revision", 0)}});
  program.resource(h.location, "automation_activate",
                   {{"automation", h.automation},
                    {"activation", grant.value("id", "")},
                    {"digest", grant.value("digest", "")}});
  // The endpoint is active from the millisecond the activation was made, and admits only
  // events stamped after it: a delivery signed in that same millisecond would be refused as
  // older than the activation. The deliveries here are stamped from the next one on.
  const auto activated = std::chrono::system_clock::now();
  while (std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()) <=
         std::chrono::floor<std::chrono::milliseconds>(activated))
    std::this_thread::yield();
  return h;
}

// One signed delivery of `event`; the answer.
vok_desktop_e2e::Reply deliver(const Served& at, const Hook& h, const std::string& event) {
  const std::string body = R"({"inputs":{"topic":{"kind":"text","value":"rain"}}})";
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const vok_host::webhook::Source source({.endpoint = h.endpoint,
                                          .connection = h.connection,
                                          .secret = h.secret,
                                          .account = "",
                                          .automation = h.automation,
                                          .now_ms = static_cast<std::uint64_t>(now)});
  std::vector<std::string> headers{"Content-Type: application/json"};
  for (const auto& [name, value] :
       vok_host::webhook::signed_headers(source, false, source.now_ms, event, body))
    headers.push_back(name + ": " + value);
  return vok_desktop_e2e::request("POST", at.base + "/webhooks/v1/" + h.endpoint, headers, body);
}

bool active(const json& run) {
  const std::string phase = run.value("phase", "");
  return phase == "pending" || phase == "running" || phase == "waiting_approval";
}

void stopped_after_the_answer(int sig) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  std::string words;
  for (int i = 0; i < 80; ++i) words += "thinking ";
  const fs::path script = dir.write("hook.json", R"([{"content":")" + words + R"(done."}])");
  Hook h;
  std::string run;
  {
    Serving first(dir, store, script);
    ASSERT_TRUE(first.up());
    h = armed(first);
    ASSERT_FALSE(h.secret.empty());
    const auto answer = deliver(first.at, h, "order-17");
    first.program.signal(sig);
    ASSERT_EQ(answer.status, 202) << answer.body;
    const json admitted = json::parse(answer.body, nullptr, false);
    run = admitted.value("run", "");
    EXPECT_EQ(admitted.value("duplicate", true), false) << answer.body;
    if (sig == SIGTERM) {
      const std::string errors = first.rest_of_errors();
      EXPECT_EQ(first.program.wait(), 0) << errors;
      for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
        EXPECT_EQ(errors.find(report), std::string::npos) << errors;
    } else {
      first.program.wait();
    }
  }
  ASSERT_FALSE(run.empty());
  // The answered run outlived the program.
  EXPECT_EQ(
      vok_test::query(
          store / "meta.db",
          "SELECT count(*) FROM records WHERE kind = 'automation_run' AND id = '" + run + "'"),
      std::vector<std::string>{"1"});
  // The signal came while its step streamed (for 1.6 s): after a kill the next start has its
  // rest to do; a stop gave the run up unconfirmed.
  EXPECT_EQ(vok_test::query(store / "meta.db",
                            "SELECT json_extract(json, '$.phase') FROM records WHERE kind = "
                            "'automation_run' AND id = '" +
                                run + "'"),
            std::vector<std::string>{sig == SIGKILL ? "running" : "interrupted"});
  if (sig == SIGTERM) {
    EXPECT_EQ(vok_test::query(store / "meta.db",
                              "SELECT json_extract(json, '$.error') FROM records WHERE kind = "
                              "'automation_run' AND id = '" +
                                  run + "'"),
              std::vector<std::string>{"The execution stopped before its result was confirmed"});
  }

  Serving again(dir, store, script);
  ASSERT_TRUE(again.up());
  json last;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    last = again.resource(h.location, "automation_execution", {{"run", run}});
    if (last.is_null() || !active(last)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A kill before the step made any call leaves nothing of what it did: the next start leaves
  // the run to the person, as one a stop interrupted.
  const bool before_any_call =
      vok_test::query(store / "meta.db", "SELECT count(*) FROM invocations") ==
      std::vector<std::string>{"0"};
  if (sig == SIGKILL && before_any_call && last.value("phase", "") == "interrupted") {
    EXPECT_TRUE(last.value("owner", json()).is_null()) << last.dump();
  } else if (sig == SIGKILL) {
    EXPECT_EQ(last.value("phase", ""), "completed") << last.dump();
    EXPECT_NE(last["output"].dump().find("done."), std::string::npos) << last.dump();
  } else {
    EXPECT_EQ(last.value("phase", ""), "interrupted") << last.dump();
    EXPECT_TRUE(last.value("owner", json()).is_null()) << last.dump();
  }
  const json history =
      again.resource(h.location, "automation_history", {{"automation", h.automation}});
  EXPECT_EQ(history.value("runs", json::array()).size(), 1u) << history.dump();
  const json log =
      again.resource(h.location, "webhook_get", {{"automation", h.automation}})["deliveries"];
  std::vector<std::string> states;
  for (const json& d : log) states.push_back(d.value("state", ""));
  EXPECT_EQ(states, (std::vector<std::string>{"preview", "admitted"})) << log.dump();
  // The same delivery again names the run it made.
  const auto repeated = deliver(again.at, h, "order-17");
  ASSERT_EQ(repeated.status, 202) << repeated.body;
  const json named = json::parse(repeated.body, nullptr, false);
  EXPECT_EQ(named.value("run", ""), run);
  EXPECT_EQ(named.value("duplicate", false), true);
}

TEST(WebhookStop, ARunAnsweredRightBeforeAKillIsTakenUpOnceAtTheNextStart) {
  stopped_after_the_answer(SIGKILL);
}

TEST(WebhookStop, ARunAnsweredRightBeforeAStopIsInterruptedForThePerson) {
  stopped_after_the_answer(SIGTERM);
}

}  // namespace webhook_stop_test
