/*
 * Pins what callers can observe of AdapterError: its text, the position of its variants, its cause
 * and its stream form. Errors are built from a variant, from the bad_input helper, or from an I/O
 * or JSON error of the lower libraries, and are then compared as exact strings. Each test makes
 * its own values, so the tests share no state and can run in any order.
 */
#include "vok_tools/error.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using vok_tools::AdapterError;

TEST(AdapterError, DisplaysTheFixedTexts) {
  struct Case {
    AdapterError error;
    std::string text;
  };
  // Every entry converts to AdapterError on its own, including the bare I/O and JSON errors, which
  // gain the prefixes "io: " and "json: ". Lifecycle adds no prefix, and an empty detail still
  // leaves the colon and space, as in "failed (exit -1): ".
  const std::vector<Case> cases = {
      {AdapterError::UnknownAction{"files.rm"}, "unknown action: files.rm"},
      {AdapterError::bad_input("diagram.read", "missing string field `artifact`"),
       "invalid input for `diagram.read`: missing string field `artifact`"},
      {AdapterError::ArtifactNotFound{"abc: no such blob"},
       "artifact not found: abc: no such blob"},
      {AdapterError::ToolUnavailable{"blender", "not installed"},
       "tool `blender` unavailable: not installed"},
      {AdapterError::ToolFailed{"python3", 2, "SyntaxError"},
       "tool `python3` failed (exit 2): SyntaxError"},
      {AdapterError::ToolFailed{"sh", -1, ""}, "tool `sh` failed (exit -1): "},
      {AdapterError::Parse{"unexpected end"}, "parse error: unexpected end"},
      {AdapterError::Tool{"web search has no engine"}, "tool error: web search has no engine"},
      {vok_os::IoError::from_errno(ENOENT), "io: No such file or directory (os error 2)"},
      {vok_core::json::Error::data("missing field `id`"), "json: missing field `id`"},
      {AdapterError::Lifecycle{"Turn lifecycle has ended"}, "Turn lifecycle has ended"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// Inserting or moving a variant shifts the indexes after it; positions 0, 4, 8 and 9 are pinned
// here.
TEST(AdapterError, VariantsKeepTheDeclaredOrder) {
  EXPECT_EQ(AdapterError(AdapterError::UnknownAction{}).kind().index(), 0u);
  EXPECT_EQ(AdapterError(AdapterError::ToolFailed{}).kind().index(), 4u);
  EXPECT_EQ(AdapterError(AdapterError::Json{vok_core::json::Error::data("x")}).kind().index(), 8u);
  EXPECT_EQ(AdapterError(AdapterError::Lifecycle{}).kind().index(), 9u);
}

TEST(AdapterError, OnlyIoAndJsonHaveACause) {
  // The cause is the inner error's text without the prefix that message() puts before it.
  EXPECT_EQ(AdapterError(vok_os::IoError(vok_os::IoErrorKind::other, "disk gone")).source(),
            "disk gone");
  EXPECT_EQ(AdapterError(vok_core::json::Error::syntax("trailing characters")).source(),
            "trailing characters");
  EXPECT_EQ(AdapterError(AdapterError::Tool{"x"}).source(), std::nullopt);
  EXPECT_EQ(AdapterError::bad_input("a.b", "c").source(), std::nullopt);
}

TEST(AdapterError, StreamsItsText) {
  std::ostringstream out;
  out << AdapterError(AdapterError::Parse{"p"});
  EXPECT_EQ(out.str(), "parse error: p");
}

}  // namespace
