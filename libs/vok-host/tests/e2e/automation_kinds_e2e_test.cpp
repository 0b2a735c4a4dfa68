// The automations through the method "resource": the list, one automation with its canvas and
// grant, its run history and one run, each list with its watch; a run started by hand with the
// begin, run and acknowledge steps and found again as the entry's pending and last start; the
// cancellation before and after admission; the readers' refusals; and what a paired device may
// do.
#include <gtest/gtest.h>

#include "../../../vok-orchestrate/tests/automation_fixture.hpp"
#include "resource_team.hpp"
#include "vok_host/resources.hpp"
#include "vok_orchestrate/orchestrator.hpp"

namespace vok_host::testing {
namespace {

namespace orch = vok_orchestrate;
namespace automation = vok_orchestrate::automation;

// Wednesday 7 January 2026, 09:00 UTC.
constexpr std::uint64_t kSaved = 1'767'776'400'000;

// A host whose project has the automation "a-echo" saved (revision 1, switched off: a manual
// start freezes its own choices) and, for the lists, "a-quiet" saved a minute earlier.
struct AutomatedTeam : ResourceTeam {
  AutomatedTeam() {
    (void)orchestrator();
    orch::testing::save_automation(t.store(), project(), "a-quiet", 1,
                                   orch::testing::result_draft(), false, kSaved - 60'000);
    orch::testing::save_automation(t.store(), project(), "a-echo", 1, orch::testing::result_draft(),
                                   false, kSaved);
  }
  Json start(std::string request, Json previous = nullptr) {
    return Json{{"previous", std::move(previous)},
                {"automation", "a-echo"},
                {"expected", 1},
                {"request", std::move(request)},
                {"inputs", Json{{"topic", Json{{"kind", "text"}, {"value", "rain"}}}}}};
  }
  std::size_t watches() {
    return t.f.resources()
        .subscribers()
        .aliases(vok_core::resource::ResourceKind::Project, project(), "orch")
        .size();
  }
  // The run once its phase is `phase`, read again on each of the orchestrator's events.
  Json run_when(orch::OrchEvents::Receiver& events, const std::string& run,
                std::string_view phase) {
    for (;;) {
      Json now = ok("automation_execution", Json{{"run", run}});
      if (now["phase"] == phase || ::testing::Test::HasFailure()) return now;
      if (!events.recv(vok_os::sync::CancelToken::never())) return now;
    }
  }
};

TEST(AutomationKinds, APageStartsARunByHandAndReadsItsStartRunAndHistory) {
  AutomatedTeam r;
  auto events = r.orchestrator()->subscribe();

  const Json page = r.ok("automations");
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"entries", "next"}));
  ASSERT_EQ(page["entries"].size(), 2U) << page.dump();
  EXPECT_EQ(page["entries"][0]["definition"]["id"], "a-echo");  // the latest change first
  EXPECT_EQ(keys_of(page["entries"][0]),
            (std::vector<std::string>{"active", "last_start", "pending_start",
                                      "webhook_availability", "definition", "revision"}));
  const Json got = r.ok("automation_get", Json{{"automation", "a-echo"}});
  EXPECT_EQ(keys_of(got), (std::vector<std::string>{"entry", "layout", "activation"}));
  EXPECT_EQ(got["entry"]["pending_start"], nullptr);
  EXPECT_EQ(got["layout"], (Json{{"version", 0}, {"positions", Json::object()}}));
  EXPECT_EQ(got["activation"], nullptr);
  EXPECT_EQ(r.ok("automation_history", Json{{"automation", "a-echo"}}),
            (Json{{"runs", Json::array()}, {"next", nullptr}}));
  // Each list filed the caller's watch of the project's orchestration events.
  EXPECT_EQ(r.watches(), 1U);

