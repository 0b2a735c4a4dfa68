// Rules, rule sets and references: JSON forms, lookup, building and the content digest;
// rule bindings and their scopes in the exact JSON form that digests cover.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/rules/binding.hpp"
#include "vok_core/rules/rule_set.hpp"

namespace {

namespace json = vok_core::json;
using namespace vok_core::rules;

// Reads JSON text as a T and flattens the outcome into one string, so that a table row can hold
// success and failure alike. A success is written back as JSON behind "ok:", so it also checks
// what the reader normalised: a rule read with "always":false and "tags":[] comes back as
// ok:{"id":"a","text":"t"}.
template <class T>
std::string from_value(std::string_view text) {
  // The parse result is dereferenced without a check, so the text must be well-formed JSON. The
  // failures these tables expect are about shape and values, not syntax.
  auto r = json::from_value<T>(*json::parse(text));
  return r ? "ok:" + *json::to_text(*r) : r.error().message();
}

// Defaults match what a rule has when its JSON leaves out `tags` and `always`, so a two-argument
// rule is written with `id` and `text` alone.
Rule rule(std::string id, std::string text, std::vector<std::string> tags = {},
          bool always = false) {
  return Rule{std::move(id), std::move(text), std::move(tags), always};
}

// Gives a set at version 0 without rules; tests add rules through the chained member `rule`, or
// change the fields directly.
RuleSet set(std::string name, std::string description = {}) {
  return RuleSet{std::move(name), 0, std::move(description), {}};
}

// The example set: Tone, a rule with a tag and `always`, and a plain one.
RuleSet tone() {
  // The member `rule` appends, and the call inside it is the helper above. The order matters to
  // later tests, which reach "brief" as rules[0] and "cite" as rules[1].
  return set("style", "Tone")
      .rule(rule("brief", "Be brief", {"style"}, true))
      .rule(rule("cite", "Cite sources"));
}

TEST(Rules, WriteEveryKeyOfASetAndOnlyTheNonEmptyOnesOfARule) {
  EXPECT_EQ(
      *json::to_text(tone()),
      R"({"name":"style","version":0,"description":"Tone","rules":[{"id":"brief","text":"Be brief","tags":["style"],"always":true},{"id":"cite","text":"Cite sources"}]})");
  // Empty description, zero version and empty rules are still written for a set, unlike the empty
  // tags and false `always` of a rule.
  EXPECT_EQ(*json::to_text(set("n")), R"({"name":"n","version":0,"description":"","rules":[]})");
  EXPECT_EQ(*json::to_text(RuleRef{"style", 3, "short-lines"}),
            R"({"set":"style","version":3,"id":"short-lines"})");
}

// Objects may have their keys in any order and may carry unknown ones. Arrays are read by
// position, with their length checked at both ends.
TEST(Rules, ReadTheThreeFormsWithTheReaderMessages) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* text;
    const char* outcome;
  };
  // These locals hide the helper functions of the same name inside this test. Plain function
  // pointers let rows for three different types share one table.
  const auto rule = &from_value<Rule>;
  const auto rule_set = &from_value<RuleSet>;
  const auto ref = &from_value<RuleRef>;
  // A rule needs only `id` and `text`, so the array ["a","t"] is enough, while a set may also
  // leave out `version` and `description` in object form. A bad value is reported before a missing
  // key: {"rules":[],"version":"1"} has no `name` either, yet the message is about the version.
  const Case cases[] = {
      {rule, R"({"text":"t","id":"a","always":false,"tags":[]})", R"(ok:{"id":"a","text":"t"})"},
      {rule, R"({"id":"a","x":{"y":null},"text":"t"})", R"(ok:{"id":"a","text":"t"})"},
      {rule, R"({"id":"a"})", "missing field `text`"},
      {rule, R"({"id":"a","text":"t","always":null})", "invalid type: null, expected a boolean"},
      {rule, R"({"id":"a","text":"t","tags":"x"})",
       "invalid type: string \"x\", expected a sequence"},
      {rule, R"(["a","t"])", R"(ok:{"id":"a","text":"t"})"},
      {rule, R"(["a","t",["g"],true])", R"(ok:{"id":"a","text":"t","tags":["g"],"always":true})"},
      {rule, R"(["a"])", "invalid length 1, expected struct Rule with 4 elements"},
      {rule, R"(["a","t",[],false,1])", "invalid length 5, expected fewer elements in array"},
      {rule, R"("a")", "invalid type: string \"a\", expected struct Rule"},
      {rule_set, R"({"name":"n","rules":[]})",
       R"(ok:{"name":"n","version":0,"description":"","rules":[]})"},
      {rule_set, R"({"name":"n","version":1,"description":"d"})", "missing field `rules`"},
      {rule_set, R"({"rules":[],"version":"1"})", "invalid type: string \"1\", expected u32"},
      {rule_set, R"({"rules":[]})", "missing field `name`"},
      {rule_set, R"(["n",2,"d",[]])",
       R"(ok:{"name":"n","version":2,"description":"d","rules":[]})"},
      {rule_set, R"(["n"])", "invalid length 3, expected struct RuleSet with 4 elements"},
      {rule_set, R"(["n",2,"d"])", "invalid length 3, expected struct RuleSet with 4 elements"},
      {rule_set, R"(["n",2,"d",[],1])", "invalid length 5, expected fewer elements in array"},
      {rule_set, R"(null)", "invalid type: null, expected struct RuleSet"},
      {ref, R"({"set":"s","id":"a"})", "missing field `version`"},
      {ref, R"({"id":"a","x":1,"version":2,"set":"s"})", R"(ok:{"set":"s","version":2,"id":"a"})"},
      {ref, R"(["s",2,"a"])", R"(ok:{"set":"s","version":2,"id":"a"})"},
      {ref, R"(["s",2])", "invalid length 2, expected struct RuleRef with 3 elements"},
      {ref, R"(["s",2,"a","b"])", "invalid length 4, expected fewer elements in array"},
      {ref, R"(7)", "invalid type: integer `7`, expected struct RuleRef"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.outcome) << c.text;
}

