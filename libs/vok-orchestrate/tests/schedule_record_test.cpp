// The schedule record: its JSON form (object and array, what a reader refuses), a new record,
// moving on to the next occurrence, the label of the next run, the control order (and the
// schedule table's kept order through its changes) and the state a schedule shows.
#include "vok_orchestrate/schedule/record.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <limits>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/core/schedule_table.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/schedule/receipt.hpp"

namespace vok_orchestrate::testing {
namespace {

namespace json = vok_core::json;
using schedule::Calendar;
using schedule::IfMissed;
using schedule::ScheduleRecord;
using schedule::ScheduleState;
using schedule::When;

// Monday 5 January 2026, 08:00 UTC.
constexpr std::int64_t kMondayEight = 1'767'600'000'000;
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kOneMinute = 60'000;

Calendar calendar_in(std::string_view zone, std::int64_t now = kMondayEight) {
  return {.now_ms = now, .local = vok_core::time::Zone::locate(zone)};
}

When daily_at(std::string at) {
  When w;
  w.at = std::move(at);
  return w;
}

When every(std::uint32_t minutes) {
  When w;
  w.every_minutes = minutes;
  return w;
}

ScheduleRecord fresh(When when, const Calendar& calendar = calendar_in("Europe/Paris")) {
  return ScheduleRecord::create("p", "writer", spec::TaskSpec("sum up notes/"), std::move(when),
                                calendar);
}

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

TEST(ScheduleRecordForm, NewRecordWritesTwentyKeysInFieldOrder) {
  const ScheduleRecord r = fresh(daily_at("09:00"));
  const auto value = json::to_value(r);
  ASSERT_TRUE(value);
  EXPECT_EQ(keys_of(*value), (std::vector<std::string>{"target",  "target_since_ms",
                                                       "version", "admission_failures",
                                                       "id",      "project",
                                                       "agent",   "task",
                                                       "when",    "says",
                                                       "next_ms", "created_ms",
                                                       "last_ms", "last_task",
                                                       "runs",    "skipped",
                                                       "missed",  "if_missed",
                                                       "retries", "failures"}));
  EXPECT_TRUE((*value)["target"].is_null());
  EXPECT_TRUE((*value)["last_task"].is_null());
  EXPECT_EQ((*value)["if_missed"], "once");
  // Every optional key comes back when set, and the whole record reads back equal.
  ScheduleRecord full = r;
  full.target = "a-1";
  full.admission_error = "busy";
  full.admission_slot_ms = 5;
  full.admission_retry_ms = 6;
  full.paused = true;
  full.overlap = true;
  full.own_agent = true;
  full.counted = "t-1";
  full.if_missed = IfMissed::skip;
  const auto written = json::to_value(full);
  ASSERT_TRUE(written);
  EXPECT_EQ(keys_of(*written).size(), 27u);
  const auto back = json::from_value<ScheduleRecord>(*written);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);
}

TEST(ScheduleRecordForm, ObjectWithRequiredKeysOnlyTakesTheDefaults) {
  const auto read = json::from_text<ScheduleRecord>(
      R"({"id":"s-1","project":"p","agent":"w","task":{"objective":"x"},"when":{"at":"09:00"},)"
      R"("created_ms":7,"extra":[1,2]})");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->retries, 2u);
  EXPECT_EQ(read->if_missed, IfMissed::once);
  EXPECT_EQ(read->says, "");
  EXPECT_FALSE(read->next_ms);
  EXPECT_EQ(read->version, 0u);
  EXPECT_FALSE(read->paused);
  EXPECT_FALSE(read->target);
  EXPECT_EQ(read->created_ms, 7u);
}

TEST(ScheduleRecordForm, ReaderRefusals) {
  const std::string base =
      R"("id":"s-1","project":"p","agent":"w","task":{"objective":"x"},"when":{},"created_ms":7)";
  struct Case {
    std::string text;
    std::string says;  // a part of the reader's message
  };
  const std::vector<Case> cases = {
      {"{" + base + R"(,"if_missed":"later"})", "later"},
      {"{" + base + R"(,"runs":1,"runs":2})", "duplicate field `runs`"},
      {R"({"project":"p","agent":"w","task":{"objective":"x"},"when":{},"created_ms":7})",
       "missing field `id`"},
      {"{" + base + R"(,"paused":"yes"})", "invalid type"},
      {R"("s-1")", "struct ScheduleRecord"},
  };
  for (const Case& c : cases) {
    const auto read = json::from_text<ScheduleRecord>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().message().find(c.says), std::string::npos)
        << c.text << ": " << read.error().message();
  }
  // The object form of a missed-run policy reads as its text.
  const auto object =
      json::from_text<ScheduleRecord>("{" + base + R"(,"if_missed":{"skip":null}})");
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(object->if_missed, IfMissed::skip);
}

