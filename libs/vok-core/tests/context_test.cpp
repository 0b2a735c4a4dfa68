// The workspace context's prompt text: evidence lines, limits and the active artifact.
#include "vok_core/context.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vok_core::context {
namespace {

using surface::Focus;
using surface::Selection;
using surface::SurfaceRef;

// Checks the text WorkspaceContext::digest produces, and the two choices around it: which artifact
// is active and which focus is kept. The constants and small builders here make both the inputs
// and the expected text, so a change to the prompt's wording is made once for the cases that share
// it. digest_cases pairs each context and limit with its exact digest, and two tests walk that
// table, one comparing whole texts and one measuring the header line. The remaining tests build
// their contexts directly and look at active_artifact and with_focus.
const std::string kHeader =
    "The user is working in a live workspace. Resolve on-screen references (\"this\", "
    "\"here\", \"it\") against what they are looking at:\n";
const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kFocusId = "fedcba9876543210";

// The id is written in full here, while the sentence about the focused surface shows its first 12
// characters: fedcba9876543210 appears there as fedcba987654.
std::string artifact_line(const std::string& id) {
  return "- The focused artifact id is " + id +
         " \u2014 pass it as the `artifact` argument for a tool call.";
}
// No line feed at the end: each case puts one before every item, so with a limit of zero the
// more-line can follow directly.
const std::string kEvidence =
    "- Evidence already gathered near this focus (retrieve rows with get_evidence):";
// n is the number of lines left out, not the total: 8 lines under a limit of 6 give "+2 more".
std::string more_line(int n) {
  return "    \u2026 (+" + std::to_string(n) + " more \u2014 search_evidence to find them)";
}

// Without an argument the surface is set but has no artifact, a different state from having no
// focus at all.
Focus file_focus(std::optional<std::string> artifact = std::nullopt) {
  Focus f;
  f.surface = SurfaceRef{"file", "a.txt", {}, "src/a.txt", {}};
  if (artifact) f.surface->artifact = ArtifactId(*artifact);
  return f;
}
const std::string kFileSentence =
    "- The user is currently viewing a file surface \"a.txt\" (file src/a.txt).";

std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("ev" + std::to_string(i));
  return out;
}

// Both the focus and its selection are set, yet the only mark is null, so digest and with_focus
// must treat it as empty.
Focus empty_focus() {
  Focus f;
  f.selection = Selection{};
  f.selection->marks.emplace("flag", nullptr);
  return f;
}

struct DigestCase {
  const char* name;
  WorkspaceContext context;
  std::size_t limit;
  // nullopt means no digest at all, not an empty text.
  std::optional<std::string> digest;
};

// Inside a block the same context is changed and pushed again, so a later case inherits the fields
// set before it. Moving a case or an assignment changes what the following cases test.
std::vector<DigestCase> digest_cases() {
  std::vector<DigestCase> cases;
  cases.push_back({"nothing", {}, 6, std::nullopt});
  {
    WorkspaceContext c;
    c.project_label = "Project X";
    c.focus = empty_focus();
    cases.push_back({"empty focus and a label only", c, 6, std::nullopt});
    // The session is what brings the header out; the label and the empty focus, still set, add no
    // line of their own.
    c.session = "s-1";
    cases.push_back({"empty focus adds no line", c, 6, kHeader + "- Active session: s-1."});
  }
  {
    WorkspaceContext c;
    c.artifact_id = ArtifactId(kId);
    cases.push_back({"only artifact", c, 6, kHeader + artifact_line(kId)});
  }
  {
    WorkspaceContext c;
    c.focus = file_focus(kFocusId);
    cases.push_back({"artifact of the focused surface", c, 6,
                     kHeader +
                         "- The user is currently viewing a file surface \"a.txt\" (file "
                         "src/a.txt) [artifact fedcba987654].\n" +
                         artifact_line(kFocusId)});
    c.artifact_id = ArtifactId(kId);
    c.focus = file_focus();
    c.session = "sess";
    c.evidence_lines = {"[e1] first", "[e2] second"};
    cases.push_back({"every line in order", c, 6,
                     kHeader + kFileSentence + "\n" + artifact_line(kId) +
                         "\n- Active session: sess.\n" + kEvidence +
                         "\n    [e1] first\n    [e2] second"});
  }
  {
    WorkspaceContext c;
    c.artifact_id = ArtifactId(kId);
    // Two artifacts compete: the sentence still shows the focused surface's short id, but the
    // argument line must name the explicit one.
    c.focus = file_focus(kFocusId);
    const std::string sentence =
        "- The user is currently viewing a file surface \"a.txt\" (file src/a.txt) [artifact "
        "fedcba987654].\n";
    cases.push_back({"explicit artifact wins", c, 6, kHeader + sentence + artifact_line(kId)});
  }
  {
    WorkspaceContext c;
    c.evidence_lines = numbered(8);
    cases.push_back({"more lines than the limit", c, 6,
                     kHeader + kEvidence +
                         "\n    ev1\n    ev2\n    ev3\n    ev4\n    ev5\n    ev6\n" +
                         more_line(2)});
    c.evidence_lines = numbered(6);
    cases.push_back(
        {"exactly the limit", c, 6,
         kHeader + kEvidence + "\n    ev1\n    ev2\n    ev3\n    ev4\n    ev5\n    ev6"});
    // None of the three lines fits a limit of 0, so all three are counted in the more-line and the
    // evidence heading still stands.
    c.evidence_lines = numbered(3);
    cases.push_back({"limit zero", c, 0, kHeader + kEvidence + "\n" + more_line(3)});
  }
  {
    WorkspaceContext c;
    // The third line is blank once trimmed, so it vanishes together with its line feed and indent,
    // and the blanks after "b" go too. Those after "a" are inside the text and stay.
    c.evidence_lines = {"a  ", "b \t ", "\u00a0"};
    cases.push_back({"only the end of the text is trimmed, no-break space included", c, 6,
                     kHeader + kEvidence + "\n    a  \n    b"});
    c.evidence_lines = {"a  ", "b  "};
    cases.push_back({"trailing blanks before the more-line stay", c, 1,
                     kHeader + kEvidence + "\n    a  \n" + more_line(1)});
  }
  {
    WorkspaceContext c;
    // A session that is set but empty still counts as present and gets its line.
    c.session = "";
    cases.push_back({"empty session", c, 6, kHeader + "- Active session: ."});
  }
  return cases;
}

