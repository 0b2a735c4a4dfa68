// Writing a workbook: the file is changed, not regenerated. Every part stays except those of
// deleted sheets and the calculation chain; a worksheet whose cells did not change is not
// touched; the workbook part, its relationships, the content types and the styles are changed
// by small textual operations. After any change the file asks to be recalculated on opening.
#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <fmt/format.h>

#include "format/xlsx/namespaces.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_files/format/xlsx.hpp"
#include "vok_files/format/xlsx/cells.hpp"
#include "vok_files/formula/recalc.hpp"
#include "vok_files/formula/rewrite.hpp"
#include "vok_files/model/apply.hpp"
#include "vok_files/model/rules.hpp"
#include "vok_files/xml/lexer.hpp"

namespace vok_files::format::xlsx {

namespace {

using xml::Lexer;

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::optional<xml::Tok> first_open(std::string_view text) {
  Lexer lexer(text);
  auto tok = lexer.next();
  if (tok && tok->is_open()) return tok;
  return std::nullopt;
}

// The raw value of the first attribute of a tag named like "r:id".
std::optional<std::string> rel_id_of(std::string_view tag) {
  const auto tok = first_open(tag);
  if (!tok) return std::nullopt;
  for (const auto& [k, v] : xml::attrs(tok->attr_text))
    if (k.size() >= 3 && k.ends_with(":id")) return std::string(v);
  return std::nullopt;
}

// The relationships text with `element` added, or the write's refusal.
Result<std::string> sheet_relationship(std::string_view rels, std::string_view element) {
  if (auto added = package::add_relationship(rels, element)) return std::move(*added);
  return std::unexpected(Error::format("the workbook's relationships cannot take a new sheet"));
}

std::string dir_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

}  // namespace

std::string remove_relationship(std::string_view rels, std::string_view id) {
  Lexer lexer(rels);
  while (auto tok = lexer.next()) {
    if (!tok->is_open() || xml::local(tok->name) != "Relationship") continue;
    if (xml::attr(tok->attr_text, "Id") != id) continue;
    const std::size_t end = xml::end_of(rels, *tok);
    std::string out(rels.substr(0, tok->start));
    out += rels.substr(end);
    return out;
  }
  return std::string(rels);
}

std::string fix_defined_names(std::string_view workbook, const std::vector<std::size_t>& deleted,
                              const std::vector<model::Sheet>& before,
                              const std::vector<model::Sheet>& after) {
  std::vector<std::pair<std::string, std::string>> renames;
  for (const auto& s : after)
    if (s.origin && *s.origin < before.size() && s.name != before[*s.origin].name)
      renames.emplace_back(before[*s.origin].name, s.name);
  std::string out;
  out.reserve(workbook.size());
  std::size_t copied = 0;
  Lexer lexer(workbook);
  while (auto tok = lexer.next()) {
    if (!tok->is_open() || tok->self_closing || xml::local(tok->name) != "definedName") continue;
    const std::size_t end = xml::element_end(workbook, tok->start);
    lexer.skip_to(end);
    out += workbook.substr(copied, tok->start - copied);
    copied = end;
    std::string tag(workbook.substr(tok->start, tok->end - tok->start));
    std::optional<std::uint64_t> sheet_id;
    for (const auto& [k, v] : xml::attrs(tok->attr_text))
      if (k == "localSheetId") {
        sheet_id = parse_unsigned(xml::unescape(v));
        break;
      }
    if (sheet_id) {
      if (std::ranges::find(deleted, *sheet_id) != deleted.end()) continue;
      const auto below = static_cast<std::uint64_t>(
          std::ranges::count_if(deleted, [&](std::size_t d) { return d < *sheet_id; }));
      if (below > 0) tag = set_attr(tag, "localSheetId", std::to_string(*sheet_id - below));
    }
    const std::string_view element = workbook.substr(tok->start, end - tok->start);
    if (element.find('>') == std::string_view::npos) {
      out += element;
      continue;
    }
    const std::size_t content_start = element.find('>') + 1;
    const std::size_t close = element.rfind("</");
    const std::size_t content_end =
        close == std::string_view::npos || close < content_start ? content_start : close;
    std::string content =
        xml::unescape(element.substr(content_start, content_end - content_start)).str();
    for (const auto& [from, to] : renames) content = formula::rename_sheet(content, from, to);
    out += tag;
    out += xml::escape(content);
    out += element.substr(content_end);
  }
  out += workbook.substr(copied);
  return out;
}

Status Book::check_deletions(const std::vector<model::Sheet>& after) const {
  std::set<std::size_t> kept;
  for (const auto& s : after)
    if (s.origin) kept.insert(*s.origin);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (kept.contains(i)) continue;
    for (const auto& s : after)
      for (const auto& [key, cell] : s.cells) {
        if (!cell.formula) continue;
        if (formula::rename_sheet(*cell.formula, parts[i].name, "\x01") == *cell.formula) continue;
        return std::unexpected(Error::input(
            fmt::format("{}!{} reads sheet {}; change that formula before deleting the sheet",
                        s.name, model::cell_name(key.row, key.col), parts[i].name)));
      }
  }
  return {};
}