TEST(ScheduleRecordForm, ArrayByPositionNeedsFifteenValuesAtLeastAndTwentySevenAtMost) {
  const std::string head =
      R"(null,0,0,null,null,0,null,"s-1","p","w",{"objective":"x"},{"at":"09:00"},"daily",null)";
  EXPECT_FALSE(json::from_text<ScheduleRecord>("[" + head + "]"));  // 14 values
  const auto fifteen = json::from_text<ScheduleRecord>("[" + head + ",7]");
  ASSERT_TRUE(fifteen) << fifteen.error().message();
  EXPECT_EQ(fifteen->created_ms, 7u);
  EXPECT_EQ(fifteen->retries, 2u);
  EXPECT_FALSE(fifteen->last_task);
  const std::string tail = R"(,7,null,null,0,0,0,false,"once",false,2,false,0,null)";
  const auto all = json::from_text<ScheduleRecord>("[" + head + tail + "]");  // 27 values
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_FALSE(json::from_text<ScheduleRecord>("[" + head + tail + ",1]"));  // 28 values
}

// The reader's exact words at each kind of fault, the nulls the optional values take, and a
// written record that reads back to the same bytes.
TEST(ScheduleRecordForm, TheReadersMessagesAndNullsAreExact) {
  const std::string base =
      R"("id":"s-1","project":"p","agent":"w","task":{"objective":"x"},"when":{},"created_ms":7)";
  const std::string head =
      R"(null,0,0,null,null,0,null,"s-1","p","w",{"objective":"x"},{"at":"09:00"},"",null,7)";
  const std::string full = "[" + head + R"(,null,null,0,0,0,false,"once",false,2,false,0,null)";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{" + base + R"(,"runs":null})", "invalid type: null, expected u32"},
      {"{" + base + R"(,"runs":-1})", "invalid value: integer `-1`, expected u32"},
      {"{" + base + R"(,"retries":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"{" + base + R"(,"paused":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"s-1","project":"p","agent":"w","task":{"objective":"x"},"when":{},"created_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"s-1","project":"p","agent":"w","task":{"objective":"x"},"when":{}})",
       "missing field `created_ms`"},
      {R"({"agent":"w","task":{"objective":"x"},"when":{},"created_ms":7})", "missing field `id`"},
      {R"(["x"])", "invalid length 7, expected struct ScheduleRecord with 27 elements"},
      {R"([null,0,0,null,null,0,null,"s-1","p","w",{"objective":"x"}])",
       "invalid length 11, expected struct ScheduleRecord with 27 elements"},
      {R"([null,0,0,null,null,0,null,"s-1","p","w",{"objective":"x"},{}])",
       "invalid length 14, expected struct ScheduleRecord with 27 elements"},
      {full + ",1]", "invalid length 28, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct ScheduleRecord"},
  };
  for (const Case& c : cases) {
    const auto read = json::from_value<ScheduleRecord>(VOK_MUST(json::parse(c.text)));
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), c.message) << c.text;
  }
  // The optional values read null as none; a none `admission_error` is left out again.
  const ScheduleRecord nulls = VOK_MUST(json::from_text<ScheduleRecord>(
      "{" + base +
      R"(,"next_ms":null,"admission_error":null,"target":null,"last_task":null,"counted":null})"));
  EXPECT_FALSE(nulls.next_ms);
  EXPECT_FALSE(nulls.admission_error);
  const std::string written = VOK_MUST(json::to_text(nulls));
  EXPECT_EQ(written.find("admission_error"), std::string::npos) << written;
  EXPECT_EQ(written.find("counted"), std::string::npos) << written;
  // Fifteen values take the defaults for the rest.
  const ScheduleRecord fifteen = VOK_MUST(json::from_text<ScheduleRecord>("[" + head + "]"));
  EXPECT_EQ(fifteen.retries, 2u);
  EXPECT_EQ(fifteen.if_missed, IfMissed::once);
  // Written, read back and written again: the same bytes; `paused` stands between `missed` and
  // `if_missed` while it is set, and is gone again once cleared.
  ScheduleRecord r = fresh(daily_at("09:00"));
  r.paused = true;
  const std::string once = VOK_MUST(json::to_text(r));
  EXPECT_NE(once.find(R"("missed":0,"paused":true,"if_missed":"once")"), std::string::npos) << once;
  EXPECT_EQ(VOK_MUST(json::to_text(VOK_MUST(json::from_text<ScheduleRecord>(once)))), once);
  r.paused = false;
  EXPECT_NE(VOK_MUST(json::to_text(r)).find(R"("missed":0,"if_missed":"once")"), std::string::npos);
}

