// Orchestrator events: the envelope flattened with each kind's keys in order, the reader's
// messages (envelope, tag by name or index, payloads), what the log keeps, which events a
// task's trace takes, and events read back from a real store's log with the row's number.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_orchestrate/event/event_log.hpp"
#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_os/log.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_orchestrate::event {
namespace {

using testing::compact;
using testing::from_json;
using testing::text_error;
using testing::value_error;
namespace json = vok_core::json;

OrchEvent ev(EventKind k) {
  return OrchEvent{0, 1, "p", std::move(k)};
}

TEST(OrchEventJson, GoldenForms) {
  struct Case {
    EventKind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {kind::TaskQueued{"t1", "continues after a restart"},
       R"({"seq":0,"at_ms":1,"project":"p","type":"task_queued","task":"t1",)"
       R"("reason":"continues after a restart"})"},
      {kind::TaskCreated{"t1", "writer", record::Origin::external(), std::nullopt, "o", {}},
       R"({"seq":0,"at_ms":1,"project":"p","type":"task_created","task":"t1","owner":"writer",)"
       R"("origin":{"by":"external"},"parent":null,"objective":"o","after":[]})"},
      {kind::Automation{"a1", std::nullopt},
       R"({"seq":0,"at_ms":1,"project":"p","type":"automation","automation":"a1","run":null})"},
      {kind::Message{"a", "b", std::nullopt, "hi", true, std::nullopt},
       R"({"seq":0,"at_ms":1,"project":"p","type":"message","from":"a","to":"b","task":null,)"
       R"("text":"hi","delivered":true})"},
      {kind::Message{"a", "b", "t", "hi", false, "th"},
       R"({"seq":0,"at_ms":1,"project":"p","type":"message","from":"a","to":"b","task":"t",)"
       R"("text":"hi","delivered":false,"thread":"th"})"},
      {kind::TaskFinished{"t1", record::TaskState::Failed, std::nullopt, "e", {}, 9},
       R"({"seq":0,"at_ms":1,"project":"p","type":"task_finished","task":"t1","state":"failed",)"
       R"("result":null,"error":"e","usage":{"prompt_tokens":0,"completion_tokens":0,)"
       R"("cached_tokens":0,"model_calls":0,"tool_calls":0,"steps":0,"measured":true},)"
       R"("run_ms":9})"},
      {kind::Delegated{"lead", "t0", "writer", "t1"},
       R"({"seq":0,"at_ms":1,"project":"p","type":"delegated","from_agent":"lead",)"
       R"("from_task":"t0","to_agent":"writer","task":"t1"})"},
      {kind::Unscheduled{"s1", "", ""},
       R"({"seq":0,"at_ms":1,"project":"p","type":"unscheduled","schedule":"s1","agent":"",)"
       R"("says":""})"},
      {kind::Group{"g1"}, R"({"seq":0,"at_ms":1,"project":"p","type":"group","group":"g1"})"},
  };
  for (const Case& c : cases) {
    const OrchEvent e = ev(c.kind);
    EXPECT_EQ(compact(e), c.text);
    const OrchEvent back = *from_json<OrchEvent>(c.text);
    EXPECT_EQ(compact(back), c.text);
    EXPECT_EQ(back.kind.index(), c.kind.index());
  }
  EXPECT_EQ(compact(std::vector<OrchEvent>{}), "[]");
}

TEST(OrchEventJson, EveryKindRoundTrips) {
  vok_runtime::events::HarnessEvent step;
  step.kind = vok_runtime::events::HarnessEvent::Step{3};
  vok_model::session::SessionEvent session;
  session.lane = "p/writer";
  session.kind = vok_model::session::SessionEvent::Failed{"gone"};
  board::WorkItem item = board::WorkItem::make("p", "b-1", "user", "title");
  board::Board b = board::Board::make("p", "user", "goal", std::nullopt);
  vok_runtime::session::Post post = vok_runtime::session::Post::create("writer", "t", "text", true);
  const std::vector<EventKind> kinds = {
      kind::Automation{"a", "r"},
      kind::AgentSpawned{"w", "lead", "m"},
      kind::AgentState{"w", record::AgentState::Waiting},
      kind::TaskCreated{"t", "w", record::Origin::by_agent("lead", "t0"), "t0", "o", {"t9"}},
      kind::TaskQueued{"t", "retry"},
      kind::TaskStarted{"t", "w", 1, "m", 40},
      kind::Delegated{"a", "t0", "b", "t1"},
      kind::TaskWaiting{"t", {"t1", "@answer"}},
      kind::TaskResumed{"t"},
      kind::Asked{"t", "w", "q-0123abcd", "write a.txt"},
      kind::Answered{"t", "q-0123abcd", record::ApprovalDecision::AllowSession},
      kind::Message{"a", "b", "t", "hi", true, std::nullopt},
      kind::RulesApplied{"t", {vok_core::rules::RuleRef{"style", 2, "r1"}}, 3},
      kind::Agent{"t", "w", step},
      kind::Session{"w", session},
      kind::ArtifactProduced{"t", "w", record::ArtifactRef{"id", "n", "text"}},
      kind::TaskRetry{"t", 2, "boom", 1000},
      kind::BudgetExceeded{"t", "tokens: 1200 of 1100"},
      kind::TaskFinished{"t", record::TaskState::Done, "ok", std::nullopt, {}, 5},
      kind::Scheduled{"s", "w", "o", "every day at 09:00"},
      kind::Work{item, "user"},
      kind::WorkRemoved{"w-1", "title"},
      kind::Board{b, "chat"},
      kind::BoardRemoved{"b-1", "goal"},
      kind::Posted{"s-1", "t", post},
      kind::ScheduleChanged{"s", "w", "every day", true},
      kind::Group{"g"},
      kind::Unscheduled{"s", "w", "every day"},
  };
  ASSERT_EQ(kinds.size(), 28u);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    ASSERT_EQ(kinds[i].index(), i);
    const std::string text = compact(ev(kinds[i]));
    const auto back = from_json<OrchEvent>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(compact(*back), text);
    // The index reads in place of the tag.
    json::Value by_index = *json::parse(text);
    by_index["type"] = i;
    EXPECT_EQ(compact(*from_json<OrchEvent>(json::dump(by_index))), text);
  }
}

