// The CSV format: delimiter guess, the field scanner, writing, and edits that keep the text of
// every cell they do not change.
#include "vok_files/format/csv.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "vok_files/format/text.hpp"
#include "vok_files/formula/recalc.hpp"
#include "vok_files/model/apply.hpp"
#include "vok_files/model/rules.hpp"

namespace vok_files::format::csv {

namespace {

constexpr std::array<std::string_view, 2> kCsvExtensions = {"csv", "tsv"};
constexpr std::array<char, 4> kCandidates = {',', ';', '\t', '|'};

// The field rule of the reader and the row count of an edit: a field that
// begins with a quote is quoted up to the next lone quote ("" inside is one quote), and what
// follows the closing quote up to the delimiter belongs to the field as written; a quote
// anywhere else is an ordinary character. A row ends at LF, CR or CR LF outside quotes.
class Fields {
 public:
  enum class End : std::uint8_t { Delimiter, Row, Text };
  struct Field {
    std::size_t begin = 0, end = 0;  // the field's span in the text, quotes included
    bool quoted = false;
    End ends = End::Text;
  };

  Fields(std::string_view text, char delim) : text_(text), delim_(delim) {}

  std::size_t at() const { return at_; }
  bool done() const { return at_ >= text_.size(); }

  // The next field; its value (quotes removed) in `value` when wanted.
  Field next(std::string* value) {
    Field f;
    f.begin = at_;
    if (value) value->clear();
    std::size_t i = at_;
    const std::size_t n = text_.size();
    if (i < n && text_[i] == '"') {
      f.quoted = true;
      ++i;
      while (i < n) {
        const std::size_t quote = text_.find('"', i);
        if (quote == std::string_view::npos) {
          if (value) value->append(text_.substr(i));
          i = n;
          break;
        }
        if (value) value->append(text_.substr(i, quote - i));
        if (quote + 1 < n && text_[quote + 1] == '"') {
          if (value) value->push_back('"');
          i = quote + 2;
          continue;
        }
        i = quote + 1;
        break;
      }
    }
    const std::size_t rest = i;
    while (i < n && text_[i] != delim_ && text_[i] != '\n' && text_[i] != '\r') ++i;
    if (value) value->append(text_.substr(rest, i - rest));
    f.end = i;
    if (i >= n) {
      f.ends = End::Text;
      at_ = n;
    } else if (text_[i] == delim_) {
      f.ends = End::Delimiter;
      at_ = i + 1;
    } else {
      f.ends = End::Row;
      at_ = i + ((text_[i] == '\r' && i + 1 < n && text_[i + 1] == '\n') ? 2 : 1);
    }
    return f;
  }

  // Skips to the start of the next row; whether the row held a character besides double
  // quotes and CR (a delimiter counts, a line break inside quotes too).
  bool skip_row() {
    const std::size_t begin = at_;
    std::size_t end = begin;
    while (!done()) {
      const Field f = next(nullptr);
      end = f.end;
      if (f.ends != End::Delimiter) break;
    }
    return text_.substr(begin, end - begin).find_first_not_of("\"\r") != std::string_view::npos;
  }