// A manual run's receipt: its exact words, and the kind read from its unit map.
TEST(ScheduleRecordForm, AReceiptNeedsItsFiveKeysAndAKnownKind) {
  using schedule::ScheduleExecutionKind;
  using schedule::ScheduleRunReceipt;
  const auto error_of = [](std::string_view text) {
    const auto read = json::from_value<ScheduleRunReceipt>(VOK_MUST(json::parse(text)));
    return read ? std::string("(read)") : read.error().message();
  };
  EXPECT_EQ(error_of(R"({"schedule":"s","request":"k","execution":"t","created_ms":1})"),
            "missing field `kind`");
  EXPECT_EQ(error_of(R"(["s","k","t"])"),
            "invalid length 3, expected struct ScheduleRunReceipt with 5 elements");
  EXPECT_EQ(error_of(R"("s")"), "invalid type: string \"s\", expected struct ScheduleRunReceipt");
  EXPECT_EQ(
      error_of(R"({"schedule":"s","request":"k","execution":"t","kind":"run","created_ms":1})"),
      "unknown variant `run`, expected `task` or `automation`");
  EXPECT_EQ(error_of(R"({"schedule":"s","request":"k","execution":"t","kind":1,"created_ms":1})"),
            "invalid type: integer `1`, expected string or map");
  const ScheduleRunReceipt read = VOK_MUST(json::from_text<ScheduleRunReceipt>(
      R"({"note":1,"schedule":"s","request":"k","execution":"ar-1","kind":{"automation":null},)"
      R"("created_ms":1})"));
  EXPECT_EQ(read.kind, ScheduleExecutionKind::automation);
  EXPECT_EQ(
      VOK_MUST(json::to_text(read)),
      R"({"schedule":"s","request":"k","execution":"ar-1","kind":"automation","created_ms":1})");
}

TEST(ScheduleRecordMaking, NewRecordTakesTheComputersZoneUnlessItRepeatsByMinutes) {
  const ScheduleRecord daily = fresh(daily_at("09:00"));
  EXPECT_EQ(daily.when.tz, "Europe/Paris");
  EXPECT_EQ(daily.says, daily.when.describe());
  // 09:00 in Paris is 08:00 UTC in winter, which is now: the next one is tomorrow's.
  EXPECT_EQ(daily.next_ms, static_cast<std::uint64_t>(kMondayEight + 24 * kHourMs));
  EXPECT_EQ(daily.created_ms, static_cast<std::uint64_t>(kMondayEight));
  EXPECT_EQ(daily.retries, 2u);
  EXPECT_EQ(daily.id.size(), 10u);
  EXPECT_EQ(daily.id.substr(0, 2), "s-");
  EXPECT_EQ(daily.id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  EXPECT_FALSE(fresh(every(30)).when.tz);
}

TEST(ScheduleRecordMaking, AdvancePassesOverWhatFellDueUntilNow) {
  ScheduleRecord r = fresh(every(30), calendar_in("UTC"));
  const Calendar utc = calendar_in("UTC");
  const auto t0 = static_cast<std::uint64_t>(kMondayEight);
  // The next after the slot lies ahead: it is taken.
  r.advance(t0, t0 + 10 * kOneMinute, utc);
  EXPECT_EQ(r.next_ms, t0 + 30 * kOneMinute);
  // The one after the slot equals now: not taken, the next after now is.
  r.advance(t0, t0 + 30 * kOneMinute, utc);
  EXPECT_EQ(r.next_ms, t0 + 60 * kOneMinute);
  // Two hours off: one step to the first after now (an interval counts from it).
  r.advance(t0, t0 + 2 * kHourMs + kOneMinute, utc);
  EXPECT_EQ(r.next_ms, t0 + 2 * kHourMs + 31 * kOneMinute);
  // A one-off rule is spent after its occurrence, whatever the times.
  ScheduleRecord once = fresh(daily_at("09:00"));
  once.when.once = true;
  once.advance(0, 0, utc);
  EXPECT_FALSE(once.next_ms);
  EXPECT_TRUE(once.spent());
  EXPECT_FALSE(once.next_label(utc));
  // The largest interval puts the next run past every instant a label shows: no label, not an
  // empty one (which was shown as "next ").
  ScheduleRecord far = r;
  far.when = When{};
  far.when.every_minutes = std::numeric_limits<std::uint32_t>::max();
  far.advance(t0, t0, utc);
  ASSERT_TRUE(far.next_ms);
  EXPECT_EQ(far.next_label(utc), std::nullopt);
  // A paused schedule moved on keeps no next run.
  ScheduleRecord paused = r;
  paused.paused = true;
  paused.advance(t0, t0, utc);
  EXPECT_FALSE(paused.next_ms);
}

TEST(ScheduleRecordMaking, ControlOrderPutsNextRunsFirstThenByCreation) {
  auto make = [](std::string id, std::optional<std::uint64_t> next, std::uint64_t created) {
    ScheduleRecord r;
    r.id = std::move(id);
    r.next_ms = next;
    r.created_ms = created;
    return r;
  };
  std::vector<ScheduleRecord> list = {make("paused-late", std::nullopt, 9), make("later", 200, 1),
                                      make("paused-early", std::nullopt, 2), make("soon-b", 100, 5),
                                      make("soon-a", 100, 4)};
  schedule::sort_control_order(list);
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"soon-a", "soon-b", "later", "paused-early", "paused-late"}));
}

