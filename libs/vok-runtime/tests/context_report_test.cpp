// Context reports: the JSON form written and read, the token units, the counts of step,
// synthesis, plan and critic reports, and the request budget.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_model/message.hpp"
#include "vok_model/tool_def.hpp"
#include "vok_runtime/budget/working_set.hpp"
#include "vok_runtime/events/context_report.hpp"

namespace vok_runtime::events {
namespace {

namespace json = vok_core::json;
using json::Value;
using vok_model::Message;
using vok_model::Role;

// The order of members here is part of the contract, since the writer's output is compared with
// this text as a whole. The text is also the valid base that with() and without() alter, so a new
// member has to be added here first.
constexpr std::string_view kZeroText =
    R"({"step":0,"role":"","instructions":0,"project":0,"capability_index":0,)"
    R"("working_state":0,"conversation":0,"workspace":0,"rules":0,"skills":0,"memory":0,)"
    R"("task":0,"tool_rounds":0,"model_output":0,"retrieved":0,"ledger":0,)"
    R"("compressed_rounds":0,"tool_schemas":0,"action_schemas":0,"loaded_actions":0,)"
    R"("total":0,"budget":0})";

// Each count gets its own value, following the member order, so two members swapped by the writer
// or reader would show up. The budget is the largest 32-bit value, which checks that the upper end
// survives the round trip.
ContextReport numbered() {
  ContextReport r;
  r.step = 1;
  r.role = "reason";
  r.instructions = 2;
  r.project = 3;
  r.capability_index = 4;
  r.working_state = 5;
  r.conversation = 6;
  r.workspace = 7;
  r.rules = 8;
  r.skills = 9;
  r.memory = 10;
  r.task = 11;
  r.tool_rounds = 12;
  r.model_output = 13;
  r.retrieved = 14;
  r.ledger = 15;
  r.compressed_rounds = 16;
  r.tool_schemas = 17;
  r.action_schemas = 18;
  r.loaded_actions = 19;
  r.total = 20;
  r.budget = 4294967295u;
  return r;
}

// Success gives the text "(read)", so a test can compare either outcome as a plain string.
std::string read_error(std::string_view text) {
  auto r = json::from_value<ContextReport>(Value::parse(text));
  return r ? std::string("(read)") : r.error().message();
}

// The value is parsed as JSON too, so a string has to bring its own quotes: "\"3\"" makes a text
// member, while "-1" makes a number.
std::string with(std::string_view key, std::string_view value) {
  Value v = Value::parse(kZeroText);
  v[std::string(key)] = Value::parse(value);
  return v.dump();
}

std::string without(std::initializer_list<std::string_view> keys) {
  Value v = Value::parse(kZeroText);
  for (auto k : keys) v.erase(std::string(k));
  return v.dump();
}

// The element at index 1 is text because role is the second member; a number there would fail on
// its type before the length could be tested.
std::string array_of(std::size_t n) {
  Value v = Value::array();
  for (std::size_t i = 0; i < n; ++i) v.push_back(i == 1 ? Value("") : Value(0));
  return v.dump();
}

TEST(ContextReport, WritesAllTwentyTwoMembersInOrder) {
  EXPECT_EQ(*json::to_text(ContextReport{}), kZeroText);
  const std::string text = *json::to_text(numbered());
  EXPECT_EQ(text, R"({"step":1,"role":"reason","instructions":2,"project":3,"capability_index":4,)"
                  R"("working_state":5,"conversation":6,"workspace":7,"rules":8,"skills":9,)"
                  R"("memory":10,"task":11,"tool_rounds":12,"model_output":13,"retrieved":14,)"
                  R"("ledger":15,"compressed_rounds":16,"tool_schemas":17,"action_schemas":18,)"
                  R"("loaded_actions":19,"total":20,"budget":4294967295})");
  EXPECT_EQ(*json::from_value<ContextReport>(Value::parse(text)), numbered());
  // Reading from a parsed value and reading straight from text are separate entry points, and both
  // have to give the same report.
  EXPECT_EQ(*json::from_text<ContextReport>(text), numbered());
  // A report may also be read from an array, where position alone decides the member, so the
  // values must follow the written order exactly.
  const Value array = Value::array({1,  "reason", 2,  3,  4,  5,  6,  7,  8,  9,  10,
                                    11, 12,       13, 14, 15, 16, 17, 18, 19, 20, 4294967295u});
  EXPECT_EQ(*json::from_value<ContextReport>(array), numbered());
}

TEST(ContextReport, DefaultedMembersMayBeLeftOutAndUnknownOnesAreSkipped) {
  Value v = Value::parse(*json::to_text(numbered()));
  // These eight members fall back to their defaults when they are absent; the reader table below
  // shows that leaving out others, such as budget or step, is an error.
  for (auto k : {"role", "rules", "skills", "memory", "model_output", "retrieved", "ledger",
                 "action_schemas"})
    v.erase(k);
  v["extra"] = 1;
  const auto r = json::from_value<ContextReport>(v);
  ASSERT_TRUE(r) << r.error().message();
  ContextReport expected = numbered();
  expected.role = "";
  expected.rules = expected.skills = expected.memory = 0;
  expected.model_output = expected.retrieved = expected.ledger = expected.action_schemas = 0;
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(read_error(with("role", R"("anything at all")")), "(read)");
}

TEST(ContextReport, ReaderMessages) {
  // When several members are missing, the first in member order is named. For arrays the length is
  // the index of the first required element not found: eight elements end at workspace, the next
  // three (rules, skills, memory) have defaults, so task at index 11 is reported. With one
  // element, role is defaulted and instructions at index 2 is the one missing. A null is refused
  // even for a member that may be left out.
  const std::pair<std::string, std::string_view> cases[] = {
      {without({"budget"}), "missing field `budget`"},
      {"{}", "missing field `step`"},
      {without({"instructions", "budget"}), "missing field `instructions`"},
      {with("step", "-1"), "invalid value: integer `-1`, expected usize"},
      {with("loaded_actions", "\"3\""), "invalid type: string \"3\", expected usize"},
      {with("compressed_rounds", "null"), "invalid type: null, expected usize"},
      {with("total", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with("total", "1.5"), "invalid type: floating point `1.5`, expected u32"},
      {with("rules", "null"), "invalid type: null, expected u32"},
      {with("ledger", "true"), "invalid type: boolean `true`, expected u32"},
      {with("task", "[]"), "invalid type: sequence, expected u32"},
      {with("role", "5"), "invalid type: integer `5`, expected a string"},
      {with("role", "null"), "invalid type: null, expected a string"},
      {array_of(8), "invalid length 11, expected struct ContextReport with 22 elements"},
      {array_of(0), "invalid length 0, expected struct ContextReport with 22 elements"},
      {array_of(1), "invalid length 2, expected struct ContextReport with 22 elements"},
      {array_of(23), "invalid length 23, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct ContextReport"},
      {"\"r\"", "invalid type: string \"r\", expected struct ContextReport"},
      {"7", "invalid type: integer `7`, expected struct ContextReport"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
  // Exactly 22 elements read cleanly, which marks the border to the 23 refused above.
  EXPECT_EQ(read_error(array_of(22)), "(read)");
}

TEST(ContextReport, ARepeatedMemberIsSeenInText) {
  // This has to go through from_text, because a parsed value holds one entry per key and the
  // repetition would be gone. The duplicate is also reported ahead of the members that are
  // missing.
  auto r = json::from_text<ContextReport>(R"({"step":1,"step":2})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "duplicate field `step`");
}

Message assistant(std::string text, std::vector<vok_model::ToolCall> calls = {}) {
  Message m;
  m.role = Role::Assistant;
  m.content = std::move(text);
  m.tool_calls = std::move(calls);
  return m;
}

TEST(TokenUnits, MessagesAndToolDefinitions) {
  // An empty message still costs 4 tokens. Text adds a quarter of its characters rounded up: "abc"
  // gives 1 + 4 = 5 and "abcde" gives 2 + 4 = 6.
  EXPECT_EQ(budget::WorkingSet::message_tokens(Message{}), 4u);
  EXPECT_EQ(budget::WorkingSet::message_tokens(Message::user("abc")), 5u);
  EXPECT_EQ(budget::WorkingSet::message_tokens(Message::user("abcde")), 6u);
  // A call: tokens("files.read") 3 + tokens({"path":"a"}) 3 + 8; a picture 1600.
  Message m = assistant("abcd", {{"c1", "files.read", Value::parse(R"({"path": "a"})")}});
  // The picture's cost is flat: this one holds a single byte and still counts 1600.
  m.pictures.push_back(vok_model::Picture::from_bytes("image/png", "x"));
  EXPECT_EQ(budget::WorkingSet::message_tokens(m), 1u + 4u + 1600u + 14u);
  // Characters, not bytes: four two-byte characters make one token.
  EXPECT_EQ(budget::WorkingSet::message_tokens(Message::user("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9")),
            5u);
  // A tool definition has no fixed extra. The name of 10 characters makes 3, the description of 11
  // makes 3 and the schema, 17 characters when written compactly, makes 5.
  EXPECT_EQ(tool_tokens({"files.read", "Read a file", Value::parse(R"({"type": "object"})")}),
            3u + 3u + 5u);
}

// The texts have round lengths, so each token count noted beside them can be worked out by hand
// and every expected number below follows from them. inputs() hands out a pointer to the ledger
// member, so a fixture has to outlive the inputs taken from it.
struct StepFixture {
  std::string instructions = std::string(40, 'I');                  // 10
  // The base text starts with the instructions, which is why a step report can count the
  // instructions apart and give the rest of the base, 20 - 10 = 10 tokens, to project.
  std::string base = instructions + "\n\n" + std::string(38, 'R');  // 80: 20
  std::string capability = std::string(20, 'C');                    // 5
  // Joined, the prompt has 80 + 2 + 20 = 102 characters and rounds up to 26 tokens, while base and
  // capability counted apart give 20 + 5 = 25. That one token is the gap the sum check below
  // allows for.
  std::string system_prompt = base + "\n\n" + capability;           // 102: 26
  std::string project = std::string(8, 'P');                        // 2
  std::string workspace = std::string(12, 'W');                     // 3
  std::string conversation = std::string(16, 'V');                  // 4
  std::string rules = std::string(4, 'R');                          // 1
  std::string memory = std::string(20, 'M');                        // 5
  std::string can_be_added = std::string(4, 'A');                   // 1
  std::string ready_to_call = std::string(8, 'Y');                  // 2
  // With its picture and the message overhead the opening costs 100 + 1600 + 4 = 1704 tokens. It
  // is the total from which the parts named in the opening are taken off to get task.
  std::string opening = std::string(400, 'O');                      // 100
  std::string digest = std::string(16, 'D');  // "== WORKING STATE ==\n" + 16 = 36: 9 + 4
  // The model's own messages still sent whole (the working set counts them).
  std::uint32_t model_output = 24;
  Message ledger = Message::user(std::string(12, 'L'));  // 7
  // With one compressed round the first entry, 50, is left out of the report and retrieved becomes
  // 7 + 9 = 16.
  std::vector<std::uint32_t> retrieval = {50, 7, 9};
  // Both definitions go into tool_schemas, 11 + 5 = 16, but action_schemas counts the 11 of
  // files.read alone and leaves get_evidence out.
  std::vector<vok_model::ToolDef> tools = {
      {"files.read", "Read a file", Value::parse(R"({"type":"object"})")},  // 11
      {"get_evidence", "Get", Value::object()},                             // 5
  };

  // The values describe a second step with one round folded away. Tests that need another case
  // copy the result and change single members.
  StepInputs inputs() const {
    return StepInputs{
        .step = 2,
        .instructions = instructions,
        .base_text = base,
        .capability = capability,
        .system_prompt = system_prompt,
        .opening = {.rendered = opening,
                    .pictures = 1,
                    .project = project,
                    .workspace = workspace,
                    .conversation = conversation,
                    .rules = rules,
                    .memory = memory,
                    .skills = std::nullopt,
                    .can_be_added = can_be_added,
                    .ready_to_call = ready_to_call},
        .digest = digest,
        .compressed_rounds = 1,
        .model_output = model_output,
        .ledger = &ledger,
        .retrieval = retrieval,
        .assembled_total = 3000,
        .tools = tools,
        .loaded_actions = 4,
        .budget = 6000,
    };
  }
};

TEST(StepReport, FillsEveryCountByItsRule) {
  const StepFixture f;
  // Several counts are derived. Project is 10 from the base plus 2, and capability_index is 5 + 1
  // + 2 with the two action lists. Task is the opening's 1704 less the 18 tokens of its named
  // parts. Tool_rounds is what remains of the total: 3000 - 26 - 13 - 1704 - 24 - 7 - 16 = 1210.
  const ContextReport r = step_report(f.inputs());
  EXPECT_EQ(*json::to_text(r),
            R"({"step":2,"role":"reason","instructions":10,"project":12,"capability_index":8,)"
            R"("working_state":13,"conversation":4,"workspace":3,"rules":1,"skills":0,)"
            R"("memory":5,"task":1686,"tool_rounds":1210,"model_output":24,"retrieved":16,)"
            R"("ledger":7,"compressed_rounds":1,"tool_schemas":16,"action_schemas":11,)"
            R"("loaded_actions":4,"total":3000,"budget":6000})");
  // The fourteen parts add up to the total within one token (the system prompt is
  // estimated whole, its base and capability texts apart).
  const std::uint64_t parts = std::uint64_t{r.instructions} + r.project + r.capability_index +
                              r.working_state + r.conversation + r.workspace + r.rules + r.skills +
                              r.memory + r.task + r.tool_rounds + r.model_output + r.retrieved +
                              r.ledger;
  // The parts come to 2999 against a total of 3000. A count added to the report without being
  // taken off tool_rounds or task would break this sum.
  EXPECT_EQ(parts + 1, r.total);
}

TEST(StepReport, FirstStepWithoutFoldsOrRetrievals) {
  StepFixture f;
  f.model_output = 0;
  f.retrieval.clear();
  StepInputs in = f.inputs();
  in.step = 1;
  in.compressed_rounds = 0;
  // A null ledger is a valid input and counts as 0 tokens.
  in.ledger = nullptr;
  // The total is exactly system prompt, digest message and opening, 1743 tokens, so nothing is
  // left over for tool_rounds.
  in.assembled_total = 26 + 13 + 1704;
  const ContextReport r = step_report(in);
  EXPECT_EQ(r.step, 1u);
  EXPECT_EQ(r.compressed_rounds, 0u);
  EXPECT_EQ(r.ledger, 0u);
  EXPECT_EQ(r.retrieved, 0u);
  EXPECT_EQ(r.model_output, 0u);
  EXPECT_EQ(r.tool_rounds, 0u);
}

TEST(StepReport, SubtractionsStopAtZero) {
  StepFixture f;
  StepInputs in = f.inputs();
  // The counts are unsigned, so without a floor at zero this subtraction would wrap round to a
  // huge number.
  in.assembled_total = 10;  // smaller than its parts
  in.base_text = "";        // shorter than the instructions
  const ContextReport r = step_report(in);
  EXPECT_EQ(r.tool_rounds, 0u);
  // The empty base adds 0 instead of 0 - 10, which leaves just the 2 tokens of the project text.
  EXPECT_EQ(r.project, 2u);
}

TEST(StepReport, Synthesis) {
  const StepFixture f;
  StepInputs in = f.inputs();
  // An empty tool list brings both schema counts to 0, as the synthesis report below expects.
  in.tools = {};
  ContextReport s = step_report(in);
  // The step report is changed in place: the 30 tokens are added to task, 1686 + 30 = 1716, and
  // taken from tool_rounds, 1210 - 30 = 1180. The total therefore still matches its parts.
  for_synthesis(s, 30);
  EXPECT_EQ(s.role, "synthesize");
  EXPECT_EQ(s.step, 2u);
  EXPECT_EQ(s.task, 1716u);
  EXPECT_EQ(s.tool_rounds, 1180u);
  EXPECT_EQ(s.tool_schemas, 0u);
  EXPECT_EQ(s.action_schemas, 0u);
  // Taking 2000 from the remaining 1180 stops at zero as well.
  for_synthesis(s, 2000);
  EXPECT_EQ(s.tool_rounds, 0u);
}

TEST(PlanReport, CountsThePlannerPromptAndTheGoal) {
  // The goal is passed bare and plan_report adds the prefix itself, so its count matches the
  // message draft_plan sends. The total is the 5 tokens of the prompt plus 8, and a plan has no
  // other parts.
  const ContextReport r = plan_report(std::string(20, 'P'), std::string(10, 'g'), 6000);
  // "Goal: " + 10 characters = 16: 4 tokens + 4.
  EXPECT_EQ(*json::to_text(r),
            R"({"step":0,"role":"plan","instructions":5,"project":0,"capability_index":0,)"
            R"("working_state":0,"conversation":0,"workspace":0,"rules":0,"skills":0,)"
            R"("memory":0,"task":8,"tool_rounds":0,"model_output":0,"retrieved":0,)"
            R"("ledger":0,"compressed_rounds":0,"tool_schemas":0,"action_schemas":0,)"
            R"("loaded_actions":0,"total":13,"budget":6000})");
}

TEST(CriticReport, SplitsTheCriticRequest) {
  const std::string system_prompt(102, 'S');  // 26
  // The total covers just what is sent: critic_system with 40 and the message with 25 + 4, so 69.
  // The other texts split those 40 tokens up: 10 for instructions, 26 - 10 = 16 for project and 4
  // for the digest. The remaining 10 and the message overhead of 4 make task 14, and the message
  // text counts as model_output.
  const ContextReport r = critic_report({
      .instructions = std::string(40, 'I'),  // 10
      .system_prompt = system_prompt,
      .critic_system = std::string(160, 'K'),   // 40
      .digest = std::string(16, 'D'),           // 4
      .critic_message = std::string(100, 'M'),  // 25 + 4
      .budget = 32000,
  });
  EXPECT_EQ(*json::to_text(r),
            R"({"step":0,"role":"critic","instructions":10,"project":16,"capability_index":0,)"
            R"("working_state":4,"conversation":0,"workspace":0,"rules":0,"skills":0,)"
            R"("memory":0,"task":14,"tool_rounds":0,"model_output":25,"retrieved":0,)"
            R"("ledger":0,"compressed_rounds":0,"tool_schemas":0,"action_schemas":0,)"
            R"("loaded_actions":0,"total":69,"budget":32000})");
}

TEST(RequestBudget, ConfiguredElseDerivedFromTheWindow) {
  // A configured budget is taken as it is, even when it lies outside the derived range, as 500 and
  // 70000 show. A derived one is a quarter of the window at 128000, but 200000 stops at 48000
  // although its quarter is 50000. A window of 16384 still gets 6000, the value used without a
  // window, while 8192 gets half of itself. Tiny windows, zero included, are lifted to 1024.
  const std::tuple<std::optional<std::uint32_t>, std::optional<std::uint32_t>, std::uint32_t>
      cases[] = {
          {std::nullopt, std::nullopt, 6000},
          {std::nullopt, 200000, 48000},
          {std::nullopt, 128000, 32000},
          {std::nullopt, 16384, 6000},
          {std::nullopt, 8192, 4096},
          {std::nullopt, 1000, 1024},
          {std::nullopt, 0, 1024},
          {500, 200000, 500},
          {70000, std::nullopt, 70000},
      };
  for (const auto& [configured, window, budget] : cases)
    EXPECT_EQ(budget::request_budget(configured, window), budget)
        << configured.value_or(0) << " " << window.value_or(0);
}

}  // namespace
}  // namespace vok_runtime::events
