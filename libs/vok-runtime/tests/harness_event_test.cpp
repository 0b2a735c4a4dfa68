// Turn events: the JSON form of every kind, and reading it back with the reader's messages in
// each context an event is read in (alone from a parsed value, inside a record that holds it,
// inside a tagged record).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_runtime/events/harness_event.hpp"

namespace vok_runtime::events {
namespace {

namespace json = vok_core::json;
using json::Value;
using E = HarnessEvent;

// A stored record that holds one event, read from a parsed value (a turn trace's timed entry).
struct Timed {
  // Both members have defaults, so a reader can start from a default Timed and fill it in. A
  // missing event is still an error on reading, as RecordsWithoutTheirEventMember checks.
  std::uint64_t at_ms = 0;
  HarnessEvent event;
};
// The field order here is the order of the written members: at_ms comes first, then event. The
// quoted keys are the JSON names, so changing one changes both the text written and the "missing
// field" messages.
constexpr auto kTimed = json::record<Timed>("struct Timed", json::field("at_ms", &Timed::at_ms),
                                            json::field("event", &Timed::event));
VOK_JSON_CODEC(Timed);
// Timed gets its codec from kTimed, so to_text and from_value accept it. OrchHolder below reaches
// the same point with json_write and json_read written by hand.
VOK_JSON_CODEC_FROM(Timed, kTimed)

// A tagged record that holds one event among its members (an orchestrator event).
struct AgentEvent {
  // The JSON members follow this order after the tag. The event keeps its own "type" inside its
  // own object, so it does not clash with the "type" of the record around it.
  std::string task;
  std::string agent;
  HarnessEvent event;
};
// An alternative without members, which makes the variant a real choice between two tags.
struct Other {};
using Orchestrated = std::variant<AgentEvent, Other>;
// The tag sits under "type" in the same object as the members, and is written before them. The
// strings "agent" and "other" are the tag values, while the longer names are the ones meant for
// error messages.
constexpr auto kOrchestrated = json::tagged<Orchestrated>(
    "internally tagged enum OrchEvent", "type",
    json::variant<AgentEvent>("agent",
                              json::record<AgentEvent>("struct variant OrchEvent::Agent",
                                                       json::field("task", &AgentEvent::task),
                                                       json::field("agent", &AgentEvent::agent),
                                                       json::field("event", &AgentEvent::event))),
    json::variant<Other>("other", json::record<Other>("struct variant OrchEvent::Other")));
// Wraps the variant in a type of this namespace, so that it can have json functions of its own.
// The wrapper adds nothing to the JSON: the text of a holder is exactly the text of the variant in
// it.
struct OrchHolder {
  Orchestrated value;
};
// Nothing in these tests calls this by name; to_text reaches it through the type of its argument.
// It therefore has to stay in the same namespace as OrchHolder.
json::Status json_write(json::Writer& w, const OrchHolder& h) {
  return kOrchestrated.write(w, h.value);
}
// A failure inside the variant, or inside the event it holds, is returned unchanged. That is why
// in_agent can expect the very message that alone gives.
json::Status json_read(const json::In& in, OrchHolder& h) {
  return kOrchestrated.read(in, h.value);
}

// Goes through a parsed Value on purpose: the helpers below exercise from_value, while repeated
// keys are tested separately with from_text.
Value parse(std::string_view text) {
  return Value::parse(text);
}

// How an event read alone from a parsed value turned out: "(read)" or the message.
std::string alone(std::string_view text) {
  // Success and failure are folded into one string, so a table row needs just one expected column.
  // The value that was read is dropped here; tests that care about it call from_value themselves.
  auto r = json::from_value<HarnessEvent>(parse(text));
  return r ? std::string("(read)") : r.error().message();
}
// Reads the same event text as the member of a plain record. The text must be one complete JSON
// value, since it is pasted in as it stands: "[]" becomes {"at_ms":5,"event":[]}.
std::string in_timed(std::string_view event) {
  auto r = json::from_value<Timed>(parse(R"({"at_ms":5,"event":)" + std::string(event) + "}"));
  return r ? std::string("(read)") : r.error().message();
}
// Reads the event as a member of a tagged record. The outer tag stands after "task", so the outer
// reader has to find it past another member, and must not mistake the event's inner "type" for its
// own.
std::string in_agent(std::string_view event) {
  auto r = json::from_value<OrchHolder>(
      parse(R"({"task":"t","type":"agent","agent":"a","event":)" + std::string(event) + "}"));
  return r ? std::string("(read)") : r.error().message();
}

// Serves both as expected output and as input, so it must match the writer byte for byte: no
// spaces, members in the writer's order, and the two cache counts present although they are zero.
constexpr std::string_view kUsage =
    R"({"prompt_tokens":10,"completion_tokens":2,"measured":true,"cached_tokens":0,)"
    R"("cache_write_tokens":0})";

// All 22 members of a context report. The numeric members after "step" run from 1 to 20 without a
// repeat, so two swapped ones would show up in the text. "total" is simply 19, the next in that
// run, and not a sum of the others.
constexpr std::string_view kReport =
    R"({"step":1,"role":"reason","instructions":1,"project":2,"capability_index":3,)"
    R"("working_state":4,"conversation":5,"workspace":6,"rules":7,"skills":8,"memory":9,)"
    R"("task":10,"tool_rounds":11,"model_output":12,"retrieved":13,"ledger":14,)"
    R"("compressed_rounds":15,"tool_schemas":16,"action_schemas":17,"loaded_actions":18,)"
    R"("total":19,"budget":20})";

// A request with every member the golden text names filled in. It is shared by the
// approval_requested case of every_kind, whose text must be changed along with it.
approval::ApprovalRequest request() {
  approval::ApprovalRequest r;
  r.action = "files.write";
  r.summary = "Write a file";
  r.risk = vok_core::RiskTier::Mutate;
  // The input is free-form JSON, kept as a Value. The reader test accepts a bare 1 in this place
  // as well.
  r.input = parse(R"({"path":"a.md"})");
  // Written under the key "class", not under the member's own name.
  r.grant_class = "files.write";
  // The closing parenthesis followed by a quote in the JSON would end a plain raw string early,
  // which is why the texts holding this value use the R"j(...)j" form.
  r.preview = "files.write(a.md)";
  return r;
}

// One event of each kind with its golden text, in the kinds' order.
std::vector<std::pair<HarnessEvent, std::string>> every_kind() {
  // Reading the report from its text spares a long positional initialiser. The context case then
  // expects that same text back, so it covers the report's reader and writer together.
  ContextReport report = *json::from_value<ContextReport>(parse(kReport));
  // The cache counts are left at their defaults, and kUsage shows them written as 0 rather than
  // left out.
  vok_model::Usage usage{.prompt_tokens = 10, .completion_tokens = 2, .measured = true};
  // Only two members are set, and the golden text has only those two: the unset ones are left out,
  // not written as null.
  vok_core::PresentDirective directive;
  directive.view = "file";
  directive.path = "a.md";
  // The order must be that of the event's variant, because the test compares each position with
  // kind.index(). The texts also fix how empty members are written: a tool result without duration
  // or error writes null for both, while its empty files and before, the empty context of a
  // steered event and a false repair are left out.
  return {
      {{E::Classified{true}}, R"({"type":"classified","trivial":true})"},
      {{E::Plan{{"look", "fix"}}}, R"({"type":"plan","steps":["look","fix"]})"},
      {{E::Step{1}}, R"({"type":"step","index":1})"},
      {{E::Context{report}}, R"({"type":"context","report":)" + std::string(kReport) + "}"},
      {{E::TextDelta{"Hel"}}, R"({"type":"text_delta","text":"Hel"})"},
      {{E::TextWithdrawn{"Hello"}}, R"({"type":"text_withdrawn","text":"Hello"})"},
      {{E::ModelCall{"reason", "m-1", usage, 1200, std::nullopt, 0}},
       R"({"type":"model_call","role":"reason","model":"m-1","usage":)" + std::string(kUsage) +
           R"(,"elapsed_ms":1200,"first_token_ms":null,"retries":0})"},
      {{E::ToolCall{"c1", "files.read", parse(R"({"path":"a.md"})")}},
       R"({"type":"tool_call","id":"c1","action":"files.read","input":{"path":"a.md"}})"},
      {{E::ToolResult{"c1",
                      "files.read",
                      true,
                      "read 3 lines",
                      "inv-1",
                      std::nullopt,
                      std::nullopt,
                      20,
                      30,
                      {},
                      {}}},
       R"({"type":"tool_result","id":"c1","action":"files.read","ok":true,)"
       R"("summary":"read 3 lines","invocation":"inv-1","duration_ms":null,"error":null,)"
       R"("context_tokens":20,"raw_tokens":30})"},
      {{E::Duplicate{"files.read", "inv-1 (files.read)"}},
       R"j({"type":"duplicate","action":"files.read","reused":"inv-1 (files.read)"})j"},
      {{E::Retrieval{R"(search_evidence "x")"}},
       R"({"type":"retrieval","what":"search_evidence \"x\""})"},
      {{E::NeedsApproval{"files.write"}}, R"({"type":"needs_approval","action":"files.write"})"},
      {{E::ApprovalRequested{request()}},
       R"({"type":"approval_requested","request":{"action":"files.write",)"
       R"("summary":"Write a file","risk":"mutate","input":{"path":"a.md"},)"
       R"j("class":"files.write","preview":"files.write(a.md)"}})j"},
      {{E::ApprovalResolved{"files.write", "files.write", approval::ApprovalDecision::AllowOnce}},
       R"({"type":"approval_resolved","action":"files.write","class":"files.write",)"
       R"("decision":"allow_once"})"},
      {{E::Capability{"find_capability", "2 found"}},
       R"({"type":"capability","action":"find_capability","detail":"2 found"})"},
      {{E::StateUpdate{"fact", "x is 3"}},
       R"({"type":"state_update","kind":"fact","text":"x is 3"})"},
      {{E::Note{"note", "remember"}}, R"({"type":"note","kind":"note","body":"remember"})"},
      {{E::Present{directive}}, R"({"type":"present","directive":{"view":"file","path":"a.md"}})"},
      {{E::SelfCheck{false, "no citation"}},
       R"({"type":"self_check","passed":false,"detail":"no citation"})"},
      {{E::Steered{"stop", ""}}, R"({"type":"steered","text":"stop"})"},
      {{E::Retry{"plan", 1, 500, "overloaded", false}},
       R"({"type":"retry","role":"plan","attempt":1,"delay_ms":500,"error":"overloaded"})"},
      {{E::Stall{3, false}}, R"({"type":"stall","idle_steps":3,"stopped":false})"},
      {{E::Rules{{}, 2}}, R"({"type":"rules","applied":[],"held_back":2})"},
      {{E::Cancelled{}}, R"({"type":"cancelled"})"},
      {{E::Interrupted{}}, R"({"type":"interrupted"})"},
      {{E::Answer{"", false}}, R"({"type":"answer","text":"","streamed":false})"},
  };
}

// Comparing the whole text is what fixes the place of the tag, along with member order and
// spacing. A new kind needs a row in every_kind, a new count here and its name in both lists of
// expected variants further down.
TEST(HarnessEvent, EveryKindWritesItsTagFirstAndReadsBack) {
  const auto cases = every_kind();
  // Stops the test when the table is short or long, since the loop alone would pass without
  // noticing a missing last kind.
  ASSERT_EQ(cases.size(), 26u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [event, text] = cases[i];
    // Catches a row out of place or a kind inserted in the middle of the variant: Step, for
    // example, must be at index 2.
    EXPECT_EQ(event.kind.index(), i);
    EXPECT_EQ(*json::to_text(event), text);
    // Ties tag() to the written text, so the two cannot drift apart when a kind is renamed.
    EXPECT_EQ(parse(text)["type"], std::string(event.tag()));
    // Reads the golden text and not the writer's output, so a writer that goes wrong cannot hide a
    // reader that goes wrong in the same way.
    const auto back = json::from_value<HarnessEvent>(parse(text));
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(*back, event) << text;
  }
}

// The counterpart of every_kind: members that are null or left out there have values here, so both
// forms of each are fixed.
TEST(HarnessEvent, MembersLeftOutOrWrittenAsNull) {
  // The initialiser is positional. After the invocation come duration_ms, error, context_tokens,
  // raw_tokens, files and before, so the first empty braces are files, which the expected text
  // leaves out.
  E::ToolResult result{"c1",
                       "files.write",
                       false,
                       "failed",
                       "inv-2",
                       1500,
                       "disk full",
                       4,
                       5,
                       {},
                       {FileBefore{"a.md", "art-1"}}};
  EXPECT_EQ(*json::to_text(HarnessEvent{result}),
            R"({"type":"tool_result","id":"c1","action":"files.write","ok":false,)"
            R"("summary":"failed","invocation":"inv-2","duration_ms":1500,"error":"disk full",)"
            R"("context_tokens":4,"raw_tokens":5,"before":[{"path":"a.md","artifact":"art-1"}]})");
  // A list that is no longer empty has to appear in the text, which the member count below shows.
  result.files = {"b.md"};
  // The duration is signed, so a negative value is written too and does not make the member
  // disappear.
  result.duration_ms = -3;
  // The text above has 11 members counting the tag, and files makes 12. Only the count is checked,
  // not the place of files or the value of the duration.
  EXPECT_EQ(parse(*json::to_text(HarnessEvent{result})).size(), 12u);
  EXPECT_EQ(*json::to_text(HarnessEvent{E::Steered{"go on", "from the panel"}}),
            R"({"type":"steered","text":"go on","context":"from the panel"})");
  // The repair flag is written only when it is true; the retry row in every_kind has it false and
  // shows no such member.
  EXPECT_EQ(*json::to_text(HarnessEvent{E::Retry{"reason", 2, 0, "not JSON", true}}),
            R"({"type":"retry","role":"reason","attempt":2,"delay_ms":0,"error":"not JSON",)"
            R"("repair":true})");
  // A default usage is written in full, with zeros and false. The first-token time is a number
  // here where every_kind shows null.
  EXPECT_EQ(*json::to_text(HarnessEvent{E::ModelCall{"plan", "m", {}, 5, 40, 2}}),
            R"({"type":"model_call","role":"plan","model":"m","usage":{"prompt_tokens":0,)"
            R"("completion_tokens":0,"measured":false,"cached_tokens":0,"cache_write_tokens":0},)"
            R"("elapsed_ms":5,"first_token_ms":40,"retries":2})");
  // Unlike the optional lists of a tool result, applied and held_back are written even when empty
  // or zero: here held_back is 0, and in every_kind applied is [].
  EXPECT_EQ(*json::to_text(HarnessEvent{E::Rules{{{"style", 3, "short-lines"}}, 0}}),
            R"({"type":"rules","applied":[{"set":"style","version":3,"id":"short-lines"}],)"
            R"("held_back":0})");
  // Outside an event a FileBefore has no tag, just its two members.
  EXPECT_EQ(*json::to_text(FileBefore{"p", "a"}), R"({"path":"p","artifact":"a"})");
}

// Tag names match by exact case, so "Step" is unknown although "step" exists. The names are listed
// in the kinds' order, the same order every_kind uses.
constexpr std::string_view kUnknownStep =
    "unknown variant `Step`, expected one of `classified`, `plan`, `step`, `context`, "
    "`text_delta`, `text_withdrawn`, `model_call`, `tool_call`, `tool_result`, `duplicate`, "
    "`retrieval`, `needs_approval`, `approval_requested`, `approval_resolved`, `capability`, "
    "`state_update`, `note`, `present`, `self_check`, `steered`, `retry`, `stall`, `rules`, "
    "`cancelled`, `interrupted`, `answer`";

// Messages that are the same whether the event is read alone, inside a timed entry or inside
// a tagged orchestrator event (a number is never a tag, there either).
TEST(HarnessEventReader, MessagesInEveryContext) {
  // A std::string is needed to join this to the literals below with +, which has no form for a
  // literal and a string_view in C++20.
  const std::string usage(kUsage);
  // The rows own their strings, because some are joined at run time and a view would outlive the
  // result. In array form the tag comes first and is not counted: ["step",3,4] has length 2 where
  // 1 is expected. Trailing members with defaults may be missing, so a model_call may end after
  // elapsed_ms. A tool_result must still reach its error, though: 6 elements fail and 7 pass,
  // while the object form may omit both duration and error.
  const std::pair<std::string, std::string> cases[] = {
      // The event's shape and its tag.
      {R"({"index":3,"type":"step"})", "(read)"},
      {R"({"index":3})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"Step","index":3})", std::string(kUnknownStep)},
      {R"(["Step",3])", std::string(kUnknownStep)},
      {R"({"type":2,"index":3})", "invalid type: integer `2`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"([3])", "invalid type: integer `3`, expected variant identifier"},
      {"null", "invalid type: null, expected internally tagged enum HarnessEvent"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum HarnessEvent"},
      {"7", "invalid type: integer `7`, expected internally tagged enum HarnessEvent"},
      {R"("step")", "invalid type: string \"step\", expected internally tagged enum HarnessEvent"},
      // Array forms.
      {R"(["step",3])", "(read)"},
      {R"(["step"])",
       "invalid length 0, expected struct variant HarnessEvent::Step with 1 element"},
      {R"(["step",3,4])", "invalid length 2, expected 1 element in sequence"},
      {R"(["model_call","r","m",)" + usage + ",1200]", "(read)"},
      {R"(["model_call","r","m",)" + usage + "]",
       "invalid length 3, expected struct variant HarnessEvent::ModelCall with 6 elements"},
      {R"(["model_call","r","m",)" + usage + ",1,null,0,9]",
       "invalid length 7, expected 6 elements in sequence"},
      {R"(["tool_result","c","a",true,"s","i"])",
       "invalid length 5, expected struct variant HarnessEvent::ToolResult with 11 elements"},
      {R"(["tool_result","c","a",true,"s","i",null])",
       "invalid length 6, expected struct variant HarnessEvent::ToolResult with 11 elements"},
      {R"(["tool_result","c","a",true,"s","i",null,null])", "(read)"},
      {R"(["steered","t"])", "(read)"},
      {R"(["retry","r",1,0,"e"])", "(read)"},
      {R"(["retry","r",1,0])",
       "invalid length 3, expected struct variant HarnessEvent::Retry with 5 elements"},
      {R"(["cancelled"])", "(read)"},
      {R"(["cancelled",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["interrupted",1,2])", "invalid length 2, expected 0 elements in sequence"},
      {R"({"type":"cancelled","anything":[1,2]})", "(read)"},
      // Missing members, reported in field order.
      {R"({"type":"answer","text":"t"})", "missing field `streamed`"},
      {R"({"type":"stall"})", "missing field `idle_steps`"},
      {R"({"type":"tool_call","id":"c","action":"a"})", "missing field `input`"},
      {R"({"type":"tool_call","id":"c","action":"a","input":null})", "(read)"},
      {R"({"type":"retry","role":"r","error":"e"})", "missing field `attempt`"},
      {R"({"type":"classified"})", "missing field `trivial`"},
      {R"({"type":"rules","applied":[]})", "missing field `held_back`"},
      // Values of the wrong kind or range.
      {R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i",)"
       R"("files":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"model_call","role":"r","model":"m","usage":)" + usage +
           R"(,"elapsed_ms":1,"retries":null})",
       "invalid type: null, expected u32"},
      {R"({"type":"retry","role":"r","attempt":1,"delay_ms":0,"error":"e","repair":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"step","index":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"type":"step","index":"3"})", "invalid type: string \"3\", expected usize"},
      {R"({"type":"retry","role":"r","attempt":4294967296,"delay_ms":0,"error":"e"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"retry","role":"r","attempt":1.0,"delay_ms":0,"error":"e"})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"retry","role":"r","attempt":1,"delay_ms":-5,"error":"e"})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i",)"
       R"("duration_ms":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i",)"
       R"("duration_ms":-9223372036854775808,"error":null})",
       "(read)"},
      {R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i",)"
       R"("duration_ms":"5"})",
       "invalid type: string \"5\", expected i64"},
      {R"({"type":"rules","applied":[],"held_back":-1})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"type":"duplicate","action":"a","reused":true})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"type":"plan","steps":"one"})", "invalid type: string \"one\", expected a sequence"},
      {R"({"type":"plan","steps":["one",2]})", "invalid type: integer `2`, expected a string"},
      {R"({"type":"retrieval","what":"w","extra":{"deep":[null]}})", "(read)"},
      // FileBefore inside a tool result.
      {R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i",)"
       R"("before":[{"artifact":"a"}]})",
       "missing field `path`"},
      {R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i",)"
       R"("before":[{}]})",
       "missing field `path`"},
      {R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i",)"
       R"("before":[{"path":"p"}]})",
       "missing field `artifact`"},
      {R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i",)"
       R"("before":[["p","a","x"]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i",)"
       R"("before":[["p"]]})",
       "invalid length 1, expected struct FileBefore with 2 elements"},
      {R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i",)"
       R"("before":[["p","a"],"x"]})",
       "invalid type: string \"x\", expected struct FileBefore"},
      {R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i",)"
       R"("before":[{"path":1,"artifact":"a"}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i",)"
       R"("before":{}})",
       "invalid type: map, expected a sequence"},
      // Nested records keep their own messages; their long arrays read as in a sequence.
      {R"({"type":"context","report":[1,"r",1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,)"
       R"(20,21]})",
       "invalid length 23, expected 22 elements in sequence"},
      {R"({"type":"context","report":[1,"r",1]})",
       "invalid length 3, expected struct ContextReport with 22 elements"},
      {R"({"type":"context","report":{"step":1}})", "missing field `instructions`"},
      {R"({"type":"model_call","role":"r","model":"m","usage":{"prompt_tokens":1},)"
       R"("elapsed_ms":1})",
       "missing field `completion_tokens`"},
      {R"({"type":"model_call","role":"r","model":"m","usage":[1,2,true,0,0,0],"elapsed_ms":1})",
       "invalid length 6, expected 5 elements in sequence"},
      {R"({"type":"model_call","role":"r","model":"m","usage":[1,2],"elapsed_ms":1})",
       "invalid length 2, expected struct Usage with 5 elements"},
      {R"({"type":"model_call","role":"r","model":"m","usage":[1,2,true],"elapsed_ms":1})",
       "(read)"},
      {R"({"type":"model_call","role":"r","model":"m","usage":null,"elapsed_ms":1})",
       "invalid type: null, expected struct Usage"},
      {R"({"type":"approval_resolved","action":"a","class":"c","decision":"maybe"})",
       "unknown variant `maybe`, expected one of `allow_once`, `allow_session`, "
       "`allow_always`, `deny`"},
      {R"({"type":"approval_resolved","action":"a","class":"c","decision":{"deny":null}})",
       "(read)"},
      {R"({"type":"approval_resolved","action":"a","class":"c","decision":{"deny":{}}})", "(read)"},
      {R"({"type":"approval_resolved","action":"a","class":"c","decision":{"deny":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"type":"approval_resolved","action":"a","class":"c","decision":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"approval_resolved","action":"a","class":"c","decision":3})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"type":"approval_requested","request":{"action":"a","summary":"s","risk":"x",)"
       R"("input":1,"class":"c","preview":"p"}})",
       "unknown variant `x`, expected one of `read`, `device_read`, `observe`, `mutate`"},
      {R"({"type":"approval_requested","request":{"action":"a","summary":"s",)"
       R"("risk":"device_read","input":1,"class":"c","preview":"p"}})",
       "(read)"},
      {R"({"type":"approval_requested","request":{"action":"a"}})", "missing field `summary`"},
      {R"({"type":"approval_requested","request":5})",
       "invalid type: integer `5`, expected struct ApprovalRequest"},
      {R"({"type":"present","directive":[]})",
       "invalid length 0, expected struct PresentDirective with 6 elements"},
      {R"({"type":"present","directive":["file"]})", "(read)"},
      {R"({"type":"present","directive":["file",null,null,null,null,null,null]})",
       "invalid length 7, expected 6 elements in sequence"},
      {R"({"type":"present","directive":{"path":"a"}})", "missing field `view`"},
      {R"({"type":"rules","applied":{},"held_back":0})", "invalid type: map, expected a sequence"},
      {R"({"type":"rules","applied":[["s",1]],"held_back":0})",
       "invalid length 2, expected struct RuleRef with 3 elements"},
      {R"({"type":"rules","applied":[["s",1,"i","x"]],"held_back":0})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"rules","applied":[{"set":"s","id":"i"}],"held_back":0})",
       "missing field `version`"},
      {R"({"type":"rules","applied":["s"],"held_back":0})",
       "invalid type: string \"s\", expected struct RuleRef"},
  };
  // The number rows sit on the edges of their types: 4294967296 is 2^32, one above the largest
  // u32, and 9223372036854775808 is 2^63, one above the largest i64, while -2^63 still fits and
  // reads. A whole number written as 1.0 is refused as floating point. The text printed with each
  // check names the row that failed.
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(alone(text), message) << text;
    // Nesting must not alter the message: neither the outer record's name nor a path to the member
    // may be added to it.
    EXPECT_EQ(in_timed(text), message) << "in a timed entry: " << text;
    // The same holds inside a tagged record, where the event is read as one member of a tagged
    // body.
    EXPECT_EQ(in_agent(text), message) << "in an agent event: " << text;
  }
}