// The table's kept order is the control order of its list after every kind of change, ties
// (the same next run and creation) in the table's order; a listing copies the first few that a
// filter keeps and counts them all.
TEST(ScheduleRecordMaking, TheTableKeepsTheControlOrderThroughItsChanges) {
  auto make = [](std::string id, std::optional<std::uint64_t> next, std::uint64_t created) {
    ScheduleRecord r;
    r.agent = id.starts_with("a") ? "ann" : "bob";
    r.id = std::move(id);
    r.next_ms = next;
    r.created_ms = created;
    return r;
  };
  auto ids_of = [](const std::vector<ScheduleRecord>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.id);
    return out;
  };
  const core::LiveTable live;
  core::ScheduleTable table(live);
  const auto expect_sorted = [&](std::string_view after) {
    std::vector<ScheduleRecord> sorted = table.all();
    schedule::sort_control_order(sorted);
    EXPECT_EQ(ids_of(table.in_control_order()), ids_of(sorted)) << after;
    const auto listed = table.first_in_control_order(2, {});
    EXPECT_EQ(listed.count, sorted.size()) << after;
    sorted.resize(std::min<std::size_t>(2, sorted.size()));
    EXPECT_EQ(ids_of(listed.first), ids_of(sorted)) << after;
  };
  expect_sorted("empty");
  table.replace({make("a-tie-1", 100, 5), make("b-tie-2", 100, 5), make("a-none", std::nullopt, 1),
                 make("b-late", 300, 2), make("a-tie-0", 100, 5)},
                {});
  EXPECT_EQ(ids_of(table.in_control_order()),
            (std::vector<std::string>{"a-tie-1", "b-tie-2", "a-tie-0", "b-late", "a-none"}));
  expect_sorted("replace");
  table.put(make("b-late", 50, 2));  // moved on to the front
  expect_sorted("put of a changed one");
  EXPECT_EQ(table.in_control_order().front().id, "b-late");
  table.put(make("a-new", 100, 5));  // a tie after the others of its table place
  expect_sorted("put of a new one");
  EXPECT_EQ(ids_of(table.in_control_order())[4], "a-new");
  ASSERT_TRUE(table.erase("a-tie-1"));
  expect_sorted("erase");
  {
    auto section = table.lock();
    section.put(make("a-none", 10, 1));
  }
  expect_sorted("a section's put");
  EXPECT_EQ(table.in_control_order().front().id, "a-none");

  const auto anns =
      table.first_in_control_order(2, [](const ScheduleRecord& r) { return r.agent == "ann"; });
  EXPECT_EQ(anns.count, 3u);
  EXPECT_EQ(ids_of(anns.first), (std::vector<std::string>{"a-none", "a-tie-0"}));
  // The same through the agents' own lists: only their schedules, in the same order.
  const auto of_ann = table.first_in_control_order_of({"ann", "ann"}, 2, {});
  EXPECT_EQ(of_ann.count, anns.count);
  EXPECT_EQ(ids_of(of_ann.first), ids_of(anns.first));
  const auto of_both = table.first_in_control_order_of({"bob", "ann", "nobody"}, 10, {});
  EXPECT_EQ(ids_of(of_both.first), ids_of(table.in_control_order()));
  EXPECT_EQ(table
                .first_in_control_order_of({"bob"}, 10,
                                           [](const ScheduleRecord& r) { return r.id == "b-late"; })
                .count,
            1u);
  EXPECT_EQ(table.first_in_control_order(0, {}).count, table.size());
  EXPECT_TRUE(table.any([](const ScheduleRecord& r) { return r.id == "b-tie-2"; }));
  EXPECT_FALSE(table.any([](const ScheduleRecord& r) { return r.id == "a-tie-1"; }));
}

