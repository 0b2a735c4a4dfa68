// Text helpers for reading Mermaid lines without a Mermaid parser: edge labels, node ids,
// identifiers, entity-relation cardinalities, class-relationship sides and the node parts
// of a flowchart line. The structural check of a diagram is built from these; none of them
// fails, and each is linear in the length of its argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vok_tools::diagram::model {

// Whether `token` is an entity-relation cardinality such as "||--o{" or "}|..|{": six bytes,
// "--" (or, only when the token holds no "--", "..") in the middle, one of |o || }o }| before
// it and one of o| || o{ |{ after it.
bool is_er_relation(std::string_view token);

// The text before the label of an edge written "A -- label --> B": the text before the first
// " -- " (or, when there is none, the first " == "); the whole text when neither occurs.
std::string_view strip_edge_text(std::string_view text);

// The node id at the start of a node text: trimmed, cut before the first of ( [ { > blank or
// double quote, then before a ":::" class assignment. May be empty.
std::string_view node_id(std::string_view text);

// Whether `text` is a non-empty run of Unicode letters and digits and $ * - . / : _ ~.
bool is_ident(std::string_view text);

// The class named on one side of a class relationship: the pieces outside double quotes
// (quoted cardinalities dropped) joined and trimmed; empty when no class is named.
std::string class_side(std::string_view side);

// A flowchart line with quoted texts and the insides of node shapes removed (only the
// outermost bracket pair of each shape is kept: `A[Start (x)]` becomes `A[]`), then with
// the edge labels between bars removed (`A -->|yes| B` becomes `A --> B`).
std::string without_shapes_and_labels(std::string_view line);

// The node parts of a flowchart line: shapes and edge labels removed, split at every edge
// token, each part stripped of edge text and trimmed. One part for a line without edges,
// n+1 for n edges; an empty part is an edge without a node on that side.
std::vector<std::string> flowchart_line(std::string_view line);

}  // namespace vok_tools::diagram::model
