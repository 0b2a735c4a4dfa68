// The task record: its 30 always-written keys, every optional key in place, the defaults of
// absent keys (`max_attempts` 1, `reported` true), the reader's messages, the making of a
// queued record from a task spec and the chat-turn tests.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/record/task_record.hpp"

namespace vok_orchestrate::record {
namespace {

using testing::compact;
using testing::from_json;
using testing::text_error;
using testing::value_error;

// The pieces join into one line without spaces, the compact form a row is stored in. Keys with
// null stand here because they are always written; the optional keys are missing altogether.
constexpr std::string_view kBare =
    R"({"id":"t-1","project":"p","owner":"a","objective":"o","context":"",)"
    R"("origin":{"by":"external"},"parent":null,"children":[],"after":[],"inputs":[],)"
    R"("state":"queued","waiting_on":null,"attempts":0,"max_attempts":1,"budget":{"max_steps":)"
    R"(null,"max_tokens":null,"max_model_calls":null,"timeout_secs":null,"max_delegations":)"
    R"(null},"usage":{"prompt_tokens":0,"completion_tokens":0,"cached_tokens":0,)"
    R"("model_calls":0,"tool_calls":0,"steps":0,"measured":true},"result":null,"error":null,)"
    R"("outputs":[],"tool_calls":[],"rules":[],"rules_held_back":0,"brief_tokens":0,)"
    R"("model":"","created_ms":5,"started_ms":null,"finished_ms":null,"run_ms":0,"pid":null,)"
    R"("reported":false})";

// Sets just what differs from a fresh TaskRecord. The rest, such as the external origin, the
// queued state and `max_attempts` 1, comes from the member defaults, so a changed default shows up
// against kBare.
TaskRecord bare() {
  TaskRecord r;
  r.id = "t-1";
  r.project = "p";
  r.owner = "a";
  r.objective = "o";
  r.created_ms = 5;
  r.reported = false;
  return r;
}

// Every optional key set and every list filled.
TaskRecord full() {
  // Builds on bare() and must set each optional key: the tests below count 54 keys and turn the
  // record into an array by position, where one key left out would shift all that follow. A new
  // optional field belongs here too.
  TaskRecord r = bare();
  r.handoff_key = "hk";
  r.submission = "sub";
  r.run = "run";
  r.execution_scope = "es";
  r.execution_step = "step";
  r.execution_owner = "own";
  r.conversation = "conv";
  r.thread = "th";
  r.origin = Origin::by_agent("lead", "t-0");
  r.person = true;
  r.group_turn = true;
  r.images = {TaskImage{"a.png", std::string(64, 'a'), 9}};
  r.parent = "t-0";
  r.children = {"t-2"};
  r.after = {"t-3"};
  r.inputs = {ArtifactRef{"i", "n", "text"}};
  r.state = TaskState::Waiting;
  r.waiting_on = "your answer";
  r.attempts = 2;
  r.max_attempts = 3;
  r.budget = spec::Budget{.max_steps = 4};
  r.usage.steps = 1;
  r.result = "r";
  r.error = "e";
  r.outputs = {ArtifactRef{"o", "n", "json"}};
  r.tool_calls = {ToolCallRecord{.id = "c", .action = "x", .ok = true}};
  r.rules = {vok_core::rules::RuleRef{"style", 3, "short"}};
  r.rules_held_back = 1;
  r.brief_tokens = 2;
  r.model = "m";
  // From here the times and numbers run from 6 to 14 without a repeat, so two fields swapped in
  // the reader or writer break the round trip.
  r.started_ms = 6;
  r.finished_ms = 7;
  r.run_ms = 8;
  r.pid = 9;
  r.pid_start = 10;
  r.schedule = "s";
  r.slot = 11;
  r.retry_delay_ms = 12;
  r.retry_at_ms = 13;
  r.item = "w";
  r.report_to = "chat";
  r.reply = true;
  r.later = true;
  r.continues = "t-4";
  r.work = "t-5";
  r.reported = true;
  vok_runtime::approval::ApprovalRequest request;
  request.action = "files.write";
  request.input = vok_core::json::Value{{"path", "a"}};
  r.question = Question{"q-00000000", request, 14, std::nullopt};
  r.decisions = {Decision{std::string(32, '0'), ApprovalDecision::AllowOnce, 2, true}};
  return r;
}

// Unset optional keys are left out and not written as null, which keeps the count at 30. The same
// text must also read back to an equal record.
TEST(TaskRecordJson, TheBareRecordWritesThirtyKeys) {
  EXPECT_EQ(compact(bare()), kBare);
  EXPECT_EQ(vok_core::json::to_value(bare())->size(), 30u);
  EXPECT_EQ(*from_json<TaskRecord>(kBare), bare());
}

// The key order is part of the stored form: it fixes the bytes of a row, and the array form reads
// values by the same positions.
TEST(TaskRecordJson, EveryKeyInItsPlace) {
  const TaskRecord r = full();
  const vok_core::json::Value v = *vok_core::json::to_value(r);
  // Stops the test on a wrong count, since the loop below steps through `keys` without a bound of
  // its own.
  ASSERT_EQ(v.size(), 54u);
  const std::string_view keys[] = {"id",
                                   "project",
                                   "owner",
                                   "handoff_key",
                                   "submission",
                                   "run",
                                   "execution_scope",
                                   "execution_step",
                                   "execution_owner",
                                   "conversation",
                                   "thread",
                                   "objective",
                                   "context",
                                   "origin",
                                   "person",
                                   "group_turn",
                                   "images",
                                   "parent",
                                   "children",
                                   "after",
                                   "inputs",
                                   "state",
                                   "waiting_on",
                                   "attempts",
                                   "max_attempts",
                                   "budget",
                                   "usage",
                                   "result",
                                   "error",
                                   "outputs",
                                   "tool_calls",
                                   "rules",
                                   "rules_held_back",
                                   "brief_tokens",
                                   "model",
                                   "created_ms",
                                   "started_ms",
                                   "finished_ms",
                                   "run_ms",
                                   "pid",
                                   "pid_start",
                                   "schedule",
                                   "slot",
                                   "retry_delay_ms",
                                   "retry_at_ms",
                                   "item",
                                   "report_to",
                                   "reply",
                                   "later",
                                   "continues",
                                   "work",
                                   "reported",
                                   "question",
                                   "decisions"};
  std::size_t i = 0;
  for (const auto& [key, value] : v.items()) EXPECT_EQ(key, keys[i++]);
  EXPECT_EQ(*from_json<TaskRecord>(compact(r)), r);
  // The text is produced in two ways, from the record directly and through a JSON value, and both
  // must agree byte for byte.
  EXPECT_EQ(vok_core::json::dump(v), compact(r));
}

// Reads a record with seven known keys and two unknown ones; the unknown are passed over without
// an error.
TEST(TaskRecordJson, DefaultsOfAbsentKeys) {
  const TaskRecord r = *from_json<TaskRecord>(
      R"({"id":"t","project":"p","owner":"a","objective":"o","origin":{"by":"external"},)"
      R"("state":"running","created_ms":1,"notes":[1,2],"delegations":2})");
  // One attempt and not zero, so the default is more than an empty number, as with `reported`
  // below.
  EXPECT_EQ(r.max_attempts, 1u);
  EXPECT_TRUE(r.reported);  // written before results were posted: counts as reported
  EXPECT_EQ(r.attempts, 0u);
  EXPECT_TRUE(r.model.empty() && r.context.empty() && r.children.empty());
  EXPECT_EQ(r.budget, spec::Budget{});
  EXPECT_EQ(r.usage, Usage{});
  // Writing `person` as false and `result` as null gives the same record as leaving them out.
  EXPECT_EQ(*from_json<TaskRecord>(
                R"({"id":"t","project":"p","owner":"a","objective":"o","origin":{"by":"external"},)"
                R"("state":"running","created_ms":1,"person":false,"result":null})"),
            r);
}

// Pins the wording of the errors, which also ends up in the log and in the lists of unreadable
// records.
TEST(TaskRecordJson, ReaderMessages) {
  // Left without its closing brace, so that each case can add one key and close the object.
  const std::string head =
      R"({"id":"t","project":"p","owner":"a","objective":"o","origin":{"by":"external"},)"
      R"("state":"queued","created_ms":1)";
  struct Case {
    std::string text;
    std::string_view message;
  };
  // Null is refused for `context`, `children` and `images` although the keys may be absent: a
  // default covers absence, not null. The array of five values reports length 11, because
  // positions 4 to 11 are optional and fall back; the twelfth, `objective`, is the first one that
  // must be there. An empty array already fails at the first.
  const Case cases[] = {
      {R"({"project":"p"})", "missing field `id`"},
      {R"({"id":"t","project":"p","owner":"a","objective":"o","origin":{"by":"external"},)"
       R"("state":"queued"})",
       "missing field `created_ms`"},
      {head + R"(,"context":null})", "invalid type: null, expected a string"},
      {head + R"(,"children":null})", "invalid type: null, expected a sequence"},
      {head + R"(,"attempts":-1})", "invalid value: integer `-1`, expected u32"},
      {head + R"(,"attempts":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {head + R"(,"attempts":"1"})", R"(invalid type: string "1", expected u32)"},
      {head + R"(,"rules_held_back":-1})", "invalid value: integer `-1`, expected usize"},
      {head + R"(,"images":null})", "invalid type: null, expected a sequence"},
      {head + R"(,"usage":[]})", "invalid length 0, expected struct Usage with 9 elements"},
      {R"(["t","p","a",null,null])",
       "invalid length 11, expected struct TaskRecord with 54 elements"},
      {"[]", "invalid length 0, expected struct TaskRecord with 54 elements"},
      {R"("t")", R"(invalid type: string "t", expected struct TaskRecord)"},
      {"12", "invalid type: integer `12`, expected struct TaskRecord"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<TaskRecord>(c.text), c.message) << c.text;
  // The second `result` is an error even though the first was null: a key counts as given whatever
  // its value.
  EXPECT_EQ(text_error<TaskRecord>(head + R"(,"result":null,"result":"x"})"),
            "duplicate field `result`");
}

TEST(TaskRecordJson, TheArrayForm) {
  // 36 values up to created_ms; the rest take their absent values.
  const std::string array36 =
      R"(["t","p","a",null,null,null,null,null,null,null,null,"o","",{"by":"external"},false,)"
      R"(false,[],null,[],[],[],"queued",null,0,1,{},)"
      R"({"prompt_tokens":0,"completion_tokens":0,"cached_tokens":0,"model_calls":0,)"
      R"("tool_calls":0,"steps":0},null,null,[],[],[],0,0,"",5])";
  // The array ends right after `created_ms`, the last required value. `reported` is the 52nd
  // position, so it takes its absent value, true.
  const TaskRecord r = *from_json<TaskRecord>(array36);
  EXPECT_EQ(r.created_ms, 5u);
  EXPECT_TRUE(r.reported);
  // The whole record by position reads back equal; one element more fails.
  const vok_core::json::Value object = *vok_core::json::to_value(full());
  vok_core::json::Value array = vok_core::json::Value::array();
  // Works only because items() yields the keys in the order they were written, which is the order
  // of the positions.
  for (const auto& [key, value] : object.items()) array.push_back(value);
  ASSERT_EQ(array.size(), 54u);
  EXPECT_EQ(*from_json<TaskRecord>(vok_core::json::dump(array)), full());
  // Values past the last position are an error, unlike unknown keys in an object, which are passed
  // over.
  array.push_back(0);
  EXPECT_EQ(value_error<TaskRecord>(vok_core::json::dump(array)),
            "invalid length 55, expected fewer elements in array");
}

// Shows which parts of a spec reach the record and which the caller has to supply: budget and
// inputs come from the arguments, while pictures and rules stay empty to be filled in later.
TEST(TaskRecordQueued, FromASpec) {
  spec::TaskSpec s =
      spec::TaskSpec("objective").with_context("ctx").with_item("w").with_thread("th");
  // A task that must wait for another starts as Pending; without this line it would be Queued, as
  // in the loop at the end.
  s.after = {"t-0"};
  s.max_attempts = 5;
  s.retry_delay_ms = 100;
  s.reply = true;
  s.later = true;
  s.budget = spec::Budget{.max_steps = 1};  // not read: the caller passes the settled budget
  // Names an artifact in the spec alone. The one input expected below is the reference passed as
  // the last argument.
  s.artifacts = {"x"};
  s.images = {"a.png"};
  s.rules = {vok_core::rules::RuleBinding{"style", std::nullopt, {}}};
  const spec::Budget settled{.max_tokens = 9};
  // The clock is read before and after the call, so the creation time can be checked without
  // knowing it exactly.
  const std::uint64_t before = now_ms();
  const TaskRecord r = TaskRecord::queued("t-1", "p", "a", s, Origin::by_agent("lead", "t-0"),
                                          settled, {ArtifactRef{"i", "n", "k"}});
  EXPECT_EQ(r.state, TaskState::Pending);
  EXPECT_EQ(r.max_attempts, 5u);
  EXPECT_EQ(r.budget, settled);
  EXPECT_EQ(r.inputs.size(), 1u);
  EXPECT_TRUE(r.images.empty() && r.rules.empty());
  EXPECT_EQ(r.context, "ctx");
  EXPECT_EQ(r.item, "w");
  EXPECT_EQ(r.thread, "th");
  EXPECT_EQ(r.retry_delay_ms, 100u);
  EXPECT_TRUE(r.reply && r.later);
  // A new task starts unreported, the opposite of what the reader assumes when the key is absent.
  // The key therefore has to be written even when it is false.
  EXPECT_FALSE(r.reported);
  EXPECT_GE(r.created_ms, before);
  EXPECT_LE(r.created_ms, now_ms());

  struct Attempts {
    std::optional<std::uint32_t> given;
    std::uint32_t want;
  };
  // No number and zero both become 1, so a queued task has at least one attempt; other numbers are
  // kept.
  for (const Attempts a : {Attempts{std::nullopt, 1}, {0, 1}, {1, 1}, {5, 5}}) {
    spec::TaskSpec q("o");
    q.max_attempts = a.given;
    const TaskRecord t = TaskRecord::queued("t", "p", "a", q, Origin::external(), {}, {});
    EXPECT_EQ(t.max_attempts, a.want);
    EXPECT_EQ(t.state, TaskState::Queued);
  }
}

// A chat turn comes from a person or a group, expects no reply, has no agent as origin and carries
// none of the deciding links. An own chat turn must in addition not be a group turn, which is why
// the second and third rows differ in the last two columns.
TEST(TaskRecordChatTurns, Table) {
  struct Case {
    bool person;
    bool group;
    bool reply;
    bool agent_origin;
    bool linked;  // one of run, schedule, conversation, submission, item
    bool chat;
    bool own;
  };
  const Case cases[] = {
      {true, false, false, false, false, true, true},
      {false, true, false, false, false, true, false},
      {true, true, false, false, false, true, false},
      {false, false, false, false, false, false, false},
      {true, false, true, false, false, false, false},
      {true, false, false, true, false, false, false},
      {true, false, false, false, true, false, false},
  };
  for (const Case& c : cases) {
    TaskRecord r = bare();
    r.person = c.person;
    r.group_turn = c.group;
    r.reply = c.reply;
    if (c.agent_origin) r.origin = Origin::by_agent("a", "t");
    if (c.linked) r.item = "w";
    // Links that do not decide.
    r.parent = "t-0";
    // Set in every row, so the first three rows also show that these fields leave a chat turn as
    // it is.
    r.handoff_key = "k";
    r.continues = "t-9";
    r.thread = "th";
    r.report_to = "c";
    r.execution_scope = "x";
    EXPECT_EQ(r.is_chat_turn(), c.chat);
    EXPECT_EQ(r.own_chat_turn(), c.own);
  }
  // The table tries only `item` as a link. This loop sets each of the five alone on a person's
  // turn, and any one of them must be enough. The list of member pointers requires that the five
  // fields have the same type.
  for (auto link : {&TaskRecord::run, &TaskRecord::schedule, &TaskRecord::conversation,
                    &TaskRecord::submission, &TaskRecord::item}) {
    TaskRecord r = bare();
    r.person = true;
    r.*link = "x";
    EXPECT_FALSE(r.is_chat_turn());
  }
}

}  // namespace
}  // namespace vok_orchestrate::record