// A text kept by the table serves until any change of its entries: a put, a removal, a
// section's change or a new reading; a later text kept at the new count serves again.
TEST(ScheduleRecordMaking, TheTableKeepsATextUntilItsEntriesChange) {
  auto make = [](std::string id) {
    ScheduleRecord r;
    r.agent = "ann";
    r.id = std::move(id);
    r.next_ms = 100;
    return r;
  };
  const auto text_of = [](const ScheduleRecord& r) { return vok_core::json::to_value(r)->dump(); };
  const core::LiveTable live;
  core::ScheduleTable table(live);
  const auto keep_now = [&](const std::string& text) {
    table.keep("view", {.made_at = table.changes(), .text = text, .shown = {{"s-1", "3"}}});
  };
  EXPECT_FALSE(table.kept("view"));
  keep_now("first");
  ASSERT_TRUE(table.kept("view"));
  EXPECT_EQ(table.kept("view")->text, "first");
  EXPECT_EQ(table.kept("view")->shown,
            (std::vector<std::pair<std::string, std::string>>{{"s-1", "3"}}));
  EXPECT_FALSE(table.kept("another view"));
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"put", [&] { table.put(make("a-1")); }},
      {"put again", [&] { table.put(make("a-1")); }},
      {"erase", [&] { ASSERT_TRUE(table.erase("a-1")); }},
      {"section", [&] { table.lock().put(make("a-2")); }},
      {"replace", [&] { table.replace({make("a-3")}, {}); }},
      {"a new reading",
       [&] {
         EXPECT_TRUE(table.refresh({{"a-4", text_of(make("a-4"))}}).empty());
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    keep_now(name);
    ASSERT_TRUE(table.kept("view"));
    change();
    EXPECT_FALSE(table.kept("view"));
  }
  // Erasing what is not there, or reading what the table holds, changes nothing.
  keep_now("unchanged");
  EXPECT_FALSE(table.erase("nothing"));
  EXPECT_TRUE(table.refresh({{"a-4", text_of(make("a-4"))}}).empty());
  ASSERT_TRUE(table.kept("view"));
  EXPECT_EQ(table.kept("view")->text, "unchanged");
}

TEST(ScheduleRecordState, TaskScheduleShowsItsLatestTaskBeforeItsPause) {
  ScheduleRecord r;
  r.paused = true;
  record::TaskRecord t;
  struct Case {
    record::TaskState state;
    bool paused;
    ScheduleState shows;
  };
  using TS = record::TaskState;
  const std::vector<Case> cases = {
      {TS::Running, true, ScheduleState::running},
      {TS::Cancelled, true, ScheduleState::paused},
      {TS::Cancelled, false, ScheduleState::scheduled},
      {TS::Done, false, ScheduleState::succeeded},
      {TS::Failed, false, ScheduleState::failed},
      {TS::Failed, true, ScheduleState::paused},
  };
  for (const Case& c : cases) {
    r.paused = c.paused;
    t.state = c.state;
    EXPECT_EQ(schedule::task_schedule_state(r, &t), c.shows)
        << static_cast<int>(c.state) << " paused " << c.paused;
  }
  t.state = TS::Queued;
  t.retry_at_ms = 5;
  EXPECT_EQ(schedule::task_schedule_state(r, &t), ScheduleState::retrying);
  r.paused = false;
  EXPECT_EQ(schedule::task_schedule_state(r, nullptr), ScheduleState::scheduled);
  EXPECT_EQ(json::to_text(ScheduleState::retrying).value_or(""), R"("retrying")");
}

TEST(ScheduleRecordState, AutomationScheduleShowsItsRunsPhase) {
  ScheduleRecord r;
  r.target = "a-1";
  automation::Run run;
  using P = automation::RunPhase;
  run.phase = P::waiting_approval;
  r.paused = true;
  EXPECT_EQ(automation::schedule_state(r, &run), ScheduleState::asking);
  run.phase = P::completed;
  EXPECT_EQ(automation::schedule_state(r, &run), ScheduleState::paused);
  r.paused = false;
  EXPECT_EQ(automation::schedule_state(r, &run), ScheduleState::succeeded);
  run.phase = P::interrupted;
  EXPECT_EQ(automation::schedule_state(r, &run), ScheduleState::failed);
}

}  // namespace
}  // namespace vok_orchestrate::testing