TEST(WorkspaceContext, Digest) {
  for (const auto& c : digest_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.context.digest(c.limit), c.digest);
  }
}

// find gives a zero-based position, so 126 means 126 bytes come before the first line feed. Cases
// without a digest are skipped.
TEST(WorkspaceContext, HeaderLineIs126BytesAndALineFeed) {
  for (const auto& c : digest_cases()) {
    if (const auto digest = c.context.digest(c.limit)) {
      EXPECT_EQ(digest->find('\n'), 126u) << c.name;
    }
  }
}

// The pointer must lead into the context itself, so addresses are compared, not just id texts. The
// explicit artifact takes over even while the focused surface still has one.
TEST(WorkspaceContext, ActiveArtifact) {
  WorkspaceContext c;
  EXPECT_EQ(c.active_artifact(), nullptr);
  c.focus = file_focus();
  EXPECT_EQ(c.active_artifact(), nullptr);
  c.focus = file_focus(kFocusId);
  ASSERT_NE(c.active_artifact(), nullptr);
  EXPECT_EQ(c.active_artifact(), &*c.focus->surface->artifact);
  c.artifact_id = ArtifactId(kId);
  EXPECT_EQ(c.active_artifact(), &*c.artifact_id);
}

TEST(WorkspaceContext, WithFocusKeepsOnlyNonEmptyFocus) {
  WorkspaceContext base;
  base.project_label = "P";
  base.evidence_lines = {"e"};
  base.artifact_id = ArtifactId("a");
  base.session = "s";
  base.focus = file_focus();

  struct Case {
    const char* name;
    std::optional<Focus> given;
    std::optional<Focus> kept;
  };
  // Only the second member of the selection is set, and that is enough to make the focus worth
  // keeping.
  Focus line_only;
  line_only.selection = Selection{{}, 3, {}};
  const Case cases[] = {
      {"empty focus", Focus{}, std::nullopt},
      {"focus with only null marks", empty_focus(), std::nullopt},
      {"no focus", std::nullopt, std::nullopt},
      {"selection only", line_only, line_only},
      {"surface", file_focus(kFocusId), file_focus(kFocusId)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of base, which already has a file focus. An empty or
    // missing focus must therefore clear the old one, not leave it in place.
    WorkspaceContext got = WorkspaceContext(base).with_focus(c.given);
    EXPECT_EQ(got.focus, c.kept);
    EXPECT_EQ(got.project_label, "P");
    EXPECT_EQ(got.evidence_lines, std::vector<std::string>{"e"});
    EXPECT_EQ(got.artifact_id, ArtifactId("a"));
    EXPECT_EQ(got.session, "s");
  }
}

}  // namespace
}  // namespace vok_core::context
