// The CSV format: delimiter guess, the field scanner, writing, and edits that keep the text of
// every cell they do not change.
#include "vok_files/format/csv.hpp"

#include <algorithm>
#include <array>

#include "vok_files/format/text.hpp"
#include "vok_files/formula/recalc.hpp"
#include "vok_files/model/apply.hpp"
#include "vok_files/model/rules.hpp"

namespace vok_files::format::csv {

namespace {

constexpr std::array<std::string_view, 2> kCsvExtensions = {"csv", "tsv"};
constexpr std::array<char, 4> kCandidates = {',', ';', '\t', '|'};

// Where one stored field stands in the text, quotes included.
struct Source {
  model::CellKey key;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The field scanner. With `sources`, the span of every stored field is recorded.
model::Sheet scan(std::string_view text, char delim, bool limited, std::vector<Source>* sources) {
  model::Sheet sheet;
  sheet.name = "Sheet1";
  std::string buffer;
  bool quoted = false, in_quotes = false;
  std::uint32_t row = 0, col = 0;
  std::size_t field_start = 0;
  bool stopped = false;
  std::size_t i = 0;

  const auto put = [&](std::size_t field_end) {
    if (!buffer.empty()) {
      model::Cell cell;
      std::optional<double> number;
      if (!quoted) number = model::parse_number(buffer);
      if (number)
        cell.value = model::CellValue::number(*number);
      else
        cell.value = model::CellValue::text(buffer);
      sheet.cells.insert_or_assign(model::CellKey{row, col}, std::move(cell));
      if (sources) sources->push_back({model::CellKey{row, col}, field_start, field_end});
    }
    buffer.clear();
  };

  while (i < text.size()) {
    const char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          buffer += '"';
          i += 2;
          continue;
        }
        in_quotes = false;
        ++i;
        continue;
      }
      buffer += c;
      ++i;
      continue;
    }
    if (c == '"' && buffer.empty()) {
      in_quotes = true;
      quoted = true;
      ++i;
      continue;
    }
    if (c == delim) {
      put(i);
      ++col;
      quoted = false;
      field_start = ++i;
      continue;
    }
    if (c == '\n' || c == '\r') {
      put(i);
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      ++row;
      col = 0;
      quoted = false;
      field_start = i;
      if (limited && sheet.cells.size() >= kCellLimit) {
        stopped = true;
        break;
      }
      continue;
    }
    buffer += c;
    ++i;
  }
  if (!stopped) {
    put(text.size());
  } else {
    // Count the rows left without building cells.
    std::uint32_t unread = 0;
    bool content = false, inside = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        inside = !inside;
        continue;
      }
      if (c == '\r') continue;
      if (c == '\n' && !inside) {
        if (content) ++unread;
        content = false;
        continue;
      }
      content = true;
    }
    if (content) ++unread;
    sheet.unread_rows = unread;
  }
  for (auto& [key, cell] : sheet.cells) {
    if (!cell.value.is_text()) continue;
    const std::string& t = cell.value.as_text();
    if (t.size() >= 2 && t.front() == '=') cell.formula = t.substr(1);
  }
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
  if (cell.value.is_number()) return model::plain_number(cell.value.as_number());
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

// The rows of a sheet; `keep` answers the exact text of a field that is to stay as it was.
template <class Keep>
std::string write_rows(const model::Sheet& sheet, char delim, bool crlf, Keep keep) {
  const auto [rows, cols] = sheet.size();
  std::string out;
  auto it = sheet.cells.begin();
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < cols; ++c) {
      if (c > 0) out += delim;
      if (it != sheet.cells.end() && it->first.row == r && it->first.col == c) {
        if (const auto kept = keep(it->first, it->second))
          out += *kept;
        else
          append_field(out, field_text(it->second), delim);
        ++it;
      }
    }
    out += crlf ? "\r\n" : "\n";
  }
  return out;
}

bool sheet_level(const model::Edit& e) {
  return e.is<model::Edit::AddSheet>() || e.is<model::Edit::DeleteSheet>() ||
         e.is<model::Edit::RenameSheet>();
}

}  // namespace

char delimiter(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size() && lines.size() < 10) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    at = end + 1;
  }
  if (lines.empty()) return ',';
  char best = ',';
  std::size_t best_count = 0;
  for (char candidate : kCandidates) {
    std::size_t first = 0;
    bool same = true;
    for (std::size_t l = 0; l < lines.size() && same; ++l) {
      std::size_t count = 0;
      bool inside = false;
      for (char c : lines[l]) {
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
    if (same && first > 0 && first > best_count) {
      best = candidate;
      best_count = first;
    }
  }
  return best;
}

model::Sheet parse_upto(std::string_view text, char delim, bool limited) {
  model::Sheet sheet = scan(text, delim, limited, nullptr);
  recalc_one(sheet);
  return sheet;
}

std::string write(const model::Sheet& sheet, char delim, bool crlf) {
  return write_rows(
      sheet, delim, crlf,
      [](const model::CellKey&, const model::Cell&) -> std::optional<std::string_view> {
        return std::nullopt;
      });
}

std::span<const std::string_view> Csv::extensions() const {
  return kCsvExtensions;
}

Result<model::Content> Csv::read(std::string_view bytes) const {
  const auto decoded = text::decode_charset(bytes);
  model::Workbook wb;
  wb.sheets.push_back(parse_upto(decoded.first, delimiter(decoded.first), true));
  return model::Content(std::move(wb));
}

Result<std::string> Csv::edit(std::string_view bytes, const std::vector<model::Edit>& edits) const {
  if (std::any_of(edits.begin(), edits.end(), sheet_level))
    return std::unexpected(
        Error::input("a CSV file has one sheet; write the workbook as .xlsx to have several"));
  const auto [source_text, charset] = text::decode_charset(bytes);
  const std::string_view source(source_text);
  const char delim = delimiter(source);
  std::vector<Source> sources;
  model::Workbook wb;
  wb.sheets.push_back(scan(source, delim, false, &sources));
  VOK_TRY(model::apply_sheet(wb, edits));  // recalculates
  const bool crlf = source.find("\r\n") != std::string_view::npos;

  // A field keeps its text when the cell there is still the cell that text reads as: for a
  // formula the same formula (its value is computed), otherwise the same value and format.
  const auto keep = [&](const model::CellKey& key,
                        const model::Cell& now) -> std::optional<std::string_view> {
    const auto at =
        std::lower_bound(sources.begin(), sources.end(), key,
                         [](const Source& s, const model::CellKey& k) { return s.key < k; });
    if (at == sources.end() || at->key != key) return std::nullopt;
    const std::string_view raw = source.substr(at->begin, at->end - at->begin);
    const model::Sheet original = scan(raw, delim, false, nullptr);
    const auto was = original.cells.find(model::CellKey{0, 0});
    if (was == original.cells.end() || original.cells.size() != 1) return std::nullopt;
    const bool same = was->second.formula ? now.formula == was->second.formula
                                          : !now.formula && now.value == was->second.value &&
                                                now.fmt == was->second.fmt;
    if (!same) return std::nullopt;
    return raw;
  };
  return text::encode_charset(charset, write_rows(wb.sheets.front(), delim, crlf, keep));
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
