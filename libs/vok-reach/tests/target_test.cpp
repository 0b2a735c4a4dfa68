// Targets, quoting and the ssh configuration's host names and resolved settings.
#include <gtest/gtest.h>

#include "vok_reach/config.hpp"
#include "vok_reach/target.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_reach {
namespace {

using target::Target;

// Feeds text to the target parser, the shell quoting and the configuration readers, and compares
// whole results, error wording included. The host name test first writes a small tree of
// configuration files, because includes are followed on disk.
TEST(Target, ParsesOrSaysWhy) {
  struct Case {
    std::string text, want;  // "user|host" or "error: …"
  };
  // Outer spaces are trimmed but a tab is not. "-oProxyCommand=x" is refused for its "=", not its
  // dash, so characters are checked before the leading dash. A two-byte letter is reported whole.
  const std::vector<Case> cases = {
      {"  me@box  ", "me|box"},
      {"box", "|box"},
      {"me@", "error: Type a computer: host or user@host"},
      {"@box", "error: Type a computer: host or user@host"},
      {"   ", "error: Type a computer: host or user@host"},
      {"a@b@c", "error: A computer's name has one @ at most"},
      {"-oProxyCommand=x", "error: `=` cannot be in a computer's name"},
      {"-box", "error: A computer's name cannot start with -"},
      {"me@-box", "error: A computer's name cannot start with -"},
      {"\tbox", "error: `\t` cannot be in a computer's name"},
      {"b\xc3\xa9", "error: `\xc3\xa9` cannot be in a computer's name"},
      {"box;rm", "error: `;` cannot be in a computer's name"},
      {"u_1.x-y@h.lan", "u_1.x-y|h.lan"},
  };
  for (const auto& c : cases) {
    auto t = Target::parse(c.text);
    const std::string got = t ? t->user.value_or("") + "|" + t->host : "error: " + t.error();
    EXPECT_EQ(got, c.want) << c.text;
  }
  EXPECT_EQ(Target::parse(" me@box ")->text(), "me@box");
  EXPECT_EQ(Target::parse("box")->text(), "box");
}

TEST(Target, QuotingKeepsEveryByte) {
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds \' and
  // opens again: it's becomes 'it'\''s'.
  EXPECT_EQ(target::quote("it's"), "'it'\\''s'");
  EXPECT_EQ(target::quote(""), "''");
  EXPECT_EQ(target::quote("$HOME"), "'$HOME'");
  const std::vector<std::string> words{"printf", "%s", "a b"};
  EXPECT_EQ(target::command_line(words), "'printf' '%s' 'a b'");
}

TEST(Config, HostNamesFollowIncludesInOrderAndSkipPatterns) {
  vok_test::TempDir dir;
  // Included names take the place of their Include line, so ay and bee, in sorted file order, come
  // before again. The second web, the patterns, the name with a space and the dot file add
  // nothing.
  dir.write("config",
            "# mine\n"
            "Host web db *.lan !old\n"
            "HOST=web\n"
            "Include config.d/*\n"
            "  host \"quoted one\" # a comment\n"
            "Host again\r\n"
            "include loop\n");
  dir.write("config.d/b", "Host bee\n");
  dir.write("config.d/a", "Host ay\n");
  dir.write("config.d/.hidden", "Host hidden\n");
  // This file includes itself; reading must still end, with looped listed once.
  dir.write("loop", "Host looped\ninclude loop\n");
  const auto names = config::host_names(dir / "config", dir.path());
  EXPECT_EQ(names, (std::vector<std::string>{"web", "db", "ay", "bee", "again", "looped"}));
}

TEST(Config, ResolvedSettings) {
  auto known = config::parse_resolved("box", "user me\nhostname box2\nport 22\nother x\n");
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, (config::KnownHost{"box", "me", "box2", 22}));
  EXPECT_FALSE(config::parse_resolved("box", "user me\nhostname box2\nport 70000\n"));
  EXPECT_FALSE(config::parse_resolved("box", "user me\nport 22\n"));
  // One plus sign before the port is accepted; two are refused below.
  EXPECT_EQ(config::parse_resolved("b", "user a\nuser b\r\nhostname h\nport +2222\n")->port, 2222);
  // A port is its value, however many zeros lead it; one past 16 bits is none.
  EXPECT_EQ(config::parse_resolved("b", "user a\nhostname h\nport 0000022\n")->port, 22);
  // This number does not fit in 64 bits either, so it must be refused rather than wrap round to
  // some valid port.
  EXPECT_FALSE(config::parse_resolved("b", "user a\nhostname h\nport 99999999999999999999\n"));
  EXPECT_FALSE(config::parse_resolved("b", "user a\nhostname h\nport ++22\n"));
}

}  // namespace
}  // namespace vok_reach