// Refusals come in two kinds: an integer out of range is an invalid value, while a number written
// with a point or exponent is an invalid type, even when it is whole. So 2.0 is refused, and 1e2
// is reported as `100.0`.
TEST(Rules, AVersionIsAnIntegerFromZeroTo2Pow32Minus1) {
  const std::pair<const char*, const char*> cases[] = {
      {"4294967295", "ok"},
      {"0", "ok"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"2.5", "invalid type: floating point `2.5`, expected u32"},
      {"2.0", "invalid type: floating point `2.0`, expected u32"},
      {"1e2", "invalid type: floating point `100.0`, expected u32"},
  };
  for (const auto& [version, outcome] : cases) {
    // Each literal goes unquoted into a set and into a reference, so both readers must apply the
    // same limits. The doubled braces are fmt's escape for a single one.
    for (const std::string& text :
         {fmt::format(R"({{"name":"n","version":{},"rules":[]}})", version),
          fmt::format(R"({{"set":"s","version":{},"id":"a"}})", version)}) {
      // The first key tells the two texts apart, which selects the reader that fits.
      const std::string got =
          text.starts_with(R"({"name")") ? from_value<RuleSet>(text) : from_value<RuleRef>(text);
      // A success is cut down to "ok" because the JSON that follows differs between a set and a
      // reference; an error message is compared whole.
      EXPECT_EQ(got.starts_with("ok:") ? "ok" : got, outcome) << text;
    }
  }
}

TEST(Rules, DigestCoversTheCompactTextOfDescriptionAndRules) {
  // Recomputes the expected digest from a text spelled out by hand: the first 16 hex digits, or 64
  // bits, of its BLAKE3 hash.
  const auto over = [](std::string_view text) {
    return vok_core::hash::blake3_hex(text).substr(0, 16);
  };
  EXPECT_EQ(
      tone().digest(),
      over(
          R"({"description":"Tone","rules":[{"id":"brief","text":"Be brief","tags":["style"],"always":true},{"id":"cite","text":"Cite sources"}]})"));
  // A literal value pins the digest itself. The comparison above goes through the same hash
  // function as its expected side, so a change in that function could move both sides together.
  EXPECT_EQ(tone().digest(), "63f6def93256db4f");
  // An empty set still hashes both keys, not an empty text.
  EXPECT_EQ(set("").digest(), over(R"({"description":"","rules":[]})"));
  EXPECT_EQ(set("", "a\nb/é\x7f\x01").digest(),
            over("{\"description\":\"a\\nb/é\x7f\\u0001\",\"rules\":[]}"));
}

