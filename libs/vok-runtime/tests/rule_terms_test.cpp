// Rule selection's word rule and the rules block: stems, terms, scores, the choice of rules
// within the share and the joined standing-guidance block, pinned with golden texts.
#include <gtest/gtest.h>

#include <algorithm>

#include "vok_runtime/rules/selection.hpp"
#include "vok_runtime/rules/terms.hpp"

namespace vok_runtime::rules {
namespace {

using vok_core::rules::Rule;
using vok_core::rules::RuleRef;
using vok_core::rules::RuleSet;

std::vector<std::string> sorted(const TermSet& set) {
  std::vector<std::string> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RuleTerms, StemTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"running", "runn"}, {"policies", "polic"}, {"tries", "tri"}, {"boxes", "box"},
      {"tested", "test"},  {"tests", "test"},     {"uses", "use"},  {"files", "fil"},
      {"used", "used"},    {"bus", "bus"},        {"ring", "ring"}, {"größes", "größ"},
  };
  for (const auto& [word, stemmed] : cases) EXPECT_EQ(stem(word), stemmed) << word;
}

TEST(RuleTerms, TermsKeepLongWordsWithoutStopWords) {
  EXPECT_EQ(sorted(terms("The API's tests and 2 go files")),
            (std::vector<std::string>{"api", "fil", "test"}));
  // Characters, not bytes, count toward the length; lower-casing is Unicode's.
  EXPECT_EQ(sorted(terms("ÄÖÜ éé Straße, EVERY should")),
            (std::vector<std::string>{"straße", "äöü"}));
  EXPECT_TRUE(terms("").empty());
}

// The count is the size of the intersection of the text's terms with the task's: a term
// met twice counts once, stems meet (tests / tested), stop words and short pieces never do.
TEST(RuleTerms, SharedTermsCountsTheIntersectionOnce) {
  const TermSet task = terms("Update the parser tests and the billing exports");
  struct Case {
    std::string text;
    std::uint64_t shared;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"nothing in common here", 0},
      {"parser", 1},
      {"Parser PARSER parser's parsers", 1},    // one term, met four times
      {"tested parsers, exported billing", 4},  // test, parser, export, bill
      {"the and update UPDATING updates", 1},   // updating and updates stem to updat
      {"go to it", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shared_terms(c.text, task), c.shared) << c.text;
    std::uint64_t expected = 0;
    for (const auto& t : terms(c.text)) expected += task.contains(t) ? 1 : 0;
    EXPECT_EQ(shared_terms(c.text, task), expected) << c.text;
  }
  EXPECT_EQ(shared_terms("parser tests", TermSet{}), 0U);
}

TEST(RuleTerms, ScoreCountsTextTermsAndThreeForEachTag) {
  const TermSet deploy = terms("deploy");
  EXPECT_EQ(score(Rule{"r", "Keep it tidy.", {"Deploy"}, false}, deploy), 3u);
  // A tag of several words is never matched: tags are not split.
  EXPECT_EQ(score(Rule{"r", "Keep it tidy.", {"deploy app"}, false}, terms("deploy app")), 0u);
  // Tags are stemmed as a whole; text terms count once each.
  EXPECT_EQ(score(Rule{"r", "Tests, tests and files.", {"tests"}, false}, terms("test files")),
            1u + 1u + 3u);
}

// Two bound sets: an always rule, a rule matched by its tag, one by its text, and one that
// does not match.
std::vector<RuleSet> bound() {
  return {RuleSet{"style",
                  2,
                  "",
                  {Rule{"always-1", "Be kind.", {}, true},
                   Rule{"deploy", "Run checks first.", {"deploy"}, false},
                   Rule{"tests", "Write tests for new files.", {}, false}}},
          RuleSet{"ops",
                  1,
                  "",
                  {Rule{"db", "Back up the database before migrations.", {"database"}, false}}}};
}

TEST(RuleSelect, GoldenBlocks) {
  struct Case {
    std::vector<RuleSet> sets;
    std::string task;
    std::uint32_t share;
    std::string text;
    std::vector<std::string> ids;
    std::uint64_t omitted;
  };
  const std::vector<Case> cases = {
      {bound(),
       "deploy the new files",
       400,
       "Follow these rules (style v2, ops v1):\n"
       "- [always-1] Be kind.\n"
       "- [deploy] Run checks first.\n"
       "- [tests] Write tests for new files.\n"
       "1 more rules cover other kinds of work. Only if this task needs one that is not listed, "
       "rules.lookup(query) finds it.",
       {"always-1", "deploy", "tests"},
       1},
      // The always rule is shown beyond the share; the others no longer fit.
      {bound(),
       "deploy the new files",
       5,
       "Follow these rules (style v2, ops v1):\n"
       "- [always-1] Be kind.\n"
       "3 more rules cover other kinds of work. Only if this task needs one that is not listed, "
       "rules.lookup(query) finds it.",
       {"always-1"},
       3},
      // A better score comes first, whatever the set order.
      {bound(),
       "database files",
       400,
       "Follow these rules (style v2, ops v1):\n"
       "- [always-1] Be kind.\n"
       "- [db] Back up the database before migrations.\n"
       "- [tests] Write tests for new files.\n"
       "1 more rules cover other kinds of work. Only if this task needs one that is not listed, "
       "rules.lookup(query) finds it.",
       {"always-1", "db", "tests"},
       1},
      {{bound()[1]},
       "hello",
       400,
       "Follow these rules (ops v1):\n"
       "(none matched this task)\n"
       "1 more rules cover other kinds of work. Only if this task needs one that is not listed, "
       "rules.lookup(query) finds it.",
       {},
       1},
      {{bound()[1]},
       "back up the database",
       400,
       "Follow these rules (ops v1):\n- [db] Back up the database before migrations.",
       {"db"},
       0},
      {{RuleSet{"empty", 3, "", {}}}, "anything", 400, "", {}, 0},
      {{}, "anything", 400, "", {}, 0},
  };
  for (const Case& c : cases) {
    const RuleSelection s = select(c.sets, c.task, c.share);
    EXPECT_EQ(s.text, c.text) << c.task;
    std::vector<std::string> ids;
    for (const RuleRef& r : s.refs) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << c.task;
    EXPECT_EQ(s.omitted, c.omitted) << c.task;
  }
  EXPECT_EQ(select(bound(), "deploy", 400).refs[1], (RuleRef{"style", 2, "deploy"}));
}

TEST(RuleSelect, WithProjectPutsTheInstructionsFirst) {
  const ProjectInstructions instructions{"From the file.", {RuleRef{"AGENTS.md", 0, "intro"}}, 2};
  RuleSelection joined = select(bound(), "deploy", 400).with_project(instructions);
  EXPECT_TRUE(
      joined.text.starts_with("From the file.\n\nFollow these rules (style v2, ops v1):\n"));
  ASSERT_EQ(joined.refs.size(), 3u);
  EXPECT_EQ(joined.refs[0], (RuleRef{"AGENTS.md", 0, "intro"}));
  EXPECT_EQ(joined.refs[1].id, "always-1");
  EXPECT_EQ(joined.omitted, 2u + 2u);
  // With nothing of its own, the selection gives the instructions alone.
  const RuleSelection alone =
      select(std::vector{RuleSet{"empty", 1, "", {}}}, "x", 400).with_project(instructions);
  EXPECT_EQ(alone, (RuleSelection{instructions.refs, "From the file.", 2}));
  EXPECT_EQ(RuleSelection{}.with_project(instructions).text, "From the file.");
}

}  // namespace
}  // namespace vok_runtime::rules
