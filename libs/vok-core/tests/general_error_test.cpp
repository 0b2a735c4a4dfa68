// The general error of the outer layers: its chain, the error it becomes under an outer
// message, and what it keeps of a lower error.
#include "vok_core/general_error.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vok_core {
namespace {

// A lower error that names its cause, as the store and agent errors do.
struct LowerWithSource {
  std::string text;
  std::optional<std::string> cause;
  std::string message() const { return text; }
  std::optional<std::string> source() const { return cause; }
};

// A lower error with a message only.
struct LowerPlain {
  std::string message() const { return "plain failure"; }
};

TEST(GeneralError, ChainTellsEachCauseInOrder) {
  struct Case {
    GeneralError error;
    std::string chain;
  } cases[] = {
      {GeneralError("alone"), "alone"},
      {GeneralError("a", {"b", "c"}), "a: b: c"},
      {GeneralError("a", {"b", "b", "c"}), "a: b: b: c"},
      {GeneralError("failed: disk full", {"disk full"}), "failed: disk full: disk full"},
      {GeneralError("opening", {"store: busy", "busy"}), "opening: store: busy: busy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.chain(), c.chain);
    std::ostringstream out;
    out << c.error;
    EXPECT_EQ(out.str(), c.chain);
  }
}

TEST(GeneralError, ContextPutsTheErrorUnderAnOuterMessage) {
  const GeneralError inner("disk full", {"os error 28"});
  const GeneralError outer = inner.context("saving notes.md");
  EXPECT_EQ(outer, GeneralError("saving notes.md", {"disk full", "os error 28"}));
  EXPECT_EQ(inner, GeneralError("disk full", {"os error 28"}));  // the copy is left as it was
  EXPECT_EQ(GeneralError(inner).context("saving notes.md"), outer);
  EXPECT_EQ(outer.context("turn").chain(), "turn: saving notes.md: disk full: os error 28");
}

TEST(GeneralError, KeepsALowerErrorsWordsAndItsCause) {
  const GeneralError with_cause = LowerWithSource{"store: locked", "held by pid 4"};
  EXPECT_EQ(with_cause, GeneralError("store: locked", {"held by pid 4"}));
  // A cause the message already ends with is kept all the same.
  const GeneralError told = LowerWithSource{"store: locked", "locked"};
  EXPECT_EQ(told, GeneralError("store: locked", {"locked"}));
  EXPECT_EQ(told.chain(), "store: locked: locked");
  const GeneralError none = LowerWithSource{"store: locked", std::nullopt};
  EXPECT_TRUE(none.causes().empty());
  const GeneralError plain = LowerPlain{};
  EXPECT_EQ(plain.message(), "plain failure");
  EXPECT_TRUE(plain.causes().empty());
}

}  // namespace
}  // namespace vok_core