  // Begun: the start is the entry's pending one until it is acknowledged.
  const Json start = r.start("tap-1");
  EXPECT_EQ(r.ok("automation_begin_start", start), start);
  EXPECT_EQ(r.ok("automation_get", Json{{"automation", "a-echo"}})["entry"]["pending_start"],
            start);
  // Run: admitted and executed; the answer is the run as admitted.
  const Json admitted = r.ok("automation_run", start);
  const std::string run = admitted["id"];
  EXPECT_TRUE(run.starts_with("ar-")) << admitted.dump();
  EXPECT_EQ(admitted["phase"], "pending");
  EXPECT_EQ(admitted["origin"], (Json{{"kind", "manual"}, {"request", "tap-1"}}));
  const Json done = r.run_when(events, run, "completed");
  EXPECT_EQ(done["output"]["text"], "topic:\n\nrain");
  // The page sends the run again (a retry after a lost answer): the same run, not a second.
  EXPECT_EQ(r.ok("automation_run", start)["id"], run);
  EXPECT_EQ(r.ok("automation_start", Json{{"run", run}})["phase"], "completed");

  const Json receipt = r.ok("automation_acknowledge_start", start);
  EXPECT_EQ(receipt, (Json{{"request", start}, {"run", run}, {"work", admitted["work"]}}));
  EXPECT_EQ(r.ok("automation_acknowledge_start", start), receipt);
  const Json entry = r.ok("automation_get", Json{{"automation", "a-echo"}})["entry"];
  EXPECT_EQ(entry["pending_start"], nullptr);
  EXPECT_EQ(entry["last_start"], receipt);

  // A second start names the run the person saw last; the history pages newest first.
  const Json second = r.start("tap-2", run);
  const std::string next = r.ok("automation_run", second)["id"];
  (void)r.run_when(events, next, "completed");
  const Json history = r.ok("automation_history", Json{{"automation", "a-echo"}, {"limit", 1}});
  ASSERT_EQ(history["runs"].size(), 1U) << history.dump();
  EXPECT_EQ(history["runs"][0]["id"], next);
  EXPECT_EQ(keys_of(history["runs"][0]),
            (std::vector<std::string>{"id", "work", "conversation", "revision", "origin", "phase",
                                      "error", "created_ms", "updated_ms"}));
  ASSERT_TRUE(history["next"].is_string());
  const Json older =
      r.ok("automation_history",
           Json{{"automation", "a-echo"}, {"cursor", history["next"]}, {"limit", 1}});
  ASSERT_EQ(older["runs"].size(), 1U) << older.dump();
  EXPECT_EQ(older["runs"][0]["id"], run);
  EXPECT_EQ(older["next"], nullptr);
}