namespace {

// The workbook's texts a write changes: the workbook part, its relationships and the content
// types.
struct BookTexts {
  std::string workbook;
  std::string rels_name;
  std::string rels;
  std::string types;
};

// The sheets of `after` that continue a part that was read, by the part's position.
using ByOrigin = std::map<std::size_t, const model::Sheet*>;

// Every worksheet part that was read: a deleted sheet's part removed, an unchanged one given
// its text back, a changed one rewritten as pieces of its old text. Whether any changed.
Result<bool> write_parts(Book& book, const model::Workbook& before, const ByOrigin& by_origin,
                         BookTexts& texts) {
  bool changed = false;
  // Parts already given their text: of two entries that lead to one part, the one whose cells
  // did not change leaves the other's rewrite in place.
  std::set<std::string_view> written;
  for (std::size_t i = 0; i < book.parts.size(); ++i) {
    SheetPart& part = book.parts[i];
    const auto it = by_origin.find(i);
    if (it == by_origin.end()) {
      book.package.remove(part.path);
      book.package.remove(package::rels_path(part.path));
      texts.types = package::remove_override(texts.types, part.path);
      changed = true;
      continue;
    }
    const model::Cells& old = i < before.sheets.size() ? before.sheets[i].cells : part.sheet.cells;
    // The read moved the part's text out of the package: an unchanged sheet gets it back.
    if (old == it->second->cells) {
      if (!part.xml.empty() && written.insert(part.path).second)
        book.package.set(part.path, std::move(part.xml));
      continue;
    }
    // What the reader had to guess at (cut off inside an element) is never spliced.
    if (!xml::whole(part.xml)) return std::unexpected(package::damaged(part.path));
    // The new part is pieces of the old text (moved in with it) and the cells written anew.
    package::Spliced pieces = part.rewrite_pieces(old, *it->second, book.styles, book.date1904);
    pieces.base = std::move(part.xml);
    book.package.set_spliced(part.path, std::move(pieces));
    written.insert(part.path);
    changed = true;
  }
  return changed;
}

// The workbook's new sheet list as it is being written, the positions of the entries it
// deleted, and whether anything in it changed.
struct SheetList {
  std::string xml;
  std::vector<std::size_t> deleted;
  bool changed = false;
};

// The entries that stay, in order, renamed where their sheet was; a deleted sheet's
// relationship goes with it.
SheetList kept_entries(const Book& book, const ByOrigin& by_origin, BookTexts& texts) {
  SheetList list;
  for (std::size_t k = 0; k < book.entries.size(); ++k) {
    const Entry& e = book.entries[k];
    if (!e.part) {
      list.xml += e.xml;
      continue;
    }
    const auto it = by_origin.find(*e.part);
    if (it == by_origin.end()) {
      list.deleted.push_back(k);
      if (const auto id = rel_id_of(e.xml)) texts.rels = remove_relationship(texts.rels, *id);
      continue;
    }
    if (it->second->name == e.name) {
      list.xml += e.xml;
    } else {
      list.xml += set_attr(e.xml, "name", it->second->name);
      list.changed = true;
    }
  }
  return list;
}

// A part and an entry for every sheet of `after` that no part was read for: the first free
// "worksheets/sheetN.xml" beside the workbook, a new relationship and content type, and the
// next sheet id.
Status add_new_sheets(Book& book, const std::vector<model::Sheet>& after, std::string_view prefix,
                      BookTexts& texts, SheetList& list) {
  std::uint64_t sheet_id = 1;
  for (const auto& e : book.entries)
    if (const auto tok = first_open(e.xml))
      if (const auto v = xml::attr(tok->attr_text, "sheetId"))
        if (const auto n = parse_u32(*v)) sheet_id = std::max<std::uint64_t>(sheet_id, *n + 1ull);
  const std::string dir = dir_of(book.workbook_path);
  for (const auto& s : after) {
    if (s.origin && *s.origin < book.parts.size()) continue;
    std::string name;
    for (std::size_t n = 1;; ++n) {
      name = dir.empty() ? fmt::format("worksheets/sheet{}.xml", n)
                         : fmt::format("{}/worksheets/sheet{}.xml", dir, n);
      if (!book.package.has(name)) break;
    }
    const std::string id = package::next_rel_id(texts.rels);
    std::string_view target = name;
    if (!dir.empty())
      while (target.starts_with(dir + "/")) target.remove_prefix(dir.size() + 1);
    texts.rels = VOK_TRY(sheet_relationship(
        texts.rels, fmt::format("<Relationship Id=\"{}\" Type=\"{}\" Target=\"{}\"/>", id,
                                kWorksheetType, xml::escape(target))));
    texts.types = package::add_override(texts.types, name, kWorksheetContentType);
    list.xml += fmt::format("<{}sheet name=\"{}\" sheetId=\"{}\" r:id=\"{}\"/>", prefix,
                            xml::escape(s.name), sheet_id++, id);
    book.package.set(name, new_sheet_xml(s, book.styles, book.date1904));
    list.changed = true;
  }
  return {};
}

// The workbook's sheets element with `list` as its content, its start tag kept.
Status replace_sheet_list(std::string& workbook, std::string_view prefix, std::string_view list) {
  const auto sheets = xml::find(workbook, fmt::format("{}sheets", prefix));
  if (!sheets) return std::unexpected(Error::format("the workbook has no sheet list"));
  const std::string_view element =
      std::string_view(workbook).substr(sheets->start, sheets->end - sheets->start);
  const std::size_t gt = element.find('>');
  std::string_view tag = gt == std::string_view::npos ? element : element.substr(0, gt + 1);
  if (tag.ends_with("/>")) tag.remove_suffix(2);
  while (tag.ends_with('>')) tag.remove_suffix(1);
  std::string rebuilt = workbook.substr(0, sheets->start);
  rebuilt += tag;
  rebuilt += '>';
  rebuilt += list;
  rebuilt += fmt::format("</{}sheets>", prefix);
  rebuilt += std::string_view(workbook).substr(sheets->end);
  workbook = std::move(rebuilt);
  return {};
}

// Whether `after` renames a sheet of `before`.
bool renames_a_sheet(const model::Workbook& before, const std::vector<model::Sheet>& after) {
  return std::ranges::any_of(after, [&](const model::Sheet& s) {
    return s.origin && *s.origin < before.sheets.size() && s.name != before.sheets[*s.origin].name;
  });
}

// The relationships namespace on the workbook's root, which the new sheet tags' r:id needs.
void declare_relationships_namespace(std::string& workbook, std::string_view prefix) {
  if (workbook.find("xmlns:r=") != std::string::npos) return;
  const std::string open = fmt::format("<{}workbook", prefix);
  if (const std::size_t at = workbook.find(open); at != std::string::npos)
    workbook.insert(at + open.size(), fmt::format(" xmlns:r=\"{}\"", kRelationshipsNamespace));
}

// The file asks to be recalculated on opening: calcPr's fullCalcOnLoad, the element added
// after the first of the elements before it in the schema's order when there is none.
void recalculate_on_load(std::string& workbook, std::string_view prefix) {
  Lexer lexer(workbook);
  std::optional<xml::Tok> calc;
  while (auto tok = lexer.next())
    if (tok->is_open() && xml::local(tok->name) == "calcPr") {
      calc = tok;
      break;
    }
  if (calc) {
    workbook.replace(
        calc->start, calc->end - calc->start,
        set_attr(std::string_view(workbook).substr(calc->start, calc->end - calc->start),
                 "fullCalcOnLoad", "1"));
    return;
  }
  for (const std::string_view after_name :
       {"definedNames", "externalReferences", "functionGroups", "sheets"}) {
    const auto at = xml::find(workbook, fmt::format("{}{}", prefix, after_name));
    if (!at) continue;
    workbook.insert(at->end, fmt::format("<{}calcPr fullCalcOnLoad=\"1\"/>", prefix));
    break;
  }
}

// The first workbook view shows the first sheet when its active tab is gone.
void keep_active_tab(std::string& workbook, std::size_t sheets) {
  Lexer lexer(workbook);
  while (auto tok = lexer.next()) {
    if (!tok->is_open() || xml::local(tok->name) != "workbookView") continue;
    const auto tab = xml::attr(tok->attr_text, "activeTab");
    const auto n = tab ? parse_unsigned(*tab) : std::nullopt;
    if (n && *n >= sheets) {
      std::string tag = set_attr(
          std::string_view(workbook).substr(tok->start, tok->end - tok->start), "activeTab", "0");
      tag = set_attr(tag, "firstSheet", "0");
      workbook.replace(tok->start, tok->end - tok->start, tag);
    }
    break;
  }
}

// The calculation chain, which names cells that may be gone, is removed with its
// relationship and content type.
void drop_calculation_chain(Book& book, BookTexts& texts) {
  for (const auto& r : package::relationships(texts.rels)) {
    if (!r.type.ends_with("/calcChain")) continue;
    const std::string chain = package::resolve(book.workbook_path, r.target);
    book.package.remove(chain);
    texts.types = package::remove_override(texts.types, chain);
    texts.rels = remove_relationship(texts.rels, r.id);
    break;
  }
}

}  // namespace

