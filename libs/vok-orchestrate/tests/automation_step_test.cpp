// The step graph's records: steps and their actions, bindings, declared inputs and ports, in
// their exact compact bytes and with the reader's messages.
#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "vok_orchestrate/automation/step.hpp"

namespace vok_orchestrate::automation {
namespace {

using testing::compact;
using testing::from_json;
using testing::value_error;

// Values built in memory are compared with their exact compact text, so a change in field order,
// in spacing or in an escape fails here. One agent action holds a binding of each of the four
// kinds, which checks each kind's own fields as well.
TEST(AutomationStep, WritesEveryFieldInDeclaredOrder) {
  // The prompt holds quotes and a newline, so the text must escape both. In the expected raw
  // string the backslashes are the JSON escapes themselves, not C++ ones.
  const Step agent{
      .id = "draft",
      .name = "Draft",
      .action = action::Agent{
          .target = spec::WorkTarget::general(),
          .prompt = "Write \"it\"\n",
          .inputs = {binding::Literal{"A"}, binding::Artifact{"art-1"},
                     binding::Input{"topic", Port::text}, binding::Step{"prev", Port::files}}}};
  EXPECT_EQ(compact(agent),
            R"({"id":"draft","name":"Draft","action":{"kind":"agent","target":{"kind":"general",)"
            R"("model":null},"prompt":"Write \"it\"\n","inputs":[{"kind":"literal","text":"A"},)"
            R"({"kind":"artifact","id":"art-1"},{"kind":"input","name":"topic","port":"text"},)"
            R"({"kind":"step","step":"prev","port":"files"}]}})");
  // An empty binding list is written as `[]` and not left out. For a result this matters on the
  // way back, because its reader demands `inputs`.
  EXPECT_EQ(
      compact(Step{
          .id = "ok", .name = "Ok", .action = action::Approval{.title = "Ship?", .inputs = {}}}),
      R"({"id":"ok","name":"Ok","action":{"kind":"approval","title":"Ship?","inputs":[]}})");
  EXPECT_EQ(compact(Step{.id = "r", .name = "R", .action = action::Result{}}),
            R"({"id":"r","name":"R","action":{"kind":"result","inputs":[]}})");
  // `required` is written even when it holds false, the value a reader would fill in for an absent
  // key.
  EXPECT_EQ(compact(Input{.name = "topic", .port = Port::files, .required = false}),
            R"({"name":"topic","port":"files","required":false})");
  // The written text must read back as an equal step, so writer and reader have to change
  // together.
  EXPECT_EQ(VOK_MUST(from_json<Step>(compact(agent))), agent);
}

TEST(AutomationStep, ReadsKeysInAnyOrderAndDefaultsTheOptionalOnes) {
  // "kind" last reads as "kind" first; an action without bindings gets an empty list.
  const Step read = VOK_MUST(from_json<Step>(
      R"({"action":{"prompt":"p","target":{"name":"writer","kind":"agent"},"kind":"agent"},)"
      R"("name":"N","id":"a"})"));
  // The extra parentheses around the expected step keep the commas inside its braces from
  // splitting the macro's arguments.
  EXPECT_EQ(read,
            (Step{.id = "a",
                  .name = "N",
                  .action = action::Agent{
                      .target = spec::WorkTarget::agent("writer"), .prompt = "p", .inputs = {}}}));
  // Writing restores the declared order: `kind` comes first again in both the action and its
  // target, and the list that the input left out appears as `[]`.
  EXPECT_EQ(compact(read),
            R"({"id":"a","name":"N","action":{"kind":"agent","target":{"kind":"agent",)"
            R"("name":"writer"},"prompt":"p","inputs":[]}})");
  // Positional forms.
  EXPECT_EQ(VOK_MUST(from_json<StepAction>(R"(["approval","Ship?"])")),
            StepAction(action::Approval{.title = "Ship?", .inputs = {}}));
  // A positional step is id, name, action. The action is an array too, its first element the tag
  // and the rest its fields, so `["result",[]]` is a result with an empty list.
  EXPECT_EQ(VOK_MUST(from_json<Step>(R"(["a","N",["result",[]]])")),
            (Step{.id = "a", .name = "N", .action = action::Result{}}));
  // A binding's tag may be its variant's index, its port a one-key map.
  EXPECT_EQ(VOK_MUST(from_json<StepAction>(
                R"({"kind":"result","inputs":[{"kind":2,"name":"x","port":{"files":{}}},)"
                R"({"port":"text","name":"y","kind":"input"},["step","prev","files"]]})")),
            StepAction(action::Result{.inputs = {binding::Input{"x", Port::files},
                                                 binding::Input{"y", Port::text},
                                                 binding::Step{"prev", Port::files}}}));
  // Two of the three elements are enough here, as `required` falls back to false. One element is
  // too few, because `port` has no default.
  EXPECT_EQ(VOK_MUST(from_json<Input>(R"(["docs","files"])")),
            (Input{.name = "docs", .port = Port::files, .required = false}));
  // The one-key map form of a port takes null as its content here, and an empty object in the
  // binding above.
  EXPECT_EQ(VOK_MUST(from_json<Input>(R"({"port":{"text":null},"name":"t"})")),
            (Input{.name = "t", .port = Port::text, .required = false}));
}

TEST(AutomationStep, RefusesWithTheReadersMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The reader finds short and long arrays at different points. Two elements fail with the count
  // needed, `expected struct Step with 3 elements`, while a fourth fails as `expected fewer
  // elements`. A `kind` beside the action is refused, since the tag belongs inside the action.
  const Case steps[] = {
      {R"({"id":"a","name":"N","action":{"kind":"result","inputs":[]},"kind":"x"})",
       "unknown field `kind`, expected one of `id`, `name`, `action`"},
      {R"({"id":"a","action":{"kind":"result","inputs":[]}})", "missing field `name`"},
      {R"({"id":1,"name":"N","action":{"kind":"result","inputs":[]}})",
       "invalid type: integer `1`, expected a string"},
      {R"(["a","N"])", "invalid length 2, expected struct Step with 3 elements"},
      {R"(["a","N",["result",[]],4])", "invalid length 4, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct Step"},
  };
  // The streamed text names the failing JSON, since all the cases share this one line.
  for (const Case& c : steps) EXPECT_EQ(value_error<Step>(c.text), c.message) << c.text;

  // Lengths leave out the tag: `["approval","t",[],1]` has four elements and is reported as 3. An
  // absent `inputs` passes for an agent or an approval but not for a result, and an explicit null
  // is refused even for an approval. An integer tag fails at this level, although a binding inside
  // an action may use one.
  const Case actions[] = {
      {R"({"kind":"result"})", "missing field `inputs`"},
      {R"({"kind":"agent","prompt":"p"})", "missing field `target`"},
      {R"({"kind":"approval"})", "missing field `title`"},
      {R"({"kind":"approval","title":"t","inputs":null})",
       "invalid type: null, expected a sequence"},
      {R"({"kind":"Agent"})",
       "unknown variant `Agent`, expected one of `agent`, `approval`, `result`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"inputs":[]})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":"agent","title":"t"})",
       "unknown field `title`, expected one of `target`, `prompt`, `inputs`"},
      {R"({"kind":"approval","title":"t","prompt":"p"})",
       "unknown field `prompt`, expected `title` or `inputs`"},
      {R"({"kind":"result","inputs":[],"title":"t"})", "unknown field `title`, expected `inputs`"},
      {R"(["approval","t",[],1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["result",[],1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["agent",{"kind":"general"}])",
       "invalid length 1, expected struct variant StepAction::Agent with 3 elements"},
      {R"(["approval"])",
       "invalid length 0, expected struct variant StepAction::Approval with 2 elements"},
      {R"(["result"])",
       "invalid length 0, expected struct variant StepAction::Result with 1 element"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum StepAction"},
  };
  // Parsing StepAction directly puts the action at the top of the text, so these messages come
  // from its own reader and not from the one of an enclosing step.
  for (const Case& c : actions) EXPECT_EQ(value_error<StepAction>(c.text), c.message) << c.text;