// Compares the values read, which the message tables cannot do: a reader that accepted a short
// event but filled in a wrong default would still give "(read)" there.
TEST(HarnessEventReader, DefaultsOfTheMembersThatMayBeLeftOut) {
  // These five members are the least a tool result can have. Duration and error become nullopt,
  // both token counts 0 and both lists empty.
  auto r = json::from_value<HarnessEvent>(
      parse(R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s",)"
            R"("invocation":"i"})"));
  ASSERT_TRUE(r) << r.error().message();
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(*r, (HarnessEvent{E::ToolResult{
                    "c", "a", true, "s", "i", std::nullopt, std::nullopt, 0, 0, {}, {}}}));
  // Defaults apply at two levels of the array form: the inner usage stops before its two cache
  // counts, and the outer event stops before the first-token time and the retries.
  r = json::from_value<HarnessEvent>(parse(R"(["model_call","r","m",[1,2,true],1200])"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (HarnessEvent{E::ModelCall{"r", "m", {1, 2, true, 0, 0}, 1200, std::nullopt, 0}}));
  r = json::from_value<HarnessEvent>(parse(R"({"type":"steered","text":"t"})"));
  EXPECT_EQ(*r, (HarnessEvent{E::Steered{"t", ""}}));
  // A missing repair reads as false, which matches the writer leaving it out when false.
  r = json::from_value<HarnessEvent>(parse(R"({"type":"retry","role":"r","attempt":1,)"
                                           R"("delay_ms":2,"error":"e"})"));
  EXPECT_EQ(*r, (HarnessEvent{E::Retry{"r", 1, 2, "e", false}}));
}

// A source that keeps repeated keys (JSON text) sees a second tag, and tag failures come
// before any failure of the body.
TEST(HarnessEventReader, TagFailuresComeFirst) {
  // In the first four rows the index "x" would fail as a number, yet the tag's failure is the one
  // reported, even where the tag comes later in the text. In the last row the tag is good, so the
  // repeated member of the body is what gets reported.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type":"step","index":"x","type":"step"})", "duplicate field `type`"},
      {R"({"index":"x","type":"bogus"})",
       "unknown variant `bogus`, expected one of `classified`, `plan`, `step`, `context`, "
       "`text_delta`, `text_withdrawn`, `model_call`, `tool_call`, `tool_result`, "
       "`duplicate`, `retrieval`, `needs_approval`, `approval_requested`, "
       "`approval_resolved`, `capability`, `state_update`, `note`, `present`, `self_check`, "
       "`steered`, `retry`, `stall`, `rules`, `cancelled`, `interrupted`, `answer`"},
      {R"({"index":"x","type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"index":"x"})", "missing field `type`"},
      {R"({"type":"step","index":1,"index":2})", "duplicate field `index`"},
  };
  for (const auto& [text, message] : cases) {
    // Must read from text: the repeated keys in the first and last rows have to reach the reader.
    auto r = json::from_text<HarnessEvent>(text);
    EXPECT_EQ(r ? std::string("(read)") : r.error().message(), message) << text;
  }
}

