// The small records tasks, agents and events share: the two state vocabularies and the
// derivation of an agent's state, origins, usage counters, mail, tool-call records and
// artifact references, each written in its exact form and read with the reader's messages.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_orchestrate/record/agent_state.hpp"
#include "vok_orchestrate/record/mail.hpp"
#include "vok_orchestrate/record/origin.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_orchestrate/record/tool_call.hpp"
#include "vok_orchestrate/record/usage.hpp"

namespace vok_orchestrate::record {
namespace {

using testing::compact;
using testing::from_json;
using testing::text_error;
using testing::value_error;

// Compares the shared records with literal JSON in both directions: compact writes a value,
// from_json reads one, and value_error and text_error give the message of a read that fails. The
// records can be read from an object or from an array by position, and the two forms differ in
// what may be missing. Tables pair an input with its message and are walked in a loop. Logic apart
// from JSON has its own tests: deriving an agent's state from its tasks, adding up usage, taking
// mail out of an inbox, and keeping a bounded list of tool calls.
struct Case {
  std::string_view text;
  std::string_view message;
};

// The tail shared by the messages about an unknown task state; the loop in ReaderMessages appends
// it.
constexpr std::string_view kTaskWords =
    "expected one of `pending`, `queued`, `running`, `waiting`, `suspended`, `done`, `failed`, "
    "`cancelled`";

TEST(TaskStateJson, EveryStateIsItsWord) {
  const TaskState all[] = {TaskState::Pending, TaskState::Queued,    TaskState::Running,
                           TaskState::Waiting, TaskState::Suspended, TaskState::Done,
                           TaskState::Failed,  TaskState::Cancelled};
  const std::string_view words[] = {"pending",   "queued", "running", "waiting",
                                    "suspended", "done",   "failed",  "cancelled"};
  // The two arrays are paired by index and the bound is written by hand, so a new state has to go
  // into both arrays at the same place and raise the bound.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(as_str(all[i]), words[i]);
    EXPECT_EQ(compact(all[i]), "\"" + std::string(words[i]) + "\"");
    EXPECT_EQ(*from_json<TaskState>(compact(all[i])), all[i]);
  }
  // debug_name gives the enumerator's spelling with its capital, whereas as_str gives the
  // lower-case word used in JSON.
  EXPECT_EQ(debug_name(TaskState::Suspended), "Suspended");
  // A state can also be read from an object with the word as its single key and null as the value,
  // though it is written as a string.
  EXPECT_EQ(*from_json<TaskState>(R"({"failed":null})"), TaskState::Failed);
  // A suspended task is unfinished yet not active, so the two predicates cannot stand in for each
  // other.
  EXPECT_TRUE(is_unfinished(TaskState::Suspended) && !is_active(TaskState::Suspended));
  EXPECT_TRUE(is_active(TaskState::Waiting) && is_finished(TaskState::Done));
}

TEST(TaskStateJson, ReaderMessages) {
  // Words must match exactly, so a capital, a leading blank or another spelling makes an unknown
  // variant. An object needs exactly one key: none and two give the same message. Its value must
  // be null, since even an empty object is refused.
  const Case cases[] = {
      {R"("Done")", "unknown variant `Done`, "},
      {R"(" done")", "unknown variant ` done`, "},
      {R"("canceled")", "unknown variant `canceled`, "},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"done":null,"failed":null})", "invalid value: map, expected map with a single key"},
      {R"({"done":1})", "invalid type: integer `1`, expected unit"},
      {R"({"done":{}})", "invalid type: map, expected unit"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases) {
    std::string want(c.message);
    // A message that ends in a comma and a blank is only the beginning of the expected text.
    if (want.ends_with(", ")) want += kTaskWords;
    EXPECT_EQ(value_error<TaskState>(c.text), want) << c.text;
  }
}

