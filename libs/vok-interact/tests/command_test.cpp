// The command line grammar from a table of lines, and the JSON of replies and effects.
#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_interact/builtins/builtins.hpp"
#include "vok_interact/command/command.hpp"

namespace vok_interact::command {
namespace {

namespace json = vok_core::json;

TEST(CommandParse, SplitsNameAndArguments) {
  // An unset `parsed` means the line is no command at all. That differs from a command whose name
  // is empty, which is a parsed pair with "" first.
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> parsed;
  };
  // Blanks before the slash are skipped, and only the outer blanks of the arguments go, so "/model
  // a  b " keeps the two spaces in "a  b". A space right after the slash makes the line no
  // command, while a tab there gives an empty name with arguments.
  const std::vector<Case> cases = {
      {"  /help", std::pair{"help", ""}},
      {"/help   ", std::pair{"help", ""}},
      {"/?", std::pair{"?", ""}},
      {"/", std::nullopt},
      {"/ help", std::nullopt},
      {"hello /help", std::nullopt},
      {"", std::nullopt},
      {"/\tword", std::pair{"", "word"}},
      {"/model a  b ", std::pair{"model", "a  b"}},
      {"/rename\xE3\x80\x80x", std::pair{"rename", "x"}},  // ideographic space ends the name
      {"/caf\xC3\xA9 x", std::pair{"caf\xC3\xA9", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = parse(c.line);
    // Has to stop the test on a mismatch, since the block below dereferences `c.parsed` whenever
    // `got` holds a value.
    ASSERT_EQ(got.has_value(), c.parsed.has_value());
    if (got) {
      EXPECT_EQ(got->name, c.parsed->first);
      EXPECT_EQ(got->args, c.parsed->second);
    }
  }
}

TEST(CommandReply, JsonLeavesOutAMissingEffect) {
  // The key is left out, not written as null, while an empty report still writes its `blocks`.
  EXPECT_EQ(*json::to_text(Reply{}), R"({"report":{"blocks":[]}})");
  EXPECT_EQ(*json::to_text(Reply::submit("hi")),
            R"({"report":{"blocks":[]},"effect":{"type":"submit","text":"hi"}})");
  EXPECT_EQ(*json::to_text(Effect::clear_view()), R"({"type":"clear_view"})");
  EXPECT_EQ(*json::to_text(Effect::open("abc")), R"({"type":"open","text":"abc"})");
}

TEST(Builtins, TheTablesHoldTheirCommandsInOrder) {
  std::vector<std::string> names;
  for (const auto& c : builtins::all()) names.push_back(c->name());
  // Only the count and both ends are pinned for this table, so a command added in the middle
  // changes just the number.
  EXPECT_EQ(names.size(), 27U);
  EXPECT_EQ(names.front(), "help");
  EXPECT_EQ(names.back(), "exit");
  names.clear();
  for (const auto& c : builtins::agents()) names.push_back(c->name());
  EXPECT_EQ(names,
            (std::vector<std::string>{"agents", "waiting", "agent", "task", "schedules", "board"}));
  const auto help = builtins::all().front();
  // The alias "?" is the name that "/?" parses to in the table of lines above.
  EXPECT_EQ(*json::to_text(CommandInfo::of(*help)),
            R"({"name":"help","summary":"Show commands and keys","usage":"","aliases":["?"],)"
            R"("group":"Session"})");
}

}  // namespace
}  // namespace vok_interact::command