TEST(AutomationKinds, CancellingAStartAndTheReadersRefusals) {
  AutomatedTeam r;
  // Withdrawn before it ran: no run, and its key can never run afterwards.
  const Json start = r.start("tap-1");
  EXPECT_EQ(r.ok("automation_begin_start", start), start);
  Json withdrawal = start;
  withdrawal.erase("previous");
  EXPECT_EQ(r.ok("automation_cancel_start", withdrawal), (Json{{"run", nullptr}}));
  EXPECT_EQ(r.ok("automation_cancel_start", withdrawal), (Json{{"run", nullptr}}));
  EXPECT_EQ(r.error("automation_run", start),
            "review the current revision and use a new start request");
  // Withdrawn after it was admitted: the run is answered and acknowledged, not stopped.
  const Json admitted = r.ok("automation_run", r.start("tap-2"));
  Json late = r.start("tap-2");
  late.erase("previous");
  const Json cancelled = r.ok("automation_cancel_start", late);
  EXPECT_EQ(cancelled["run"]["id"], admitted["id"]);
  EXPECT_EQ(r.ok("automation_get", Json{{"automation", "a-echo"}})["entry"]["last_start"]["run"],
            admitted["id"]);

  // The input is one start record; the withdrawal names its revision.
  Json no_inputs = r.start("tap-3");
  no_inputs.erase("inputs");
  EXPECT_NE(r.error("automation_begin_start", no_inputs).find("inputs"), std::string::npos)
      << r.error("automation_begin_start", no_inputs);
  Json no_previous = r.start("tap-3", admitted["id"]);
  no_previous.erase("previous");
  EXPECT_EQ(r.error("automation_begin_start", no_previous),
            "another execution already started; reopen this automation to review its last run");
  for (const Json& expected : {Json(nullptr), Json("1"), Json(-1), Json(1.5)}) {
    Json asked = withdrawal;
    asked["expected"] = expected;
    EXPECT_EQ(r.error("automation_cancel_start", asked), "which revision?") << expected;
  }
  EXPECT_EQ(r.error("automation_get", Json{{"automation", "a-missing"}}),
            "the automation is unavailable");
  EXPECT_EQ(r.error("automation_history", Json{{"automation", "a-missing"}}),
            "the automation is unavailable");
  EXPECT_EQ(r.error("automation_execution", Json{{"run", "ar-missing"}}),
            "the automation execution is unavailable");
  EXPECT_EQ(r.error("automation_start", Json{{"run", "ar-missing"}}),
            "the automation execution is unavailable");
  // The page sizes: 0 counts as one, a size that is no count as the default.
  EXPECT_EQ(r.ok("automations", Json{{"limit", 0}})["entries"].size(), 1U);
  for (const Json& limit : {Json("1"), Json(-1), Json(500)})
    EXPECT_EQ(r.ok("automations", Json{{"limit", limit}})["entries"].size(), 2U) << limit;
}

// A run started by hand has no grant (each of its actions asks the person), so a paired device
// starts one as the page does.
TEST(AutomationKinds, APairedDeviceSeesTheAutomationsAndItsRunsAndStartsOneByHand) {
  AutomatedTeam r;
  const Json admitted = r.ok("automation_run", r.start("tap-1"));
  for (const auto& [kind, input] : std::vector<std::pair<std::string, Json>>{
           {"automations", nullptr},
           {"automation_get", Json{{"automation", "a-echo"}}},
           {"automation_history", Json{{"automation", "a-echo"}}},
           {"automation_execution", Json{{"run", admitted["id"]}}}}) {
    auto seen = r.op(kind, input, r.ref(), kTeamPhone);
    EXPECT_TRUE(seen) << kind << ": " << (seen ? "" : seen.error().message());
  }
  auto events = r.orchestrator()->subscribe();
  auto phone = [&](std::string_view kind, const Json& input) {
    auto answer = r.op(kind, input, r.ref(), kTeamPhone);
    EXPECT_TRUE(answer) << kind << ": " << (answer ? "" : answer.error().message());
    return answer ? *answer : Json();
  };
  // The owner's start acknowledged, then one of the device's own, begun, run and acknowledged.
  (void)r.run_when(events, admitted["id"], "completed");
  EXPECT_EQ(phone("automation_acknowledge_start", r.start("tap-1"))["run"], admitted["id"]);
  const Json start = r.start("tap-2", admitted["id"]);
  EXPECT_EQ(phone("automation_begin_start", start), start);
  const Json run = phone("automation_run", start);
  ASSERT_TRUE(run["id"].is_string()) << run.dump();
  EXPECT_NE(run["id"], admitted["id"]);
  (void)r.run_when(events, run["id"], "completed");
  EXPECT_EQ(phone("automation_start", Json{{"run", run["id"]}})["phase"], "completed");
  EXPECT_EQ(phone("automation_acknowledge_start", start)["run"], run["id"]);
  // A start begun and withdrawn by the device: no run.
  const Json third = r.start("tap-3", run["id"]);
  EXPECT_EQ(phone("automation_begin_start", third), third);
  Json withdrawal = third;
  withdrawal.erase("previous");
  EXPECT_EQ(phone("automation_cancel_start", withdrawal), (Json{{"run", nullptr}}));
}

}  // namespace
}  // namespace vok_host::testing