 private:
  std::string_view text_;
  char delim_;
  std::size_t at_ = 0;
};

// The cell a field's value reads as: none for an empty field; a formula for "=..." (its value
// is the text until recalculation); a number when unquoted and it reads as one; else text.
std::optional<model::Cell> field_cell(std::string_view value, bool quoted) {
  if (value.empty()) return std::nullopt;
  model::Cell cell;
  std::optional<double> number;
  if (!quoted) number = model::parse_number(value);
  if (number)
    cell.value = model::CellValue::number(*number);
  else
    cell.value = model::CellValue::text(std::string(value));
  if (value.size() >= 2 && value.front() == '=') cell.formula = std::string(value.substr(1));
  return cell;
}

// Whether a cell is still the one its field reads as: for a formula the same formula (its
// value is computed), otherwise the same value and format.
bool same_cell(const model::Cell& now, const model::Cell& was) {
  if (was.formula) return now.formula == was.formula;
  return !now.formula && now.value == was.value && now.fmt == was.fmt;
}

// Rows as sorted, disjoint ranges of row indexes (first, last).
using RowSpans = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Answers, for rows asked in ascending order, whether a row lies in the spans (every row
// when there are none).
class RowFilter {
 public:
  explicit RowFilter(const RowSpans* spans) : spans_(spans) {}
  bool operator()(std::uint32_t row) {
    if (!spans_) return true;
    while (next_ < spans_->size() && (*spans_)[next_].second < row) ++next_;
    return next_ < spans_->size() && (*spans_)[next_].first <= row;
  }

 private:
  const RowSpans* spans_;
  std::size_t next_ = 0;
};

// The rows of a text left after a display read stopped, counted by a byte scan that builds
// no cells: every double quote toggles being inside quotes, CR is passed over, and LF outside
// quotes ends a row. A row counts when it held any other character (an LF inside quotes
// counts); a last row without its LF counts when it has content.
std::uint32_t unread_rows(std::string_view rest) {
  std::uint32_t rows = 0;
  bool inside = false, content = false;
  for (const char c : rest) {
    if (c == '"') {
      inside = !inside;
    } else if (c == '\r') {
      continue;
    } else if (c == '\n' && !inside) {
      rows += content ? 1 : 0;
      content = false;
    } else {
      content = true;
    }
  }
  return rows + (content ? 1 : 0);
}

// The field scanner; `limited` stops after the row that reaches the cell limit and counts the
// rows left; `rows` (when given) is the number of rows of the text; with `only`, the cells
// of the other rows are passed over without being built.
model::Sheet scan(std::string_view text, char delim, bool limited, std::uint32_t* rows = nullptr,
                  const RowSpans* only = nullptr) {
  model::Sheet sheet;
  sheet.name = "Sheet1";
  Fields fields(text, delim);
  RowFilter wanted(only);
  std::string value;
  std::uint32_t row = 0, col = 0;
  while (!fields.done()) {
    if (col == 0 && !wanted(row)) {
      (void)fields.skip_row();
      ++row;
      continue;
    }
    const Fields::Field f = fields.next(&value);
    if (auto cell = field_cell(value, f.quoted))
      sheet.cells.emplace_hint(sheet.cells.end(), model::CellKey{row, col}, std::move(*cell));
    if (f.ends == Fields::End::Delimiter) {
      ++col;
      continue;
    }
    ++row;
    col = 0;
    if (limited && sheet.cells.size() >= kCellLimit) {
      sheet.unread_rows = unread_rows(text.substr(fields.at()));
      break;
    }
  }
  // A last row that ends in the delimiter, with no line break after it, is a row too.
  if (rows) *rows = row + (col > 0 ? 1 : 0);
  return sheet;
}

void recalc_one(model::Sheet& sheet) {
  model::Workbook wb;
  wb.sheets.push_back(std::move(sheet));
  formula::recalc(wb);
  sheet = std::move(wb.sheets.front());
}

// The field text of a cell as written anew.
std::string field_text(const model::Cell& cell) {
  if (cell.formula) return "=" + *cell.formula;
  if (cell.value.is_number()) return model::exact_number(cell.value.as_number());
  return cell.display();
}

void append_field(std::string& out, std::string_view field, char delim) {
  if (field.find_first_of(std::string{delim, '"', '\n', '\r'}) == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The rows of a sheet: rows to the used size, every row ended by `ending`.
std::string write_rows(const model::Sheet& sheet, char delim, std::string_view ending) {
  const auto [rows, cols] = sheet.size();
  std::string out;
  auto it = sheet.cells.begin();
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < cols; ++c) {
      if (c > 0) out += delim;
      if (it != sheet.cells.end() && it->first.row == r && it->first.col == c) {
        append_field(out, field_text(it->second), delim);
        ++it;
      }
    }
    out += ending;
  }
  return out;
}

// The text of an edited sheet over the text it was read from. A row whose cells are all
// still what its fields read as is copied byte for byte, line ending included; a changed row
// keeps the text of every field whose cell did not change, gets the others written anew and
// keeps its own line ending; rows past the end of the text are added with the text's line
// ending (CR LF when it has one), padded with empty fields to the width of the text's first
// row. No row of the text is padded to the width of another.
//
// With `only`, the rows outside it are known to be unchanged and are copied without a look.
std::string rewritten(std::string_view source, char delim, const model::Sheet& sheet,
                      const RowSpans* only) {
  const std::string_view ending =
      source.find("\r\n") != std::string_view::npos ? std::string_view("\r\n") : "\n";
  std::string out;
  out.reserve(source.size() + source.size() / 64 + 64);
  Fields fields(source, delim);
  auto it = sheet.cells.begin();
  const auto end = sheet.cells.end();
  std::string value;
  std::vector<std::pair<Fields::Field, bool>> row_fields;  // each field, whether it stays
  RowFilter wanted(only);
  std::uint32_t row = 0;
  while (!fields.done()) {
    const std::size_t row_start = fields.at();
    if (!wanted(row)) {
      (void)fields.skip_row();
      out.append(source.substr(row_start, fields.at() - row_start));
      ++row;
      continue;
    }
    const auto row_cells = it;
    row_fields.clear();
    bool changed = false;
    for (std::uint32_t col = 0;; ++col) {
      const Fields::Field f = fields.next(&value);
      const auto was = field_cell(value, f.quoted);
      bool stays;
      if (it != end && it->first.row == row && it->first.col == col) {
        stays = was && same_cell(it->second, *was);
        ++it;
      } else {
        stays = !was;
      }
      changed = changed || !stays;
      row_fields.emplace_back(f, stays);
      if (f.ends != Fields::End::Delimiter) break;
    }
    while (it != end && it->first.row == row) {  // cells past the row's last field
      changed = true;
      ++it;
    }
    if (!changed) {
      out.append(source.substr(row_start, fields.at() - row_start));
      ++row;
      continue;
    }
    std::uint32_t width = static_cast<std::uint32_t>(row_fields.size());
    for (auto c = row_cells; c != it; ++c) width = std::max(width, c->first.col + 1);
    auto cell = row_cells;
    for (std::uint32_t col = 0; col < width; ++col) {
      if (col > 0) out += delim;
      const bool here = cell != it && cell->first.col == col;
      if (col < row_fields.size() && row_fields[col].second) {
        const Fields::Field& f = row_fields[col].first;
        out.append(source.substr(f.begin, f.end - f.begin));
      } else if (here) {
        append_field(out, field_text(cell->second), delim);
      }
      if (here) ++cell;
    }
    const std::size_t last_end = row_fields.back().first.end;
    out.append(source.substr(last_end, fields.at() - last_end));
    ++row;
  }
  if (it == end) return out;
  // Rows past the end of the text: as wide as the text's first row at least, so that every
  // row carries the file's delimiter and the next read finds the same one.
  std::uint32_t header = 0;
  for (Fields first(source, delim); !first.done();) {
    ++header;
    if (first.next(nullptr).ends != Fields::End::Delimiter) break;
  }
  if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += ending;
  while (it != end) {
    for (; row < it->first.row; ++row) out += ending;
    std::uint32_t col = 0;
    for (; it != end && it->first.row == row; ++col) {
      if (col > 0) out += delim;
      if (it->first.col == col) {
        append_field(out, field_text(it->second), delim);
        ++it;
      }
    }
    for (; col < header; ++col) out += delim;
    out += ending;
    ++row;
  }
  return out;
}

// The rows an edit list can change: those its cell edits write and its clears span; none
// (every row) when it holds anything else (a find and replace may change any row) or a
// reference that does not read (the applier words the refusal from the whole sheet).
std::optional<RowSpans> touched_rows(const std::vector<model::Edit>& edits) {
  RowSpans spans;
  for (const auto& edit : edits) {
    if (const auto* e = edit.get<model::Edit::Cell>()) {
      const auto at = model::parse_ref(e->cell);
      if (!at) return std::nullopt;
      if (e->rows.empty()) continue;
      const std::uint64_t last = std::uint64_t{at->first} + e->rows.size() - 1;
      spans.emplace_back(at->first, static_cast<std::uint32_t>(
                                        std::min<std::uint64_t>(last, model::kMaxRows - 1)));
    } else if (const auto* c = edit.get<model::Edit::Clear>()) {
      const auto range = model::parse_range(c->range);
      if (!range) return std::nullopt;
      spans.emplace_back(range->first_row, range->last_row);
    } else {
      return std::nullopt;
    }
  }
  std::sort(spans.begin(), spans.end());
  RowSpans merged;
  for (const auto& s : spans) {
    if (!merged.empty() && s.first <= std::uint64_t{merged.back().second} + 1)
      merged.back().second = std::max(merged.back().second, s.second);
    else
      merged.push_back(s);
  }
  return merged;
}

// How far an edit would grow the file with empty rows and fields to reach its values.
Status check_growth(const std::vector<model::Edit>& edits, std::uint32_t rows) {
  for (const auto& edit : edits) {
    const auto* e = edit.get<model::Edit::Cell>();
    if (!e) continue;
    const auto grown = growth(*e, rows);  // a cell that does not read: the applier words it
    if (!grown || grown->empty() <= kGrowthLimit) continue;
    return std::unexpected(Error::input(fmt::format(
        "the values from {} lie {} rows below the end of the file and {} columns to the right "
        "(the file would grow by about {} KB of empty rows and fields); a CSV edit adds at "
        "most {} empty rows and fields",
        e->cell, grown->rows, grown->fields, grown->kilobytes(), kGrowthLimit)));
  }
  return {};
}

bool sheet_level(const model::Edit& e) {
  return e.is<model::Edit::AddSheet>() || e.is<model::Edit::DeleteSheet>() ||
         e.is<model::Edit::RenameSheet>();
}

}  // namespace

char delimiter(std::string_view text) {
  // The first 10 lines that hold anything (split at LF, a CR before it dropped). On each
  // line a candidate is counted outside double quotes, every quote toggling the state from
  // outside at the line's start. A candidate found on the first line and as often on every
  // line qualifies; the most often found wins, the earlier candidate on a tie; else the comma.
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size() && lines.size() < 10;) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    at = end + 1;
  }
  char best = ',';
  std::size_t best_count = 0;
  for (const char candidate : kCandidates) {
    std::size_t first = 0;
    bool same = true;
    for (std::size_t l = 0; l < lines.size() && same; ++l) {
      std::size_t count = 0;
      bool inside = false;
      for (const char c : lines[l]) {
        if (c == '"')
          inside = !inside;
        else if (c == candidate && !inside)
          ++count;
      }
      if (l == 0)
        first = count;
      else
        same = count == first;
    }
    if (same && first > best_count) {
      best = candidate;
      best_count = first;
    }
  }
  return best;
}

