// The edits of a files.edit call as its approval line shows them: the least of the file
// tool's edit language (reading a list of edits and wording each in one line) that the
// wording needs, until the file tool's own edit records are in the tree. An edit list that
// the file tool would refuse reads as none here too, so the line falls back to the call's
// running label.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/value.hpp"

namespace vok_turn::labels::file_edits {

struct EditLines {
  std::string words;                        // the edit's own one line
  std::optional<std::string> text;          // the text an insertion or block replacement carries
  std::vector<vok_core::json::Value> rows;  // the rows a cell edit or a new sheet carries
};

// One entry per edit, in order; none when the value is not a list of edits.
std::optional<std::vector<EditLines>> read(const vok_core::json::Value& edits);

}  // namespace vok_turn::labels::file_edits
