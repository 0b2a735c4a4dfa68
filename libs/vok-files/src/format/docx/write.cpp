// Writing Word documents: an edited document goes back into its own package with every
// unchanged body element copied byte for byte and only changed or new blocks rendered anew;
// a new document is a small package of five parts written the same way.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "format/docx/names.hpp"
#include "vok_files/format/docx.hpp"
#include "vok_files/model/apply.hpp"
#include "vok_files/model/markdown.hpp"

namespace vok_files::format::docx {

namespace {

using xml::Lexer;

using Type = model::BlockKind::Type;

// The elements at the top level of a text (the inside of an element), each whole.
std::vector<std::string_view> top_elements(std::string_view text) {
  std::vector<std::string_view> out;
  Lexer lexer(text);
  while (auto tok = lexer.next()) {
    if (!tok->is_open()) continue;
    const std::size_t end = xml::end_of(text, *tok);
    out.push_back(text.substr(tok->start, end - tok->start));
    lexer.skip_to(end);
  }
  return out;
}

std::string_view name_of(std::string_view element) {
  Lexer lexer(element);
  const auto tok = lexer.next();
  return tok && tok->is_open() ? xml::local(tok->name) : std::string_view();
}

// The inside of an element: between its first ">" and its last "</" (empty when it is one
// empty-element tag).
std::string_view inside(std::string_view element) {
  if (element.ends_with("/>")) return {};
  const std::size_t gt = element.find('>');
  const std::size_t close = element.rfind("</");
  if (gt == std::string_view::npos || close == std::string_view::npos || close <= gt) return {};
  return element.substr(gt + 1, close - gt - 1);
}

bool kept_kind(const model::BlockKind& a, const model::BlockKind& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case Type::Heading:
    case Type::Bullet:
    case Type::Numbered:
      return a.level == b.level;
    case Type::Other:
      return a.label == b.label;
    default:
      return true;
  }
}

std::optional<std::string> style_named(const Styles& styles, std::string_view name) {
  for (const auto& [id, style] : styles.map)
    if (style.name == name) return id;
  return std::nullopt;
}

// A margin read from a file may lie past any page: it is written as the largest measure an
// attribute holds rather than converted past the integer's range.
std::string twips(double inches) {
  constexpr double kMost = std::numeric_limits<std::int32_t>::max();
  const double t = std::round(inches * 1440);
  return fmt::format("{}",
                     static_cast<std::int64_t>(std::isnan(t) ? 0 : std::clamp(t, -kMost, kMost)));
}

std::string part_folder(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// The sectPr elements of a text in document order.
std::vector<xml::Span> sections(std::string_view text) {
  std::vector<xml::Span> out;
  Lexer lexer(text);
  while (auto tok = lexer.next()) {
    if (!tok->is_open() || xml::local(tok->name) != "sectPr") continue;
    const std::size_t end = xml::end_of(text, *tok);
    out.push_back({tok->start, end});
    lexer.skip_to(end);
  }
  return out;
}

// The sectPr with its pgMar set from `sides` (top, right, bottom, left; none keeps a side).
std::string with_margins(std::string_view section, const std::optional<double> (&sides)[4]) {
  const std::string q = prefix_for(section, "sectPr");
  std::optional<xml::Span> existing;
  {
    Lexer lexer(section);
    while (auto tok = lexer.next())
      if (tok->is_open() && xml::local(tok->name) == "pgMar") {
        existing = xml::Span{tok->start, xml::end_of(section, *tok)};
        break;
      }
  }
  std::string pg = existing ? std::string(existing->of(section)) : fmt::format("<{}pgMar/>", q);
  static constexpr std::string_view kSides[] = {"top", "right", "bottom", "left"};
  for (int i = 0; i < 4; ++i)
    if (sides[i]) pg = set_local_attr(pg, q, kSides[i], twips(*sides[i]));
  std::string out(section);
  if (existing) {
    out.replace(existing->start, existing->end - existing->start, pg);
  } else if (out.ends_with("/>")) {
    Lexer lexer(section);
    const auto tok = lexer.next();
    out = fmt::format("{}>{}</{}>", section.substr(0, section.size() - 2), pg,
                      tok ? tok->name : std::string_view("w:sectPr"));
  } else {
    const std::size_t close = out.rfind("</");
    out.insert(close == std::string::npos ? out.size() : close, pg);
  }
  return out;
}

}  // namespace

std::string prefix_for(std::string_view xml, std::string_view local_name) {
  Lexer lexer(xml);
  while (auto tok = lexer.next())
    if (tok->is_open() && xml::local(tok->name) == local_name)
      return std::string(tok->name.substr(0, tok->name.size() - local_name.size()));
  return "w:";
}

std::string runs(std::string_view p, std::string_view text, std::string_view base) {
  bool base_bold = false, base_italic = false;
  std::string group_a, group_b;
  for (const auto element : top_elements(base)) {
    const auto n = name_of(element);
    if (n == "b") {
      base_bold = true;
    } else if (n == "i") {
      base_italic = true;
    } else if (n == "rStyle" || n == "rFonts") {
      group_a += element;
    } else {
      group_b += element;
    }
  }
  std::string out;
  for (const auto& run : model::inline_runs(text)) {
    std::string props = group_a;
    if (run.bold || base_bold) props += fmt::format("<{}b/>", p);
    if (run.italic || base_italic) props += fmt::format("<{}i/>", p);
    props += group_b;
    std::string content;
    std::size_t at = 0;
    const std::string_view t = run.text;
    while (at <= t.size()) {
      const std::size_t stop = std::min(t.find_first_of("\t\n", at), t.size());
      if (stop > at)
        content += fmt::format("<{0}t xml:space=\"preserve\">{1}</{0}t>", p,
                               xml::escape(t.substr(at, stop - at)));
      if (stop == t.size()) break;
      content += t[stop] == '\t' ? fmt::format("<{}tab/>", p) : fmt::format("<{}br/>", p);
      at = stop + 1;
    }
    out += fmt::format(
        "<{0}r>{1}{2}</{0}r>", p,
        props.empty() ? std::string() : fmt::format("<{0}rPr>{1}</{0}rPr>", p, props), content);
  }
  return out;
}

std::string Doc::render(const model::Block& block, const std::optional<std::string>& kept_ppr,
                        const std::optional<std::string>& kept_rpr,
                        const std::vector<model::Block>& blocks, std::size_t index) {
  const std::string& p = styles.prefix;
  std::string base;
  if (kept_rpr) {
    const std::string_view in = inside(*kept_rpr);
    if (block.kind.type == Type::Heading) {
      base = in;
    } else {
      for (const auto element : top_elements(in)) {
        const auto n = name_of(element);
        if (n == "rPrChange" || n == "b" || n == "bCs" || n == "i" || n == "iCs") continue;
        base += element;
      }
    }
  }
  if (block.kind.type == Type::Other) return {};
  if (block.kind.type == Type::Table) {
    std::string props;
    if (kept_ppr) {
      props = *kept_ppr;
    } else {
      std::string style;
      if (const auto id = style_named(styles, "table grid"))
        style = fmt::format("<{0}tblStyle {0}val=\"{1}\"/>", p, xml::escape(*id));
      std::string borders;
      for (const std::string_view side : {"top", "left", "bottom", "right", "insideH", "insideV"})
        borders += fmt::format(
            "<{0}{1} {0}val=\"single\" {0}sz=\"4\" {0}space=\"0\" {0}color=\"auto\"/>", p, side);
      props = fmt::format(
          "<{0}tblPr>{1}<{0}tblW {0}w=\"5000\" {0}type=\"pct\"/><{0}tblBorders>{2}</{0}tblBorders>"
          "</{0}tblPr>",
          p, style, borders);
    }
    std::size_t n = 1;
    for (const auto& row : block.rows) n = std::max(n, row.size());
    const std::size_t width = 9000 / n;
    std::string out = fmt::format("<{0}tbl>{1}<{0}tblGrid>", p, props);
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("<{0}gridCol {0}w=\"{1}\"/>", p, width);
    out += fmt::format("</{}tblGrid>", p);
    for (std::size_t r = 0; r < block.rows.size(); ++r) {
      const std::string row_base = r == 0 ? base + fmt::format("<{}b/>", p) : base;
      out += fmt::format("<{}tr>", p);
      for (std::size_t c = 0; c < n; ++c) {
        // Both sides views: a text on one side would make the cell a temporary copy.
        const std::string_view text =
            c < block.rows[r].size() ? std::string_view(block.rows[r][c]) : std::string_view();
        out += fmt::format(
            "<{0}tc><{0}tcPr><{0}tcW {0}w=\"{1}\" "
            "{0}type=\"dxa\"/></{0}tcPr><{0}p>{2}</{0}p></{0}tc>",
            p, width, runs(p, text, row_base));
      }
      out += fmt::format("</{}tr>", p);
    }
    out += fmt::format("</{}tbl>", p);
    return out;
  }
  std::string props;
  if (kept_ppr) {
    props = *kept_ppr;
  } else if (block.kind.type == Type::Heading) {
    const std::uint8_t level = block.kind.level;
    auto id = style_named(styles, fmt::format("heading {}", level));
    if (!id && level == 1) id = style_named(styles, "title");
    if (id) {
      props = fmt::format("<{0}pPr><{0}pStyle {0}val=\"{1}\"/></{0}pPr>", p, xml::escape(*id));
    } else {
      props = fmt::format("<{0}pPr><{0}outlineLvl {0}val=\"{1}\"/></{0}pPr>", p,
                          level > 0 ? level - 1 : 0);
      const int size = level == 1 ? 32 : level == 2 ? 28 : level == 3 ? 24 : 22;
      base += fmt::format("<{0}b/><{0}sz {0}val=\"{1}\"/>", p, size);
    }
  } else if (block.kind.type == Type::Bullet || block.kind.type == Type::Numbered) {
    const auto num = lists.num_for(block.kind, blocks, index);
    std::string style;
    if (const auto id = style_named(styles, "list paragraph"))
      style = fmt::format("<{0}pStyle {0}val=\"{1}\"/>", p, xml::escape(*id));
    props = num ? fmt::format(
                      "<{0}pPr>{1}<{0}numPr><{0}ilvl {0}val=\"{2}\"/><{0}numId {0}val=\"{3}\"/>"
                      "</{0}numPr></{0}pPr>",
                      p, style, block.kind.level, *num)
                : fmt::format("<{0}pPr>{1}</{0}pPr>", p, style);
  }
  return fmt::format("<{0}p>{1}{2}</{0}p>", p, props, runs(p, block.text, base));
}

Result<std::string> Doc::write(const model::Document& document,
                               const model::Edit::Layout& request) {
  // A main part the reader had to guess at (cut off inside an element) is never spliced.
  if (!xml::whole(xml)) return std::unexpected(package::damaged(path));
  // The new main part is pieces of the old one and the blocks rendered anew, written into the
  // archive as they are: the part's text is never held twice.
  package::Spliced out;
  out.keep(0, body_start);
  // The gaps before the elements are kept in order, each once: those of els[0, gaps) are in.
  // A block's origin keeps every gap up to its element, so what is in is always a prefix and
  // each block resumes where the one before it stopped (scanning from the first again made an
  // edit of a long document quadratic in its blocks).
  std::size_t gaps = 0;
  const auto keep = [&](Span span) { out.keep(span.start, span.end - span.start); };
  // A table rendered anew has every row as wide as its widest.
  const auto fits = [](const model::Block& block) -> Status {
    if (block.kind.type != Type::Table) return {};
    std::uint64_t columns = 1;
    for (const auto& row : block.rows) columns = std::max<std::uint64_t>(columns, row.size());
    const std::uint64_t cells = columns * block.rows.size();
    if (cells <= kTableCells) return {};
    return std::unexpected(Error::input(
        fmt::format("a table of {} rows and {} columns is {} cells; VOK writes tables of up to "
                    "{} cells",
                    block.rows.size(), columns, cells, kTableCells)));
  };
  for (std::size_t i = 0; i < document.blocks.size(); ++i) {
    const model::Block& block = document.blocks[i];
    if (block.origin && *block.origin < els.size()) {
      const std::size_t o = *block.origin;
      for (; gaps <= o; ++gaps) keep(els[gaps].gap);
      const El& el = els[o];
      if (el.block.same(block)) {
        keep(el.span);
        continue;
      }
      std::optional<std::string> ppr;
      model::Block shown = block;
      if (kept_kind(el.block.kind, block.kind)) {
        if (el.ppr) ppr = std::string(el.ppr->of(xml));
        // A typed marker goes back in front of the text, and the paragraph stays the plain
        // one it was: numbering it as well would show the marker twice.
        if (el.prefix) {
          shown.text = *el.prefix + shown.text;
          shown.kind = model::BlockKind::paragraph();
        }
      }
      const std::optional<std::string> rpr =
          el.rpr ? std::optional<std::string>(el.rpr->of(xml)) : std::nullopt;
      VOK_TRY(fits(shown));
      out.add(render(shown, ppr, rpr, document.blocks, i));
      continue;
    }
    VOK_TRY(fits(block));
    out.add(render(block, std::nullopt, std::nullopt, document.blocks, i));
  }
  for (; gaps < els.size(); ++gaps) keep(els[gaps].gap);
  // Everything after the last block element up to the body's end tag stays as written: the
  // bytes before the section properties, the section itself and whatever follows it (and the
  // elements a bounded read did not take).
  const std::size_t last = els.empty() ? body_start : els.back().span.end;
  keep(Span{last, body_end});
  keep(Span{body_end, xml.size()});

  out.base = std::move(xml);  // the doc's text goes to the new part

  const bool margins = request.margin_top || request.margin_right || request.margin_bottom ||
                       request.margin_left || request.section_margins;
  if (margins) {
    // Margins are set in the text as a whole: it is held, and counted, once more.
    if (package.budget) VOK_TRY(package.budget->hold(package.budget->held() + out.size));
    std::string text = out.joined(out.base);
    if (sections(text).empty()) {
      const std::string p = prefix_for(text, "document");
      if (auto inserted = package::insert_before_close(text, fmt::format("{}body", p),
                                                       fmt::format("<{}sectPr/>", p)))
        text = std::move(*inserted);
    }
    const auto all = sections(text);
    const bool per_section =
        request.section_margins && request.section_margins->size() == all.size();
    for (std::size_t k = all.size(); k-- > 0;) {
      std::optional<double> sides[4];
      if (per_section) {
        const auto& m = (*request.section_margins)[k];
        sides[0] = m.top;
        sides[1] = m.right;
        sides[2] = m.bottom;
        sides[3] = m.left;
      } else {
        sides[0] = request.margin_top ? request.margin_top : document.margin_top;
        sides[1] = request.margin_right ? request.margin_right : document.margin_right;
        sides[2] = request.margin_bottom ? request.margin_bottom : document.margin_bottom;
        sides[3] = request.margin_left ? request.margin_left : document.margin_left;
      }
      const std::string changed = with_margins(all[k].of(text), sides);
      text.replace(all[k].start, all[k].end - all[k].start, changed);
    }
    package.set(path, std::move(text));
  } else {
    package.set_spliced(path, std::move(out));
  }
  set_defaults(styles, request, document, package, path);

  if (lists.changed && lists.xml) {
    if (!lists.path) {
      const std::string folder = part_folder(path);
      lists.path = folder.empty() ? "numbering.xml" : folder + "/numbering.xml";
      const std::string rels_name = package::rels_path(path);
      const auto rels_text = package.text_opt(rels_name);
      const std::string rels =
          rels_text ? std::string(*rels_text) : std::string(package::kEmptyRelationships);
      if (auto inserted = package::add_relationship(
              rels, fmt::format("<Relationship Id=\"{}\" Type=\"{}\" Target=\"numbering.xml\"/>",
                                package::next_rel_id(rels), kNumberingType)))
        package.set(rels_name, std::move(*inserted));
      if (const auto types = package.text_opt("[Content_Types].xml"))
        package.set("[Content_Types].xml",
                    package::add_override(*types, *lists.path, kNumberingContentType));
    }
    package.set(*lists.path, *lists.xml);
    lists.changed = false;
  }
  return package.write();
}

std::span<const std::string_view> Docx::extensions() const {
  static constexpr std::array<std::string_view, 1> kExtensions = {"docx"};
  return kExtensions;
}

Result<model::Content> Docx::read(std::string_view bytes) const {
  // Parts beyond a few MiB (a large main part, pictures) stay packed: the view reads the main
  // part as a stream and needs no other.
  auto package =
      VOK_TRY(package::Package::read(bytes, package::UnpackedBudget::process(), kViewReadsWhole));
  Doc doc = VOK_TRY(Doc::view(std::move(package), bytes));
  return model::Content(std::move(doc).into_model());
}

namespace {

// How many blocks an edit list must read: up to the last it names (block edits count from the
// document as read, whatever the others do), or all when it finds and replaces.
std::optional<std::size_t> blocks_named(const std::vector<model::Edit>& edits) {
  std::uint64_t last = 0;
  for (const auto& edit : edits) {
    if (const auto* e = edit.get<model::Edit::Block>()) {
      last = std::max(last, e->number);
    } else if (const auto* e = edit.get<model::Edit::After>()) {
      last = std::max(last, e->number);
    } else if (const auto* e = edit.get<model::Edit::Delete>()) {
      last = std::max(last, e->number);
    } else if (!edit.is<model::Edit::Layout>()) {
      return std::nullopt;
    }
  }
  // One past the last, so that a number past the end is refused with the document's count.
  if (last >= std::numeric_limits<std::size_t>::max() - 1) return std::nullopt;
  return static_cast<std::size_t>(last) + 1;
}

}  // namespace

Result<std::string> Docx::edit(std::string_view bytes,
                               const std::vector<model::Edit>& edits) const {
  auto package = VOK_TRY(package::Package::read(bytes));
  Doc doc = VOK_TRY(Doc::read(std::move(package), blocks_named(edits)));
  model::Document document = doc.model();
  VOK_TRY(model::apply_document(document, edits));
  model::Edit::Layout request;
  for (const auto& e : edits) {
    const auto* l = e.get<model::Edit::Layout>();
    if (!l) continue;
    const auto take = [](std::optional<double>& into, const std::optional<double>& from) {
      if (from) into = from;
    };
    take(request.line_spacing, l->line_spacing);
    take(request.paragraph_before, l->paragraph_before);
    take(request.paragraph_after, l->paragraph_after);
    take(request.character_spacing, l->character_spacing);
    take(request.margin_top, l->margin_top);
    take(request.margin_right, l->margin_right);
    take(request.margin_bottom, l->margin_bottom);
    take(request.margin_left, l->margin_left);
    if (l->section_margins) request.section_margins = l->section_margins;
  }
  return doc.write(document, request);
}

Result<std::string> Docx::create(const model::Content& content) const {
  std::vector<model::Block> blocks;
  if (const auto* text = std::get_if<std::string>(&content)) {
    blocks = model::parse_markdown(*text);
  } else if (const auto* document = std::get_if<model::Document>(&content)) {
    blocks = document->blocks;
  } else {
    return std::unexpected(Error::input("a document takes `text` (Markdown)"));
  }
  for (auto& b : blocks) b.origin.reset();
  const auto part = [](std::string_view body) { return fmt::format("{}\n{}", kDeclaration, body); };
  const auto heading = [](std::string_view id, std::string_view name, int before, int outline,
                          int size) {
    return fmt::format(
        "<w:style w:type=\"paragraph\" w:styleId=\"{}\"><w:name w:val=\"{}\"/><w:basedOn "
        "w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:keepNext/><w:spacing "
        "w:before=\"{}\" w:after=\"80\"/><w:outlineLvl w:val=\"{}\"/></w:pPr><w:rPr><w:b/><w:sz "
        "w:val=\"{}\"/></w:rPr></w:style>",
        id, name, before, outline, size);
  };
  std::string borders;
  for (const std::string_view side : {"top", "left", "bottom", "right", "insideH", "insideV"})
    borders +=
        fmt::format("<w:{} w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>", side);
  package::Package p;
  p.set("[Content_Types].xml",
        part("<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
             "<Default Extension=\"rels\" "
             "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
             "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
             "<Override PartName=\"/word/document.xml\" "
             "ContentType=\"application/"
             "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
             "<Override PartName=\"/word/styles.xml\" "
             "ContentType=\"application/"
             "vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
             "</Types>"));
  p.set("_rels/.rels",
        part(fmt::format("<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}\" "
                         "Target=\"word/document.xml\"/></Relationships>",
                         kPackageRelationshipsNamespace, kOfficeDocumentType)));
  p.set("word/_rels/document.xml.rels",
        part(fmt::format("<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}\" "
                         "Target=\"styles.xml\"/></Relationships>",
                         kPackageRelationshipsNamespace, kStylesType)));
  p.set(
      "word/styles.xml",
      part(fmt::format(
          "<w:styles xmlns:w=\"{}\"><w:docDefaults><w:rPrDefault><w:rPr><w:rFonts "
          "w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:eastAsia=\"Calibri\" w:cs=\"Calibri\"/><w:sz "
          "w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang w:val=\"en-US\"/></w:rPr></w:rPrDefault>"
          "<w:pPrDefault><w:pPr><w:spacing w:after=\"160\" w:line=\"276\" "
          "w:lineRule=\"auto\"/></w:pPr></w:pPrDefault></w:docDefaults><w:style "
          "w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
          "<w:qFormat/></w:style><w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name "
          "w:val=\"Title\"/><w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/>"
          "<w:pPr><w:spacing w:after=\"240\"/><w:outlineLvl w:val=\"0\"/></w:pPr><w:rPr><w:sz "
          "w:val=\"48\"/></w:rPr></w:style>{}{}{}{}<w:style w:type=\"paragraph\" "
          "w:styleId=\"ListParagraph\"><w:name w:val=\"List Paragraph\"/><w:basedOn "
          "w:val=\"Normal\"/><w:qFormat/><w:pPr><w:spacing w:after=\"60\"/><w:ind "
          "w:left=\"720\"/><w:contextualSpacing/></w:pPr></w:style><w:style w:type=\"table\" "
          "w:default=\"1\" w:styleId=\"TableNormal\"><w:name w:val=\"Normal Table\"/><w:tblPr>"
          "<w:tblInd w:w=\"0\" w:type=\"dxa\"/><w:tblCellMar><w:top w:w=\"0\" w:type=\"dxa\"/>"
          "<w:left w:w=\"108\" w:type=\"dxa\"/><w:bottom w:w=\"0\" w:type=\"dxa\"/><w:right "
          "w:w=\"108\" w:type=\"dxa\"/></w:tblCellMar></w:tblPr></w:style><w:style "
          "w:type=\"table\" w:styleId=\"TableGrid\"><w:name w:val=\"Table Grid\"/><w:basedOn "
          "w:val=\"TableNormal\"/><w:pPr><w:spacing w:after=\"0\" w:line=\"240\" "
          "w:lineRule=\"auto\"/></w:pPr><w:tblPr><w:tblBorders>{}</w:tblBorders></w:tblPr>"
          "</w:style></w:styles>",
          kWordNamespace, heading("Heading1", "heading 1", 360, 0, 32),
          heading("Heading2", "heading 2", 240, 1, 28),
          heading("Heading3", "heading 3", 200, 2, 24),
          heading("Heading4", "heading 4", 160, 3, 22), borders)));
  p.set("word/document.xml",
        part(fmt::format(
            "<w:document xmlns:w=\"{}\" xmlns:r=\"{}\"><w:body><w:sectPr><w:pgSz w:w=\"11906\" "
            "w:h=\"16838\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" "
            "w:left=\"1440\" w:header=\"708\" w:footer=\"708\" w:gutter=\"0\"/></w:sectPr>"
            "</w:body></w:document>",
            kWordNamespace, kRelationshipsNamespace)));
  Doc doc = VOK_TRY(Doc::read(std::move(p)));
  return doc.write(model::Document::standard(std::move(blocks)), model::Edit::Layout{});
}

}  // namespace vok_files::format::docx