Result<std::string> Book::write(const model::Workbook& before,
                                const std::vector<model::Sheet>& after) {
  BookTexts texts;
  texts.workbook = std::string(VOK_TRY(package.text(workbook_path)));
  texts.rels_name = package::rels_path(workbook_path);
  texts.rels = package.text_opt(texts.rels_name) ? std::string(*package.text_opt(texts.rels_name))
                                                 : std::string(package::kEmptyRelationships);
  texts.types = std::string(VOK_TRY(package.text("[Content_Types].xml")));

  ByOrigin by_origin;
  for (const auto& s : after)
    if (s.origin && *s.origin < parts.size()) by_origin[*s.origin] = &s;

  const bool parts_changed = VOK_TRY(write_parts(*this, before, by_origin, texts));
  SheetList list = kept_entries(*this, by_origin, texts);
  const std::string prefix = prefix_of(texts.workbook, "workbook");
  VOK_TRY(add_new_sheets(*this, after, prefix, texts, list));
  if (!parts_changed && !list.changed) return package.write();

  VOK_TRY(replace_sheet_list(texts.workbook, prefix, list.xml));
  if (!list.deleted.empty() || renames_a_sheet(before, after))
    texts.workbook = fix_defined_names(texts.workbook, list.deleted, before.sheets, after);
  declare_relationships_namespace(texts.workbook, prefix);
  recalculate_on_load(texts.workbook, prefix);
  keep_active_tab(texts.workbook, after.size());
  drop_calculation_chain(*this, texts);

  if (styles.changed && styles.path) package.set(*styles.path, styles.xml);
  package.set(workbook_path, std::move(texts.workbook));
  package.set(texts.rels_name, std::move(texts.rels));
  package.set("[Content_Types].xml", std::move(texts.types));
  return package.write();
}

