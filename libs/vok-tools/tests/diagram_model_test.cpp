// The diagram text model: kinds and Mermaid types, the stored text form, the line helpers
// and slugs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/codec.hpp"
#include "vok_tools/diagram/diagram.hpp"
#include "vok_tools/diagram/kind.hpp"
#include "vok_tools/diagram/slug.hpp"
#include "vok_tools/diagram/text.hpp"

namespace {

using namespace vok_tools::diagram::model;
using vok_tools::diagram::slug;

// Each kind has one name, used both by name() and as its JSON text, and one Mermaid header word.
// Component, dependency, architecture and orchestration have no Mermaid type of their own and are
// written as a flowchart, so the header word alone can't give the kind back.
TEST(DiagramKind, NamesTypesAndHeaderWords) {
  struct Case {
    DiagramKind kind;
    std::string_view name;
    std::string_view header;
  };
  const std::vector<Case> cases = {
      {DiagramKind::Flowchart, "flowchart", "flowchart"},
      {DiagramKind::Sequence, "sequence", "sequenceDiagram"},
      {DiagramKind::Class, "class", "classDiagram"},
      {DiagramKind::State, "state", "stateDiagram-v2"},
      {DiagramKind::Er, "er", "erDiagram"},
      {DiagramKind::Component, "component", "flowchart"},
      {DiagramKind::Dependency, "dependency", "flowchart"},
      {DiagramKind::Architecture, "architecture", "flowchart"},
      {DiagramKind::Orchestration, "orchestration", "flowchart"},
  };
  // Stops the test when a kind is added without a row here, before the loop can index past the
  // shorter list. Rows must stand in the order of kAllKinds, as both are read with the same index.
  ASSERT_EQ(cases.size(), kAllKinds.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(kAllKinds[i], c.kind);
    EXPECT_EQ(name(c.kind), c.name);
    EXPECT_EQ(header_word(mermaid_type(c.kind)), c.header) << c.name;
    EXPECT_EQ(vok_core::json::to_text(c.kind).value(), "\"" + std::string(c.name) + "\"");
  }
}

// Unlike parse_kind, the JSON reader takes the exact lower-case name only, either as a string or
// as the single key of an object whose value is null. The error lists the names in the order of
// kAllKinds.
TEST(DiagramKind, JsonReadingIsExact) {
  using vok_core::json::from_text;
  EXPECT_EQ(from_text<DiagramKind>("\"er\"").value(), DiagramKind::Er);
  EXPECT_EQ(from_text<DiagramKind>("{\"state\":null}").value(), DiagramKind::State);
  const auto wrong = from_text<DiagramKind>("\"Flowchart\"");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "unknown variant `Flowchart`, expected one of `flowchart`, `sequence`, `class`, "
            "`state`, `er`, `component`, `dependency`, `architecture`, `orchestration`");
}

