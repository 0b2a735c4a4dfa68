// What a stored diagram shows (`DiagramKind`) and the Mermaid diagram type that carries it
// (`MermaidType`).
//
// Nine kinds map onto five Mermaid types: sequence, class, state and er each have a type of
// their own; flowchart and the four kinds component, dependency, architecture and
// orchestration are all written as Mermaid flowcharts and differ only in the label kept in
// the stored metadata and shown in messages.
//
// A kind's JSON form is its name as a string; reading accepts exactly the nine names
// (case-sensitive), as a string or as a one-member object {"name": null}. Models name kinds
// loosely ("Sequence Diagram", " ER "): `parse_kind` is the lenient reading for them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vok_core/json/declare.hpp"

namespace vok_tools::diagram::model {

enum class DiagramKind : std::uint8_t {
  Flowchart,
  Sequence,
  Class,
  State,
  Er,
  Component,
  Dependency,
  Architecture,
  Orchestration,
};
VOK_JSON_CODEC(DiagramKind);

// Every kind, in declared order (the order tool schemas list them in).
inline constexpr std::array<DiagramKind, 9> kAllKinds = {
    DiagramKind::Flowchart,  DiagramKind::Sequence,     DiagramKind::Class,
    DiagramKind::State,      DiagramKind::Er,           DiagramKind::Component,
    DiagramKind::Dependency, DiagramKind::Architecture, DiagramKind::Orchestration,
};

// The kind's name, which is also its JSON text: "flowchart", "er", "orchestration"...
std::string_view name(DiagramKind kind);

// The lenient reading of a kind named by a model: trimmed, ASCII letters lower-cased, every
// trailing " diagram" removed; the rest must be one of the nine names. "Sequence Diagram"
// gives sequence; "sequenceDiagram" and "entity relation" give none.
std::optional<DiagramKind> parse_kind(std::string_view text);

enum class MermaidType : std::uint8_t { Flowchart, Sequence, Class, State, EntityRelation };

// The Mermaid type a kind is written as.
MermaidType mermaid_type(DiagramKind kind);

// The kind of the same name as a type (flowchart, sequence, class, state, er).
DiagramKind kind_of(MermaidType type);

// The header word that validation demands on a type's first line and messages quote:
// "flowchart", "sequenceDiagram", "classDiagram", "stateDiagram-v2", "erDiagram".
std::string_view header_word(MermaidType type);

// The type named by the first whitespace-separated word of `line`, compared exactly:
// graph/flowchart, sequenceDiagram, classDiagram/classDiagram-v2, stateDiagram/
// stateDiagram-v2, erDiagram. The rest of the line is ignored; no word gives none.
std::optional<MermaidType> of_header(std::string_view line);

}  // namespace vok_tools::diagram::model
