// File name checks and cleaning.
#include "vok_os/fs/names.hpp"

#include <gtest/gtest.h>

namespace vok_os::fs {
namespace {

constexpr const char* kNeeded = "a name is needed";
constexpr const char* kChars = "names cannot hold < > : \" / \\ | ? * or control characters";
constexpr const char* kEnd = "names cannot end with a dot or a space";
constexpr const char* kReserved = "that name is reserved by Windows";

TEST(NameProblem, FirstApplicableRuleAnswers) {
  struct Case {
    std::string name;
    const char* problem;  // nullptr: allowed
  } cases[] = {
      {"", kNeeded},
      {".", kNeeded},
      {"..", kNeeded},
      {"a<b", kChars},
      {"a>b", kChars},
      {"a:b", kChars},
      {"a\"b", kChars},
      {"a/b", kChars},
      {"a\\b", kChars},
      {"a|b", kChars},
      {"a?b", kChars},
      {"a*b", kChars},
      {"a\tb", kChars},
      {"a\x1f", kChars},
      {"a\x7f", kChars},
      {"a\u0085b", kChars},
      {"a\u009f", kChars},
      {"a*.", kChars},
      {"a.", kEnd},
      {"a ", kEnd},
      {"CON.", kEnd},
      {"con.txt", kReserved},
      {"Lpt9.md", kReserved},
      {"CON .txt", kReserved},
      {"aux", kReserved},
      {"CONIN$", kReserved},
      {"conout$.log", kReserved},
      {"COM1", kReserved},
      {"COM0", nullptr},
      {"LPT10", nullptr},
      {"CONIN", nullptr},
      {"COM1x", nullptr},
      {"report.txt", nullptr},
      {"caf\u00e9 \u00a0x", nullptr},
      {"...a", nullptr},
  };
  for (const auto& c : cases) {
    auto got = name_problem(c.name);
    if (c.problem)
      EXPECT_EQ(got, std::optional<std::string>(c.problem)) << c.name;
    else
      EXPECT_EQ(got, std::nullopt) << c.name;
  }
  EXPECT_EQ(name_problem("a|b")->size(), 57u);  // the message's length, as the code gives it
}

TEST(CleanName, ProducesAnAcceptedName) {
  struct Case {
    std::string text, clean;
  } cases[] = {
      {"  report: draft?.txt  ", "report- draft-.txt"},
      {"...", "untitled"},
      {"   ", "untitled"},
      {"", "untitled"},
      {"aux", "_aux"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"a\tb", "a-b"},
      {"\u3000wide space\u2003", "wide space"},
      {"notes. . ", "notes"},
      {"a/b\\c", "a-b-c"},
      {"x\u0080y", "x-y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_name(c.text), c.clean) << c.text;
    EXPECT_EQ(name_problem(clean_name(c.text)), std::nullopt) << c.text;
  }
}

}  // namespace
}  // namespace vok_os::fs
