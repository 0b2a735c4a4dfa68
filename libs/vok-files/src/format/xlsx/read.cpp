// Reading a workbook package into a Book: the workbook part and its relationships, the date
// system, the styles, the shared strings and every worksheet, cell by cell.
#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_files/format/xlsx/book.hpp"
#include "vok_files/format/xlsx/charts.hpp"
#include "vok_files/formula/recalc.hpp"
#include "vok_files/formula/rewrite.hpp"
#include "vok_files/model/rules.hpp"
#include "vok_files/xml/lexer.hpp"

namespace vok_files::format::xlsx {

namespace {

using package::Relationship;
using xml::Lexer;
using xml::Tok;

// The first section of a custom number code, cleaned of quoted text, escapes, fills and
// bracketed parts, with its letters lowered.
std::string cleaned_code(std::string_view code) {
  code = code.substr(0, code.find(';'));
  std::string out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      i = close == std::string_view::npos ? code.size() : close;
    } else if (c == '*' || c == '\\' || c == '_') {
      ++i;
    } else if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      i = close == std::string_view::npos ? code.size() : close;
    } else {
      out += vok_core::text::ascii_lower(c);
    }
  }
  return out;
}

model::Fmt classify(std::string_view code) {
  const std::string c = cleaned_code(code);
  std::uint8_t decimals = 0;
  if (const std::size_t dot = c.find('.'); dot != std::string::npos)
    for (std::size_t i = dot + 1; i < c.size() && (c[i] == '0' || c[i] == '#') && decimals < 255;
         ++i)
      ++decimals;
  const auto has = [&](char x) { return c.find(x) != std::string::npos; };
  if (has('y') || has('d')) return has('h') ? model::Fmt::date_time() : model::Fmt::date();
  if (has('%')) return model::Fmt::percent(decimals);
  if (has('0') || has('#'))
    return has(',') ? model::Fmt::thousands(decimals) : model::Fmt::fixed(decimals);
  return model::Fmt::general();
}

Styles read_styles(const package::Package& p, const std::vector<Relationship>& rels,
                   std::string_view workbook_path) {
  Styles styles;
  if (const Relationship* r = package::first_of_type(rels, "/styles")) {
    styles.path = package::resolve(workbook_path, r->target);
    if (auto text = p.text_opt(*styles.path)) styles.xml = std::string(*text);
  }
  const std::string_view xml = styles.xml;
  styles.prefix = prefix_of(xml, "styleSheet");
  Lexer lexer(xml);
  std::optional<Tok> cell_xfs;
  while (auto tok = lexer.next()) {
    if (!tok->is_open()) continue;
    const std::string_view name = xml::local(tok->name);
    if (name == "numFmt") {
      auto id = xml::attr(tok->attr_text, "numFmtId");
      auto code = xml::attr(tok->attr_text, "formatCode");
      if (id && code)
        if (auto n = parse_u32(*id)) styles.num_fmts[*n] = std::move(*code);
    } else if (name == "cellXfs" && !cell_xfs) {
      cell_xfs = tok;
    }
  }
  if (!cell_xfs) return styles;
  const std::size_t end = xml::end_of(xml, *cell_xfs);
  Lexer walk(xml.substr(0, end), cell_xfs->start);
  std::size_t depth = 0;
  while (auto tok = walk.next()) {
    if (tok->is_open()) {
      if (depth == 1 && xml::local(tok->name) == "xf") {
        const std::size_t xf_end = xml::end_of(xml, *tok);
        styles.xfs.emplace_back(xml.substr(tok->start, xf_end - tok->start));
        const auto id = xml::attr(tok->attr_text, "numFmtId");
        styles.fmts.push_back(number_format(id ? parse_u32(*id).value_or(0) : 0, styles.num_fmts));
        walk.skip_to(xf_end);
        continue;
      }
      if (!tok->self_closing) ++depth;
    } else if (tok->is_close() && depth > 0) {
      --depth;
    }
  }
  return styles;
}