  // Bindings stand in their action's buffered content.
  const auto in_result = [](std::string_view binding) {
    // The binding is wrapped in a result action, so `["literal"]` is read as
    // `{"kind":"result","inputs":[["literal"]]}`. Read this way its tag may also be an index,
    // which the first two cases below depend on.
    return value_error<StepAction>(std::string(R"({"kind":"result","inputs":[)") +
                                   std::string(binding) + "]}");
  };
  // Four kinds make the indexes 0 to 3 valid. Thus 4 is a value out of range, while -1 is already
  // the wrong type. Names are matched with their case, so `Input` is unknown. Each kind accepts
  // its own fields alone: `name` fits an input but not a step.
  const Case bindings[] = {
      {R"({"kind":4,"text":"x"})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"kind":-1,"text":"x"})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":"Input","name":"x","port":"text"})",
       "unknown variant `Input`, expected one of `literal`, `artifact`, `input`, `step`"},
      {R"({"kind":"input","name":"x","port":"text","description":"d"})",
       "unknown field `description`, expected `name` or `port`"},
      {R"({"kind":"step","name":"x","port":"text"})",
       "unknown field `name`, expected `step` or `port`"},
      {R"({"kind":"input","port":"text"})", "missing field `name`"},
      {R"({"kind":"literal","text":5})", "invalid type: integer `5`, expected a string"},
      {R"(["literal"])",
       "invalid length 0, expected struct variant Binding::Literal with 1 element"},
      {R"(["literal","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["input","x"])",
       "invalid length 1, expected struct variant Binding::Input with 2 elements"},
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum Binding"},
      {R"({"kind":"input","name":"x","port":"Text"})",
       "unknown variant `Text`, expected `text` or `files`"},
  };
  // The expected messages speak of the binding alone; the enclosing action adds nothing to them.
  for (const Case& c : bindings) EXPECT_EQ(in_result(c.text), c.message) << c.text;

  // A port must be a string or a map with one key, so 1 and `{}` fail with different messages. The
  // length message asks for 3 elements, although two are accepted when the last one is the
  // optional `required`.
  const Case inputs[] = {
      {R"({"name":"x","port":"text","description":"d"})",
       "unknown field `description`, expected one of `name`, `port`, `required`"},
      {R"({"name":"x","port":"file"})", "unknown variant `file`, expected `text` or `files`"},
      {R"({"name":"x","port":"Files"})", "unknown variant `Files`, expected `text` or `files`"},
      {R"({"name":"x","port":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"name":"x","port":{}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"x","port":"text","required":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"(["x"])", "invalid length 1, expected struct Input with 3 elements"},
      {R"(["x","text",true,1])", "invalid length 4, expected fewer elements in array"},
      {R"({"port":"text"})", "missing field `name`"},
  };
  // Here the declared input is the whole text, with no action around it, so its port is read
  // directly.
  for (const Case& c : inputs) EXPECT_EQ(value_error<Input>(c.text), c.message) << c.text;
}

// Equal values must give equal text, whatever key order or omissions they were read from.
TEST(AutomationStep, TheWrittenBytesDependOnlyOnTheValues) {
  // Keys read in any order, a default left out: the same compact bytes.
  const auto a = VOK_MUST(from_json<Input>(R"({"port":"text","name":"t"})"));
  // `required` is spelled out with its default here and left out in the text above, so both must
  // read as the same input.
  const auto b = VOK_MUST(from_json<Input>(R"({"name":"t","port":"text","required":false})"));
  // The written texts are compared, not the values, which is the stricter promise for a caller
  // that compares or hashes bytes.
  EXPECT_EQ(compact(a), compact(b));
  const auto reordered = VOK_MUST(from_json<StepAction>(
      R"({"inputs":[{"port":"files","name":"d","kind":"input"}],"title":"T","kind":"approval"})"));
  // The keys were reversed at two levels, in the action and in its binding, and both levels return
  // to the declared order.
  EXPECT_EQ(
      compact(reordered),
      R"({"kind":"approval","title":"T","inputs":[{"kind":"input","name":"d","port":"files"}]})");
}

}  // namespace
}  // namespace vok_orchestrate::automation
