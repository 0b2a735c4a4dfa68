// What flows through an automation and what bounds it: input values and their strict readers,
// step outputs and the approval digest (checked against the b3sum program), bound permission
// arguments and the authority.
#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/automation/authority.hpp"
#include "vok_orchestrate/automation/input_value.hpp"
#include "vok_orchestrate/automation/output.hpp"

namespace vok_orchestrate::automation {
namespace {

using testing::compact;
using testing::from_json;
using testing::text_error;
using testing::value_error;
namespace json = vok_core::json;

// The names are ordered by their bytes, not alphabetically: `Z` (0x5A) precedes `a` (0x61), which
// precedes `b`.
TEST(InputValues, AreWrittenByNameWhateverOrderTheyCameIn) {
  // One map mixes the object form with the positional form `["text","hi\n"]`. Both are written
  // back as objects with `kind` first.
  const Inputs inputs = VOK_MUST(from_json<Inputs>(
      R"({"b":{"ids":["x"],"kind":"files"},"a":["text","hi\n"],"Z":{"kind":"files","ids":[]}})"));
  EXPECT_EQ(compact(inputs), R"({"Z":{"kind":"files","ids":[]},"a":{"kind":"text","value":"hi\n"},)"
                             R"("b":{"kind":"files","ids":["x"]}})");
  // There are two ways to the text, directly and through a JSON value that is then dumped. They
  // must give the same bytes.
  EXPECT_EQ(json::dump(VOK_MUST(json::to_value(inputs))), compact(inputs));
  EXPECT_EQ(compact(InputValue::text("a\t\"\x01/é")), R"({"kind":"text","value":"a\t\"\u0001/é"})");
  // The ids are a list, not a set: a repeated id stays and is written twice.
  EXPECT_EQ(compact(InputValue::files({"x", "x"})), R"({"kind":"files","ids":["x","x"]})");
}

TEST(InputValues, RefuseWithTheReadersMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The tag is settled before the other keys are judged. `{"note":1}` therefore reports the
  // missing `kind`, and with `blob` the unknown variant, though `note` is unknown in both. `note`
  // itself is reported once the tag is a valid one.
  const Case cases[] = {
      {R"("hi")", "invalid type: string \"hi\", expected internally tagged enum InputValue"},
      {R"({"note":1})", "missing field `kind`"},
      {R"({"note":1,"kind":"blob"})", "unknown variant `blob`, expected `text` or `files`"},
      {R"({"kind":"Text","value":"x"})", "unknown variant `Text`, expected `text` or `files`"},
      {R"({"kind":"text","value":"x","note":1})", "unknown field `note`, expected `value`"},
      {R"({"kind":"files","ids":[],"value":"x"})", "unknown field `value`, expected `ids`"},
      {R"({"kind":"text"})", "missing field `value`"},
      {R"({"kind":"files"})", "missing field `ids`"},
      {R"({"kind":"files","ids":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"kind":"files","ids":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"(["text"])", "invalid length 0, expected struct variant InputValue::Text with 1 element"},
      {R"(["files"])",
       "invalid length 0, expected struct variant InputValue::Files with 1 element"},
      {R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {"[]", "missing field `kind`"},
  };
  // These messages come from reading a parsed value; the duplicate keys further down need the text
  // reader.
  for (const Case& c : cases) EXPECT_EQ(value_error<InputValue>(c.text), c.message) << c.text;
  // Inputs have no positional form, unlike the single values they hold, because an array could not
  // carry their names.
  EXPECT_EQ(value_error<Inputs>("[]"), "invalid type: sequence, expected a map");
  // A parsed value keeps a repeated key's last value; the strict readers see it twice.
  constexpr std::string_view twice = R"({"kind":"text","kind":"files","ids":[]})";
  // The first `kind` says text and the last says files, so the value that is left is a complete
  // files input and passes.
  EXPECT_EQ(VOK_MUST(from_json<InputValue>(twice)), InputValue::files({}));
  // Read straight from the text, the same bytes fail at the second `kind`. This is why the two
  // ways of reading are tested apart.
  EXPECT_EQ(text_error<InputValue>(twice), "duplicate field `kind`");
  EXPECT_EQ(text_error<InputValue>(R"({"kind":"text","value":"a","value":"b"})"),
            "duplicate field `value`");
}

TEST(InputValues, StrictTextFollowsTheReadersSyntax) {
  // Success is turned into the marker `(read)`, so that accepted and refused texts can be compared
  // in the same way.
  const auto error = [](std::string_view text) {
    const auto read = vok_core::json::from_text<Inputs>(text);
    return read ? std::string("(read)") : read.error().message();
  };
  // Whitespace may stand before and after the document. Other text after it is an error, as `{} x`
  // shows below.
  EXPECT_EQ(error(" {\"a\":{\"kind\":\"text\",\"value\":\"x\"}}\n\t"), "(read)");
  EXPECT_EQ(error(R"({"a":{"kind":"text","value":"x"},})"), "trailing comma");
  EXPECT_EQ(error(R"({"a":{"kind":"files","ids":["x",]}})"), "trailing comma");
  EXPECT_EQ(error(R"({} x)"), "trailing characters");
  // The byte 0xFF cannot occur in UTF-8, so the string is refused although its JSON structure is
  // complete.
  EXPECT_EQ(error("{\"a\":{\"kind\":\"text\",\"value\":\"\xff\"}}"), "invalid unicode code point");
  // 127 levels pass, 128 do not (the map is the first).
  std::string deep = R"({"a":{"kind":"text","value":"x","n":)";
  // The prefix opens two objects, so 124 arrays reach level 126. That is within the limit, and the
  // error is about the unknown key `n`.
  EXPECT_EQ(error(deep + std::string(124, '[') + std::string(124, ']') + "}}"),
            "unknown field `n`, expected `value`");
  // With 126 arrays the depth is 2 + 126 = 128. The depth error then takes the place of the one
  // about the unknown key.
  EXPECT_EQ(error(deep + std::string(126, '[') + std::string(126, ']') + "}}"),
            "recursion limit exceeded");
  // A name given twice keeps its last value.
  const Inputs last = VOK_MUST(vok_core::json::from_text<Inputs>(
      R"({"a":{"kind":"text","value":"1"},"a":{"kind":"text","value":"2"}})"));
  // Names in the map may repeat, and the later one wins. The fields inside a single value may not:
  // the same kind of strict reading refused two `value` keys above.
  EXPECT_EQ(last.at("a"), InputValue::text("2"));
}

TEST(InputValues, AWebhookBodyIsItsInputsAndNothingElse) {
  // The result is the inner map itself, looked up by input name, without the `inputs` wrapper.
  const auto inputs = webhook_inputs(R"({"inputs":{"t":{"kind":"text","value":"x"}}})");
  ASSERT_TRUE(inputs);
  EXPECT_EQ(inputs->at("t"), InputValue::text("x"));
  // An empty map of inputs is a valid body, and so is whitespace after it.
  EXPECT_TRUE(webhook_inputs(R"({"inputs":{}} )"));
  // An array is no body, not even one that holds the map alone.
  for (const std::string_view bad :
       {R"({"inputs":{},"extra":1})", R"({})", R"({"inputs":{}} x)", R"({"inputs":[]})",
        R"({"inputs":{},"inputs":{}})", R"([{"t":{"kind":"text","value":"x"}}])", R"([{}])",
        R"([{},{}])", R"({"inputs":{"t":"x"}})", "", "null"}) {
    // Syntax errors, extra, missing or doubled keys and wrong value types all give the same
    // message, so a caller cannot tell them apart by it. The assertion stops the test on an
    // accepted body, since reading its error would then make no sense.
    const auto read = webhook_inputs(bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error(), "the webhook inputs are invalid") << bad;
  }
}

TEST(StepOutput, ReadsEitherFormAndWritesBothKeys) {
  // Both keys are written even when empty, which the reader needs, as it demands both.
  EXPECT_EQ(compact(Output{}), R"({"text":"","files":[]})");
  // Unknown keys are skipped here, both `note` in the output and `x` in a file, while input values
  // refuse them. They are not kept: the text written next lacks them.
  const Output out = VOK_MUST(from_json<Output>(
      R"({"files":[{"id":"a1","name":"notes.md","kind":"text","x":1}],"note":2,"text":"t"})"));
  EXPECT_EQ(compact(out), R"({"text":"t","files":[{"id":"a1","name":"notes.md","kind":"text"}]})");
  EXPECT_EQ(VOK_MUST(from_json<Output>(R"(["t",[]])")), (Output{.text = "t", .files = {}}));
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Both keys are required, although an Output made in code starts out empty. When both are
  // absent, `text` is the one reported. The positional form needs exactly two elements.
  const Case cases[] = {
      {"{}", "missing field `text`"},
      {R"({"files":[]})", "missing field `text`"},
      {R"({"text":""})", "missing field `files`"},
      {R"({"text":"","files":null})", "invalid type: null, expected a sequence"},
      {R"({"text":1,"files":[]})", "invalid type: integer `1`, expected a string"},
      {"[]", "invalid length 0, expected struct Output with 2 elements"},
      {R"([""])", "invalid length 1, expected struct Output with 2 elements"},
      {R"(["",[],1])", "invalid length 3, expected fewer elements in array"},
      {R"("")", "invalid type: string \"\", expected struct Output"},
      {R"({"text":"","files":[{"id":"a"}]})", "missing field `name`"},
  };
  // The last case shows that an error within a file's record surfaces with that record's own
  // message.
  for (const Case& c : cases) EXPECT_EQ(value_error<Output>(c.text), c.message) << c.text;
}

TEST(StepOutput, TheApprovalDigestIsTheB3sumOfRevisionStepAndOutput) {
  // This output is the base for the checks below, each of which changes one part of it.
  const Output shown{.text = "Ship it",
                     .files = {{.id = "a1", .name = "notes.md", .kind = "text"}}};
  const std::string bytes =
      R"(["d1","review",{"text":"Ship it","files":[{"id":"a1","name":"notes.md","kind":"text"}]}])";
  // The digest covers the compact array of revision, step and output, with the output in its own
  // written form. A change to that form would therefore change every digest. The `v1:` prefix
  // stands outside the hashed bytes.
  EXPECT_EQ(VOK_MUST(approval_digest("d1", "review", shown)),
            "v1:" + testing::digest_by("b3sum", bytes));
  // The hashed bytes are the escaped JSON: quote, backslash and newline each take two characters,
  // while `é` stays as its UTF-8 bytes.
  const Output odd{.text = "q\"\\\n é", .files = {}};
  EXPECT_EQ(VOK_MUST(approval_digest("d", "s", odd)),
            "v1:" + testing::digest_by("b3sum", R"(["d","s",{"text":"q\"\\\n é","files":[]}])"));
  // Any byte of any part changes it, and so does the order of the files.
  const std::string base = VOK_MUST(approval_digest("d1", "review", shown));
  // Revision and step are each varied alone. `Review` differs from `review` in case, so the names
  // are hashed as given.
  EXPECT_NE(VOK_MUST(approval_digest("d2", "review", shown)), base);
  EXPECT_NE(VOK_MUST(approval_digest("d1", "Review", shown)), base);
  // Both copies hold the same two files and differ in order alone, so the last check cannot pass
  // because of a missing or changed file.
  Output two = shown;
  two.files.push_back({.id = "a2", .name = "b", .kind = "text"});
  Output swapped = two;
  std::swap(swapped.files[0], swapped.files[1]);
  EXPECT_NE(VOK_MUST(approval_digest("d1", "review", two)),
            VOK_MUST(approval_digest("d1", "review", swapped)));
}

TEST(Bounds, ReadTheirFourKindsWithTheReadersMessages) {
  // The names are sorted on writing, but the literal's own value is kept as it came: `b` stays
  // before `a`, and 1.0 keeps its decimal. A `free` bound skips the unknown `note`, which a
  // literal refuses below.
  const Bounds bounds = VOK_MUST(from_json<Bounds>(
      R"({"z":{"kind":"free","note":1},"m":["input","topic"],)"
      R"("a":{"value":{"b":1,"a":[1.0,null]},"kind":"literal"},"p":{"kind":"workspace_path","prefix":"docs"}})"));
  EXPECT_EQ(
      compact(bounds),
      R"({"a":{"kind":"literal","value":{"b":1,"a":[1.0,null]}},"m":{"kind":"input","name":"topic"},)"
      R"("p":{"kind":"workspace_path","prefix":"docs"},"z":{"kind":"free"}})");
  // A literal null is a real value. It must stay distinct from an absent `value`, which is an
  // error in the first case below.
  EXPECT_EQ(compact(VOK_MUST(from_json<Bound>(R"({"kind":"literal","value":null})"))),
            R"({"kind":"literal","value":null})");
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // `free` has no fields, so its positional form allows nothing after the tag, and one more
  // element is reported as length 1. Tags must match exactly: neither `Free` nor `workspace-path`
  // is accepted.
  const Case cases[] = {
      {R"({"kind":"literal"})", "missing field `value`"},
      {R"({"kind":"literal","value":1,"note":2})", "unknown field `note`, expected `value`"},
      {R"({"kind":"input","name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"Free"})",
       "unknown variant `Free`, expected one of `literal`, `input`, `workspace_path`, `free`"},
      {R"({"kind":"workspace-path","prefix":"x"})",
       "unknown variant `workspace-path`, expected one of `literal`, `input`, `workspace_path`, "
       "`free`"},
      {R"(["free",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["literal"])", "invalid length 0, expected struct variant Bound::Literal with 1 element"},
      {R"(["input","a",1])", "invalid length 2, expected 1 element in sequence"},
      {R"("free")", "invalid type: string \"free\", expected internally tagged enum Bound"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<Bound>(c.text), c.message) << c.text;
  // The tag alone is enough in an array, while the bare string `"free"` is refused above.
  EXPECT_EQ(VOK_MUST(from_json<Bound>(R"(["free"])")), Bound(bound::Free{}));
  EXPECT_EQ(value_error<Bounds>("[]"), "invalid type: sequence, expected a map");
}

TEST(Authority, DefaultsItsLimitsAndRefusesUnknownKeys) {
  // All the fields of an authority have defaults: no actions, 256 calls and 32 mutations.
  EXPECT_EQ(VOK_MUST(from_json<Authority>("{}")), Authority{});
  EXPECT_EQ(compact(Authority{}), R"({"actions":[],"max_calls":256,"max_mutations":32})");
  // The window of 5000000000 ms exceeds the 32-bit maximum of 4294967295, so it must survive in a
  // wider type. `unattended` is left out and reads as false.
  const AllowedAction read = VOK_MUST(from_json<AllowedAction>(
      R"({"quota":{"window_ms":5000000000,"count":2},"per_run":1,"inputs":{},"action":"files.read"})"));
  EXPECT_EQ(compact(read), R"({"action":"files.read","inputs":{},"unattended":false,"per_run":1,)"
                           R"("quota":{"count":2,"window_ms":5000000000}})");
  EXPECT_EQ(VOK_MUST(from_json<AllowedAction>(compact(read))), read);
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // An action must state its `inputs`, even as an empty object. 4294967296 is 2^32, one more than
  // `per_run` can hold. The quota is required and strict: null, a missing `count` and a misspelled
  // key are all refused.
  const Case cases[] = {
      {R"({"action":"a","per_run":1,"quota":{"count":1,"window_ms":1000}})",
       "missing field `inputs`"},
      {R"({"action":"a","inputs":{},"per_run":4294967296,"quota":{"count":1,"window_ms":1}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"action":"a","inputs":{},"per_run":1,"quota":{"count":1,"windowms":1}})",
       "unknown field `windowms`, expected `count` or `window_ms`"},
      {R"({"action":"a","inputs":{},"per_run":1,"quota":{"window_ms":1}})",
       "missing field `count`"},
      {R"({"action":"a","inputs":{},"per_run":1,"quota":null})",
       "invalid type: null, expected struct Quota"},
      {R"(["a",{},false])", "invalid length 3, expected struct AllowedAction with 5 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<AllowedAction>(c.text), c.message) << c.text;
  EXPECT_EQ(value_error<Authority>(R"({"actions":[],"limit":1})"),
            "unknown field `limit`, expected one of `actions`, `max_calls`, `max_mutations`");
  // A positional authority may stop early: the second element sets `max_calls` to 10, and
  // `max_mutations` keeps 32.
  EXPECT_EQ(VOK_MUST(from_json<Authority>("[[],10]")),
            (Authority{.actions = {}, .max_calls = 10, .max_mutations = 32}));
}

TEST(Authority, SortsActionsByTheBytesOfTheirNames) {
  std::vector<AllowedAction> actions;
  // The names start out of order and share prefixes, so the result depends on the comparison and
  // not on the order of insertion.
  for (const char* name :
       {"web.fetch", "files.write", "files.read", "files.list", "files", "Web.x"})
    actions.push_back({.action = name});
  sort_actions(actions);
  std::vector<std::string> names;
  for (const auto& a : actions) names.push_back(a.action);
  // `W` (0x57) sorts before the lower-case letters. `files` comes before the longer names that
  // begin with it, and those follow by their first differing byte: l, r, w.
  EXPECT_EQ(names, (std::vector<std::string>{"Web.x", "files", "files.list", "files.read",
                                             "files.write", "web.fetch"}));
}

}  // namespace
}  // namespace vok_orchestrate::automation