TEST(OrchEventJson, ReaderMessages) {
  const std::string_view tags =
      "`automation`, `agent_spawned`, `agent_state`, `task_created`, `task_queued`, "
      "`task_started`, `delegated`, `task_waiting`, `task_resumed`, `asked`, `answered`, "
      "`message`, `rules_applied`, `agent`, `session`, `artifact_produced`, `task_retry`, "
      "`budget_exceeded`, `task_finished`, `scheduled`, `work`, `work_removed`, `board`, "
      "`board_removed`, `posted`, `schedule_changed`, `group`, `unscheduled`";
  const std::string head = R"({"seq":7,"at_ms":1,"project":"p",)";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"[]", "invalid type: sequence, expected struct OrchEvent"},
      {R"({"at_ms":1,"project":"p","type":"task_resumed","task":"t"})", "missing field `seq`"},
      {R"({"seq":"1","type":"x"})", R"(invalid type: string "1", expected u64)"},
      {R"({"seq":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"seq":1,"at_ms":1})", "missing field `project`"},
      {head + R"("task":"t"})", "missing field `type`"},
      {head + R"("type":"nope"})", "unknown variant `nope`, expected one of " + std::string(tags)},
      {head + R"("type":28})", "invalid value: integer `28`, expected variant index 0 <= i < 28"},
      {head + R"("type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {head + R"("type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {head + R"("type":"task_created","task":"t","owner":"w","origin":{"by":"external"},)"
              R"("objective":"o"})",
       "missing field `after`"},
      {head + R"("type":"task_created","task":"t","owner":"w","origin":{"by":"external"},)"
              R"("objective":"o","after":null})",
       "invalid type: null, expected a sequence"},
      {head + R"("type":"task_created","task":"t","owner":"w","origin":{"by":"task"},)"
              R"("objective":"o","after":[]})",
       "unknown variant `task`, expected `external` or `agent`"},
      {head + R"("type":"task_finished","task":"t","state":"done","run_ms":1})",
       "missing field `usage`"},
      {head + R"("type":"task_finished","task":"t","state":"Done","usage":{},"run_ms":1})",
       "unknown variant `Done`, expected one of `pending`, `queued`, `running`, `waiting`, "
       "`suspended`, `done`, `failed`, `cancelled`"},
      {head + R"("type":"task_started","task":"t","agent":"a","attempt":4294967296,)"
              R"("model":"m","brief_tokens":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {head + R"("type":"task_started","task":"t","agent":"a","attempt":1.5,"model":"m",)"
              R"("brief_tokens":1})",
       "invalid type: floating point `1.5`, expected u32"},
      {head + R"("type":"task_retry","attempt":1,"delay_ms":5})", "missing field `task`"},
      {head + R"("type":"task_retry","attempt":"x","delay_ms":5})",
       R"(invalid type: string "x", expected u32)"},
      {head + R"("type":"answered","task":"t","question":"q","decision":"ask"})",
       "unknown variant `ask`, expected one of `allow_once`, `allow_session`, `allow_always`, "
       "`deny`"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<OrchEvent>(c.text), c.message) << c.text;
  EXPECT_EQ(text_error<OrchEvent>(head + R"("type":"group","type":"group","group":"g"})"),
            "duplicate field `type`");

  const OrchEvent resumed =
      *from_json<OrchEvent>(head + R"("type":"task_resumed","task":"t1","note":5})");
  EXPECT_EQ(resumed.seq, 7u);
  EXPECT_EQ(std::get<kind::TaskResumed>(resumed.kind).task, "t1");
  EXPECT_EQ(
      std::get<kind::TaskResumed>(from_json<OrchEvent>(head + R"("type":8,"task":"t1"})")->kind)
          .task,
      "t1");
  const auto finished = *from_json<OrchEvent>(
      head + R"("type":"task_finished","task":"t","state":{"done":null},"usage":)"
             R"({"prompt_tokens":0,"completion_tokens":0,"cached_tokens":0,"model_calls":0,)"
             R"("tool_calls":0,"steps":0},"run_ms":1})");
  EXPECT_FALSE(std::get<kind::TaskFinished>(finished.kind).result);
  const auto max_delay =
      *from_json<OrchEvent>(head + R"("type":"task_retry","task":"t","attempt":2,"error":"e",)"
                                   R"("delay_ms":18446744073709551615})");
  EXPECT_EQ(std::get<kind::TaskRetry>(max_delay.kind).delay_ms, 18446744073709551615u);
  const auto no_thread = *from_json<OrchEvent>(
      head + R"("type":"message","from":"a","to":"b","task":null,"text":"x","delivered":false,)"
             R"("thread":null})");
  EXPECT_FALSE(std::get<kind::Message>(no_thread.kind).thread);
}

// An agent's state inside an event also reads by its index in declaration order and takes {}
// as the object form's value; a stored agent record keeps to the word and the null form, so
// the number 2 fails there and reads as waiting here.
TEST(OrchEventJson, AnAgentsStateReadsByIndexInsideAnEvent) {
  const std::string head = R"({"seq":7,"at_ms":1,"project":"p","type":"agent_state","agent":"w",)";
  struct Case {
    std::string state;
    std::optional<record::AgentState> read;
    std::string message;
  };
  const Case cases[] = {
      {"0", record::AgentState::Idle, ""},
      {"2", record::AgentState::Waiting, ""},
      {"4", record::AgentState::Terminated, ""},
      {R"("suspended")", record::AgentState::Suspended, ""},
      {R"({"waiting":{}})", record::AgentState::Waiting, ""},
      {R"({"running":null})", record::AgentState::Running, ""},
      {"5", std::nullopt, "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"-1", std::nullopt, "invalid type: integer `-1`, expected variant identifier"},
      {"1.5", std::nullopt, "invalid type: floating point `1.5`, expected variant identifier"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected variant identifier"},
      {"null", std::nullopt, "invalid type: null, expected variant identifier"},
      {R"("Waiting")", std::nullopt,
       "unknown variant `Waiting`, expected one of `idle`, `running`, `waiting`, `suspended`, "
       "`terminated`"},
      {R"({"waiting":{},"idle":null})", std::nullopt,
       "invalid value: map, expected map with a single key"},
  };
  for (const Case& c : cases) {
    const std::string text = head + R"("state":)" + c.state + "}";
    for (const auto& read : {from_json<OrchEvent>(text), json::from_text<OrchEvent>(text)}) {
      if (!c.read) {
        EXPECT_EQ(read ? std::string("(read)") : read.error().message(), c.message) << text;
        continue;
      }
      ASSERT_TRUE(read) << text << ": " << read.error().message();
      EXPECT_EQ(std::get<kind::AgentState>(read->kind).state, *c.read) << text;
    }
  }
  // Written as the word, whatever it was read from.
  EXPECT_EQ(compact(*from_json<OrchEvent>(head + R"("state":2})")), head + R"("state":"waiting"})");

  // A stored agent record does not take the index, nor {} as the object form's value.
  const std::string agent = R"({"name":"w","project":"p","scope":"s","spec":)" +
                            compact(spec::AgentSpec("w")) + R"(,"created_ms":1,"state":)";
  EXPECT_EQ(value_error<record::AgentRecord>(agent + "2}"),
            "invalid type: integer `2`, expected string or map");
  EXPECT_EQ(value_error<record::AgentRecord>(agent + R"({"waiting":{}}})"),
            "invalid type: map, expected unit");
  EXPECT_EQ(from_json<record::AgentRecord>(agent + R"("waiting"})")->state,
            record::AgentState::Waiting);
}

// The payload readers of the kinds around the tasks: required keys in table order, optional
// texts, defaults, and the value types a hand-edited or damaged log can hold.
TEST(OrchEventJson, PayloadReadersOfTheOtherKinds) {
  const std::string head = R"({"seq":7,"at_ms":1,"project":"p",)";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {head + R"("type":"message","from":"a","delivered":true})", "missing field `to`"},
      {head + R"("type":"message","From":"a","to":"b","text":"x","delivered":true})",
       "missing field `from`"},
      {head + R"("type":"message","from":"a","to":"b","text":"x","delivered":true,"thread":5})",
       "invalid type: integer `5`, expected a string"},
      {head + R"("type":"message","from":"a","to":"b","text":null,"delivered":true})",
       "invalid type: null, expected a string"},
      {head + R"("type":"rules_applied","task":"t","applied":[],"held_back":-1})",
       "invalid value: integer `-1`, expected u64"},
      {head + R"("type":"rules_applied","task":"t","applied":[],"held_back":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {head + R"("type":"schedule_changed","schedule":"s","agent":"a","says":"w","paused":1})",
       "invalid type: integer `1`, expected a boolean"},
      {head + R"("type":"schedule_changed","schedule":"s","agent":"a","says":"w","paused":"y"})",
       R"(invalid type: string "y", expected a boolean)"},
      {head + R"("type":"unscheduled","agent":"a"})", "missing field `schedule`"},
      {head + R"("type":"agent","task":"t","agent":"a"})", "missing field `event`"},
      {head + R"("type":"agent_spawned","agent":"a","parent":null})", "missing field `model`"},
      {head + R"("type":"work_removed","item":"i"})", "missing field `title`"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<OrchEvent>(c.text), c.message) << c.text;

  const auto unscheduled = *from_json<OrchEvent>(head + R"("type":"unscheduled","schedule":"s"})");
  EXPECT_EQ(compact(unscheduled),
            head + R"("type":"unscheduled","schedule":"s","agent":"","says":""})");
  const auto spawned = *from_json<OrchEvent>(head + R"("type":"agent_spawned","model":"m",)"
                                                    R"("agent":"a"})");
  EXPECT_EQ(compact(spawned),
            head + R"("type":"agent_spawned","agent":"a","parent":null,"model":"m"})");
  const auto reversed = *from_json<OrchEvent>(
      head + R"("type":"schedule_changed","paused":true,"says":"w","agent":"a","schedule":"s"})");
  EXPECT_EQ(compact(reversed),
            head + R"("type":"schedule_changed","schedule":"s","agent":"a","says":"w",)"
                   R"("paused":true})");
  const auto removed = *from_json<OrchEvent>(
      head + R"("type":"board_removed","board":"b","goal":"g","by":"user","item":{}})");
  EXPECT_EQ(std::get<kind::BoardRemoved>(removed.kind).goal, "g");
  const auto applied = *from_json<OrchEvent>(
      head + R"("type":"rules_applied","task":"t","applied":[],"held_back":18446744073709551615})");
  EXPECT_EQ(std::get<kind::RulesApplied>(applied.kind).held_back, 18446744073709551615u);
  EXPECT_FALSE(std::get<kind::Automation>(
                   from_json<OrchEvent>(head + R"("type":"automation","automation":"a"})")->kind)
                   .run);
}

TEST(OrchEventJson, AMessageCarriesNoSecret) {
  const std::string secret = "sk-ant-api03-" + std::string(40, 'A');
  const auto m = kind::Message::of(
      "a", "b", "t", "  use " + secret + " now " + std::string(2000, 'x'), false, std::nullopt);
  EXPECT_EQ(m.text.find(secret), std::string::npos) << m.text;
  EXPECT_TRUE(m.text.starts_with("use [redacted] now ")) << m.text;
  EXPECT_EQ(vok_core::text::scalar_count(m.text), 1001u);
  EXPECT_TRUE(m.text.ends_with("…"));
}

TEST(OrchEventLog, WhatTheLogKeeps) {
  vok_runtime::events::HarnessEvent delta;
  delta.kind = vok_runtime::events::HarnessEvent::TextDelta{"he"};
  vok_runtime::events::HarnessEvent step;
  step.kind = vok_runtime::events::HarnessEvent::Step{1};
  EXPECT_FALSE(ev(kind::Group{"g"}).is_stored());
  EXPECT_FALSE(ev(kind::Agent{"t", "w", delta}).is_stored());
  EXPECT_TRUE(ev(kind::Agent{"t", "w", step}).is_stored());
  EXPECT_TRUE(ev(kind::TaskResumed{"t"}).is_stored());

  board::WorkItem item = board::WorkItem::make("p", "b", "user", "t");
  item.step("user", "second");
  item.step("user", "third");
  const OrchEvent work = ev(kind::Work{item, "user"});
  const OrchEvent stored = work.stored_form();
  ASSERT_EQ(std::get<kind::Work>(stored.kind).item.log.size(), 1u);
  EXPECT_EQ(std::get<kind::Work>(stored.kind).item.log[0].text, "third");
  EXPECT_EQ(std::get<kind::Work>(work.kind).item.log.size(), 3u);
  board::WorkItem one = board::WorkItem::make("p", "b", "user", "t");
  EXPECT_EQ(compact(ev(kind::Work{one, "u"}).stored_form()), compact(ev(kind::Work{one, "u"})));

  EXPECT_TRUE(ev(kind::Delegated{"a", "t0", "b", "t1"}).concerns("t0"));
  EXPECT_TRUE(ev(kind::Delegated{"a", "t0", "b", "t1"}).concerns("t1"));
  EXPECT_FALSE(ev(kind::Message{"a", "b", std::nullopt, "x", false, {}}).concerns(""));
  EXPECT_TRUE(ev(kind::Message{"a", "b", "t", "x", false, {}}).concerns("t"));
  EXPECT_TRUE(ev(kind::Posted{"s", "t", {}}).concerns("t"));
  EXPECT_FALSE(ev(kind::AgentState{"t", record::AgentState::Idle}).concerns("t"));
  EXPECT_EQ(stream_of("p1"), "orch:p1");
}

TEST(OrchEventLog, ReadBackFromAStoreWithTheRowsNumbers) {
  vok_test::TempDir dir;
  const vok_store::Store store = vok_test::open_store(dir.path());
  std::vector<std::int64_t> seqs;
  for (const EventKind& k : std::vector<EventKind>{
           kind::TaskCreated{"t1", "w", {}, std::nullopt, "o", {}}, kind::TaskQueued{"t2", "r"},
           kind::Delegated{"a", "t1", "b", "t3"}, kind::TaskResumed{"t1"}}) {
    seqs.push_back(static_cast<std::int64_t>(*append_event(store, "p", ev(k))));
  }
  // Another project's stream in between leaves gaps in this one's numbers.
  ASSERT_TRUE(
      store.records().append_event(stream_of("q"), *json::to_value(ev(kind::TaskResumed{"t1"}))));
  const auto all = *events_after(store, "p", 0, 100);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].seq, static_cast<std::uint64_t>(seqs[2]));
  const auto after = *events_after(store, "p", static_cast<std::uint64_t>(seqs[1]), 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].type(), "delegated");
  const auto trace = *task_trace(store, "p", "t1");
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[1].type(), "delegated");

  ASSERT_TRUE(store.records().append_event(stream_of("p"), *json::parse(R"({"at_ms":1})")));
  EXPECT_EQ(events_after(store, "p", 0, 100).error().message(), "missing field `seq`");
  EXPECT_TRUE(events_after(store, "p", 0, 100).error().is<OrchError::Json>());
}