std::span<const std::string_view> Xlsx::extensions() const {
  static constexpr std::array<std::string_view, 2> kExtensions = {"xlsx", "xlsm"};
  return kExtensions;
}

Result<model::Content> Xlsx::read(std::string_view bytes) const {
  auto package = VOK_TRY(package::Package::read(bytes));
  auto book = VOK_TRY(Book::read(std::move(package), false));
  return model::Content(std::move(book).into_model());
}

namespace {

// The rows an edit list names when it holds only cell edits and clears that write no formula
// (a rows-only read can serve it), else none.
std::optional<Rows> rows_named(const std::vector<model::Edit>& edits) {
  Rows rows;
  for (const auto& edit : edits) {
    if (const auto* e = edit.get<model::Edit::Cell>()) {
      const auto at = model::parse_ref(e->cell);
      if (!at) return std::nullopt;
      for (const auto& row : e->rows)
        for (const auto& value : row)
          if (value.is_string() &&
              vok_core::text::trim_white_space(value.get_ref<const std::string&>())
                  .starts_with('='))
            return std::nullopt;
      if (e->rows.empty()) continue;
      const std::uint64_t last = std::uint64_t{at->first} + e->rows.size() - 1;
      rows.spans.emplace_back(
          at->first, static_cast<std::uint32_t>(std::min<std::uint64_t>(last, model::kMaxRows)));
    } else if (const auto* e = edit.get<model::Edit::Clear>()) {
      const auto range = model::parse_range(e->range);
      if (!range) return std::nullopt;
      rows.spans.emplace_back(range->first_row, range->last_row);
    } else {
      return std::nullopt;
    }
  }
  return rows;
}

}  // namespace

