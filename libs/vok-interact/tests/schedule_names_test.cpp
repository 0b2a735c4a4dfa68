// The window's approval card of a schedule change names the schedule by its stored record,
// and only by a record that reads as a schedule record.
#include <gtest/gtest.h>

#include <fstream>

#include "../../vok-sdk/tests/sdk_fixtures.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_orchestrate/schedule/record.hpp"
#include "vok_runtime/approval/request.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/approval/channel.hpp"
#include "vok_turn/labels/labels.hpp"

namespace vok_interact::interaction {
namespace {

namespace json = vok_core::json;
using vok_orchestrate::schedule::ScheduleRecord;

// Three records go into the store and four ids are asked for. s-1 is whole, s-2 lacks fields, s-3
// has a rule of the wrong type and s-9 is never stored. The last three must give the same general
// wording, so a half-readable record never lends its objective to the card.
TEST(ScheduleNames, TheCardNamesOnlyAScheduleWhoseRecordReads) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  const auto script = root.path() / "script.json";
  std::ofstream(script) << vok_sdk::testing::script({});
  clean.env.set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_DELAY_MS", "0")
      .set("VOK_MOCK_SCRIPT", script.string());
  App app("VOK");
  // The store lives under the temporary root, so the records put below are the ones the window
  // reads.
  app.builder = vok_sdk::Vok::builder().store_root(root.path()).critic(false);
  auto opened = VOK_MUST(
      App::open(std::move(app), Start{}, vok_turn::approval::ChannelApprover::channel().first));
  // A reference into opened, which must therefore outlive each use of ix and store.
  Interaction& ix = opened.interaction;
  const auto& store = *ix.vok().engine()->store();

  vok_orchestrate::spec::TaskSpec task;
  task.objective = "water the plants";
  auto schedule =
      ScheduleRecord::create("p", "helper", task, vok_core::schedule::When{.at = "08:00"},
                             vok_core::schedule::Calendar::system());
  // The id is set by hand so that the record's own id agrees with the key it is stored under.
  schedule.id = "s-1";
  const auto written = json::to_value(schedule);
  ASSERT_TRUE(written);
  const json::Value& whole = *written;
  json::Value bad_rule = whole;
  bad_rule["id"] = "s-3";
  // A number where the rule has text such as "08:00". Everything else in this copy stays valid, so
  // the rule alone makes the record unreadable.
  bad_rule["when"] = json::Value{{"at", 8}};
  const struct {
    std::string id;
    json::Value record;
  } stored[] = {
      {"s-1", whole},
      // The id, the task's objective, a rule and its words, but no project, agent or creation.
      {"s-2", json::Value{{"id", "s-2"},
                          {"task", {{"objective", "feed the cat"}}},
                          {"when", {{"at", "08:00"}}},
                          {"says", "every day at 08:00"}}},
      {"s-3", bad_rule},
  };
  // The put has to succeed for the broken records too; otherwise s-2 and s-3 would only repeat the
  // missing-record case of s-9.
  for (const auto& s : stored)
    ASSERT_TRUE(store.records().put("orch_schedule", s.id, "p", s.record));

  // Builds the request by hand and asks for its line only. run_now gives the "run it now" ending,
  // so the name is the one part that varies between ids.
  const auto card = [&](std::string id) {
    vok_runtime::approval::ApprovalRequest request;
    request.action = "agents.schedule";
    request.input = json::Value{{"schedule", std::move(id)}, {"run_now", true}};
    return ix.views().wording().approval_line(request);
  };
  EXPECT_EQ(card("s-1"), "Change \"water the plants\" (" + schedule.says + "): run it now");
  for (const std::string id : {"s-2", "s-3", "s-9"})
    EXPECT_EQ(card(id), "Change a scheduled task: run it now") << id;
}

}  // namespace
}  // namespace vok_interact::interaction
