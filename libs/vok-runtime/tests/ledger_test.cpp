// The store-backed ledger of model-session lanes on a real store folder: scopes from lane
// names, replacing saves, damaged records read as none, removal; a lost save is logged, a
// failed removal is not.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_fakes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/ledger/store_ledger.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_runtime::ledger {
namespace {

namespace json = vok_core::json;
using testing::StoreFolder;
using vok_model::session::LaneRecord;

// The vendor text is the same in every record; tests tell an old record from its replacement by
// model and calls.
LaneRecord lane_record(std::string model, std::uint64_t calls) {
  LaneRecord r;
  r.model = std::move(model);
  r.vendor = "vendor-session-1";
  r.calls = calls;
  return r;
}

// A record as its JSON text, for comparing; "none" for no record.
std::string text(const std::optional<LaneRecord>& r) {
  // Comparing text covers every member that is serialised and prints readably on failure. A
  // missing record becomes "none", so it shows up as a mismatch and is never dereferenced.
  return r ? VOK_MUST(json::to_text(*r)) : std::string("none");
}

TEST(StoreLedger, SavesLoadsAndScopesByTheFirstSegment) {
  StoreFolder folder;
  StoreLedger ledger(folder.store);
  EXPECT_FALSE(ledger.load("claude/main"));
  // The scope is the text before the first slash: the whole name when there is none, "claude" for
  // "claude/main/extra", and empty for "/lead". The three scopes differ, so each listing must hold
  // exactly one row.
  for (const auto& [lane, scope] : std::vector<std::pair<std::string, std::string>>{
           {"solo", "solo"}, {"claude/main/extra", "claude"}, {"/lead", ""}}) {
    ledger.save(lane, lane_record("m", 1));
    EXPECT_EQ(text(ledger.load(lane)), text(lane_record("m", 1))) << lane;
    const auto rows = VOK_MUST(folder.store->records().list(kVendorSessionKind, scope));
    EXPECT_EQ(rows.size(), 1u) << lane;
  }
  // Saving the same lane again must replace its row. A second row would make the listing below
  // return 2.
  ledger.save("solo", lane_record("m2", 7));
  EXPECT_EQ(text(ledger.load("solo")), text(lane_record("m2", 7)));
  EXPECT_EQ(
      VOK_MUST(folder.store->records().list(kVendorSessionKind, std::string_view("solo"))).size(),
      1u);
  ledger.remove("solo");
  EXPECT_FALSE(ledger.load("solo"));
  ledger.remove("never-saved");  // nothing to remove is not an error
}

TEST(StoreLedger, DamagedRecordReadsAsNone) {
  StoreFolder folder;
  StoreLedger ledger(folder.store);
  // This goes around the ledger to plant a record whose model is a number where text is expected.
  // Scope and id are both "lane" because the name has no slash, so the ledger looks in exactly
  // this place.
  VOK_MUST(
      folder.store->records().put(kVendorSessionKind, "lane", "lane", json::Value{{"model", 5}}));
  EXPECT_FALSE(ledger.load("lane"));
  // A damaged record must not block its lane: the next save overwrites it and loads normally.
  ledger.save("lane", lane_record("m", 2));
  EXPECT_EQ(text(ledger.load("lane")), text(lane_record("m", 2)));
}

TEST(StoreLedger, ALostSaveIsLoggedAndAFailedRemovalIsNot) {
  StoreFolder folder;
  StoreLedger ledger(folder.store);
  // This save has to come before the triggers, which would refuse it; it leaves the record that
  // the removal below fails to delete.
  ledger.save("claude/main", lane_record("m", 1));
  // Insert and update are both refused, so a save fails whichever statement it uses. ABORT undoes
  // the refused statement, so the stored row stays as it was.
  ASSERT_EQ(vok_test::run_sql(folder.dir.path() / "meta.db",
                              "CREATE TRIGGER refuse_insert BEFORE INSERT ON records "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                              "CREATE TRIGGER refuse_update BEFORE UPDATE ON records "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                              "CREATE TRIGGER refuse_delete BEFORE DELETE ON records "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
            "");
  // Capturing starts after the setup, so only the removal and the save below can add events.
  vok_os::log::Capture capture;
  ledger.remove("claude/main");
  EXPECT_EQ(text(ledger.load("claude/main")), text(lane_record("m", 1)));  // the old record
  EXPECT_TRUE(capture.events().empty());
  ledger.save("claude/main", lane_record("m", 2));
  // The list was empty after the failed removal, so the single event here comes from the save.
  // Neither call reports its failure to the caller.
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, vok_os::log::Level::warn);
  EXPECT_EQ(events[0].target, "vok_runtime::ledger");
  // Only the start of the message is pinned; the lane is checked as a separate field below.
  EXPECT_TRUE(events[0].message.starts_with("could not save vendor session state: "))
      << events[0].message;
  EXPECT_EQ(events[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"lane", "claude/main"}}));
}

}  // namespace
}  // namespace vok_runtime::ledger
