// The evidence card's constructor, its builders and the reference line that cites it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vok_core/research.hpp"

namespace vok_core::research {
namespace {

// Builds evidence cards through the constructor and its chained builders, then checks the stored
// fields and the one-line citation made from them. The citation joins a shortened invocation id,
// the action and the first line of the summary, so its table varies the id and the summary and
// keeps the action fixed.
TEST(EvidenceCard, CreateStartsFullyConfidentWithEmptyListsAndNow) {
  // The clock is read on both sides of the construction, so the card's own time can be checked as
  // a range without a fixed clock.
  const auto before = time::DateTime::now();
  const EvidenceCard card =
      EvidenceCard::create(InvocationId("0123456789abcdef"), "files.read", false, "failed: x")
          .with_identifiers({"a", "b"})
          .with_produced({ArtifactId("ffee")});
  const auto after = time::DateTime::now();
  EXPECT_EQ(card.invocation.str(), "0123456789abcdef");
  EXPECT_EQ(card.action, "files.read");
  EXPECT_FALSE(card.ok);
  EXPECT_EQ(card.summary, "failed: x");
  EXPECT_EQ(card.identifiers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(card.produced, std::vector<ArtifactId>{ArtifactId("ffee")});
  EXPECT_EQ(card.confidence, 1.0F);
  EXPECT_EQ(card.call_digest, "");
  EXPECT_EQ(card.created_at.offset_seconds, 0);
  EXPECT_GE(card.created_at.unix_ms(), before.unix_ms());
  EXPECT_LE(card.created_at.unix_ms(), after.unix_ms());
}

TEST(EvidenceCard, ReferenceLineCitesTheFirstSummaryLineCut) {
  const std::string long_line(170, 'x');
  struct Case {
    std::string invocation, summary, line;
  };
  std::string e_acute;
  for (int i = 0; i < 161; ++i) e_acute += "\xC3\xA9";
  // The id is cut to eight characters, and a shorter one such as abc stays whole. A carriage
  // return before the line feed goes too, an empty summary still leaves the dash and its blank,
  // and a line of 170 characters is cut to 160 with no ellipsis.
  const std::vector<Case> cases = {
      {"0123456789", "read a.txt (3 lines)",
       "[inv:01234567] files.read \u2014 read a.txt (3 lines)"},
      {"0123456789", "first\nsecond", "[inv:01234567] files.read \u2014 first"},
      {"0123456789", "first\r\nsecond", "[inv:01234567] files.read \u2014 first"},
      {"abc", "", "[inv:abc] files.read \u2014 "},
      {"0123456789", long_line, "[inv:01234567] files.read \u2014 " + std::string(160, 'x')},
      // 160 characters, not bytes: each é is two bytes.
      {"0123456789", e_acute, "[inv:01234567] files.read \u2014 " + e_acute.substr(0, 320)},
  };
  for (const auto& c : cases) {
    const auto card =
        EvidenceCard::create(InvocationId(c.invocation), "files.read", true, c.summary);
    EXPECT_EQ(card.reference_line(), c.line) << c.summary;
  }
}

}  // namespace
}  // namespace vok_core::research