// A trace of more rows than one page read: a row whose text is no JSON is left out with a
// line in the log and the rows after it keep their own events and texts; JSON that is no
// event fails the reading.
TEST(OrchEventLog, ATraceOverPagesLeavesOutARowThatDoesNotRead) {
  vok_test::TempDir dir;
  std::vector<std::uint64_t> seqs;
  {
    const vok_store::Store store = vok_test::open_store(dir.path());
    std::vector<LoggedForm> forms;
    for (int i = 0; i < 1205; ++i)
      forms.push_back(*logged_form(ev(kind::TaskQueued{"t1", std::to_string(i)})));
    std::vector<const LoggedForm*> all;
    for (const LoggedForm& form : forms) all.push_back(&form);
    seqs = *append_events(store, "p", all);
  }
  // Rows 3, 1099 and 1100 of the trace no longer read as JSON.
  const std::string stream = trace_stream_of("p", "t1");
  ASSERT_EQ(vok_test::run_sql(dir.path() / "meta.db",
                              "UPDATE events SET json = 'not json' WHERE stream = '" + stream +
                                  "' AND seq IN (SELECT seq FROM events WHERE stream = '" + stream +
                                  "' ORDER BY seq LIMIT 2 OFFSET 1099) OR (stream = '" + stream +
                                  "' AND seq = (SELECT seq FROM events WHERE stream = '" + stream +
                                  "' ORDER BY seq LIMIT 1 OFFSET 3))"),
            "");
  const vok_store::Store store = vok_test::open_store(dir.path());
  vok_os::log::Capture log;
  const auto trace = *task_trace(store, "p", "t1");
  const auto logged = *logged_trace(store, "p", "t1");
  ASSERT_EQ(trace.size(), 1202u);
  ASSERT_EQ(logged.size(), 1202u);
  std::vector<std::string> reasons;
  for (std::size_t i = 0; i < logged.size(); ++i) {
    const auto& queued = std::get<kind::TaskQueued>(logged[i].event.kind);
    reasons.push_back(queued.reason);
    EXPECT_EQ(logged[i].event.seq, trace[i].seq);
    EXPECT_EQ(compact(*json::parse(logged[i].text)), compact(logged[i].event)) << i;
  }
  EXPECT_EQ(reasons[2], "2");
  EXPECT_EQ(reasons[3], "4");
  EXPECT_EQ(reasons[1097], "1098");
  EXPECT_EQ(reasons[1098], "1101");
  EXPECT_EQ(reasons.back(), "1204");
  EXPECT_EQ(logged[3].event.seq, seqs[4]);
  // Each reading logged each row left out once.
  EXPECT_EQ(log.events().size(), 6u);

  ASSERT_EQ(vok_test::run_sql(dir.path() / "meta.db",
                              "UPDATE events SET json = '{\"at_ms\":1}' WHERE seq = (SELECT seq "
                              "FROM events WHERE stream = '" +
                                  stream + "' ORDER BY seq LIMIT 1 OFFSET 1200)"),
            "");
  EXPECT_EQ(task_trace(store, "p", "t1").error().message(), "missing field `seq`");
  EXPECT_EQ(logged_trace(store, "p", "t1").error().message(), "missing field `seq`");
}

}  // namespace
}  // namespace vok_orchestrate::event
