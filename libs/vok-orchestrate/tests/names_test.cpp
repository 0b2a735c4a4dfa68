// Agent names: keys, the edit distance, choosing among candidates, listings and the worded
// failures.
#include "vok_orchestrate/names/names.hpp"

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vok_orchestrate::names {
namespace {

const std::vector<Candidate> kTeam = {
    {"Ada", "Researcher"}, {"Code Reviewer", ""}, {"Agent 2", ""}};

std::string names_pick_text(const Pick& p) {
  if (const auto* one = std::get_if<One>(&p)) return "one:" + std::string(one->name);
  std::string out = "candidates:";
  for (std::string_view n : std::get<Candidates>(p).names) out += std::string(n) + "|";
  return out;
}

TEST(Names, KeysSplitLowerSortAndKeepTheirDigits) {
  const Key k = Key::of("Code-Reviewer 2");
  EXPECT_EQ(k.words, (std::vector<std::string>{"code", "reviewer", "2"}));
  EXPECT_EQ(k.joined, "codereviewer2");
  EXPECT_EQ(k.sorted, "2codereviewer");
  EXPECT_EQ(k.digits(), "2");
  EXPECT_EQ(Key::of("ÄRGER über").joined, "ärgerüber");
  EXPECT_EQ(Key::of("٣ x").digits(), "");  // a numeral outside ASCII is a word, not a digit
}

TEST(Names, EditsCountCharactersNotBytes) {
  const std::vector<std::tuple<std::string, std::string, std::size_t>> cases = {
      {"", "", 0},
      {"abc", "", 3},
      {"", "abc", 3},
      {"kitten", "sitting", 3},
      {"ab", "ba", 2},
      {"über", "uber", 1},
      {"ä", "ö", 1},
      {"same", "same", 0},
      {"reviewer", "codereviewer", 4}};
  for (const auto& [a, b, d] : cases) EXPECT_EQ(edits(a, b), d) << a << " / " << b;
}

TEST(Names, PickFollowsTheOrderOfItsRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Ada ", "one:Ada"},
      {"ADA", "one:Ada"},
      {"code_reviewer", "one:Code Reviewer"},
      {"code-reviewer", "one:Code Reviewer"},
      {"reviewer code", "one:Code Reviewer"},
      {"Code Reviwer", "one:Code Reviewer"},  // 11 characters: threshold 1, distance 1
      {"researcher", "one:Ada"},              // through her title
      {"agent 3", "candidates:"},             // close, but the digits differ
      {"agent 2", "one:Agent 2"},
      {"reviewer", "one:Code Reviewer"},  // by word cover
      {"code", "one:Code Reviewer"},
      {"!!!", "candidates:"},
      {"", "candidates:"},
  };
  for (const auto& [query, want] : cases)
    EXPECT_EQ(names_pick_text(pick(query, kTeam)), want) << query;
}

TEST(Names, NearMissesAndTiesDecideNothingAlone) {
  EXPECT_EQ(names_pick_text(pick("Bo", {{"Bob", ""}})), "candidates:");
  EXPECT_EQ(names_pick_text(pick("!!!", {{"!!!", ""}})), "one:!!!");
  EXPECT_EQ(names_pick_text(pick("ada", {{"Ada", ""}, {"ADA", ""}})), "candidates:Ada|ADA|");
  EXPECT_EQ(names_pick_text(pick("reviewer", {{"Code Reviewer", ""}, {"Reviewer Two", ""}})),
            "candidates:Code Reviewer|Reviewer Two|");
  EXPECT_EQ(names_pick_text(pick("x 1 2", {{"x 2 1", ""}})), "one:x 2 1");
  // A name ending in 2 never matches one whose only digit is 3, however close the letters.
  EXPECT_EQ(names_pick_text(pick("researcher assistant 2", {{"researcher assistant 3", ""}})),
            "candidates:");
}

TEST(Names, ListingsSortAndLeaveOutTitlesThatSayTheName) {
  EXPECT_EQ(listed({{"Cy", " Writer "}, {"Bo", "   "}, {"Ada", "ADA"}}), "Ada, Bo, Cy (Writer)");
  EXPECT_EQ(listed({}), "");
  EXPECT_EQ(listed(kTeam, [](std::string_view n) { return n != "Ada"; }), "Agent 2, Code Reviewer");
}

TEST(Names, ResolveWordsEveryFailure) {
  const std::vector<std::pair<std::string, std::string>> team = {
      {"Ada", "Researcher"}, {"Code Reviewer", ""}, {"Agent 2", ""}};
  EXPECT_EQ(resolve("reviewer", team), "Code Reviewer");
  EXPECT_EQ(resolve(" agent 3 ", team).error(),
            NameError(NameError::Kind::unknown,
                      "no agent you can reach is called `agent 3`. Agents: Ada (Researcher), "
                      "Agent 2, Code Reviewer"));
  EXPECT_EQ(
      resolve("ada", {{"Ada", ""}, {"ADA", ""}}).error(),
      NameError(NameError::Kind::ambiguous, "`ada` could be ADA, Ada; use one of these names"));
  EXPECT_EQ(resolve("anyone", {}).error(),
            NameError(NameError::Kind::nobody, "there are no other agents you can reach"));
}

}  // namespace
}  // namespace vok_orchestrate::names