// Covers the writing side of the two records that the reader tests nest an event in.
TEST(HarnessEventReader, RecordsThatHoldAnEventWriteItWhole) {
  const Timed timed{5, HarnessEvent{E::Step{1}}};
  EXPECT_EQ(*json::to_text(timed), R"({"at_ms":5,"event":{"type":"step","index":1}})");
  // Cancelled has no members, so the inner object is nothing but its tag.
  const OrchHolder agent{AgentEvent{"t", "a", HarnessEvent{E::Cancelled{}}}};
  // The outer tag is written first, although in_agent shows that reading accepts it in a later
  // place.
  EXPECT_EQ(*json::to_text(agent),
            R"({"type":"agent","task":"t","agent":"a","event":{"type":"cancelled"}})");
}

// An event member may not be left out, even though the C++ struct could supply a default one. Both
// kinds of record report it with the same message.
TEST(HarnessEventReader, RecordsWithoutTheirEventMember) {
  auto timed = json::from_value<Timed>(parse(R"({"at_ms":5})"));
  // The error may be asked for only once the read is known to have failed, so this check has to
  // stop the test.
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().message(), "missing field `event`");
  auto agent = json::from_value<OrchHolder>(parse(R"({"type":"agent","task":"t","agent":"a"})"));
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().message(), "missing field `event`");
}