TEST(Rules, DigestIgnoresNameAndVersionAndSeesEveryChangeOfContent) {
  RuleSet renamed = tone();
  renamed.name = "other";
  renamed.version = 9;
  EXPECT_EQ(renamed.digest(), tone().digest());

  // Each variant starts from a fresh tone() and differs in one respect, so a failing line points
  // at the kind of change that went unseen.
  RuleSet text = tone();
  text.rules[1].text = "Cite source";
  RuleSet swapped_rules = tone();
  std::swap(swapped_rules.rules[0], swapped_rules.rules[1]);
  RuleSet swapped_tags = tone();
  swapped_tags.rules[0].tags = {"a", "b"};
  RuleSet tags_back = swapped_tags;
  // Both variants have replaced the original tag, so they are compared with each other further
  // down: only the order of "a" and "b" differs between them.
  tags_back.rules[0].tags = {"b", "a"};
  EXPECT_NE(text.digest(), tone().digest());
  EXPECT_NE(swapped_rules.digest(), tone().digest());
  EXPECT_NE(swapped_tags.digest(), tags_back.digest());

  // Explicit false and empty tags are not content: they are dropped when read.
  auto explicit_keys = json::from_value<RuleSet>(*json::parse(
      R"({"name":"x","description":"Tone","rules":[{"id":"brief","text":"Be brief","tags":["style"],"always":true},{"id":"cite","text":"Cite sources","always":false,"tags":[]}]})"));
  // Must stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(explicit_keys);
  EXPECT_EQ(explicit_keys->digest(), tone().digest());
}

// Lookup compares whole ids. Letters outside ASCII must match exactly, so "ä" is found and "Ä" is
// not.
TEST(Rules, GetFoldsOnlyAsciiCaseAndTakesTheFirstMatch) {
  const RuleSet rules = set("s")
                            .rule(rule("short-lines", "1"))
                            .rule(rule("ä", "2"))
                            .rule(rule("a", "3"))
                            .rule(rule("A", "4"));
  // Building a set keeps ids that differ only in case: "a" and "A" both stay, in the order added.
  // The size is asserted first because the next line indexes the fourth rule.
  ASSERT_EQ(rules.rules.size(), 4u);
  EXPECT_EQ(rules.rules[3].id, "A");
  // A null text means that no rule may be found. "short" and "short-lines-x" rule out prefix
  // matches in either direction, and "A" gives "3" because the rule "a" stands before the exact
  // match.
  const std::pair<const char*, const char*> cases[] = {
      {"SHORT-LINES", "1"}, {"short-lines", "1"}, {"short", nullptr}, {"short-lines-x", nullptr},
      {"ä", "2"},           {"Ä", nullptr},       {"A", "3"},         {"", nullptr},
  };
  for (const auto& [id, text] : cases) {
    const Rule* r = rules.get(id);
    if (text == nullptr) {
      EXPECT_EQ(r, nullptr) << id;
    } else {
      // Ends the test on a null result, before the pointer is read below.
      ASSERT_NE(r, nullptr) << id;
      EXPECT_EQ(r->text, text) << id;
      EXPECT_GE(r, rules.rules.data());  // a reference into the set, not a copy
    }
  }
  EXPECT_EQ(set("").get("a"), nullptr);
}

TEST(Rules, ARuleReferenceReadsSetAtVersionColonId) {
  // The extra parentheses keep the commas inside the braces from being taken as separate macro
  // arguments.
  EXPECT_EQ((RuleRef{"style", 3, "short-lines"}.text()), "style@3:short-lines");
  // Separators inside the names are not escaped, so the text is for reading and cannot be split
  // back at the first "@" or ":".
  EXPECT_EQ((RuleRef{"a@b:c", 4294967295u, ":@"}.text()), "a@b:c@4294967295::@");
  EXPECT_EQ(fmt::format("[{}]", RuleRef{"s", 0, "r"}), "[s@0:r]");
}

TEST(RuleBindings, WriteVersionAlwaysAndNestTheScope) {
  const RuleBinding pinned{"style", 3, RuleScope::task("t1")};
  EXPECT_EQ(*json::to_text(pinned),
            R"({"ruleset":"style","version":3,"scope":{"scope":"task","id":"t1"}})");
  // Going through a value tree must give the same bytes as writing directly, key order included,
  // because digests cover this exact form.
  EXPECT_EQ(json::dump(*json::to_value(pinned)), *json::to_text(pinned));
  // An absent version is written as null rather than left out, which keeps it distinct from
  // version 0 in the next case.
  EXPECT_EQ(*json::to_text(RuleBinding{"style", std::nullopt, RuleScope::project("p")}),
            R"({"ruleset":"style","version":null,"scope":{"scope":"project","id":"p"}})");
  EXPECT_EQ(*json::to_text(RuleBinding{"", 0, RuleScope::agent("")}),
            R"({"ruleset":"","version":0,"scope":{"scope":"agent","id":""}})");
  EXPECT_EQ(*json::to_text(std::vector<RuleBinding>{}), "[]");
}