std::uint32_t row_count(std::string_view text, char delim) {
  Fields fields(text, delim);
  std::uint32_t rows = 0;
  while (!fields.done()) {
    (void)fields.skip_row();
    ++rows;
  }
  return rows;
}

std::optional<Growth> growth(const model::Edit::Cell& edit, std::uint32_t rows) {
  const auto at = model::parse_ref(edit.cell);
  if (!at) return std::nullopt;
  std::size_t last_used = 0;
  for (std::size_t i = 0; i < edit.rows.size(); ++i)
    if (!edit.rows[i].empty()) last_used = i + 1;
  if (last_used == 0) return std::nullopt;
  const std::uint64_t last_row = std::uint64_t{at->first} + last_used - 1;
  return Growth{.rows = last_row >= rows ? last_row + 1 - rows : 0, .fields = at->second};
}

Result<model::Sheet> parse_upto(std::string_view text, char delim, bool limited) {
  model::Sheet sheet = scan(text, delim, limited);
  recalc_one(sheet);
  return sheet;
}

std::string write(const model::Sheet& sheet, char delim, bool crlf) {
  return write_rows(sheet, delim, crlf ? "\r\n" : "\n");
}

std::span<const std::string_view> Csv::extensions() const {
  return kCsvExtensions;
}

Result<model::Content> Csv::read(std::string_view bytes) const {
  const auto decoded = text::decode_charset(bytes);
  model::Workbook wb;
  wb.sheets.push_back(VOK_TRY(parse_upto(decoded.first, delimiter(decoded.first), true)));
  return model::Content(std::move(wb));
}

