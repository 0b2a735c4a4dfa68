/*
 * Checks two pure string functions against tables of literals: the match of a tool pattern with an
 * action name, and the cut that takes the adapter name off an action. A new rule is covered by a
 * new row.
 */
#include "vok_tools/action_matches.hpp"

#include <gtest/gtest.h>

namespace {

using vok_tools::action_matches;

// A lone star, once trimmed, matches everything. A pattern ending in ".*" matches the text before
// it, alone or followed by a dot, so "agents.*" takes "agents" but not "agentsx.delegate". A star
// elsewhere is plain text.
TEST(ActionMatches, FollowsTheToolPatternRules) {
  struct Case {
    std::string_view pattern;
    std::string_view action;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*", "files.read", true},
      {"*", "", true},
      {"  *\t", "anything", true},
      {"\u00a0*\u2003", "anything", true},  // Unicode white space is trimmed
      {"files.read", "files.read", true},
      {" files.read ", "files.read", true},
      {"files.read", " files.read", false},  // the name is not trimmed
      {"files.read", "files.Read", false},
      {"agents.*", "agents.delegate", true},
      {"agents.*", "agents", true},
      {"agents.*", "agents.a.b", true},
      {"agents.*", "agentsx.delegate", false},
      {"agents.*", "agent.delegate", false},
      {"files", "files", true},
      {"files", "files.read", false},
      {".*", "", true},
      {".*", ".hidden", true},
      {".*", "files.read", false},
      {"*.*", "files.read", false},
      {"files*", "files.read", false},
      {"files*", "files*", true},
      {"f*.read", "f*.read", true},
      {"*", "*", true},
      {"", "", true},
      {"", "files", false},
      {"a", "a.b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(action_matches(c.pattern, c.action), c.matches)
        << "pattern '" << c.pattern << "' action '" << c.action << "'";
}

// Without a dot the whole text is the name; a leading dot gives an empty one.
TEST(AdapterNameOf, IsTheTextBeforeTheFirstDot) {
  EXPECT_EQ(vok_tools::adapter_name_of("files.read"), "files");
  EXPECT_EQ(vok_tools::adapter_name_of("a.b.c"), "a");
  EXPECT_EQ(vok_tools::adapter_name_of("files"), "files");
  EXPECT_EQ(vok_tools::adapter_name_of(""), "");
  EXPECT_EQ(vok_tools::adapter_name_of(".x"), "");
}

}  // namespace
