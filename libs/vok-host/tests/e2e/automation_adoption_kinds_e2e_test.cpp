// An older task schedule adopted through the method "resource": "automation_get" with
// "legacy_schedule" answers its projection, "automation_save" with "legacy" saves it as
// revision 1 carrying the task's policies (once per request key), and activation takes the
// schedule over for the automation; a schedule changed since the projection is refused.
#include <gtest/gtest.h>

#include "resource_team.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_orchestrate/schedule/record.hpp"
#include "vok_orchestrate/schedule/stored.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_host::testing {
namespace {

namespace orch = vok_orchestrate;

struct AdoptingTeam : ResourceTeam {
  // The agent is made first because the schedules built below name "writer".
  AdoptingTeam() { t.spawn(project(), "writer", "Writer"); }

  // Writes the whole record under its id, so a second put with the same id replaces the first. A
  // failed assertion here leaves only this helper, and the calling test runs on.
  void put(const orch::schedule::ScheduleRecord& s) {
    ASSERT_TRUE(t.store().records().transact(
        project(), [&](vok_store::records::RecordTransaction& tx) -> orch::Status {
          VOK_TRY(tx.put_record(orch::schedule::kScheduleKind, s.id,
                                VOK_MUST(vok_core::json::to_value(s))));
          return {};
        }));
  }
  // A task schedule of "writer" every hour, stored.
  orch::schedule::ScheduleRecord task_schedule(std::string objective) {
    orch::schedule::When every;
    every.every_minutes = 60;
    auto s = orch::schedule::ScheduleRecord::create(project(), "writer",
                                                    orch::spec::TaskSpec(std::move(objective)),
                                                    every, orch::schedule::Calendar::system());
    // The returned copy equals what was stored, so tests can compare ids, versions and retries
    // with it.
    put(s);
    return s;
  }
  // Reads through the orchestrator, not the store, and is empty when there is no such schedule.
  std::optional<orch::schedule::ScheduleRecord> stored(const std::string& id) {
    return orchestrator()->schedules().schedule_record(id);
  }
  // The save the editor sends for a projection.
  static Json adopting(std::string request, const Json& legacy) {
    // Everything about the schedule comes from the projection passed in, never from the store. An
    // old projection therefore sends an old version and digest, which is what lets the save notice
    // a change.
    return Json{{"request", std::move(request)},
                {"draft", legacy["draft"]},
                {"legacy", Json{{"schedule", legacy["schedule"]},
                                {"expected", legacy["version"]},
                                {"config", legacy["policies"]["source_digest"]}}}};
  }
};

TEST(AutomationAdoptionKinds, AScheduleIsProjectedSavedWithItsPoliciesAndTakenOverOnActivation) {
  AdoptingTeam r;
  const auto s = r.task_schedule("sum up notes/");
  const Json got = r.ok("automation_get", Json{{"legacy_schedule", s.id}, {"automation", "a-x"}});
  EXPECT_EQ(keys_of(got), (std::vector<std::string>{"legacy"}));
  const Json legacy = got["legacy"];
  EXPECT_EQ(keys_of(legacy),
            (std::vector<std::string>{"policies", "schedule", "version", "draft"}));
  EXPECT_EQ(legacy["schedule"], s.id);
  EXPECT_EQ(legacy["version"], s.version);
  EXPECT_EQ(legacy["policies"]["step"], "legacy-work");
  // Attempts count the first run as well as the retries, hence the added one.
  EXPECT_EQ(legacy["policies"]["max_attempts"], s.retries + 1);
  EXPECT_EQ(legacy["draft"]["steps"][0]["id"], "legacy-work");
  EXPECT_EQ(legacy["draft"]["name"], "sum up notes/");
  EXPECT_EQ(r.error("automation_get", Json{{"legacy_schedule", "s-missing"}}),
            "the schedule is unavailable");

  // Saved as revision 1 with the policies; the page's retry gives the same receipt.
  const Json receipt = r.ok("automation_save", AdoptingTeam::adopting("adopt-1", legacy));
  EXPECT_EQ(receipt["revision"], 1);
  // The repeated request key gives back the first receipt, and the single entry counted below
  // shows that no second automation was made.
  EXPECT_EQ(r.ok("automation_save", AdoptingTeam::adopting("adopt-1", legacy)), receipt);
  const std::string id = receipt["automation"];
  const Json entry = r.ok("automation_get", Json{{"automation", id}})["entry"];
  EXPECT_EQ(entry["revision"]["legacy"], legacy["policies"]);
  EXPECT_EQ(entry["revision"]["draft"], legacy["draft"]);
  // The definition names the schedule as soon as it is saved, before any grant exists.
  EXPECT_EQ(entry["definition"]["schedule"], s.id);
  EXPECT_EQ(r.ok("automations")["entries"].size(), 1U);

  // Activated: the schedule now starts the automation.
  const Json grant = r.ok("automation_prepare", Json{{"automation", id}, {"expected", 1}});
  const Json on =
      r.ok("automation_activate",
           Json{{"automation", id}, {"activation", grant["id"]}, {"digest", grant["digest"]}});
  EXPECT_EQ(on["schedule"], s.id);
  const auto taken = r.stored(s.id);
  ASSERT_TRUE(taken);
  // The schedule is taken over in place: it keeps its id and still has a next time, but its target
  // is now the automation.
  EXPECT_EQ(taken->target, id);
  EXPECT_TRUE(taken->next_ms);
  // The call that gave the projection at the start is now refused, so a schedule cannot be adopted
  // twice.
  EXPECT_EQ(r.error("automation_get", Json{{"legacy_schedule", s.id}}),
            "this schedule already runs an automation");
}

TEST(AutomationAdoptionKinds, AScheduleChangedAfterItsProjectionIsRefused) {
  AdoptingTeam r;
  auto s = r.task_schedule("sum up notes/");
  // The projection must be taken before the record changes, since the test depends on it being out
  // of date.
  const Json legacy = r.ok("automation_get", Json{{"legacy_schedule", s.id}})["legacy"];
  s.retries = 4;
  // The version is raised by hand because put writes the record as given. The old projection
  // expects one less than the stored version, so its save is refused.
  s.version += 1;
  r.put(s);
  EXPECT_EQ(r.error("automation_save", AdoptingTeam::adopting("adopt-1", legacy)),
            "the schedule changed; review it before saving");
  // The refused save left no automation behind, not even a partial one.
  EXPECT_EQ(r.ok("automations")["entries"].size(), 0U);
  // Projected again, it saves.
  const Json again = r.ok("automation_get", Json{{"legacy_schedule", s.id}})["legacy"];
  // The new projection reads the changed record: 4 retries and the first run make 5 attempts. The
  // save below uses a new request key, "adopt-2", and starts at revision 1.
  EXPECT_EQ(again["policies"]["max_attempts"], 5);
  EXPECT_EQ(r.ok("automation_save", AdoptingTeam::adopting("adopt-2", again))["revision"], 1);
}

}  // namespace
}  // namespace vok_host::testing
