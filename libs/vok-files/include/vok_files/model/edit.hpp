// The edit language: how agents and the viewer change files. Each edit is one JSON object;
// `Edit::parse` reads one (the first matching rule of its keys decides the kind, so
// {"cell": "B2", "value": 5, "find": "x"} is a find), `Edit::parse_all` a list (or a single
// object), and `Edit::describe` gives the one line an approval shows for it. What the keys
// mean in the file at hand (a range that does not read, a missing sheet, a block number out
// of range) is judged by the appliers (apply.hpp), not here. Refusals are Error::Input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vok_core/json/value_fwd.hpp"
#include "vok_files/error.hpp"
#include "vok_files/model/content.hpp"

namespace vok_files::model {

using Value = vok_core::json::Value;
// Rows of JSON values as the edit gave them; typing them into cells is apply_sheet's.
using Grid = std::vector<std::vector<Value>>;

struct Edit {
  // Writes the rows with their top-left corner at `cell`.
  struct Cell {
    std::string cell;
    Grid rows;
    std::optional<std::string> sheet;
  };
  struct Clear {
    std::string range;
    std::optional<std::string> sheet;
  };
  struct AddSheet {
    std::string name;
    Grid rows;
  };
  struct DeleteSheet {
    std::string name;
  };
  struct RenameSheet {
    std::string from;
    std::string to;
  };
  // Replaces block `number` (1-based) by the blocks of the Markdown `text`.
  struct Block {
    std::uint64_t number = 0;
    std::string text;
  };
  // Inserts the blocks of `text` after block `number` (0: at the start).
  struct After {
    std::uint64_t number = 0;
    std::string text;
  };
  struct Delete {
    std::uint64_t number = 0;
  };
  // At least one field is present.
  struct Layout {
    std::optional<double> line_spacing, paragraph_before, paragraph_after, character_spacing;
    std::optional<double> margin_top, margin_right, margin_bottom, margin_left;
    std::optional<std::vector<SectionMargins>> section_margins;
  };
  struct Find {
    std::string find;
    std::string replace;
  };
  using Kind = std::variant<Cell, Clear, AddSheet, DeleteSheet, RenameSheet, Block, After, Delete,
                            Layout, Find>;

  Kind kind;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(kind);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&kind);
  }

  static Result<Edit> parse(const Value& value);
  // A list read element by element, or one object as a list of one.
  static Result<std::vector<Edit>> parse_all(const Value& value);
  // One line for an approval ("B2 = 5", "clear Sheet2!A1:C3", "block 3: text").
  std::string describe() const;
};

}  // namespace vok_files::model