Result<std::string> Xlsx::edit(std::string_view bytes,
                               const std::vector<model::Edit>& edits) const {
  Book book;
  if (const auto rows = rows_named(edits)) {
    auto package = VOK_TRY(package::Package::read(bytes));
    book = VOK_TRY(Book::read(std::move(package), true, &*rows));
    // What the rows-only read met needs the whole workbook: it goes before that is read.
    if (book.needs_all) book = Book{};
  }
  if (book.parts.empty()) {
    auto package = VOK_TRY(package::Package::read(bytes));
    book = VOK_TRY(Book::read(std::move(package), true));
  }
  // The workbook before editing takes the parts' sheets over (writing compares with it and
  // never again with the parts' own); the edits go to one copy. Charts are not written.
  model::Workbook before;
  for (auto& part : book.parts) before.sheets.push_back(std::move(part.sheet));
  model::Workbook after = before;
  VOK_TRY(model::apply_sheet(after, edits));
  VOK_TRY(book.check_deletions(after.sheets));
  return book.write(before, after.sheets);
}

Result<std::string> Xlsx::create(const model::Content& content) const {
  const auto* given = std::get_if<model::Workbook>(&content);
  if (!given) return std::unexpected(Error::input("a spreadsheet takes `sheets` or `rows`"));
  model::Workbook wb = *given;
  if (wb.sheets.empty()) {
    wb.sheets.emplace_back();
    wb.sheets.back().name = "Sheet1";
  }
  for (auto& s : wb.sheets) s.origin.reset();
  formula::recalc(wb);
  const auto part = [](std::string_view body) { return fmt::format("{}\n{}", kDeclaration, body); };
  package::Package p;
  p.set(
      "[Content_Types].xml",
      part(fmt::format(
          "<Types xmlns=\"{}\"><Default Extension=\"rels\" "
          "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default "
          "Extension=\"xml\" ContentType=\"application/xml\"/><Override "
          "PartName=\"/xl/workbook.xml\" "
          "ContentType=\"application/"
          "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/><Override "
          "PartName=\"/xl/styles.xml\" "
          "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
          "</Types>",
          kContentTypesNamespace)));
  p.set("_rels/.rels",
        part(fmt::format("<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}\" "
                         "Target=\"xl/workbook.xml\"/></Relationships>",
                         kPackageRelationshipsNamespace, kOfficeDocumentType)));
  p.set("xl/workbook.xml",
        part(fmt::format("<workbook xmlns=\"{}\" xmlns:r=\"{}\"><bookViews><workbookView/>"
                         "</bookViews><sheets></sheets><calcPr calcId=\"191029\" "
                         "fullCalcOnLoad=\"1\"/></workbook>",
                         kMainNamespace, kRelationshipsNamespace)));
  p.set("xl/_rels/workbook.xml.rels",
        part(fmt::format("<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}\" "
                         "Target=\"styles.xml\"/></Relationships>",
                         kPackageRelationshipsNamespace, kStylesType)));
  p.set("xl/styles.xml",
        part(fmt::format(
            "<styleSheet xmlns=\"{}\"><fonts count=\"2\"><font><sz val=\"11\"/><name "
            "val=\"Calibri\"/><family val=\"2\"/></font><font><b/><sz val=\"11\"/><name "
            "val=\"Calibri\"/><family val=\"2\"/></font></fonts><fills count=\"2\"><fill>"
            "<patternFill patternType=\"none\"/></fill><fill><patternFill "
            "patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border><left/><right/>"
            "<top/><bottom/><diagonal/></border></borders><cellStyleXfs count=\"1\"><xf "
            "numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs><cellXfs "
            "count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" "
            "xfId=\"0\"/><xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
            "applyFont=\"1\"/></cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" "
            "xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>",
            kMainNamespace)));
  Book book = VOK_TRY(Book::read(std::move(p), true));
  return book.write(model::Workbook{}, wb.sheets);
}

}  // namespace vok_files::format::xlsx
