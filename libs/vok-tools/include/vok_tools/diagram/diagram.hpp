// One stored diagram and its text form.
//
// A diagram is stored as Mermaid source preceded by one metadata line, itself a Mermaid
// comment, so the stored text renders as it is:
//
//   %% vok-diagram {"kind":"flowchart","title":"Build","version":1,"revises":null}
//   flowchart LR
//   A --> B
//
// The JSON after the 15-byte marker "%% vok-diagram " is compact, its keys in exactly this
// order. Reading also accepts plain Mermaid text without the metadata line (the kind comes
// from its type line, the title is empty), so diagrams written by hand can be read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_tools/diagram/kind.hpp"

namespace vok_tools::diagram::model {

struct Diagram {
  // The person-facing name; empty when read from plain Mermaid text.
  std::string title;
  // The Mermaid source, without the metadata line.
  std::string source;
  // The artifact id (without "art:") of the diagram this one replaces.
  std::optional<std::string> revises;
  // 1 for a new diagram, one more than the replaced diagram's for a revision.
  std::uint32_t version = 1;
  DiagramKind kind = DiagramKind::Flowchart;

  // A new diagram: version 1, replacing nothing; the texts are kept as given.
  static Diagram create(DiagramKind kind, std::string title, std::string source);

  // The metadata line, without a line break.
  std::string header() const;

  // The stored form: the metadata line, a line feed, the source without trailing white space
  // and a line feed.
  std::string to_text() const;

  // Reads a stored diagram, or plain Mermaid text whose first significant line names a
  // Mermaid type; none when the text is neither. A metadata line whose JSON is invalid or
  // whose kind is missing or unknown makes the text no diagram, whatever follows it. Line
  // endings of the source are normalised to line feeds.
  static std::optional<Diagram> from_text(std::string_view text);

  friend bool operator==(const Diagram&, const Diagram&) = default;
};

}  // namespace vok_tools::diagram::model
