// What a project's agents can use and what a chat used, through the method "resource": the
// offered actions by name, the model back ends as "models" answers them, and the chat's usage;
// and "run_action", one action run through the engine's own path (its approval rule, its
// commit drained before the answer), answering its invocation record, which "invocation" then
// finds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "resource_team.hpp"
#include "vok_os/log.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_host::testing {
namespace {

// A ledger whose note is a change: it is written by the turn's commit, which the call's drain
// runs; reading and listing only read.
class Ledger final : public vok_tools::Adapter {
 public:
  std::string name() override { return "ledger"; }
  std::vector<vok_tools::ActionDescriptor> actions() override {
    return {vok_tools::ActionDescriptor::create("ledger.read", "reads the ledger",
                                                vok_core::RiskTier::Read),
            vok_tools::ActionDescriptor::create("ledger.note", "notes a line",
                                                vok_core::RiskTier::Mutate),
            vok_tools::ActionDescriptor::create("ledger.list", "lists the ledgers",
                                                vok_core::RiskTier::Observe),
            vok_tools::ActionDescriptor::create("ledger.wait", "waits until released",
                                                vok_core::RiskTier::Observe),
            vok_tools::ActionDescriptor::create("ledger.hold", "notes a line, then waits",
                                                vok_core::RiskTier::Mutate)};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override {
    if (action == "ledger.wait") {
      std::unique_lock lock(mutex);
      released.wait(lock, [this] { return open; });
    }
    if ((action == "ledger.note" || action == "ledger.hold") && ctx.commit_fence) {
      using HookResult = vok_tools::TurnLifecycle::Hook::result_type;
      auto commit = [this]() -> HookResult {
        ++committed;
        return {};
      };
      auto abort = [this]() -> HookResult {
        if (abort_fails)
          return std::unexpected(vok_tools::AdapterError::bad_input("ledger", "disk gone"));
        ++committed;
        return {};
      };
      (void)ctx.commit_fence->register_lifecycle(std::make_shared<vok_tools::TurnLifecycle>(
          vok_tools::TurnLifecycle{"ledger", [] { return HookResult(); }, abort, commit}));
    }
    if (action == "ledger.hold") {
      {
        std::lock_guard lock(mutex);
        holding = true;
      }
      released.notify_all();
      // Until the call is stopped; the line's commit is begun already.
      if (cancel.sleep_for(std::chrono::minutes(5)))
        return std::unexpected(vok_tools::AdapterError::Tool{"stopped before the line was noted"});
    }
    return vok_tools::ActionOutput(vok_tools::Value{{"text", "done"}});
  }
  // Waits until a "ledger.hold" runs.
  void wait_holding() {
    std::unique_lock lock(mutex);
    released.wait(lock, [this] { return holding; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    released.notify_all();
  }
  std::atomic<int> committed{0};
  // Whether letting a begun line go fails.
  std::atomic<bool> abort_fails{false};

 private:
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  bool holding = false;
};

struct LedgerHost : ResourceCalls<LedgerHost> {
  explicit LedgerHost(std::initializer_list<std::string> steps = {})
      : f(steps, {}, [this](vok_interact::interaction::App& app, const std::filesystem::path&) {
          app.builder = std::move(*app.builder).tool(ledger);
        }) {}
  ~LedgerHost() { ledger->release(); }
  std::shared_ptr<Ledger> ledger = std::make_shared<Ledger>();
  HostFixture f;
  HostFixture& fixture() { return f; }
};

TEST(CatalogKinds, ToolsComeByNameAndModelsAsTheModelsMethodAnswers) {
  LedgerHost r;
  const Json tools = r.ok("tools");
  ASSERT_FALSE(tools.empty());
  EXPECT_EQ(keys_of(tools[0]),
            (std::vector<std::string>{"name", "summary", "risk", "input_schema", "auto_eligible",
                                      "person_only", "ask_each_time"}));
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_TRUE(std::ranges::is_sorted(names)) << tools.dump();
  const auto list = std::ranges::find(names, "ledger.list");
  const auto note = std::ranges::find(names, "ledger.note");
  const auto read = std::ranges::find(names, "ledger.read");
  ASSERT_NE(read, names.end());
  EXPECT_LT(list, note);
  EXPECT_LT(note, read);
  EXPECT_EQ(tools[list - names.begin()]["risk"], "observe");

  const Json models = r.ok("models");
  auto method = call_host(r.host(), "models");
  ASSERT_TRUE(method) << method.error().chain();
  EXPECT_EQ(models, *method);
}

TEST(CatalogKinds, UsageIsTheChatsOnceItsTurnEnded) {
  LedgerHost r({step("", call("ledger.wait", Json::object())), step("Done.")});
  const Json before = r.ok("usage");
  EXPECT_EQ(keys_of(before), (std::vector<std::string>{"usage", "running"}));
  EXPECT_EQ(before["running"], false);
  EXPECT_EQ(before["usage"]["turns"], 0);
  Subscriber feed(r.host());
  ASSERT_TRUE(r.f.conv().turns().start("Wait for the ledger", true));
  EXPECT_EQ(r.error("usage"), "usage updates when this turn finishes");
  r.ledger->release();
  feed.wait_for_kind("turn_finished");
  const Json after = r.ok("usage");
  EXPECT_EQ(after["running"], false);
  EXPECT_EQ(after["usage"]["turns"], 1) << after.dump();
  Json elsewhere = r.ref();
  elsewhere["location"]["session"] = "";
  EXPECT_EQ(r.error("usage", nullptr, elsewhere), "the resource has no opening chat");
}

TEST(ActionKind, RunsAnActionThroughTheEnginesPathAndOnlyJsonTrueApproves) {
  LedgerHost r;
  const Json read = r.ok("run_action", Json{{"action", "ledger.read"}});
  EXPECT_EQ(read["action"], "ledger.read");
  EXPECT_EQ(read["status"], "ok") << read.dump();
  EXPECT_EQ(read["input"], nullptr);

  // A change in the manual chat's project waits for the person unless the call says it was
  // approved, and only JSON true says so.
  for (const Json& approved : {Json("true"), Json(1)}) {
    const Json asked =
        r.ok("run_action",
             Json{{"action", "ledger.note"}, {"input", {{"line", "a"}}}, {"approved", approved}});
    EXPECT_EQ(asked["status"], "pending_approval") << approved << " " << asked.dump();
  }
  EXPECT_EQ(r.ledger->committed.load(), 0);
  const Json noted =
      r.ok("run_action",
           Json{{"action", "ledger.note"}, {"input", {{"line", "a"}}}, {"approved", true}});
  EXPECT_EQ(noted["status"], "ok") << noted.dump();
  // The note's commit ran before the call answered.
  EXPECT_EQ(r.ledger->committed.load(), 1);

  const std::string id = noted["id"];
  EXPECT_EQ(r.ok("invocation", nullptr, r.ref("invocation", "inv:" + id)), noted);
  EXPECT_EQ(r.ok("invocation", nullptr, r.ref("invocation", id.substr(0, 8)))["id"], id);
  EXPECT_EQ(r.error("picture", nullptr, r.ref("picture", "inv:" + id)),
            "that picture is no longer available");
  EXPECT_EQ(r.error("run_action", Json{{"action", "no.such"}}), "unknown action: no.such");
  auto phone = r.op("run_action", Json{{"action", "ledger.read"}}, r.ref(), kTeamPhone);
  ASSERT_FALSE(phone);
  EXPECT_EQ(phone.error().message(), "a paired device may not run this resource operation");
}

// The caller stops waiting while the action runs: the action is told to stop and its call
// answers without waiting for the changes it began; those are finished on a thread of their own,
// which logs a finish that fails (nobody reads the call's answer any more).
TEST(ActionKind, AnActionAbandonedByItsCallerStopsAndItsBegunChangesAreFinishedBehindIt) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the finish fails" : "the finish succeeds");
    vok_os::log::Capture logged;
    LedgerHost r;
    r.ledger->abort_fails = fails;
    const Json params{
        {"ref", r.ref()},
        {"operation",
         Json{{"kind", "run_action"},
              {"input",
               Json{{"action", "ledger.hold"}, {"input", {{"line", "a"}}}, {"approved", true}}}}}};
    vok_os::sync::CancelToken stop;
    std::optional<Result<Value>> answer;
    std::thread caller([&] { answer = r.host().call(kOwner, "resource", params, stop); });
    r.ledger->wait_holding();
    EXPECT_EQ(r.ledger->committed.load(), 0);
    stop.cancel();
    caller.join();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error().chain();
    EXPECT_EQ((**answer)["action"], "ledger.hold");
    // The action saw the stop and failed with its own words; its record says so.
    EXPECT_EQ((**answer)["status"], "failed") << (**answer).dump();
    EXPECT_EQ((**answer)["error"], "tool error: stopped before the line was noted");
    const std::string id = (**answer)["id"];
    EXPECT_EQ(r.ok("invocation", nullptr, r.ref("invocation", id))["status"], "failed");

    // The begun change is finished (here: let go) behind the call, once.
    const auto drained = [&] {
      std::vector<vok_os::log::Event> out;
      for (auto& e : logged.events())
        if (e.message == "Could not drain an interrupted action request") out.push_back(e);
      return out;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline &&
           (fails ? drained().empty() : r.ledger->committed.load() == 0))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (fails) {
      const auto seen = drained();
      ASSERT_EQ(seen.size(), 1U);
      EXPECT_EQ(seen[0].level, vok_os::log::Level::error);
      ASSERT_EQ(seen[0].fields.size(), 1U);
      EXPECT_NE(seen[0].fields[0].second.find("disk gone"), std::string::npos);
    } else {
      EXPECT_EQ(r.ledger->committed.load(), 1);
      EXPECT_TRUE(drained().empty());
    }
  }
}

}  // namespace
}  // namespace vok_host::testing