std::vector<std::string> read_shared_strings(const package::Package& p,
                                             const std::vector<Relationship>& rels,
                                             std::string_view workbook_path) {
  std::vector<std::string> out;
  const Relationship* r = package::first_of_type(rels, "/sharedStrings");
  if (!r) return out;
  const auto text = p.text_opt(package::resolve(workbook_path, r->target));
  if (!text) return out;
  const std::string_view xml = *text;
  Lexer lexer(xml);
  while (auto tok = lexer.next()) {
    if (!tok->is_open() || xml::local(tok->name) != "si") continue;
    std::string s;
    if (!tok->self_closing) {
      const std::size_t end = xml::element_end(xml, tok->start);
      Lexer inner(xml.substr(0, end), tok->end);
      std::size_t t = 0, phonetic = 0;
      while (auto in = inner.next()) {
        if (in->is_open()) {
          if (in->self_closing) continue;
          const auto n = xml::local(in->name);
          if (n == "t") ++t;
          if (n == "rPh") ++phonetic;
        } else if (in->is_close()) {
          const auto n = xml::local(in->name);
          if (n == "t" && t > 0) --t;
          if (n == "rPh" && phonetic > 0) --phonetic;
        } else if (t > 0 && phonetic == 0) {
          xml::append_unescaped(s, in->text);
        }
      }
      lexer.skip_to(end);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// What the cells read cost, held from the package's budget as they are read: a modeled cell
// (its map node and texts) once for a view, twice for an edit (the copy the edits go to) and
// its raw record too, so a workbook whose model would pass the budget is refused, not held.
struct Cost {
  package::UnpackedBudget::Share* budget = nullptr;
  std::uint64_t before = 0;  // what the package held when the sheets began
  std::uint64_t spent = 0;
  std::uint64_t charged = 0;
  Status add(std::uint64_t bytes) {
    spent += bytes;
    if (!budget || spent - charged < (1u << 20)) return {};
    charged = spent;
    return budget->hold(before + spent);
  }
};
constexpr std::uint64_t kCellNode = sizeof(model::Cell) + sizeof(model::CellKey) + 64;
constexpr std::uint64_t kRawNode = sizeof(RawCell) + sizeof(model::CellKey) + 64;

struct Context {
  bool full = false;
  bool date1904 = false;
  const std::vector<model::Fmt>* fmts = nullptr;
  const std::vector<std::string>* shared = nullptr;
  Cost* cost = nullptr;
  const Rows* only = nullptr;  // a rows-only read
  bool* needs_all = nullptr;   // set when it meets what it cannot keep around its rows
};

struct Master {
  std::uint32_t row = 0, col = 0;
  std::string formula;
};
struct Follower {
  std::uint32_t row = 0, col = 0;
  std::string index;
};

// What one c element holds, gathered in one walk over its tokens.
struct CellParts {
  std::optional<std::string> value;  // the v text
  std::optional<std::string> inline_text;
  std::optional<std::string_view> f_attrs;
  std::string formula;
};

CellParts cell_parts(std::string_view element, const Tok& open) {
  CellParts parts;
  if (open.self_closing) return parts;
  Lexer lexer(element, open.end);
  std::size_t v = 0, t = 0, f = 0;
  bool has_is = false;
  std::string t_text;
  while (auto tok = lexer.next()) {
    if (tok->is_open()) {
      const auto n = xml::local(tok->name);
      if (n == "f") {
        parts.f_attrs = tok->attr_text;
        parts.formula.clear();
        if (!tok->self_closing) ++f;
      } else if (tok->self_closing) {
        continue;
      } else if (n == "v") {
        ++v;
        if (!parts.value) parts.value.emplace();
      } else if (n == "t") {
        ++t;
      } else if (n == "is") {
        has_is = true;
      }
    } else if (tok->is_close()) {
      const auto n = xml::local(tok->name);
      if (n == "v" && v > 0) --v;
      if (n == "t" && t > 0) --t;
      if (n == "f" && f > 0) --f;
    } else {
      if (v > 0) xml::append_unescaped(*parts.value, tok->text);
      if (t > 0) xml::append_unescaped(t_text, tok->text);
      if (f > 0) xml::append_unescaped(parts.formula, tok->text);
    }
  }
  if (has_is) parts.inline_text = std::move(t_text);
  return parts;
}

model::CellValue value_of(std::optional<std::string_view> type, const CellParts& parts,
                          const Context& ctx) {
  const auto trimmed = [&] { return vok_core::text::trim_white_space(*parts.value); };
  const std::string_view t = type.value_or("");
  if (t == "b") return model::CellValue::boolean(parts.value && trimmed() == "1");
  if (t == "inlineStr")
    return parts.inline_text ? model::CellValue::text(*parts.inline_text) : model::CellValue();
  if (!parts.value) return {};
  if (t == "d") {
    const std::string_view v = *parts.value;
    const std::string_view head = v.substr(0, 10);
    if (head.size() == 10 && v.size() > 10 && (static_cast<unsigned char>(v[10]) & 0xC0) == 0x80)
      return {};
    if (auto serial = model::date_to_serial(head)) return model::CellValue::number(*serial);
    return {};
  }
  if (t == "e") return model::CellValue::error(*parts.value);
  if (t == "s") {
    const auto index = parse_u32(trimmed());
    if (!index || *index >= ctx.shared->size()) return {};
    return model::CellValue::text((*ctx.shared)[*index]);
  }
  if (t == "str") return model::CellValue::text(*parts.value);
  if (auto x = parse_double(trimmed())) return model::CellValue::number(*x);
  return {};
}

bool has_content(std::string_view s) {
  return !vok_core::text::trim_white_space(s).empty();
}

// How a worksheet's walk goes on after an element: to the next, not at all (a view's cells
// are enough), or not at all because a rows-only read met what it cannot keep around its rows
// (the caller reads the workbook whole).
enum class Walk { on, enough, whole_book };

// One walk over a worksheet's sheetData: the part it fills, the row it is in (whether a
// rows-only read keeps it as written) and the next column, and the shared formulas met.
struct SheetWalk {
  SheetPart& part;
  const Context& ctx;
  std::string_view inside;  // the part's text up to sheetData's end
  std::map<std::string, Master> masters{};
  std::vector<Follower> followers{};
  std::optional<std::uint32_t> row{};
  bool kept_row = false;
  std::uint32_t col = 0;
};

// A row element: its index (rows count from 1; one numbered 0 or unnumbered follows the one
// before), the rows a view leaves unread once it holds enough cells, the rows a rows-only read
// keeps as written, and the attributes a rewrite writes back.
Walk enter_row(SheetWalk& w, const Tok& tok) {
  SheetPart& part = w.part;
  std::optional<std::uint32_t> r;
  for (const auto& [k, v] : xml::attrs(tok.attr_text))
    if (k == "r") {
      r = parse_u32(xml::unescape(v));
      break;
    }
  const std::uint32_t index = r && *r > 0 ? *r - 1 : w.row ? *w.row + 1 : 0;
  if (!w.ctx.full && part.sheet.cells.size() >= kViewCells) {
    const auto last = last_row(w.inside, part.prefix);
    part.sheet.unread_rows = last ? (*last > index ? *last - index : 0) + 1 : 1;
    return Walk::enough;
  }
  if (w.ctx.only) {
    // Rows are copied around the modeled ones only when they come in order.
    if (w.row && index <= *w.row) return Walk::whole_book;
    w.kept_row = !w.ctx.only->has(index);
    if (w.kept_row) part.kept.push_back(KeptRow{index, xml::Span{tok.start, tok.end}, {}});
  }
  if (!w.kept_row) part.rows[index] = row_attributes(tok.attr_text);
  w.row = index;
  w.col = 0;
  return Walk::on;
}

// The attributes of a c element that the read uses: its style, its type and, of its
// reference, only the column.
struct CellAttributes {
  std::optional<std::uint32_t> style;
  std::optional<std::string_view> type;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> at;
};

CellAttributes cell_attributes(std::string_view attr_text) {
  CellAttributes out;
  for (const auto& [k, v] : xml::attrs(attr_text)) {
    if (k == "s" && !out.style) {
      out.style = parse_u32(xml::unescape(v));
    } else if (k == "t" && !out.type) {
      out.type = v;
    } else if (k == "r" && !out.at) {
      out.at = model::parse_ref(xml::unescape(v));
    }
  }
  return out;
}

// The cell a c element holds: its format, its value (a date of the 1904 system moved to the
// 1900 one), and its formula unless it is an array formula.
model::Cell cell_of(const CellAttributes& attributes, const CellParts& parts, const Context& ctx) {
  model::Cell cell;
  const auto style = attributes.style;
  cell.fmt = style && *style < ctx.fmts->size() ? (*ctx.fmts)[*style] : model::Fmt::general();
  cell.value = value_of(attributes.type, parts, ctx);
  if (ctx.date1904 && cell.value.is_number() &&
      (cell.fmt.kind == model::Fmt::Kind::Date || cell.fmt.kind == model::Fmt::Kind::DateTime))
    cell.value = model::CellValue::number(cell.value.as_number() + 1462);
  const bool array = parts.f_attrs && xml::attr(*parts.f_attrs, "t") == "array";
  if (!array && parts.f_attrs && has_content(parts.formula)) cell.formula = parts.formula;
  return cell;
}

// What a cell costs the read's budget: a modeled one its node and texts (twice for an edit),
// and an edit's raw record of every one.
Status charge_cell(const Context& ctx, const model::Cell& cell, bool modeled) {
  if (!ctx.cost) return {};
  const std::uint64_t texts =
      (cell.formula ? cell.formula->capacity() : 0) +
      (cell.value.type() == model::CellValue::Type::Text ? cell.value.as_text().size() : 0);
  return ctx.cost->add((modeled ? (ctx.full ? 2 : 1) * (kCellNode + texts) : 0) +
                       (ctx.full ? kRawNode : 0));
}

// A c element (its whole text `element`, ending at `end`): its cell modeled (or one that holds
// nothing taken out), a shared formula's master or follower noted, and in a row a rows-only
// read keeps, only the extent of what it holds.
Result<Walk> read_cell(SheetWalk& w, const Tok& tok, std::string_view element, std::size_t end) {
  SheetPart& part = w.part;
  const Context& ctx = w.ctx;
  if (ctx.only && !w.row) return Walk::whole_book;  // a cell outside every row
  const CellAttributes attributes = cell_attributes(tok.attr_text);
  const std::uint32_t cell_row = w.row.value_or(0);
  const std::uint32_t c = attributes.at ? attributes.at->second : w.col;
  if (w.kept_row && !part.kept.back().cells.empty() && c < w.col)  // out of order
    return Walk::whole_book;
  w.col = c + 1;
  Tok open = tok;
  open.start = 0;
  open.end = tok.end - tok.start;
  const CellParts parts = cell_parts(element, open);
  // Formulas are computed over the whole workbook: a rows-only read has no place for them.
  if (ctx.only && parts.f_attrs) return Walk::whole_book;
  model::Cell cell = cell_of(attributes, parts, ctx);
  std::optional<std::string> shared;
  if (parts.f_attrs && xml::attr(*parts.f_attrs, "t") == "shared")
    shared = xml::attr(*parts.f_attrs, "si");
  if (cell.formula && shared) {
    w.masters[*shared] = Master{cell_row, c, *cell.formula};
  } else if (shared && !cell.formula) {
    w.followers.push_back(Follower{cell_row, c, *shared});
  }
  const bool modeled = !cell.value.is_empty() || cell.formula || shared;
  if (w.kept_row) {
    KeptRow& kept = part.kept.back();
    if (kept.cells.empty()) kept.cells.start = tok.start;
    kept.cells.end = end;
    if (modeled)
      part.kept_size = {std::max(part.kept_size.first, cell_row + 1),
                        std::max(part.kept_size.second, c + 1)};
    return Walk::on;
  }
  const model::CellKey key{cell_row, c};
  VOK_TRY(charge_cell(ctx, cell, modeled));
  if (modeled) {
    part.sheet.cells[key] = std::move(cell);
  } else {
    part.sheet.cells.erase(key);
  }
  if (ctx.full)
    part.raw[key] = RawCell{xml::Span{tok.start, end}, shared, attributes.style, modeled};
  return Walk::on;
}

// Every row and cell of sheetData, in order, until the walk has enough or needs the whole
// book.
Result<Walk> walk_sheet_data(SheetWalk& w, const Tok& data) {
  Lexer lexer(w.inside, data.end);
  while (auto tok = lexer.next()) {
    if (!tok->is_open()) continue;
    const std::string_view n = xml::local(tok->name);
    if (n == "row") {
      if (const Walk next = enter_row(w, *tok); next != Walk::on) return next;
      continue;
    }
    if (n != "c") continue;
    const std::size_t end = xml::end_of(w.inside, *tok);
    lexer.skip_to(end);
    const Walk next =
        VOK_TRY(read_cell(w, *tok, w.inside.substr(tok->start, end - tok->start), end));
    if (next != Walk::on) return next;
  }
  return Walk::on;
}

// The formulas of a shared group's followers, shifted from their master's.
void share_formulas(model::Cells& cells, const std::map<std::string, Master>& masters,
                    const std::vector<Follower>& followers) {
  for (const auto& f : followers) {
    const auto m = masters.find(f.index);
    if (m == masters.end()) continue;
    const auto it = cells.find({f.row, f.col});
    if (it == cells.end()) continue;
    it->second.formula =
        formula::shift(m->second.formula, std::int64_t{f.row} - std::int64_t{m->second.row},
                       std::int64_t{f.col} - std::int64_t{m->second.col});
  }
}

Result<SheetPart> read_worksheet(std::string_view name, std::string_view path, std::string_view xml,
                                 std::size_t origin, const Context& ctx) {
  SheetPart part;
  part.name = std::string(name);
  part.path = std::string(path);
  part.prefix = prefix_of(xml, "worksheet");
  part.sheet.origin = origin;
  part.sheet.name = std::string(name);
  std::optional<Tok> data;
  Lexer find(xml);
  while (auto tok = find.next())
    if (tok->is_open() && xml::local(tok->name) == "sheetData") {
      data = tok;
      break;
    }
  if (!data) return std::unexpected(Error::format(fmt::format("sheet {} has no cell data", name)));
  part.data_start = data->start;
  part.data_end = xml::end_of(xml, *data);
  // A full read keeps the part's text (the caller moves it out of the package), and the edit
  // writes it anew once more.
  if (ctx.full && ctx.cost) VOK_TRY(ctx.cost->add(xml.size()));

  if (data->self_closing) return part;
  SheetWalk w{.part = part, .ctx = ctx, .inside = xml.substr(0, part.data_end)};
  if (VOK_TRY(walk_sheet_data(w, *data)) == Walk::whole_book) {
    *ctx.needs_all = true;
    return part;
  }
  share_formulas(part.sheet.cells, w.masters, w.followers);
  return part;
}

}  // namespace

bool Rows::has(std::uint32_t row) const {
  for (const auto& [first, last] : spans)
    if (row >= first && row <= last) return true;
  return false;
}

std::string row_attributes(std::string_view attr_text) {
  std::string others;
  for (const auto& [k, v] : xml::attrs(attr_text)) {
    if (k == "r" || k == "spans") continue;
    if (!others.empty()) others += ' ';
    others += fmt::format("{}=\"{}\"", k, v);
  }
  return others;
}

std::string prefix_of(std::string_view xml, std::string_view local_name) {
  Lexer lexer(xml);
  while (auto tok = lexer.next()) {
    if (!tok->is_open() || xml::local(tok->name) != local_name) continue;
    return std::string(tok->name.substr(0, tok->name.size() - local_name.size()));
  }
  return {};
}

std::optional<std::uint32_t> last_row(std::string_view worksheet, std::string_view prefix) {
  const std::string needle = fmt::format("<{}row", prefix);
  std::size_t at = worksheet.size();
  for (;;) {
    const std::size_t found = worksheet.rfind(needle, at);
    if (found == std::string_view::npos) return std::nullopt;
    const std::size_t after = found + needle.size();
    const char c = after < worksheet.size() ? worksheet[after] : '\0';
    if (c == '/' || c == '>' || vok_core::text::is_ascii_white_space(c)) {
      const std::size_t gt = worksheet.find('>', after);
      if (gt == std::string_view::npos) return std::nullopt;
      const auto r = xml::attr(worksheet.substr(after, gt - after), "r");
      const auto n = r ? parse_u32(*r) : std::nullopt;
      if (!n || *n == 0) return std::nullopt;
      return *n - 1;
    }
    if (found == 0) return std::nullopt;
    at = found - 1;
  }
}

model::Fmt number_format(std::uint32_t id, const std::map<std::uint32_t, std::string>& codes) {
  switch (id) {
    case 1:
      return model::Fmt::fixed(0);
    case 2:
      return model::Fmt::fixed(2);
    case 3:
    case 37:
    case 38:
      return model::Fmt::thousands(0);
    case 4:
    case 39:
    case 40:
      return model::Fmt::thousands(2);
    case 9:
      return model::Fmt::percent(0);
    case 10:
      return model::Fmt::percent(2);
    case 14:
    case 15:
    case 16:
    case 17:
      return model::Fmt::date();
    case 22:
      return model::Fmt::date_time();
    default:
      break;
  }
  const auto it = codes.find(id);
  return it == codes.end() ? model::Fmt::general() : classify(it->second);
}

Result<Book> Book::read(package::Package package, bool full, const Rows* only) {
  Book book;
  book.package = std::move(package);
  const package::Package& p = book.package;
  const auto top = package::relationships_of(p, "");
  book.workbook_path = "xl/workbook.xml";
  if (const Relationship* r = package::first_of_type(top, "/officeDocument"))
    book.workbook_path = package::resolve("", r->target);
  const std::string_view workbook = VOK_TRY(p.text(book.workbook_path));
  const auto rels = package::relationships_of(p, book.workbook_path);

  Lexer scan(workbook);
  while (auto tok = scan.next()) {
    if (!tok->is_open() || xml::local(tok->name) != "workbookPr") continue;
    const auto v = xml::attr(tok->attr_text, "date1904");
    if (v == "true" || v == "1") {
      book.date1904 = true;
      break;
    }
  }
  book.styles = read_styles(p, rels, book.workbook_path);
  const auto shared = read_shared_strings(p, rels, book.workbook_path);
  Cost cost{.budget = book.package.budget.get(),
            .before = book.package.budget ? book.package.budget->held() : 0};
  const Context ctx{full,  book.date1904,         &book.styles.fmts, &shared,
                    &cost, full ? only : nullptr, &book.needs_all};

  Lexer sheets(workbook);
  while (auto tok = sheets.next()) {
    if (!tok->is_open() || xml::local(tok->name) != "sheet") continue;
    Entry entry;
    entry.name = xml::attr(tok->attr_text, "name").value_or("");
    entry.xml = std::string(workbook.substr(tok->start, tok->end - tok->start));
    std::string_view id;
    for (const auto& [k, v] : xml::attrs(tok->attr_text))
      if (k.ends_with(":id")) {
        id = v;
        break;
      }
    for (const auto& r : rels) {
      if (r.id != id) continue;
      const std::string path = package::resolve(book.workbook_path, r.target);
      if (r.type.ends_with("/worksheet") && p.has(path)) {
        // A part an earlier entry led to already holds the text a full read moved out.
        const SheetPart* earlier = nullptr;
        if (full)
          for (const auto& read : book.parts)
            if (read.path == path) {
              earlier = &read;
              break;
            }
        const std::string_view text =
            earlier ? std::string_view(earlier->xml) : VOK_TRY(p.text(path));
        SheetPart part = VOK_TRY(read_worksheet(entry.name, path, text, book.parts.size(), ctx));
        if (book.needs_all) return book;
        // The text moves into the part (its offsets stay true): the package keeps the part's
        // place, empty, until the writer puts a text back.
        if (earlier) {
          part.xml = earlier->xml;
        } else if (full) {
          for (auto& kept : book.package.parts)
            if (kept.name == path) {
              part.xml = std::move(kept.content);
              kept.content.clear();
              break;
            }
        }
        entry.part = book.parts.size();
        book.parts.push_back(std::move(part));
      }
      break;
    }
    book.entries.push_back(std::move(entry));
  }
  if (!book.entries.empty() && book.parts.empty())
    return std::unexpected(Error::format("the workbook has no worksheet VOK can read"));
  bool whole = true;
  for (const auto& part : book.parts) whole = whole && part.sheet.unread_rows == 0;
  if (whole && !book.parts.empty()) {
    model::Workbook computed;
    for (auto& part : book.parts) computed.sheets.push_back(std::move(part.sheet));
    formula::recalc(computed);
    for (std::size_t i = 0; i < book.parts.size(); ++i)
      book.parts[i].sheet = std::move(computed.sheets[i]);
  }
  return book;
}

namespace {

// The model of a book from its sheets: the charts and warnings found for them, then the notes
// on entries that are not worksheets.
model::Workbook with_charts(const Book& book, std::vector<model::Sheet> sheets) {
  model::Workbook wb;
  wb.sheets = std::move(sheets);
  auto [charts, warnings] = read_charts(book, wb.sheets);
  wb.charts = std::move(charts);
  wb.chart_warnings = std::move(warnings);
  for (const auto& e : book.entries)
    if (!e.part)
      wb.chart_warnings.push_back(
          fmt::format("{} is a chart sheet and is not shown here.", e.name));
  return wb;
}

}  // namespace

model::Workbook Book::model() const {
  std::vector<model::Sheet> sheets;
  for (const auto& part : parts) sheets.push_back(part.sheet);
  return with_charts(*this, std::move(sheets));
}

model::Workbook Book::into_model() && {
  std::vector<model::Sheet> sheets;
  for (auto& part : parts) sheets.push_back(std::move(part.sheet));
  return with_charts(*this, std::move(sheets));
}

}  // namespace vok_files::format::xlsx
