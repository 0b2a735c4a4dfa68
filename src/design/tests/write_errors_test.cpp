// The record write and publication errors: what each variant displays, its debug form with
// the escaping of its text, and the conversion from lock failures and plain texts.
#include <gtest/gtest.h>

#include "vok_design/core_source/write_errors.hpp"

namespace design_write_errors_test {

using vok_design::atomic::ExchangeError;
using vok_design::atomic::LockError;
using vok_design::core_source::debug_text;
using vok_design::core_source::PublicationError;
using vok_design::core_source::RecordWriteError;

// Each row is one way to build the error. A busy lock failure becomes the Busy variant and drops
// into the same texts as busy(), while an invalid lock keeps its message as a rejection. An empty
// text still shows the prefix with its trailing space.
TEST(DesignWriteErrors, RecordWriteTexts) {
  struct Case {
    RecordWriteError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {RecordWriteError(std::string()), "Record write rejected: ", "Rejected(\"\")"},
      {RecordWriteError("Proposal is missing"), "Record write rejected: Proposal is missing",
       "Rejected(\"Proposal is missing\")"},
      {RecordWriteError::indeterminate("Proposal is missing"),
       "Record write outcome needs recovery: Proposal is missing",
       "Indeterminate(\"Proposal is missing\")"},
      {RecordWriteError::busy(), "Project is busy", "Busy"},
      {RecordWriteError(LockError::busy()), "Project is busy", "Busy"},
      {RecordWriteError(LockError::invalid("Invalid project lock")),
       "Record write rejected: Invalid project lock", "Rejected(\"Invalid project lock\")"},
      {RecordWriteError(vok_design::Error("a \"b\"")), "Record write rejected: a \"b\"",
       "Rejected(\"a \\\"b\\\"\")"},
  };
  // The last check pins down that converting to the general error carries the display text, not
  // the debug form.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.error().message(), c.display);
  }
  // The kind is compared too, because the strings alone would not show that a busy lock is its own
  // variant.
  EXPECT_EQ(RecordWriteError(LockError::busy()).kind(), RecordWriteError::Kind::busy);
  EXPECT_EQ(RecordWriteError("x"), RecordWriteError::rejected("x"));
}

TEST(DesignWriteErrors, PublicationTexts) {
  // The quotes matter here: the display of an exchange error embeds the inner error's debug form,
  // so "swap" appears escaped even in the message a person reads. The read and indeterminate
  // variants show their text as it is.
  const ExchangeError unsure{ExchangeError::Kind::indeterminate, "Cannot \"swap\""};
  const ExchangeError before{ExchangeError::Kind::before_exchange, "Invalid file transaction"};
  const std::tuple<PublicationError, std::string, std::string> cases[] = {
      {PublicationError::read("Design Studio is disabled"),
       "Cannot read publication: Design Studio is disabled", "Read(\"Design Studio is disabled\")"},
      {PublicationError::exchange(unsure),
       "Publication outcome: Indeterminate(\"Cannot \\\"swap\\\"\")",
       "Exchange(Indeterminate(\"Cannot \\\"swap\\\"\"))"},
      {PublicationError::exchange(before),
       "Publication outcome: BeforeExchange(\"Invalid file transaction\")",
       "Exchange(BeforeExchange(\"Invalid file transaction\"))"},
      {PublicationError::indeterminate("x"), "Publication outcome needs recovery: x",
       "Indeterminate(\"x\")"},
  };
  for (const auto& [error, display, debug] : cases) {
    EXPECT_EQ(error.message(), display);
    EXPECT_EQ(error.debug(), debug);
    EXPECT_EQ(error.error().message(), display);
  }
}

TEST(DesignWriteErrors, DebugTextEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain é ☃", "\"plain é ☃\""},    {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\t\n\r", "\"\\t\\n\\r\""},       {std::string("\0", 1), "\"\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""}, {"\xc2\x85", "\"\\u{85}\""},
      {"\xe2\x80\x8b", "\"\\u{200b}\""}, {"\xef\xbb\xbf", "\"\\u{feff}\""},
      {"\xff", "\"\xef\xbf\xbd\""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(debug_text(text), expected) << text;
}

}  // namespace design_write_errors_test
