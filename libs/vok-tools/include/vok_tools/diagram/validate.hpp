// The structural check of a diagram's Mermaid source, run before a diagram is stored.
//
// The check is shallow and line by line: it knows each Mermaid type's header, block and
// statement keywords and arrow tokens, balances brackets and quotes, and refuses interactive
// callbacks (`javascript:` links, `click ... call ...`). Its issues are written for the model
// that wrote the source: each names its line and quotes the offending text.
//
// Promises: the source is read in one pass without regular expressions, so the cost is
// linear in its size, and a source over 65536 bytes is not scanned at all. Each line after
// the type line yields at most one issue. Line numbers count every line of the source,
// blank and comment lines included; 0 means the whole diagram.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vok_tools/diagram/kind.hpp"

namespace vok_tools::diagram::model {

// The most bytes a source may have.
inline constexpr std::size_t kMaxSourceBytes = 65536;

struct DiagramIssue {
  std::string message;
  // 1-based line of the source; 0 when the issue concerns the whole diagram.
  std::size_t line = 0;

  friend bool operator==(const DiagramIssue&, const DiagramIssue&) = default;
};

// The issues of `source` read as a diagram of `kind` (under the rules of the kind's Mermaid
// type), in the order found; empty when the source passes.
[[nodiscard]] std::vector<DiagramIssue> validate(DiagramKind kind, std::string_view source);

}  // namespace vok_tools::diagram::model