Result<std::string> Csv::edit(std::string_view bytes, const std::vector<model::Edit>& edits) const {
  if (std::any_of(edits.begin(), edits.end(), sheet_level))
    return std::unexpected(
        Error::input("a CSV file has one sheet; write the workbook as .xlsx to have several"));
  const auto [source_text, charset] = text::decode_charset(bytes);
  const std::string_view source(source_text);
  const char delim = delimiter(source);
  // Cell edits and clears change only their own rows: the sheet holds just those, and the
  // other rows are copied as they are. The written bytes are the same as with every row
  // built; the recalculation (whose values a CSV file does not store) sees these rows only.
  const std::optional<RowSpans> touched = touched_rows(edits);
  const RowSpans* only = touched ? &*touched : nullptr;
  std::uint32_t rows = 0;
  model::Workbook wb;
  wb.sheets.push_back(scan(source, delim, false, &rows, only));
  VOK_TRY(check_growth(edits, rows));
  VOK_TRY(model::apply_sheet(wb, edits));  // recalculates
  return text::encode_charset(charset, rewritten(source, delim, wb.sheets.front(), only));
}

Result<std::string> Csv::create(const model::Content& content) const {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  if (const auto* wb = std::get_if<model::Workbook>(&content)) {
    if (wb->sheets.empty()) return std::string();
    if (wb->sheets.size() > 1)
      return std::unexpected(Error::input("a CSV file has one sheet; use .xlsx for several"));
    return write(wb->sheets.front(), ',', false);
  }
  return std::unexpected(Error::input("a CSV file takes rows"));
}

}  // namespace vok_files::format::csv
