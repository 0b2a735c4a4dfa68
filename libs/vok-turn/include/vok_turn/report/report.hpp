// Report: the document every slash command and inspection view answers with: an optional
// title, blocks in order (headings, paragraphs, label-value fields, tables, preformatted
// code, meters, action links) and optional data naming the view and carrying its whole
// record as JSON beside the readable blocks. The page draws the title and the blocks; it
// never reads the data.
//
// A report is a plain value built by chained calls: every builder appends at the end, and
// only `field_toned` and `action` join the last block when it is of their kind (a fields or
// an actions block); every other builder starts a new block. Reports are written, never read
// back.
//
// Commands (a row's `command`, an action's `command`) are slash command lines offered to the
// person as data: a report may come from another runtime, and nothing that reads one runs
// them; the page runs one only when the person chooses it.
//
// JSON, keys in this order: Report {"title" (left out when none), "blocks" (always), "data"
// (left out when none)}; a block {"type", then its own keys}: heading {text}; text {text,
// tone}; fields {fields: [{label, value, tone}]}; table {columns: [{title, align}], rows:
// [{cells: [{text, tone}], tone, command}]}; code {text}; meter {label, used, total};
// actions {actions: [{label, command}]}. A normal "tone" and an absent row "command" are
// left out; "align" ("left" or "right") is always written. Data is {view, value}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_core/json/writer.hpp"
#include "vok_turn/report/tone.hpp"

namespace vok_turn::report {

enum class Align : std::uint8_t { Left, Right };
VOK_JSON_CODEC(Align);

struct Cell {
  std::string text;
  Tone tone = Tone::Normal;

  Cell() = default;
  Cell(std::string t, Tone tn = Tone::Normal) : text(std::move(t)), tone(tn) {}  // NOLINT
  Cell(const char* t) : text(t) {}                                               // NOLINT
  friend bool operator==(const Cell&, const Cell&) = default;
};
VOK_JSON_CODEC(Cell);

struct Field {
  std::string label;
  std::string value;
  Tone tone = Tone::Normal;
  friend bool operator==(const Field&, const Field&) = default;
};
VOK_JSON_CODEC(Field);

struct Column {
  std::string title;
  Align align = Align::Left;
  friend bool operator==(const Column&, const Column&) = default;
};
VOK_JSON_CODEC(Column);

struct Row {
  std::vector<Cell> cells;
  Tone tone = Tone::Normal;
  std::optional<std::string> command;  // the slash command line choosing the row offers
  friend bool operator==(const Row&, const Row&) = default;
};
VOK_JSON_CODEC(Row);

struct Action {
  std::string label;
  std::string command;  // a part in angle brackets is a placeholder: "/resume <id>"
  friend bool operator==(const Action&, const Action&) = default;
};
VOK_JSON_CODEC(Action);

// A table: its columns and rows; nothing ties a row's cell count to the column count.
struct Table {
  std::vector<Column> columns;
  std::vector<Row> rows;

  // One left-aligned column per title; no rows.
  static Table with_header(std::vector<std::string> titles);
  // `n` left-aligned columns with empty titles: the page shows no header row.
  static Table plain(std::size_t n);

  // Appends a row of these cells (texts or Cells), tone normal, no command.
  template <class... C>
  Table row(C&&... cells) && {
    push(Row{.cells = {Cell(std::forward<C>(cells))...}, .tone = Tone::Normal, .command = {}});
    return std::move(*this);
  }
  Table row_of(Row row) && {
    push(std::move(row));
    return std::move(*this);
  }
  void push(Row row) { rows.push_back(std::move(row)); }
  // Right-aligns column `index`; an index past the last column changes nothing.
  Table align_right(std::size_t index) &&;

  friend bool operator==(const Table&, const Table&) = default;
};
VOK_JSON_CODEC(Table);

namespace blocks {
struct Heading {
  std::string text;
  friend bool operator==(const Heading&, const Heading&) = default;
};
struct Text {
  std::string text;
  Tone tone = Tone::Normal;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Fields {
  std::vector<Field> fields;
  friend bool operator==(const Fields&, const Fields&) = default;
};
struct TableBlock {
  Table table;
  friend bool operator==(const TableBlock&, const TableBlock&) = default;
};
struct Code {
  std::string text;
  friend bool operator==(const Code&, const Code&) = default;
};
struct Meter {
  std::string label;
  std::uint64_t used = 0;
  std::uint64_t total = 0;
  friend bool operator==(const Meter&, const Meter&) = default;
};
struct Actions {
  std::vector<Action> actions;
  friend bool operator==(const Actions&, const Actions&) = default;
};
}  // namespace blocks

// One block; the variants in their declared order.
struct Block {
  using Kind = std::variant<blocks::Heading, blocks::Text, blocks::Fields, blocks::TableBlock,
                            blocks::Code, blocks::Meter, blocks::Actions>;
  Kind kind;
  friend bool operator==(const Block&, const Block&) = default;
};
VOK_JSON_CODEC(Block);

// The view's whole record, already written as JSON.
struct Data {
  std::string view;
  vok_core::json::BoxedValue value;
  friend bool operator==(const Data&, const Data&) = default;
};
VOK_JSON_CODEC(Data);

struct Report {
  std::optional<std::string> title;
  std::vector<Block> blocks;
  std::optional<Data> data;

  // A report with no title, blocks or data, or one with a title.
  Report() = default;
  explicit Report(std::string title_text) : title(std::move(title_text)) {}

  // Builders, each adding one block and answering the report: on a report being built in
  // place (`r.heading(...)`) or on a temporary (`Report("Usage").field(...).field(...)`), whose
  // chain is copied once where it is kept.
  Report& heading(std::string text);
  Report& text(std::string text);
  Report& say(Tone tone, std::string text);
  Report& warning(std::string text);
  Report& field(std::string label, std::string value);
  Report& field_toned(std::string label, std::string value, Tone tone);
  Report& code(std::string text);
  Report& meter(std::string label, std::uint64_t used, std::uint64_t total);
  Report& action(std::string label, std::string command);
  Report& table(Table table);
  Report& block(Block block);
  // Sets the data (replacing earlier data); the value is kept as written.
  Report& with_data_value(std::string view, vok_core::json::Value value);
  // Writes `record` as JSON now; a record that cannot be written becomes null.
  template <class T>
  Report& with_data(std::string view, const T& record) {
    vok_core::json::ValueWriter w;
    const bool written = static_cast<bool>(vok_core::json::Codec<T>::write(w, record));
    return with_written_data(std::move(view), w, written);
  }
  // with_data's end, out of line: what `w` wrote when `written`, else null.
  Report& with_written_data(std::string view, vok_core::json::ValueWriter& w, bool written);

  friend bool operator==(const Report&, const Report&) = default;
};
VOK_JSON_CODEC(Report);

}  // namespace vok_turn::report
