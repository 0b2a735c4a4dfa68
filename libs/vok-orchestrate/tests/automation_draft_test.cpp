// The automation draft: its trigger, its JSON form, the rule book that judges it (each limit's
// message, the editor section and step of its issue), what may be stored, and its digest
// (checked against the b3sum program).
#include <gtest/gtest.h>

#include <functional>

#include "automation_fixture.hpp"
#include "read_helpers.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/automation/draft.hpp"
#include "vok_orchestrate/automation/preview.hpp"
#include "vok_orchestrate/automation/selection.hpp"
#include "vok_orchestrate/text.hpp"

namespace vok_orchestrate::automation {
namespace {

using testing::compact;
using testing::from_json;
using testing::sample_draft;
using testing::text_error;
using testing::value_error;
using vok_core::schedule::Calendar;
namespace json = vok_core::json;

// Monday 2 March 2026, 10:00 UTC, on a computer in UTC.
Calendar fixed_calendar() {
  // The instant and the zone are both fixed, so results that depend on the clock or on local time
  // do not change with the day or the computer the tests run on.
  return {.now_ms = 1'772'445'600'000, .local = vok_core::time::Zone::locate("UTC")};
}

// A trigger is one object whose kind key selects the variant. The kind is written first, but
// reading accepts it after the variant's own keys.
TEST(AutomationTrigger, WritesKindThenRuleAndReadsThemInAnyOrder) {
  const Trigger schedule = trigger::Schedule{.when = {.at = "09:00", .days = {"mon"}}};
  EXPECT_EQ(compact(schedule), R"({"kind":"schedule","when":{"at":"09:00","days":["mon"]}})");
  EXPECT_EQ(compact(Trigger(trigger::Manual{})), R"({"kind":"manual"})");
  EXPECT_EQ(compact(Trigger(trigger::Webhook{})), R"({"kind":"webhook"})");
  EXPECT_EQ(
      VOK_MUST(from_json<Trigger>(R"({"when":{"at":"09:00","days":["mon"]},"kind":"schedule"})")),
      schedule);
  // The array form puts the kind first and the variant's fields after it by position, so the
  // second element here is the value of when.
  EXPECT_EQ(VOK_MUST(from_json<Trigger>(R"(["schedule",{"at":"09:00","days":["mon"]}])")),
            schedule);
  // Manual and webhook triggers drop what they do not carry.
  EXPECT_EQ(compact(VOK_MUST(from_json<Trigger>(R"({"kind":"webhook","when":{"at":"09:00"}})"))),
            R"({"kind":"webhook"})");
  // The unknown key stands before the kind, so the reader has to pass over note before it knows
  // the variant. Manual then ignores it, whereas a schedule refuses the same key in the table
  // below.
  EXPECT_EQ(VOK_MUST(from_json<Trigger>(R"({"note":"x","kind":"manual"})")),
            Trigger(trigger::Manual{}));
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Messages are compared word for word, so changing the reader's wording breaks these cases.
  // Kinds are case-sensitive. In the array form the reported length leaves out the kind:
  // ["schedule"] has length 0 and ["manual",1] has length 1. A rule may itself be an array of
  // seven positions, which is why eight elements are refused with the number 7.
  const Case cases[] = {
      {R"("manual")", "invalid type: string \"manual\", expected internally tagged enum Trigger"},
      {"{}", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"Schedule"})",
       "unknown variant `Schedule`, expected one of `manual`, `schedule`, `webhook`"},
      {R"({"kind":"MANUAL"})",
       "unknown variant `MANUAL`, expected one of `manual`, `schedule`, `webhook`"},
      {R"({"kind":"schedule"})", "missing field `when`"},
      {R"({"kind":"schedule","when":{"at":"09:00"},"note":1})",
       "unknown field `note`, expected `when`"},
      {R"({"kind":"schedule","when":{"at":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"schedule","when":[null,null,[],null,null,null,false,1]})",
       "invalid length 8, expected 7 elements in sequence"},
      {R"(["schedule"])",
       "invalid length 0, expected struct variant Trigger::Schedule with 1 element"},
      {R"(["manual",1])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<Trigger>(c.text), c.message) << c.text;
}

TEST(AutomationDraft, WritesItsFiveKeysAndReadsThemBack) {
  // Later tests lean on details of this sample that show in the JSON below: the time is 9:00
  // without its leading zero, the days are the shorthand weekdays, files.write stands before
  // files.read, and the step draft is followed by review and then post. Changing the fixture can
  // make those tests pass or fail for the wrong reason.
  const Draft draft = sample_draft();
  const std::string text = compact(draft);
  EXPECT_EQ(
      text,
      R"({"name":"Weekly digest","trigger":{"kind":"schedule","when":{"at":"9:00","days":["weekdays"]}},)"
      R"("inputs":[{"name":"topic","port":"text","required":false}],"steps":[{"id":"draft",)"
      R"("name":"Draft","action":{"kind":"agent","target":{"kind":"agent","name":"writer"},)"
      R"("prompt":"Summarise what changed in notes/","inputs":[{"kind":"input","name":"topic",)"
      R"("port":"text"}]}},{"id":"review","name":"Review","action":{"kind":"approval",)"
      R"("title":"Post the digest?","inputs":[{"kind":"step","step":"draft","port":"text"},)"
      R"({"kind":"step","step":"draft","port":"files"}]}},{"id":"post","name":"Post",)"
      R"("action":{"kind":"result","inputs":[{"kind":"step","step":"review","port":"text"}]}}],)"
      R"("authority":{"actions":[{"action":"files.write","inputs":{"mode":{"kind":"literal",)"
      R"("value":"append"},"path":{"kind":"workspace_path","prefix":"notes"},"text":{"kind":"free"}},)"
      R"("unattended":true,"per_run":4,"quota":{"count":10,"window_ms":3600000}},)"
      R"({"action":"files.read","inputs":{"path":{"kind":"input","name":"topic"}},)"
      R"("unattended":false,"per_run":20,"quota":{"count":100,"window_ms":60000}}],)"
      R"("max_calls":64,"max_mutations":8}})");
  EXPECT_EQ(VOK_MUST(from_json<Draft>(text)), draft);
  // Going through a generic JSON value must give the same bytes as writing the draft directly, key
  // order included.
  EXPECT_EQ(json::dump(VOK_MUST(json::to_value(draft))), text);

  // Leaving out inputs or authority is allowed and gives an empty list and a default authority.
  // The name, trigger and steps have no default, as the table below shows.
  const Draft bare =
      VOK_MUST(from_json<Draft>(R"({"name":"n","trigger":{"kind":"manual"},"steps":[]})"));
  EXPECT_TRUE(bare.inputs.empty());
  EXPECT_EQ(bare.authority, Authority{});
  // By position, only the trailing authority is left out here. Three elements end before the steps
  // and are refused, and that message counts the full five fields.
  EXPECT_EQ(VOK_MUST(from_json<Draft>(R"(["n",["manual"],[],[]])")), bare);
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"trigger":{"kind":"manual"},"steps":[]})", "missing field `name`"},
      {R"({"name":"n","steps":[]})", "missing field `trigger`"},
      {R"({"name":"n","trigger":{"kind":"manual"}})", "missing field `steps`"},
      {R"({"name":"n","trigger":{"kind":"manual"},"steps":[],"layout":{}})",
       "unknown field `layout`, expected one of `name`, `trigger`, `inputs`, `steps`, `authority`"},
      {R"(["n",["manual"],[]])", "invalid length 3, expected struct Draft with 5 elements"},
      {R"({"name":"n","trigger":{"kind":"manual"},"steps":{}})",
       "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<Draft>(c.text), c.message) << c.text;
  // A repeated key is an error; neither the first nor the last name silently wins.
  EXPECT_EQ(text_error<Draft>(R"({"name":"n","name":"m","trigger":{"kind":"manual"},"steps":[]})"),
            "duplicate field `name`");
}

// Two separate rules are tested: bounded accepts free text up to a byte limit, and identifier
// accepts a narrower set of characters with a fixed limit of 64.
TEST(AutomationDraft, TextRulesMeasureBytesAndRefuseControls) {
  EXPECT_TRUE(bounded("abcde", 5));
  EXPECT_FALSE(bounded("abcdef", 5));
  // Three spaces fit the limit of five, so it is blankness that refuses them.
  EXPECT_FALSE(bounded("   ", 5));
  EXPECT_FALSE(bounded("", 5));
  EXPECT_FALSE(bounded("a\tb", 5));
  EXPECT_FALSE(bounded("a\x7f", 5));
  // The control character takes two bytes here, so a check that looked just for bytes below 0x20
  // and for 0x7f would let it through.
  EXPECT_FALSE(bounded("a\xc2\x85", 5));         // U+0085
  EXPECT_FALSE(bounded("\xc2\xa0\xc2\xa0", 5));  // U+00A0 only: blank
  // The no-break space is accepted once a visible character stands beside it: two bytes and one
  // byte make three, within five.
  EXPECT_TRUE(bounded("\xc2\xa0x", 5));
  EXPECT_FALSE(bounded("\xc3\xa9\xc3\xa9\xc3\xa9", 5));  // three letters, six bytes
  EXPECT_TRUE(identifier("a_B-9"));
  EXPECT_TRUE(identifier(std::string(64, 'a')));
  EXPECT_FALSE(identifier(std::string(65, 'a')));
  // The accented letter is refused although it is a letter and takes just two bytes: identifiers
  // do not take letters outside ASCII.
  for (const std::string_view bad : {"a.b", "a b", "\xc3\xa9", "", "a/b"})
    EXPECT_FALSE(identifier(bad)) << bad;
}

// One broken rule of a draft: what is changed, the message, the editor section and the step.
struct Broken {
  // Printed when a check fails, since many rows share the same message and could not be told apart
  // by it.
  const char* what;
  // Receives a fresh sample draft and breaks it in place.
  std::function<void(Draft&)> change;
  std::string_view message;
  // The section is not fixed by the part of the draft that was changed: the bad time in the
  // trigger gives Start, while the bad zone whose quoted text contains the word input gives
  // Inputs.
  std::string_view field;
  // Holds the step's identifier as it stands after the change, and is empty when the fault belongs
  // to the draft as a whole. With two steps alike it is therefore the shared identifier draft.
  std::optional<std::string> step;
};

// Validation stops at the first broken rule, so the order of the checks is part of what is tested.
// A row that breaks two rules pins which of them is reported.
TEST(AutomationDraft, ReportsTheFirstBrokenRuleWithItsSection) {
  // These helpers rely on the order of steps in the sample: the agent step at 0 and the approval
  // at 1. std::get throws if the step there holds another kind of action.
  const auto agent = [](Draft& d) -> action::Agent& {
    return std::get<action::Agent>(d.steps[0].action);
  };
  const auto approval = [](Draft& d) -> action::Approval& {
    return std::get<action::Approval>(d.steps[1].action);
  };
  const auto action0 = [](Draft& d) -> AllowedAction& { return d.authority.actions[0]; };
  // Rows without a count in their name often sit one past a limit, such as 65 mutations against
  // the sample's 64 calls. The matching values that still pass are in LimitsPassAtTheirEdges, so a
  // changed limit needs both places updated.
  const Broken cases[] = {
      {"blank name, no steps",
       [](Draft& d) {
         // Both the name and the steps are broken here, and the expected message is the one for
         // the name, so the name is checked before the number of steps.
         d.name = " \t";
         d.steps.clear();
       },
       "an automation needs a name of at most 240 bytes", "Name", std::nullopt},
      {"241-byte name", [](Draft& d) { d.name = std::string(241, 'n'); },
       "an automation needs a name of at most 240 bytes", "Name", std::nullopt},
      {"no steps", [](Draft& d) { d.steps.clear(); }, "an automation needs one to eight steps",
       "Steps", std::nullopt},
      {"nine steps",
       [](Draft& d) {
         while (d.steps.size() < 9) d.steps.push_back(d.steps.back());
       },
       "an automation needs one to eight steps", "Steps", std::nullopt},
      {"bad rule", [](Draft& d) { d.trigger = trigger::Schedule{.when = {.at = "25:00"}}; },
       "`25:00` is not a time of day; use HH:MM, e.g. 09:00", "Start", std::nullopt},
      {"rule quoting the word input",
       [](Draft& d) { d.trigger = trigger::Schedule{.when = {.at = "09:00", .tz = "input/zone"}}; },
       "`input/zone` is not a time zone; use an IANA name, e.g. Europe/Madrid", "Inputs",
       std::nullopt},
      {"33 inputs",
       [](Draft& d) {
         // The sample already declares one input, so 32 more make 33. The names i0 to i31 are
         // distinct and valid, which leaves the count as the one broken rule.
         for (int i = 0; i < 32; ++i) d.inputs.push_back({.name = "i" + std::to_string(i)});
       },
       "an automation supports at most 32 inputs", "Inputs", std::nullopt},
      {"two inputs alike", [](Draft& d) { d.inputs.push_back(d.inputs[0]); },
       "input names must be unique identifiers", "Inputs", std::nullopt},
      {"input name with a dot", [](Draft& d) { d.inputs[0].name = "a.b"; },
       "input names must be unique identifiers", "Inputs", std::nullopt},
      {"two steps alike", [](Draft& d) { d.steps[2].id = "draft"; },
       "step identifiers and names must be bounded and unique", "Name", "draft"},
      {"a step name with a line feed", [](Draft& d) { d.steps[1].name = "a\nb"; },
       "step identifiers and names must be bounded and unique", "Name", "review"},
      {"blank prompt", [=](Draft& d) { agent(d).prompt = " \n\t "; },
       "an agent step needs an existing agent and a bounded prompt", "Task", "draft"},
      {"16001-byte prompt", [=](Draft& d) { agent(d).prompt = std::string(16'001, 'p'); },
       "an agent step needs an existing agent and a bounded prompt", "Task", "draft"},
      {"blank agent", [=](Draft& d) { agent(d).target = spec::WorkTarget::agent(" "); },
       "an agent step needs an existing agent and a bounded prompt", "Task", "draft"},
      {"1001-byte model",
       [=](Draft& d) { agent(d).target = spec::WorkTarget::general(std::string(1001, 'm')); },
       "an agent step needs an existing agent and a bounded prompt", "Task", "draft"},
      {"title with a line feed", [=](Draft& d) { approval(d).title = "Ship\nit"; },
       "an approval needs a bounded title", "Question", "review"},
      {"33 bindings", [=](Draft& d) { approval(d).inputs.resize(33, binding::Literal{"x"}); },
       "a step supports at most 32 bindings", "Inputs", "review"},
      {"16001-byte literal",
       [=](Draft& d) { approval(d).inputs.push_back(binding::Literal{std::string(16'001, 'x')}); },
       "a literal input is too long", "Inputs", "review"},
      {"129-byte artifact id",
       [=](Draft& d) { approval(d).inputs.push_back(binding::Artifact{std::string(129, 'a')}); },
       "an artifact reference is invalid", "Inputs", "review"},
      {"artifact id with a tab",
       [=](Draft& d) { approval(d).inputs.push_back(binding::Artifact{"a\tb"}); },
       "an artifact reference is invalid", "Inputs", "review"},
      {"input binding on the other port",
       [=](Draft& d) {
         // The name topic is declared, but as text. A binding has to match the declared input in
         // both name and port.
         agent(d).inputs = {binding::Input{"topic", Port::files}};
       },
       "an input binding must match a declared port", "Inputs", "draft"},
      {"input binding to nothing declared",
       [=](Draft& d) {
         approval(d).inputs.push_back(binding::Input{"nope", Port::text});
       },
       "an input binding must match a declared port", "Inputs", "review"},
      {"step binding in the first step",
       [=](Draft& d) {
         // The first step has nothing before it, so a step binding there cannot be satisfied; this
         // one names the step itself.
         agent(d).inputs.push_back(binding::Step{"draft", Port::text});
       },
       "a binding must name the immediately preceding step", "Inputs", "draft"},
      {"step binding two steps back",
       [](Draft& d) {
         // The step post comes after review, so draft is two steps back. An earlier step is not
         // enough; it has to be the one directly before.
         std::get<action::Result>(d.steps[2].action).inputs = {binding::Step{"draft", Port::files}};
       },
       "a binding must name the immediately preceding step", "Inputs", "post"},
      {"no calls",
       [](Draft& d) {
         // Both limits go to zero together. With the mutations left at 8 the row would also break
         // the rule that they may not exceed the calls, and would no longer show that zero calls
         // are refused on their own.
         d.authority.max_calls = 0;
         d.authority.max_mutations = 0;
       },
       "run limits must allow one to 1000 calls with no larger mutation limit", "Permissions",
       std::nullopt},
      {"1001 calls", [](Draft& d) { d.authority.max_calls = 1001; },
       "run limits must allow one to 1000 calls with no larger mutation limit", "Permissions",
       std::nullopt},
      {"more mutations than calls", [](Draft& d) { d.authority.max_mutations = 65; },
       "run limits must allow one to 1000 calls with no larger mutation limit", "Permissions",
       std::nullopt},
      {"129 actions",
       [](Draft& d) {
         // The copies share one action name, which is refused by itself in the next row. Getting
         // the message about the count shows that the number of actions is checked before their
         // uniqueness.
         while (d.authority.actions.size() < 129)
           d.authority.actions.push_back(d.authority.actions[0]);
       },
       "an automation supports at most 128 allowed actions", "Permissions", std::nullopt},
      {"two actions alike", [](Draft& d) { d.authority.actions[1].action = "files.write"; },
       "action limits must be explicit, positive and bounded", "Permissions", std::nullopt},
      {"per_run 0", [=](Draft& d) { action0(d).per_run = 0; },
       "action limits must be explicit, positive and bounded", "Permissions", std::nullopt},
      {"per_run 1001", [=](Draft& d) { action0(d).per_run = 1001; },
       "action limits must be explicit, positive and bounded", "Permissions", std::nullopt},
      {"count 0", [=](Draft& d) { action0(d).quota.count = 0; },
       "action limits must be explicit, positive and bounded", "Permissions", std::nullopt},
      {"window 999", [=](Draft& d) { action0(d).quota.window_ms = 999; },
       "action limits must be explicit, positive and bounded", "Permissions", std::nullopt},
      {"window past 30 days", [=](Draft& d) { action0(d).quota.window_ms = 2'592'000'001; },
       "action limits must be explicit, positive and bounded", "Permissions", std::nullopt},
      {"65 bounds",
       [=](Draft& d) {
         // The sample's first action already has the bounds mode, path and text, so 62 more make
         // 65. The names b0 to b61 collide with none of them; emplace would skip a name that was
         // already there.
         for (int i = 0; i < 62; ++i)
           action0(d).inputs.emplace("b" + std::to_string(i), bound::Free{});
       },
       "an action has too many input bounds", "Inputs", std::nullopt},
      {"16001-byte literal bound",
       [=](Draft& d) {
         // The value is measured as JSON, quotes included: 15,999 letters and two quotes make
         // 16,001 bytes. The edge test passes with 15,998 letters, which is exactly 16,000.
         action0(d).inputs["mode"] = bound::Literal{json::Value(std::string(15'999, 'v'))};
       },
       "an authority value is too long", "Permissions", std::nullopt},
      {"bound on an unknown input",
       [](Draft& d) { d.authority.actions[1].inputs["path"] = bound::Input{"nope"}; },
       "an authority binding names an unknown input", "Permissions", std::nullopt},
      {"path out of the workspace",
       [=](Draft& d) { action0(d).inputs["path"] = bound::WorkspacePath{"docs/../x"}; },
       "a path bound must stay within the workspace", "Permissions", std::nullopt},
      {"absolute path", [=](Draft& d) { action0(d).inputs["path"] = bound::WorkspacePath{"/tmp"}; },
       "a path bound must stay within the workspace", "Permissions", std::nullopt},
      {"empty path", [=](Draft& d) { action0(d).inputs["path"] = bound::WorkspacePath{""}; },
       "a path bound must stay within the workspace", "Permissions", std::nullopt},
      {"too large",
       [=](Draft& d) {
         // No single rule of the step is broken: each literal is at its limit of 16,000 bytes, and
         // 2 + 17 = 19 bindings stay below 32. Together the literals make 272,000 bytes, more than
         // the 262,144 allowed for the whole draft.
         for (int i = 0; i < 17; ++i)
           approval(d).inputs.push_back(binding::Literal{std::string(16'000, 'x')});
       },
       "the automation definition is too large", "Permissions", std::nullopt},
  };
  const Calendar calendar = fixed_calendar();
  for (const Broken& c : cases) {
    // Taken anew for each row, so that one broken rule does not carry over into the next.
    Draft d = sample_draft();
    c.change(d);
    // Has to run before validated, which is given the draft by move.
    const auto issues = d.validation_issues(calendar);
    // Demands exactly one issue, and ends the test otherwise, so that reading the first element
    // below cannot go past an empty list.
    ASSERT_EQ(issues.size(), 1u) << c.what;
    EXPECT_EQ(issues[0].message, c.message) << c.what;
    EXPECT_EQ(issues[0].field, c.field) << c.what;
    EXPECT_EQ(issues[0].step, c.step) << c.what;
    const auto verdict = std::move(d).validated(calendar);
    ASSERT_FALSE(verdict) << c.what;
    // The refusal carries the plain message alone; the section and the step are available just
    // through validation_issues.
    EXPECT_EQ(verdict.error(), c.message) << c.what;
  }
  // A missing step is written as null, not left out, so a reader of the JSON finds the same three
  // keys either way.
  EXPECT_EQ(compact(ValidationIssue{.step = std::nullopt, .field = "Name", .message = "m"}),
            R"({"step":null,"field":"Name","message":"m"})");
}

TEST(AutomationDraft, LimitsPassAtTheirEdges) {
  const Calendar calendar = fixed_calendar();
  // Returns the list of issues and not a yes or no, so that callers compare it with an empty list
  // and a failure still holds the reason.
  const auto passes = [&](const std::function<void(Draft&)>& change) {
    Draft d = sample_draft();
    change(d);
    return d.validation_issues(calendar);
  };
  EXPECT_EQ(passes([](Draft& d) { d.name = std::string(240, 'n'); }),
            std::vector<ValidationIssue>{});
  // A prompt may contain line feeds and tabs, unlike step names and approval titles, where a line
  // feed is refused.
  EXPECT_EQ(passes([](Draft& d) { std::get<action::Agent>(d.steps[0].action).prompt = "a\n\tb"; }),
            std::vector<ValidationIssue>{});
  EXPECT_EQ(passes([](Draft& d) {
              auto& a = std::get<action::Approval>(d.steps[1].action);
              // Three edges at once: a literal of exactly 16,000 bytes, an empty literal, and an
              // artifact identifier of 1 + 127 = 128 bytes. The identifier starts with a space,
              // which is allowed there although a tab is not.
              a.inputs.push_back(binding::Literal{std::string(16'000, 'x')});
              a.inputs.push_back(binding::Literal{""});
              a.inputs.push_back(binding::Artifact{std::string(1, ' ') + std::string(127, 'a')});
            }),
            std::vector<ValidationIssue>{});
  EXPECT_EQ(passes([](Draft& d) {
              d.authority.max_calls = 1000;
              // Equal to the number of calls, which is still allowed: mutations may reach that
              // limit but not pass it.
              d.authority.max_mutations = 1000;
              // Thirty days of 86,400,000 ms each, the longest window; the row with one
              // millisecond more is refused above. The shortest window, 1000 ms, is set on the
              // other action.
              d.authority.actions[0].quota.window_ms = 2'592'000'000;
              d.authority.actions[1].quota.window_ms = 1000;
              d.authority.actions[0].inputs["mode"] =
                  bound::Literal{json::Value(std::string(15'998, 'v'))};
            }),
            std::vector<ValidationIssue>{});
  // Relative prefixes need not be in their simplest form: a leading ./ and a doubled slash pass,
  // and a lone dot does too. The empty prefix, by contrast, is refused above.
  for (const char* prefix : {"docs", "./docs", ".", "a//b"}) {
    EXPECT_EQ(passes([&](Draft& d) {
                d.authority.actions[0].inputs["path"] = bound::WorkspacePath{prefix};
              }),
              std::vector<ValidationIssue>{})
        << prefix;
  }
  // Zero mutations are allowed, although zero calls are not.
  EXPECT_EQ(passes([](Draft& d) { d.authority.max_mutations = 0; }),
            std::vector<ValidationIssue>{});
  // The whole draft at exactly 256 KiB passes; a byte more does not.
  EXPECT_TRUE(testing::largest_draft().validation_issues(calendar).empty());
  // The extra byte is requested from the fixture, so this draft differs from the passing one by
  // the total size it is built to.
  const auto over = testing::largest_draft(kMaxDraftBytes + 1).validation_issues(calendar);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].message, "the automation definition is too large");
}

// validated returns a changed draft, not the one it was given: 9:00 becomes 09:00, weekdays
// becomes five day names, and the actions are ordered by name. The digest depends on these bytes,
// so code that compares digests must know which form it holds.
TEST(AutomationDraft, ValidationNormalisesTheRuleAndSortsTheActions) {
  const Calendar calendar = fixed_calendar();
  const Draft valid = VOK_MUST(sample_draft().validated(calendar));
  EXPECT_EQ(std::get<trigger::Schedule>(valid.trigger).when,
            (vok_core::schedule::When{.at = "09:00", .days = {"mon", "tue", "wed", "thu", "fri"}}));
  ASSERT_EQ(valid.authority.actions.size(), 2u);
  EXPECT_EQ(valid.authority.actions[0].action, "files.read");
  EXPECT_EQ(valid.authority.actions[1].action, "files.write");
  // The normalised draft passes validation again, so it can be validated a second time without
  // being refused.
  EXPECT_TRUE(valid.validation_issues(calendar).empty());
  // Nothing else changes: texts are not trimmed.
  Draft spaced = sample_draft();
  spaced.name = " spaced ";
  EXPECT_EQ(VOK_MUST(std::move(spaced).validated(calendar)).name, " spaced ");
}

// Storing is more lenient than validating: a draft that is still being written may lack a name or
// steps, or have an overlong prompt. Limits on counts, identifiers and total size hold all the
// same.
TEST(AutomationDraft, StorageKeepsAnIncompleteDraftAsWritten) {
  const Calendar calendar = fixed_calendar();
  Draft empty = sample_draft();
  empty.steps.clear();
  empty.name = "";
  // A copy is passed because the call consumes its draft, and the original is needed for the
  // comparison.
  EXPECT_EQ(VOK_MUST(Draft(empty).storage_validated(calendar)), empty);
  Draft long_prompt = sample_draft();
  std::get<action::Agent>(long_prompt.steps[0].action).prompt = std::string(16'001, 'p');
  const Draft stored = VOK_MUST(Draft(long_prompt).storage_validated(calendar));
  EXPECT_EQ(stored, long_prompt);  // actions not sorted, rule as written
  EXPECT_EQ(stored.authority.actions[0].action, "files.write");
  // A draft that already passes full validation is stored in its normalised form, with the rule
  // rewritten and the actions sorted. One that fails is kept exactly as written.
  EXPECT_EQ(VOK_MUST(sample_draft().storage_validated(calendar)),
            VOK_MUST(sample_draft().validated(calendar)));

  const auto refused = [&](const std::function<void(Draft&)>& change) {
    Draft d = sample_draft();
    change(d);
    const auto r = std::move(d).storage_validated(calendar);
    // If a draft is stored against expectation, this text takes the place of the error, so the
    // comparison fails with a readable value and error() is not read from a success.
    return r ? std::string("(stored)") : r.error();
  };
  EXPECT_EQ(refused([](Draft& d) {
              while (d.steps.size() < 9) d.steps.push_back(d.steps.back());
            }),
            "the draft exceeds its step, input or permission limit");
  // The 33 inputs are copies of one another, yet the message is about the count, not about unique
  // names.
  EXPECT_EQ(refused([](Draft& d) { d.inputs.resize(33, d.inputs[0]); }),
            "the draft exceeds its step, input or permission limit");
  EXPECT_EQ(refused([](Draft& d) { d.steps[1].id = "draft"; }),
            "draft steps need unique bounded identifiers and at most 32 bindings");
  EXPECT_EQ(refused([](Draft& d) { d.steps[1].id = "a b"; }),
            "draft steps need unique bounded identifiers and at most 32 bindings");
  // The sample's one binding is kept and the list grows with default ones to 33, one past the
  // limit that full validation also uses.
  EXPECT_EQ(
      refused([](Draft& d) { std::get<action::Result>(d.steps[2].action).inputs.resize(33); }),
      "draft steps need unique bounded identifiers and at most 32 bindings");
  // Within the limits on counts, the total size still applies: 300,000 bytes of name alone exceed
  // 262,144.
  EXPECT_EQ(refused([](Draft& d) { d.name = std::string(300'000, 'n'); }),
            "the automation definition is too large");
}

// Activation is a check of its own, separate from validation: a schedule starts with nobody there
// to fill in a required input.
TEST(AutomationDraft, ActivationNeedsNoRequiredInputsForASchedule) {
  Draft d = sample_draft();
  EXPECT_TRUE(d.activation_issues().empty());
  d.inputs[0].required = true;
  // A second required input, on the other port, still gives a single issue: it describes the whole
  // draft and does not repeat for each input.
  d.inputs.push_back({.name = "more", .port = Port::files, .required = true});
  const auto issues = d.activation_issues();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(
      compact(issues[0]),
      R"({"step":null,"field":"Execution inputs","message":"Schedules cannot supply required )"
      R"(inputs. Use explicit step values or make these inputs optional."})");
  // The required inputs stay in place and just the trigger changes, which shows that the rule
  // depends on the schedule.
  d.trigger = trigger::Webhook{};
  EXPECT_TRUE(d.activation_issues().empty());
  d.trigger = trigger::Manual{};
  EXPECT_TRUE(d.activation_issues().empty());
}

TEST(AutomationDraft, TheDigestIsTheB3sumOfTheCompactForm) {
  const Draft draft = sample_draft();
  const std::string digest = VOK_MUST(draft.digest());
  // Three characters for the prefix v1: and 64 hexadecimal digits for a 32-byte hash.
  EXPECT_EQ(digest.size(), 67u);
  EXPECT_EQ(digest, "v1:" + testing::digest_by("b3sum", compact(draft)));
  // A bound map given in another key order is the same draft; swapped steps are not.
  std::string text = compact(draft);
  const std::string in_order =
      R"("inputs":{"mode":{"kind":"literal","value":"append"},"path":{"kind":"workspace_path","prefix":"notes"},"text":{"kind":"free"}})";
  const std::string reordered =
      R"("inputs":{"text":{"kind":"free"},"path":{"prefix":"notes","kind":"workspace_path"},"mode":{"value":"append","kind":"literal"}})";
  // Guards the replacement below: if the written form changes and the fragment is no longer found,
  // find returns npos and replace would throw instead of giving a clear failure.
  ASSERT_NE(text.find(in_order), std::string::npos);
  text.replace(text.find(in_order), in_order.size(), reordered);
  // The digest is taken over the draft as written out again, not over the text it was read from.
  // The reordering covers the bound names and also the keys inside two of the bounds.
  EXPECT_EQ(VOK_MUST(VOK_MUST(from_json<Draft>(text)).digest()), digest);
  Draft swapped = draft;
  // After the swap, post stands before review although it binds to it, so validation would refuse
  // this draft. A digest is still given, because digest does not validate.
  std::swap(swapped.steps[1], swapped.steps[2]);
  EXPECT_NE(VOK_MUST(swapped.digest()), digest);
  Draft other_rule = draft;
  other_rule.trigger = trigger::Schedule{.when = {.at = "9:01", .days = {"weekdays"}}};
  EXPECT_NE(VOK_MUST(other_rule.digest()), digest);
  // The largest draft's digest is the b3sum of its 262,144 bytes.
  const Draft largest = testing::largest_draft();
  // Makes sure that the fixture really reaches the limit; otherwise the comparison below would be
  // testing a smaller draft.
  ASSERT_EQ(compact(largest).size(), kMaxDraftBytes);
  EXPECT_EQ(VOK_MUST(largest.digest()), "v1:" + testing::digest_by("b3sum", compact(largest)));
}

TEST(FrozenSelection, WritesBothKeysAndKeysTheMapByStep) {
  EXPECT_EQ(compact(FrozenSelection{.model = "m", .agent = std::nullopt}),
            R"({"model":"m","agent":null})");
  // Unlike a draft, a selection ignores unknown keys, and a missing agent reads as none.
  EXPECT_EQ(VOK_MUST(from_json<FrozenSelection>(R"({"model":"m","x":1})")),
            (FrozenSelection{.model = "m", .agent = std::nullopt}));
  EXPECT_EQ(value_error<FrozenSelection>(R"({"agent":null})"), "missing field `model`");
  // The array form is stricter than the object form: the agent may be left out by key but not by
  // position.
  EXPECT_EQ(value_error<FrozenSelection>(R"(["m"])"),
            "invalid length 1, expected struct FrozenSelection with 2 elements");
  // Given with b first, written with a first: the map orders its keys, so the output does not
  // depend on the order of insertion.
  const Selections selections = {{"b", {.model = "m2", .agent = std::nullopt}},
                                 {"a", {.model = "m1", .agent = std::nullopt}}};
  EXPECT_EQ(compact(selections),
            R"({"a":{"model":"m1","agent":null},"b":{"model":"m2","agent":null}})");
  // An agent that is present must survive being written and read back; the cases above have none.
  const FrozenSelection named{.model = "m", .agent = spec::AgentSpec("writer")};
  EXPECT_EQ(VOK_MUST(from_json<FrozenSelection>(compact(named))), named);
}

TEST(AutomationPreview, ShowsTheValidatedDraftAndItsNextStarts) {
  const Calendar calendar = fixed_calendar();  // Monday 10:00 UTC
  const Preview preview = VOK_MUST(preview_draft(sample_draft(), calendar));
  const Draft valid = VOK_MUST(sample_draft().validated(calendar));
  EXPECT_EQ(preview.digest, VOK_MUST(valid.digest()));
  // The digest shown belongs to the normalised draft. The sample as given says 9:00 and weekdays
  // and has its actions in another order, so its own digest differs.
  EXPECT_NE(preview.digest, VOK_MUST(sample_draft().digest()));
  // Weekdays at 09:00: Tuesday, Wednesday, Thursday.
  constexpr std::uint64_t kTuesdayNine = 1'772'528'400'000;
  // It is Monday 10:00, so Monday's 09:00 has passed and the first start is 23 hours later:
  // 1,772,445,600,000 + 82,800,000 = 1,772,528,400,000. The next two follow at steps of 86,400,000
  // ms.
  EXPECT_EQ(
      compact(preview),
      R"({"digest":")" + preview.digest +
          R"(","trigger":{"kind":"schedule","when":{"at":"09:00","days":["mon","tue","wed","thu","fri"]}},)"
          R"("next":[{"at_ms":1772528400000,"label":"Tue 09:00"},{"at_ms":1772614800000,"label":"Wed 09:00"},)"
          R"({"at_ms":1772701200000,"label":"Thu 09:00"}]})");
  EXPECT_EQ(preview.next[0].at_ms, kTuesdayNine);

  const auto starts = [&](vok_core::schedule::When when) { return upcoming(when, calendar); };
  // A rule that runs once gives one start, where a repeating rule gives three.
  EXPECT_EQ(starts({.at = "09:00", .once = true}).size(), 1u);
  const auto every = starts({.every_minutes = 30});
  ASSERT_EQ(every.size(), 3u);
  // Intervals are counted from now, and now itself is not a start: the third falls 90 minutes
  // later, at 11:30.
  EXPECT_EQ(every[2].at_ms, 1'772'445'600'000u + 3 * 30 * 60'000);
  // A single start on a date that has passed gives an empty list, not an error.
  EXPECT_TRUE(starts({.at = "09:00", .date = "2020-01-01", .once = true}).empty());

  Draft manual = sample_draft();
  manual.trigger = trigger::Webhook{};
  // Without a schedule there is nothing to list, but the preview itself still succeeds.
  EXPECT_TRUE(VOK_MUST(preview_draft(manual, calendar)).next.empty());
  Draft invalid = sample_draft();
  invalid.steps.clear();
  const auto refused = preview_draft(invalid, calendar);
  ASSERT_FALSE(refused);
  // The preview passes on the message of validation, here wrapped in an error object, whereas
  // validated gives the plain text.
  EXPECT_EQ(refused.error().message(), "an automation needs one to eight steps");
}

// The list follows the order of the steps and, within a step, the order of its bindings. Bindings
// to steps and literals are left out.
TEST(AutomationPreview, ListsEveryInputBindingInStepOrder) {
  Draft d = sample_draft();
  auto& approval = std::get<action::Approval>(d.steps[1].action);
  // The sample declares topic as text, so validation would refuse this port. The list reports the
  // port that the binding names and does not look up the declaration.
  approval.inputs.push_back(binding::Input{"topic", Port::files});
  approval.inputs.push_back(binding::Literal{"x"});
  // The same binding a second time: repeats are kept, so the expected list has two equal entries
  // for review.
  approval.inputs.push_back(binding::Input{"topic", Port::files});
  const InputPreview preview{
      .revision = 4,
      .inputs = {{"z", InputValue::text("1")}, {"a", InputValue::files({"f"})}},
      .bindings = input_bindings(d)};
  EXPECT_EQ(
      compact(preview),
      R"({"revision":4,"inputs":{"a":{"kind":"files","ids":["f"]},"z":{"kind":"text","value":"1"}},)"
      R"("bindings":[{"step":"draft","input":"topic","port":"text"},{"step":"review","input":"topic","port":"files"},)"
      R"({"step":"review","input":"topic","port":"files"}]})");
  // Keeps just the agent step; once its bindings are cleared as well, no input binding is left and
  // the list must be empty.
  d.steps.resize(1);
  std::get<action::Agent>(d.steps[0].action).inputs.clear();
  EXPECT_TRUE(input_bindings(d).empty());
}

}  // namespace
}  // namespace vok_orchestrate::automation