TEST(RuleBindings, ReadWithTheReaderMessagesInTheirOrder) {
  const auto binding = &from_value<RuleBinding>;
  const auto scope = &from_value<RuleScope>;
  struct Case {
    std::string (*read)(std::string_view);
    const char* text;
    const char* outcome;
  };
  // Keys are read in the order of the text and the first failure wins, so a version of -1 is
  // reported before the empty scope after it. A scope is different: its variant is judged before
  // its `id`, so {"id":5,"scope":"nobody"} complains about the variant. In
  // {"scope":{},"ruleset":"s"} the missing field is the one inside the scope object. The form
  // {"task":null} names a variant in a scope object but not in a scope array.
  const Case cases[] = {
      {binding, R"({"x":[1],"scope":{"id":"t1","y":{},"scope":"task"},"version":3,"ruleset":"s"})",
       R"(ok:{"ruleset":"s","version":3,"scope":{"scope":"task","id":"t1"}})"},
      {binding, R"({"ruleset":"s","version":0,"scope":["project","p"]})",
       R"(ok:{"ruleset":"s","version":0,"scope":{"scope":"project","id":"p"}})"},
      {binding, R"({"ruleset":"s","scope":{"scope":"agent","id":"a"}})",
       R"(ok:{"ruleset":"s","version":null,"scope":{"scope":"agent","id":"a"}})"},
      {binding, R"({"version":1})", "missing field `ruleset`"},
      {binding, R"({"ruleset":"s"})", "missing field `scope`"},
      {binding, R"({"ruleset":"s","version":-1,"scope":{}})",
       "invalid value: integer `-1`, expected u32"},
      {binding, R"({"ruleset":"s","version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {binding, R"({"ruleset":"s","version":"1"})", "invalid type: string \"1\", expected u32"},
      {binding, R"({"ruleset":5})", "invalid type: integer `5`, expected a string"},
      {binding, R"({"scope":{},"ruleset":"s"})", "missing field `scope`"},
      {binding, R"(["s"])", "invalid length 2, expected struct RuleBinding with 3 elements"},
      {binding, R"(["s",null])", "invalid length 2, expected struct RuleBinding with 3 elements"},
      {binding, R"(["s",null,["project","p"]])",
       R"(ok:{"ruleset":"s","version":null,"scope":{"scope":"project","id":"p"}})"},
      {binding, R"(["s",null,["project","p"],1])",
       "invalid length 4, expected fewer elements in array"},
      {binding, R"("s")", "invalid type: string \"s\", expected struct RuleBinding"},
      {scope, R"({"scope":"agent"})", "missing field `id`"},
      {scope, R"({"id":"x"})", "missing field `scope`"},
      {scope, R"({})", "missing field `scope`"},
      {scope, R"({"scope":"Project","id":"p"})",
       "unknown variant `Project`, expected one of `project`, `agent`, `task`"},
      {scope, R"({"id":5,"scope":"nobody"})",
       "unknown variant `nobody`, expected one of `project`, `agent`, `task`"},
      {scope, R"({"id":5,"scope":"task"})", "invalid type: integer `5`, expected a string"},
      {scope, R"({"scope":{"task":null},"id":"t"})", R"(ok:{"scope":"task","id":"t"})"},
      {scope, R"([{"task":null},"t"])", "invalid type: map, expected variant identifier"},
      {scope, R"(["task"])", "invalid length 1, expected adjacently tagged enum RuleScope"},
      {scope, R"([])", "invalid length 0, expected adjacently tagged enum RuleScope"},
      {scope, R"(["task","t",1])", "invalid length 3, expected fewer elements in array"},
      {scope, R"(true)", "invalid type: boolean `true`, expected adjacently tagged enum RuleScope"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.outcome) << c.text;
}

TEST(RuleBindings, ListsKeepTheirOrderAndFailAtTheFirstBadElement) {
  // "b" comes before "a" here, so a writer that sorted the list would fail.
  const std::vector<RuleBinding> list{
      {"b", 2, RuleScope::agent("a")},
      {"a", std::nullopt, RuleScope::task("t")},
  };
  const std::string text = *json::to_text(list);
  EXPECT_EQ(
      text,
      R"([{"ruleset":"b","version":2,"scope":{"scope":"agent","id":"a"}},{"ruleset":"a","version":null,"scope":{"scope":"task","id":"t"}}])");
  // The round trip compares the bindings themselves, so the missing version must come back as
  // missing.
  EXPECT_EQ(*json::from_value<std::vector<RuleBinding>>(*json::parse(text)), list);
  EXPECT_EQ(from_value<std::vector<RuleBinding>>(R"([])"), "ok:[]");
  // The second element alone would give "missing field `ruleset`", so this message shows that
  // reading stopped at the first one.
  EXPECT_EQ(from_value<std::vector<RuleBinding>>(R"([{"ruleset":"a"},{}])"),
            "missing field `scope`");
  EXPECT_EQ(from_value<std::vector<RuleBinding>>(R"({})"),
            "invalid type: map, expected a sequence");
}

}  // namespace
