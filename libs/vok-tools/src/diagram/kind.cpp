// Diagram kinds, their Mermaid types and header words, and the readings of kind names.
#include "vok_tools/diagram/kind.hpp"

#include <string>

#include "diagram/scan.hpp"
#include "vok_core/json/record.hpp"

namespace vok_tools::diagram::model {

namespace {

// One table serves both directions: name() looks up the text of a kind, while parse_kind() and the
// JSON codec rely on the same words. A new kind needs a row here as well as a case in
// mermaid_type().
constexpr auto kDiagramKind = vok_core::json::vocabulary<DiagramKind>({
    {"flowchart", DiagramKind::Flowchart},
    {"sequence", DiagramKind::Sequence},
    {"class", DiagramKind::Class},
    {"state", DiagramKind::State},
    {"er", DiagramKind::Er},
    {"component", DiagramKind::Component},
    {"dependency", DiagramKind::Dependency},
    {"architecture", DiagramKind::Architecture},
    {"orchestration", DiagramKind::Orchestration},
});

}  // namespace

VOK_JSON_CODEC_FROM(DiagramKind, kDiagramKind)

std::string_view name(DiagramKind kind) {
  return kDiagramKind.text(kind);
}

// More forgiving than the table: surrounding white space, ASCII case and a trailing " diagram" are
// ignored. " Sequence Diagram " becomes "sequence diagram", then "sequence", which is found.
std::optional<DiagramKind> parse_kind(std::string_view text) {
  const std::string lowered = scan::ascii_lower(scan::trim(text));
  // This view points into `lowered`, which therefore has to live until the look-up is done.
  std::string_view rest = lowered;
  // The leading space is part of the suffix, so "classdiagram" and a bare "diagram" are left whole
  // and match no kind.
  constexpr std::string_view suffix = " diagram";
  while (rest.ends_with(suffix)) rest.remove_suffix(suffix.size());
  if (const DiagramKind* kind = kDiagramKind.find(rest)) return *kind;
  return std::nullopt;
}

// Four kinds have a Mermaid type of their own and the other five are drawn as flowcharts. With no
// default label, a compiler's switch warning can point at a kind added later.
MermaidType mermaid_type(DiagramKind kind) {
  switch (kind) {
    case DiagramKind::Sequence:
      return MermaidType::Sequence;
    case DiagramKind::Class:
      return MermaidType::Class;
    case DiagramKind::State:
      return MermaidType::State;
    case DiagramKind::Er:
      return MermaidType::EntityRelation;
    case DiagramKind::Flowchart:
    case DiagramKind::Component:
    case DiagramKind::Dependency:
    case DiagramKind::Architecture:
    case DiagramKind::Orchestration:
      break;
  }
  return MermaidType::Flowchart;
}

// Not a full inverse of mermaid_type(): Component maps to the Flowchart type, which comes back as
// the Flowchart kind. Plain Mermaid text without metadata gets its kind this way.
DiagramKind kind_of(MermaidType type) {
  switch (type) {
    case MermaidType::Flowchart:
      break;
    case MermaidType::Sequence:
      return DiagramKind::Sequence;
    case MermaidType::Class:
      return DiagramKind::Class;
    case MermaidType::State:
      return DiagramKind::State;
    case MermaidType::EntityRelation:
      return DiagramKind::Er;
  }
  return DiagramKind::Flowchart;
}

// Gives one spelling per type, and of_header() reads each of them back to the same type.
std::string_view header_word(MermaidType type) {
  switch (type) {
    case MermaidType::Flowchart:
      break;
    case MermaidType::Sequence:
      return "sequenceDiagram";
    case MermaidType::Class:
      return "classDiagram";
    case MermaidType::State:
      return "stateDiagram-v2";
    case MermaidType::EntityRelation:
      return "erDiagram";
  }
  return "flowchart";
}

// Only the first word counts and it must match exactly, case included: "flowchart LR" is a
// flowchart, "Flowchart LR" is nothing. Older spellings such as "graph" are accepted too.
std::optional<MermaidType> of_header(std::string_view line) {
  const std::string_view word = scan::first_word(line);
  if (word == "graph" || word == "flowchart") return MermaidType::Flowchart;
  if (word == "sequenceDiagram") return MermaidType::Sequence;
  if (word == "classDiagram" || word == "classDiagram-v2") return MermaidType::Class;
  if (word == "stateDiagram" || word == "stateDiagram-v2") return MermaidType::State;
  if (word == "erDiagram") return MermaidType::EntityRelation;
  return std::nullopt;
}

}  // namespace vok_tools::diagram::model
