// What a task has already done, read from its recorded calls: the project's calls carried
// into a recovering attempt, and whether a call that must come first in a turn still does.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "test_driver.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_store/invocations.hpp"

namespace vok_orchestrate::testing {
namespace {

using record::ToolCallRecord;

// A stored call of project "p" made at `ms`.
std::string call_queries_call(const CoreFolder& folder, std::string action, std::int64_t ms) {
  // The caller's action is the only thing that varies between stored calls; the tier and the empty
  // arguments are the same for all.
  vok_core::Invocation call = vok_core::Invocation::create(action, vok_core::RiskTier::Mutate,
                                                           vok_core::json::Value::object());
  // Milliseconds become nanoseconds, so 10'000 ms is 10'000'000'000 ns. This has to come before
  // put, which is handed the call with its time.
  call.created_at = vok_core::time::DateTime::from_unix_nanos(ms * 1'000'000);
  auto put = folder.store->invocations().put("p", call);
  EXPECT_TRUE(put) << put.error().message();
  // The id lets a test list this stored call in a task's own records, which is how a task claims
  // it.
  return call.id.str();
}

record::TaskRecord call_queries_task(std::string id, std::string owner,
                                     std::optional<std::uint64_t> started,
                                     std::vector<ToolCallRecord> calls = {}) {
  record::TaskRecord t = core_task(std::move(id));
  t.owner = std::move(owner);
  // No value stands for a task that never started.
  t.started_ms = started;
  t.tool_calls = std::move(calls);
  return t;
}

ToolCallRecord call_queries_record(std::string action, std::optional<bool> ok,
                                   std::string invocation = "") {
  ToolCallRecord r;
  // Every record shares this id, so the cases below differ only in action, outcome and claimed
  // invocation.
  r.id = "c";
  r.action = std::move(action);
  r.ok = ok;
  r.invocation = std::move(invocation);
  return r;
}

std::vector<std::string> call_queries_ids(const std::vector<vok_core::Invocation>& calls) {
  std::vector<std::string> ids;
  for (const auto& c : calls) ids.push_back(c.id.str());
  return ids;
}

TEST(DoneBefore, TakesTheCallsSinceTheTaskStartedThatNoOtherTaskOfItsAgentClaims) {
  DrivenCore c;
  // One millisecond before t-1 starts, so it is left out; the next call, at exactly 10'000, is
  // kept. The start time itself counts as inside.
  const std::string early = call_queries_call(c.folder, "files.write", 9'999);
  const std::string at_start = call_queries_call(c.folder, "files.write", 10'000);
  const std::string by_sibling = call_queries_call(c.folder, "files.write", 10'001);
  const std::string by_other_agent = call_queries_call(c.folder, "files.write", 10'002);
  const std::string later = call_queries_call(c.folder, "shell.run", 20'000);

  c.add(call_queries_task("t-1", "writer", 10'000));
  // t-2 has the same owner as t-1, so the call it claims is taken off t-1's list. Its second
  // record names no invocation and takes nothing away.
  c.add(call_queries_task("t-2", "writer", 5'000,
                          {call_queries_record("files.write", true, by_sibling),
                           call_queries_record("files.read", true, "")}));
  // A claim by another agent's task doesn't count: by_other_agent stays in t-1's list.
  c.add(call_queries_task("t-3", "reviewer", 5'000,
                          {call_queries_record("files.write", true, by_other_agent)}));

  // The order is compared too: the calls are expected oldest first.
  EXPECT_EQ(call_queries_ids(c.core->turns().done_before("t-1", "p")),
            (std::vector<std::string>{at_start, by_other_agent, later}));
  (void)early;
}

TEST(DoneBefore, IsEmptyForATaskThatNeverStartedOrIsNotThere) {
  DrivenCore c;
  (void)call_queries_call(c.folder, "files.write", 10'000);
  // The store does hold a call at 10'000, so the empty answer comes from the missing start time
  // and not from an empty store.
  c.add(call_queries_task("t-1", "writer", std::nullopt));
  EXPECT_TRUE(c.core->turns().done_before("t-1", "p").empty());
  EXPECT_TRUE(c.core->turns().done_before("t-9", "p").empty());
  // Another project's calls are not this task's.
  c.add(call_queries_task("t-2", "writer", 1));
  // t-2 started at 1, well before the stored call, so only the project name can rule that call
  // out; the same question for "p" finds it.
  EXPECT_TRUE(c.core->turns().done_before("t-2", "q").empty());
  EXPECT_EQ(c.core->turns().done_before("t-2", "p").size(), 1u);
}

TEST(ReadBefore, SaysWhetherSomethingCameBeforeTheAction) {
  struct Case {
    std::string name;
    std::vector<ToolCallRecord> calls;
    bool before;
  };
  // One pending role.set is the call being asked about and doesn't count as coming before itself,
  // but a second pending one does. An earlier role.set counts unless it failed, and a groups.set
  // that succeeded doesn't count. A files.read counts even when it failed.
  const std::vector<Case> cases = {
      {"nothing yet", {}, false},
      {"only the call itself, pending", {call_queries_record("role.set", std::nullopt)}, false},
      {"role and groups only",
       {call_queries_record("groups.set", true), call_queries_record("role.set", std::nullopt)},
       false},
      {"a failed earlier call and the pending one",
       {call_queries_record("role.set", false), call_queries_record("role.set", std::nullopt)},
       false},
      {"an earlier call that did not fail",
       {call_queries_record("role.set", true), call_queries_record("role.set", std::nullopt)},
       true},
      {"two pending calls",
       {call_queries_record("role.set", std::nullopt),
        call_queries_record("role.set", std::nullopt)},
       true},
      {"another action first",
       {call_queries_record("files.read", true), call_queries_record("role.set", std::nullopt)},
       true},
      {"a failed other action first",
       {call_queries_record("files.read", false), call_queries_record("role.set", std::nullopt)},
       true},
  };
  for (const Case& k : cases) {
    // A fresh core for each case lets all of them use the id t-1 without seeing one another's
    // calls.
    DrivenCore c;
    c.add(call_queries_task("t-1", "writer", 1, k.calls));
    EXPECT_EQ(c.core->turns().read_before("t-1", "role.set"), k.before) << k.name;
  }
  DrivenCore c;
  // For an unknown task the answer is true, whereas a known task with no calls gives false.
  EXPECT_TRUE(c.core->turns().read_before("t-9", "role.set"));
}

}  // namespace
}  // namespace vok_orchestrate::testing