TEST(AgentStateJson, WordsReadingAndDerivation) {
  EXPECT_EQ(compact(AgentState::Terminated), R"("terminated")");
  EXPECT_EQ(*from_json<AgentState>(R"({"waiting":null})"), AgentState::Waiting);
  EXPECT_EQ(value_error<AgentState>(R"("Running")"),
            "unknown variant `Running`, expected one of `idle`, `running`, `waiting`, "
            "`suspended`, `terminated`");
  EXPECT_EQ(value_error<AgentState>(R"({"waiting":1})"),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(value_error<AgentState>("2"), "invalid type: integer `2`, expected string or map");

  using S = TaskState;
  using A = AgentState;
  // leave is the third argument of derive_agent_state. With it set, a suspended agent may leave
  // that state and follow its tasks again; without it, suspension holds even while a task is
  // running.
  struct Derive {
    A current;
    std::vector<S> tasks;
    bool leave;
    A want;
  };
  // A queued or running task makes the agent running, even next to a waiting one. It is waiting
  // when waiting tasks are the only active ones, and idle when its tasks are all suspended or
  // finished. Terminated is final: neither a running task nor leave changes it.
  const Derive table[] = {
      {A::Idle, {}, false, A::Idle},
      {A::Idle, {S::Running}, false, A::Running},
      {A::Running, {S::Waiting}, false, A::Waiting},
      {A::Running, {S::Waiting, S::Queued}, false, A::Running},
      {A::Running, {S::Waiting, S::Waiting}, false, A::Waiting},
      {A::Running, {S::Suspended, S::Done, S::Failed, S::Cancelled}, false, A::Idle},
      {A::Suspended, {S::Running}, false, A::Suspended},
      {A::Suspended, {}, true, A::Idle},
      {A::Terminated, {S::Running}, true, A::Terminated},
  };
  for (const Derive& d : table)
    EXPECT_EQ(derive_agent_state(d.current, d.tasks, d.leave), d.want)
        << as_str(d.current) << " " << d.tasks.size();
}

TEST(OriginJson, FormsAndReading) {
  EXPECT_EQ(compact(Origin::external()), R"({"by":"external"})");
  EXPECT_EQ(compact(Origin::by_agent("A", "T")), R"({"by":"agent","agent":"A","task":"T"})");
  // Members may come in any order, even with the by tag last, although the tag decides which other
  // members are needed.
  EXPECT_EQ(*from_json<Origin>(R"({"task":"T","agent":"A","by":"agent"})"),
            Origin::by_agent("A", "T"));
  // An external origin ignores an agent member in the object form, just as the agent form ignores
  // an unknown one.
  EXPECT_EQ(*from_json<Origin>(R"({"by":"external","agent":"A"})"), Origin::external());
  EXPECT_EQ(*from_json<Origin>(R"({"by":"agent","agent":"A","task":"T","note":1})"),
            Origin::by_agent("A", "T"));
  // In the array form the tag comes first and the members follow by position.
  EXPECT_EQ(*from_json<Origin>(R"(["external"])"), Origin::external());
  EXPECT_EQ(*from_json<Origin>(R"(["agent","A","T"])"), Origin::by_agent("A", "T"));
  // When several members are missing, the first in order is named, so a lone agent tag complains
  // about agent and not task. The array length leaves out the tag: agent and A make length 1 of
  // the 2 needed.
  const Case cases[] = {
      {R"({"by":"agent","agent":"A"})", "missing field `task`"},
      {R"({"by":"agent"})", "missing field `agent`"},
      {R"({"by":"task"})", "unknown variant `task`, expected `external` or `agent`"},
      {R"({"kind":"external"})", "missing field `by`"},
      {R"({"by":"External"})", "unknown variant `External`, expected `external` or `agent`"},
      {R"({"by":"agent","agent":"A","task":7})", "invalid type: integer `7`, expected a string"},
      {R"(["agent","A"])",
       "invalid length 1, expected struct variant Origin::Agent with 2 elements"},
      {R"("external")",
       R"(invalid type: string "external", expected internally tagged enum Origin)"},
      {"[]", "missing field `by`"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<Origin>(c.text), c.message) << c.text;
  // The array form is stricter than the object form and refuses an extra element after external.
  // Only a successful read is ruled out here; the wording of the error is left open.
  EXPECT_NE(value_error<Origin>(R"(["external","x"])"), "(read)");
  EXPECT_EQ(text_error<Origin>(R"({"by":"agent","by":"agent","agent":"A","task":"T"})"),
            "duplicate field `by`");
}

TEST(UsageJson, OmissionsDefaultsAndMessages) {
  // These six counters are the required members. measured becomes true when it is missing and is
  // written even then, while asked and cost_micro_usd are left out as long as they are zero.
  const Usage six = *from_json<Usage>(
      R"({"prompt_tokens":10,"completion_tokens":2,"cached_tokens":0,"model_calls":1,)"
      R"("tool_calls":0,"steps":1})");
  EXPECT_TRUE(six.measured);
  EXPECT_EQ(compact(six),
            R"({"prompt_tokens":10,"completion_tokens":2,"cached_tokens":0,"model_calls":1,)"
            R"("tool_calls":0,"steps":1,"measured":true})");
  Usage asked = six;
  asked.asked = 3;
  EXPECT_TRUE(compact(asked).ends_with(R"("measured":true,"asked":3})")) << compact(asked);
  // The cost is set after asked but written before it, because the order of members is fixed by
  // the form.
  asked.cost_micro_usd = 7;
  EXPECT_TRUE(compact(asked).ends_with(R"("measured":true,"cost_micro_usd":7,"asked":3})"));
  EXPECT_EQ(*from_json<Usage>(compact(asked)), asked);
  // Six elements are enough; the last three take their defaults of true, 0 and 0.
  EXPECT_EQ(*from_json<Usage>("[1,2,3,4,5,6]"), (Usage{1, 2, 3, 4, 5, 6, true, 0, 0}));
  // 4294967296 is one more than 32 bits can hold, so prompt_tokens must be a 64-bit counter. The
  // same number is refused for model_calls in the table below.
  EXPECT_EQ(from_json<Usage>(R"({"prompt_tokens":4294967296,"completion_tokens":0,)"
                             R"("cached_tokens":0,"model_calls":0,"tool_calls":0,"steps":0})")
                ->prompt_tokens,
            4294967296u);
  // Too short an array is told the full size of 9, although 6 elements would do. A null for
  // measured is an error and does not mean the default.
  const Case cases[] = {
      {R"({"prompt_tokens":0,"completion_tokens":0,"cached_tokens":0,"model_calls":0,)"
       R"("tool_calls":0})",
       "missing field `steps`"},
      {R"({"completion_tokens":0,"cached_tokens":0,"model_calls":0,"tool_calls":0})",
       "missing field `prompt_tokens`"},
      {R"({"prompt_tokens":0,"completion_tokens":0,"cached_tokens":0,"model_calls":4294967296,)"
       R"("tool_calls":0,"steps":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"prompt_tokens":0,"completion_tokens":0,"cached_tokens":0,"model_calls":0,)"
       R"("tool_calls":0,"steps":0,"measured":null})",
       "invalid type: null, expected a boolean"},
      {"[1,2,3,4,5]", "invalid length 5, expected struct Usage with 9 elements"},
      {"[1,2,3,4,5,6,true,0,0,1]", "invalid length 10, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct Usage"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<Usage>(c.text), c.message) << c.text;
}

TEST(UsageCounting, ModelCallsAndMeasurement) {
  Usage u;
  // The arguments are prompt, completion and cached tokens, then whether the call was measured.
  // Cached tokens have their own counter and do not add to the 1200.
  u.add_model_call(1000, 200, 800, true);
  EXPECT_EQ(u.prompt_tokens + u.completion_tokens, 1200u);
  EXPECT_EQ(u.cached_tokens, 800u);
  EXPECT_EQ(u.model_calls, 1u);
  EXPECT_TRUE(u.measured);
  u.add_model_call(1, 1, 0, false);
  u.add_model_call(1, 1, 0, true);
  EXPECT_FALSE(u.measured);  // one unmeasured call is enough, for good
}

TEST(MailJson, FormsAndReading) {
  // A missing task is written as null, but an empty context, a missing thread and a false result
  // are left out altogether.
  const Mail bare{.from = "a", .text = "hi", .at_ms = 5};
  EXPECT_EQ(compact(bare), R"({"from":"a","text":"hi","task":null,"at_ms":5})");
  const Mail full{"a", "hi", "ctx", "t1", 5, "th", true};
  EXPECT_EQ(compact(full),
            R"({"from":"a","text":"hi","context":"ctx","task":"t1","at_ms":5,"thread":"th",)"
            R"("result":true})");
  EXPECT_EQ(*from_json<Mail>(compact(full)), full);
  EXPECT_EQ(*from_json<Mail>(R"({"from":"a","text":"hi","at_ms":5,"x":[]})"), bare);
  // Null means absent for task and thread, which are optional; for context, a plain text, null is
  // an error, as the table below shows.
  EXPECT_EQ(*from_json<Mail>(R"({"from":"a","text":"hi","at_ms":5,"task":null,"thread":null})"),
            bare);
  // at_ms is the fifth element and required, so an array needs at least five; thread and result
  // may be left off the end.
  EXPECT_EQ(*from_json<Mail>(R"(["a","hi","",null,5])"), bare);
  const Case cases[] = {
      {R"({"text":"hi"})", "missing field `from`"},
      {R"({"from":"a","text":"hi"})", "missing field `at_ms`"},
      {R"({"from":"a","text":"hi","at_ms":5,"context":null})",
       "invalid type: null, expected a string"},
      {R"({"from":"a","text":"hi","at_ms":-5})", "invalid value: integer `-5`, expected u64"},
      {R"(["a","hi","",null])", "invalid length 4, expected struct Mail with 7 elements"},
      {R"(["a","hi","",null,5,null,false,1])",
       "invalid length 8, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Mail"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<Mail>(c.text), c.message) << c.text;
  EXPECT_EQ(text_error<Mail>(R"({"from":"a","from":"b","text":"","at_ms":0})"),
            "duplicate field `from`");
}

TEST(MailConversations, AThreadEqualToTheSessionIsTheMainConversation) {
  const std::optional<std::string> session = "s-main";
  // Three of the four belong to the main conversation: two have no thread, and one names the
  // session itself.
  std::vector<Mail> inbox = {
      Mail{.from = "a", .text = "1", .thread = std::nullopt},
      Mail{.from = "a", .text = "2", .thread = "s-main"},
      Mail{.from = "a", .text = "3", .thread = "s-other"},
      Mail{.from = "a", .text = "4"},
  };
  // take_mail removes what it returns from the inbox, so the second query needs a copy made before
  // the first.
  std::vector<Mail> other_inbox = inbox;
  // No thread as the second argument asks for the main conversation. The mail that stays behind
  // belongs to the other thread.
  const auto main = take_mail(inbox, std::nullopt, session);
  ASSERT_EQ(main.size(), 3u);
  EXPECT_EQ(main[1].text, "2");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].text, "3");
  const auto other = take_mail(other_inbox, "s-other", session);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other_inbox.size(), 3u);
  // The session's own name also works as the name of the main conversation.
  EXPECT_TRUE(belongs_to(Mail{.thread = "s-main"}, "s-main", session));
}

TEST(ToolCallJson, FormsAndReading) {
  // ok has no value until a result is recorded, which is different from false. This record writes
  // all seven members, even the empty ones.
  const ToolCallRecord started{.id = "c1", .action = "files.read"};
  EXPECT_EQ(compact(started),
            R"({"id":"c1","action":"files.read","ok":null,"summary":"","invocation":"",)"
            R"("duration_ms":null,"reused":false})");
  EXPECT_EQ(*from_json<ToolCallRecord>(R"({"id":"c1","action":"files.read"})"), started);
  // In an object ok may be missing, but in an array its place must be filled, if only with null:
  // three elements read, two do not.
  EXPECT_EQ(*from_json<ToolCallRecord>(R"(["c1","files.read",null])"), started);
  EXPECT_EQ(value_error<ToolCallRecord>(R"(["c1","files.read"])"),
            "invalid length 2, expected struct ToolCallRecord with 7 elements");
  EXPECT_EQ(value_error<ToolCallRecord>(R"({"action":"x"})"), "missing field `id`");
  EXPECT_EQ(value_error<ToolCallRecord>(R"(["a","b",null,"","",null,false,1])"),
            "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(value_error<ToolCallRecord>("1"),
            "invalid type: integer `1`, expected struct ToolCallRecord");

  EXPECT_EQ(compact(ArtifactRef{"i", "n", "text"}), R"({"id":"i","name":"n","kind":"text"})");
  EXPECT_EQ(*from_json<ArtifactRef>(R"({"id":"i","name":"n","kind":"k","x":1})"),
            (ArtifactRef{"i", "n", "k"}));
  EXPECT_EQ(value_error<ArtifactRef>(R"({"id":"i","name":"n"})"), "missing field `kind`");
  EXPECT_EQ(value_error<ArtifactRef>(R"(["i","n"])"),
            "invalid length 2, expected struct ArtifactRef with 3 elements");
}

TEST(ToolCallRecording, TheFiftyMostRecentAndTheNewestMatch) {
  std::vector<ToolCallRecord> calls;
  // The ids run from c0 to c50, one more than the list keeps, so the oldest is dropped and c1
  // comes to the front.
  for (int i = 0; i < 51; ++i) record_call(calls, "c" + std::to_string(i), "a");
  ASSERT_EQ(calls.size(), 50u);
  EXPECT_EQ(calls.front().id, "c1");
  // A reused result is stored as already successful and without an id. Adding it does not trim the
  // list, which grows to 51 until the next record_call.
  record_reused(calls, "a", "the earlier result");
  EXPECT_EQ(calls.size(), 51u);
  EXPECT_TRUE(calls.back().reused && calls.back().ok == true && calls.back().id.empty());
  // Two calls share an id on purpose, to show below that a result goes to the newer one. With
  // these two the list would hold 53 entries, and it is cut back to 50.
  record_call(calls, "dup", "a");
  record_call(calls, "dup", "b");
  EXPECT_EQ(calls.size(), 50u);
  // The summary is trimmed before it is stored.
  EXPECT_TRUE(record_result(calls, "dup", true, "  done  ", "inv-1", 12));
  EXPECT_EQ(calls.back().summary, "done");
  EXPECT_EQ(calls.back().invocation, "inv-1");
  EXPECT_FALSE(calls[calls.size() - 2].ok);  // the older one with that id is untouched
  // A result whose id matches no call is reported as false.
  EXPECT_FALSE(record_result(calls, "none", true, "", "", std::nullopt));
}

TEST(ToolCallRecording, SummariesAreClippedByCharacters) {
  const std::string e300(300, 'e');
  EXPECT_EQ(clip(e300 + "x", 300), e300 + "…");
  // Blanks at the ends are removed before counting, so 304 characters shrink to 300 and need no
  // ellipsis.
  EXPECT_EQ(clip("  " + e300 + " \n", 300), e300);
  std::string wide;
  // This is 301 characters but 602 bytes; counting bytes would cut it much too early.
  for (int i = 0; i < 301; ++i) wide += "é";
  EXPECT_EQ(vok_core::text::scalar_count(clip(wide, 300)), 301u);  // 300 and the ellipsis
}

}  // namespace
}  // namespace vok_orchestrate::record