// The messages match those inside a tool result except for an array that is too long: read alone
// it says "expected fewer elements in array", while nested it says "expected 2 elements in
// sequence".
TEST(FileBefore, ReadAloneFromAParsedValue) {
  // An unknown key such as x is ignored in the object form, but an extra element in the array form
  // is an error. When both members are missing, path is reported, being first in field order.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"path":"p","artifact":"a","x":1})", "(read)"},
      {R"(["p","a"])", "(read)"},
      {R"({"artifact":"a"})", "missing field `path`"},
      {"{}", "missing field `path`"},
      {R"(["p"])", "invalid length 1, expected struct FileBefore with 2 elements"},
      {"[]", "invalid length 0, expected struct FileBefore with 2 elements"},
      {R"(["p","a","x"])", "invalid length 3, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct FileBefore"},
  };
  for (const auto& [text, message] : cases) {
    auto r = json::from_value<FileBefore>(parse(text));
    EXPECT_EQ(r ? std::string("(read)") : r.error().message(), message) << text;
  }
  // The second path is refused and does not replace the first. This too is read from text, so that
  // both keys are there to be seen.
  auto twice = json::from_text<FileBefore>(R"({"path":"p","path":"q","artifact":"a"})");
  EXPECT_EQ(twice.error().message(), "duplicate field `path`");
}

}  // namespace
}  // namespace vok_runtime::events