// The text is trimmed and lower-cased, then each ending " diagram" is dropped, so "state diagram
// diagram" still gives state. The ending includes exactly one space: "sequence  diagram" leaves
// "sequence " with a space behind it, which is no kind, and "sequenceDiagram" has no such ending
// at all.
TEST(DiagramKind, LenientParse) {
  const std::vector<std::pair<std::string_view, std::optional<DiagramKind>>> cases = {
      {"flowchart", DiagramKind::Flowchart},
      {"Sequence Diagram", DiagramKind::Sequence},
      {" ER ", DiagramKind::Er},
      {"state diagram diagram", DiagramKind::State},
      {"ORCHESTRATION", DiagramKind::Orchestration},
      {"sequenceDiagram", std::nullopt},
      {"entity relation", std::nullopt},
      {"diagram", std::nullopt},
      {"sequence  diagram", std::nullopt},
      {"", std::nullopt},
      {"journey", std::nullopt},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(parse_kind(text), kind) << text;
}

// Only the first word decides and its letter case counts; the rest of the line is ignored, as in
// "classDiagram-v2 x y". The word must match in full, so "flowchartLR" is unknown.
TEST(MermaidType, OfHeaderReadsTheFirstWordExactly) {
  const std::vector<std::pair<std::string_view, std::optional<MermaidType>>> cases = {
      {"graph TD", MermaidType::Flowchart},
      {"flowchart LR", MermaidType::Flowchart},
      {"  sequenceDiagram", MermaidType::Sequence},
      {"classDiagram", MermaidType::Class},
      {"classDiagram-v2 x y", MermaidType::Class},
      {"stateDiagram", MermaidType::State},
      {"stateDiagram-v2", MermaidType::State},
      {"erDiagram", MermaidType::EntityRelation},
      {"Graph TD", std::nullopt},
      {"journey", std::nullopt},
      {"flowchartLR", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [line, type] : cases) EXPECT_EQ(of_header(line), type) << line;
  // Going back from a Mermaid type gives the plain kind: a flowchart header is read as Flowchart,
  // never as one of the other kinds that share it.
  EXPECT_EQ(kind_of(MermaidType::EntityRelation), DiagramKind::Er);
  EXPECT_EQ(kind_of(MermaidType::Flowchart), DiagramKind::Flowchart);
}

// The stored text is one Mermaid comment with the metadata as JSON, then the source, then one
// newline. All four keys are written in a fixed order, with null when nothing is revised.
TEST(Diagram, StoredForm) {
  const Diagram d = Diagram::create(DiagramKind::Flowchart, "Build", "flowchart LR\nA --> B");
  EXPECT_EQ(d.version, 1u);
  EXPECT_EQ(d.revises, std::nullopt);
  EXPECT_EQ(d.to_text(),
            "%% vok-diagram {\"kind\":\"flowchart\",\"title\":\"Build\",\"version\":1,"
            "\"revises\":null}\nflowchart LR\nA --> B\n");

  // Control characters in the title are escaped, which keeps the metadata on one line, while "é"
  // stays as it is. The two newlines that end the source become one.
  Diagram r = Diagram::create(DiagramKind::Er, "Quote \" back\\slash\ttab\x01 é", "erDiagram\n\n");
  r.version = 7;
  r.revises = "abc";
  EXPECT_EQ(r.header(),
            "%% vok-diagram {\"kind\":\"er\",\"title\":\"Quote \\\" back\\\\slash\\ttab\\u0001 "
            "é\",\"version\":7,\"revises\":\"abc\"}");
  EXPECT_EQ(r.to_text(), r.header() + "\nerDiagram\n");
}

// Metadata comes back exactly, including a line break in the title and the largest 32-bit version.
// The source comes back normalised: CRLF becomes LF and white space at its end is dropped, but the
// indentation inside it stays.
TEST(Diagram, RoundTrips) {
  Diagram d =
      Diagram::create(DiagramKind::Orchestration, "Line\nbreak", "graph TD\r\n  A --> B  \n\n");
  d.version = 4294967295u;
  d.revises = "1234";
  const auto back = Diagram::from_text(d.to_text());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, d.kind);
  EXPECT_EQ(back->title, d.title);
  EXPECT_EQ(back->version, d.version);
  EXPECT_EQ(back->revises, d.revises);
  EXPECT_EQ(back->source, "graph TD\n  A --> B");
}

// Only the kind is required. A title or revises that isn't a string counts as absent, and a
// version that isn't a non-negative integer becomes 1. That includes 3.0, which JSON reads as a
// floating-point number, and the string "4".
TEST(Diagram, ReadsMetadataLeniently) {
  const std::string body = "\nflowchart LR\nA --> B\n";
  struct Case {
    std::string meta;
    std::string title;
    std::uint32_t version;
    std::optional<std::string> revises;
  };
  // A version of 0 is kept, not replaced by the default. A number too large for 32 bits keeps its
  // low bits: 4294967298 - 4294967296 = 2. Of two titles the last one counts.
  const std::vector<Case> cases = {
      {R"({"kind":"flowchart"})", "", 1, std::nullopt},
      {R"({"kind":"flowchart","title":5,"version":0,"revises":7})", "", 0, std::nullopt},
      {R"({"kind":"flowchart","version":-3})", "", 1, std::nullopt},
      {R"({"kind":"flowchart","version":2.5})", "", 1, std::nullopt},
      {R"({"kind":"flowchart","version":3.0})", "", 1, std::nullopt},
      {R"({"kind":"flowchart","version":"4"})", "", 1, std::nullopt},
      {R"({"kind":"flowchart","version":4294967298})", "", 2, std::nullopt},
      {R"({"revises":"x","kind":{"flowchart":null},"title":"T","extra":[1]})", "T", 1, "x"},
      {R"({"kind":"flowchart","title":"a","title":"b"})", "b", 1, std::nullopt},
      {R"(  {"kind":"flowchart"}  )", "", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto d = Diagram::from_text("%% vok-diagram " + c.meta + body);
    ASSERT_TRUE(d) << c.meta;
    EXPECT_EQ(d->kind, DiagramKind::Flowchart);
    EXPECT_EQ(d->title, c.title) << c.meta;
    EXPECT_EQ(d->version, c.version) << c.meta;
    EXPECT_EQ(d->revises, c.revises) << c.meta;
    EXPECT_EQ(d->source, "flowchart LR\nA --> B") << c.meta;
  }
}

// Once the first line carries the marker with metadata behind it, unreadable metadata or a missing
// kind ends the reading. There is no fallback to plain Mermaid, though the body here would pass as
// a flowchart.
TEST(Diagram, BrokenMetadataIsNoDiagram) {
  const std::string body = "\nflowchart LR\nA --> B\n";
  for (std::string meta :
       {"{\"kind\":\"flowchart\"", "{\"title\":\"x\"}", "{\"kind\":\"Flowchart\"}",
        "{\"kind\":\"journey\"}", "{\"kind\":7}", "[\"flowchart\"]", "\"flowchart\"",
        "{\"kind\":{\"flowchart\":{}}}", "x"})
    EXPECT_EQ(Diagram::from_text("%% vok-diagram " + meta + body), std::nullopt) << meta;
}

// Without metadata the kind comes from the first line that is neither blank nor a comment. The
// lines skipped on the way stay in the source, and a bare marker with nothing behind it is just
// another comment. The other fields get their defaults.
TEST(Diagram, ReadsPlainMermaid) {
  const auto d = Diagram::from_text("\n%% a comment\n%% vok-diagram\n  graph TD\nA --> B\n\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, DiagramKind::Flowchart);
  EXPECT_EQ(d->title, "");
  EXPECT_EQ(d->version, 1u);
  EXPECT_EQ(d->revises, std::nullopt);
  EXPECT_EQ(d->source, "\n%% a comment\n%% vok-diagram\n  graph TD\nA --> B");

  EXPECT_EQ(Diagram::from_text("sequenceDiagram\nA->>B: hi")->kind, DiagramKind::Sequence);
  EXPECT_EQ(Diagram::from_text("erDiagram")->kind, DiagramKind::Er);
  // No kind can be found in an unknown type word, in comments alone or in empty text, so there is
  // no diagram.
  EXPECT_EQ(Diagram::from_text("journey\ntitle x"), std::nullopt);
  EXPECT_EQ(Diagram::from_text("%% only\n\n%% comments\n"), std::nullopt);
  EXPECT_EQ(Diagram::from_text(""), std::nullopt);
}

// A relation is exactly six characters: a two-character end, "--" or "..", and another end. The
// right end mirrors the left, "}o" against "o{", so "||--{{" fails. Mixed strokes such as "-."
// fail too.
TEST(DiagramText, ErRelations) {
  for (std::string_view yes : {"||--o{", "}|..|{", "|o--||", "}o--|{", "||..o|"})
    EXPECT_TRUE(is_er_relation(yes)) << yes;
  for (std::string_view no :
       {"||--o{x", "--||o{", "<|--", "||-.o{", "oo--o{", "||--{{", "", "||..--"})
    EXPECT_FALSE(is_er_relation(no)) << no;
}

// One cut is made, at the last " -- " or " == ", and the text behind it goes. "A == label == B --
// x" therefore loses only " -- x". The opener needs its spaces, otherwise "A--label" could not be
// an id.
TEST(DiagramText, EdgeTextAndNodeIds) {
  EXPECT_EQ(strip_edge_text("A -- label "), "A");
  EXPECT_EQ(strip_edge_text("A == label == B -- x"), "A == label == B");
  EXPECT_EQ(strip_edge_text("A == label"), "A");
  EXPECT_EQ(strip_edge_text("A--label"), "A--label");

  // After trimming, the id ends at the first shape opener, quote, white space or ":::". Text that
  // starts with one of these has an empty id. Characters such as "/" are left in, and single
  // colons are a matter for is_ident.
  const std::vector<std::pair<std::string_view, std::string_view>> ids = {
      {"A:::warn[Text]", "A"}, {"B>flag]", "B"},   {"\"quoted\"", ""},
      {"  C(round)  ", "C"},   {"D{x}", "D"},      {"E F", "E"},
      {"api/v1", "api/v1"},    {"x:::a:::b", "x"}, {"", ""},
  };
  for (const auto& [text, id] : ids) EXPECT_EQ(node_id(text), id) << text;
}

// Letters and digits of other scripts count, as does a small set of punctuation. Empty text fails,
// and so does a byte that isn't valid UTF-8, such as 0xff.
TEST(DiagramText, Identifiers) {
  for (std::string_view yes : {"api/v1.users", "Zürich", "x:y", "$a*b-c~d_e", "٣"})
    EXPECT_TRUE(is_ident(yes)) << yes;
  for (std::string_view no : {"a b", "a#b", "", "a\"b", "a\xff"}) EXPECT_FALSE(is_ident(no)) << no;
}

// Quoted multiplicities are removed and the rest is trimmed. A quote that is never closed takes
// everything after it: A"x"B"y loses "x" and then the open "y, which leaves AB.
TEST(DiagramText, ClassSides) {
  EXPECT_EQ(class_side("Customer \"1\" "), "Customer");
  EXPECT_EQ(class_side(" \"*\" Ticket"), "Ticket");
  EXPECT_EQ(class_side(" \"many\" "), "");
  EXPECT_EQ(class_side("A\"x\"B\"y"), "AB");
}

// Text inside shapes and pipe labels is removed so that an arrow or bracket in it can't be taken
// for part of the line's structure. The outer pair of a shape stays, and closers without an opener
// are left alone.
TEST(DiagramText, FlowchartLines) {
  EXPECT_EQ(without_shapes_and_labels("A[Start (x)] --> B{\"a > b\"}"), "A[] --> B{}");
  EXPECT_EQ(without_shapes_and_labels("A -->|yes| B"), "A --> B");
  EXPECT_EQ(without_shapes_and_labels("A)) x"), "A)) x");

  using Parts = std::vector<std::string>;
  // An edge with nothing on one side still gives an empty part there, which lets a caller tell
  // "--> B" from "B". Edge text in front of an arrow is dropped, and nodes joined by "&" stay one
  // part. In "A o--o B" only the right "o" belongs to the arrow, so the left part is "A o".
  const std::vector<std::pair<std::string_view, Parts>> cases = {
      {"A --> B --> C", {"A", "B", "C"}},
      {"--> B", {"", "B"}},
      {"A -->", {"A", ""}},
      {"A -- label --> B", {"A", "B"}},
      {"A o--o B", {"A o", "B"}},
      {"A ---> B", {"A", "B"}},
      {"A <--> B -.-> C ==> D ~~~ E", {"A", "B", "C", "D", "E"}},
      {"A[x --> y] -->|a --> b| B", {"A[]", "B"}},
      {"A & B --> C", {"A & B", "C"}},
      {"single[node]", {"single[]"}},
  };
  for (const auto& [line, parts] : cases) EXPECT_EQ(flowchart_line(line), parts) << line;
}

// Letters and digits are kept, other runs become one hyphen, and only ASCII letters are
// lower-cased. The limit is 60 characters, not bytes: 59 letters and "é" fit whole. The cut comes
// after hyphens are trimmed from the ends, so 59 letters followed by " b" end in a hyphen. A title
// that leaves nothing becomes "diagram".
TEST(DiagramSlug, Cases) {
  const std::string hundred(100, 'Q');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Order flow: v2 (draft)", "order-flow-v2-draft"},
      {"!!!", "diagram"},
      {"", "diagram"},
      {"Login / Logout", "login-logout"},
      {"  --Ünïcode ÄB  ", "Ünïcode-Äb"},
      {hundred, std::string(60, 'q')},
      {std::string(59, 'a') + " b", std::string(59, 'a') + "-"},
      {std::string(58, 'a') + " bcd", std::string(58, 'a') + "-b"},
      {std::string(59, 'a') + "é", std::string(59, 'a') + "é"},
  };
  for (const auto& [title, expected] : cases) EXPECT_EQ(slug(title), expected) << title;
}

}  // namespace
