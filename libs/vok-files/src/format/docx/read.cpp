// Reading a Word document package into a Doc: the main part and its relationships, the
// paragraph styles with the document defaults, the numbering definitions, the body's block
// elements with their spans, and the model with its sections.
#include <cmath>

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_files/format/docx/doc.hpp"
#include "vok_files/format/numbers.hpp"
#include "vok_files/model/markdown.hpp"

namespace vok_files::format::docx {

namespace {

using package::Relationship;
using xml::Lexer;
using xml::Tok;

// The raw value of the first attribute of that local name.
std::optional<std::string_view> raw_attr(std::string_view attr_text, std::string_view name) {
  for (const auto& [k, v] : xml::attrs(attr_text))
    if (xml::local(k) == name) return v;
  return std::nullopt;
}

// An absent attribute gives nullopt and an empty one gives an empty string, so callers can tell
// them apart.
std::optional<std::string> read_val(std::string_view attr_text, std::string_view name = "val") {
  const auto v = raw_attr(attr_text, name);
  if (!v) return std::nullopt;
  return xml::unescape(*v).str();
}

std::optional<std::uint8_t> read_u8(std::string_view text) {
  const auto n = parse_u32(text);
  if (!n || *n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*n);
}

// Takes ownership of the styles part's text and fills the style map and the default layout from
// it. With an empty text the map stays empty and the layout stays the standard one.
Styles read_styles(std::string xml_text, std::optional<std::string> path) {
  Styles styles;
  styles.layout = model::Document::standard();
  styles.xml = std::move(xml_text);
  styles.path = std::move(path);
  // The view is taken after the move, so it points into the string that `styles` owns.
  const std::string_view xml = styles.xml;
  Lexer lexer(xml);
  bool prefixed = false;
  while (auto tok = lexer.next()) {
    if (!tok->is_open()) continue;
    const auto name = xml::local(tok->name);
    if (name == "styles" && !prefixed) {
      // The part's own namespace prefix with its colon: "w:styles" gives "w:", and a root without
      // a prefix gives an empty string.
      styles.prefix = std::string(tok->name.substr(0, tok->name.size() - name.size()));
      prefixed = true;
    }
    if (name != "style" || tok->self_closing) continue;
    const std::size_t end = xml::element_end(xml, tok->start);
    const std::string_view element = xml.substr(tok->start, end - tok->start);
    lexer.skip_to(end);
    const auto id = read_val(tok->attr_text, "styleId");
    if (!id) continue;
    const auto type = raw_attr(tok->attr_text, "type");
    Style style;
    Lexer inner(element);
    while (auto in = inner.next()) {
      if (!in->is_open()) continue;
      const auto n = xml::local(in->name);
      if (n == "name") {
        // Lower case, because paragraph() compares these names with "heading ", "title" and the
        // list style names.
        style.name = vok_core::text::to_lower(read_val(in->attr_text).value_or(""));
      } else if (n == "basedOn") {
        style.based_on = read_val(in->attr_text);
      } else if (n == "outlineLvl") {
        const auto v = read_val(in->attr_text);
        style.outline = v ? read_u8(*v) : std::nullopt;
      }
    }
    // Character, table and numbering styles are dropped; a style without a type counts as a
    // paragraph style.
    if (type && *type != "paragraph") continue;
    // The properties are copied, not viewed, so they stay valid when the Styles object and its
    // text are moved.
    if (auto ppr = first_child(element, "pPr")) style.ppr = std::string(*ppr);
    if (auto rpr = first_child(element, "rPr")) style.rpr = std::string(*rpr);
    // If two styles share an id, the later one replaces the earlier.
    styles.map[*id] = std::move(style);
  }
  // The document defaults go into the layout, the lowest layer on which block_spacing builds.
  if (const auto defaults = element_named(xml, "docDefaults")) {
    if (const auto p = element_named(*defaults, "pPrDefault"))
      if (const auto ppr = element_named(*p, "pPr")) apply_paragraph_spacing(*ppr, styles.layout);
    if (const auto r = element_named(*defaults, "rPrDefault"))
      if (const auto rpr = element_named(*r, "rPr")) apply_character_spacing(*rpr, styles.layout);
  }
  return styles;
}

// Fills two tables: list number to abstract list, and abstract list with level to number format.
// is_bullet follows them in that order, so a paragraph with numId 5 may lead to abstract list 2
// and from there to the format of its level.
void read_numbering(Lists& lists) {
  if (!lists.xml) return;
  std::optional<std::string> abstract, num;
  std::uint8_t level = 0;
  Lexer lexer(*lists.xml);
  while (auto tok = lexer.next()) {
    if (!tok->is_open()) continue;
    const auto n = xml::local(tok->name);
    if (n == "abstractNum") {
      const auto v = raw_attr(tok->attr_text, "abstractNumId");
      // An abstract list without an id clears the current one, so its formats are not filed under
      // the list before it.
      abstract = v ? std::optional<std::string>(*v) : std::nullopt;
    } else if (n == "lvl") {
      const auto v = raw_attr(tok->attr_text, "ilvl");
      level = v ? read_u8(*v).value_or(0) : 0;
    } else if (n == "numFmt") {
      const auto v = raw_attr(tok->attr_text, "val");
      if (abstract && v) lists.formats[{*abstract, level}] = std::string(*v);
    } else if (n == "num") {
      const auto v = raw_attr(tok->attr_text, "numId");
      num = v ? std::optional<std::string>(*v) : std::nullopt;
    } else if (n == "abstractNumId") {
      const auto v = raw_attr(tok->attr_text, "val");
      if (num && v) lists.nums[*num] = std::string(*v);
    }
  }
}

// The direct children of that local name of the fragment's first element.
std::vector<std::string_view> children(std::string_view fragment, std::string_view name) {
  // The fragment's first element raises the depth to 1, so elements met at depth 1 are its
  // children.
  std::vector<std::string_view> out;
  Lexer lexer(fragment);
  std::size_t depth = 0;
  while (auto tok = lexer.next()) {
    if (tok->is_open()) {
      if (depth == 1 && xml::local(tok->name) == name) {
        const std::size_t end = xml::end_of(fragment, *tok);
        out.push_back(fragment.substr(tok->start, end - tok->start));
        // The child is skipped whole, so the depth does not change and a same-named element inside
        // it is not returned. The rows of a nested table thus stay out of the outer table's rows.
        lexer.skip_to(end);
        continue;
      }
      if (!tok->self_closing) ++depth;
    } else if (tok->is_close() && depth > 0) {
      --depth;
    }
  }
  return out;
}

// Cells hold plain text: content_text gives Markdown, and inline_runs takes it apart again so that
// only the text of the runs remains.
El table(std::string_view element, const Styles& styles, const Lists& lists) {
  El el;
  el.block = model::Block::create(model::BlockKind::table(), "");
  for (const auto row : children(element, "tr")) {
    std::vector<std::string> cells;
    for (const auto cell : children(row, "tc")) {
      std::string text;
      for (const auto& run : model::inline_runs(content_text(cell, styles, lists)))
        text += run.text;
      cells.push_back(std::move(text));
    }
    el.block.rows.push_back(std::move(cells));
  }
  // For a table the ppr span holds the table properties, again counted from the start of the
  // element.
  if (const auto ppr = first_child(element, "tblPr")) {
    const auto at = static_cast<std::size_t>(ppr->data() - element.data());
    el.ppr = Span{at, at + ppr->size()};
  }
  return el;
}

// Works out the spacing in layers, later ones winning: document defaults, the styles from the base
// to the paragraph's own, the paragraph's pPr, then the first run's rPr. `xml` must be the text
// that the spans of `el` count from, so this has to run before El::shift.
void block_spacing(El& el, const Styles& styles, std::string_view xml) {
  model::Document layout = styles.layout;
  Overrides flags;
  std::optional<std::string> id;
  if (el.ppr) {
    Lexer lexer(el.ppr->of(xml));
    while (auto tok = lexer.next())
      if (tok->is_open() && xml::local(tok->name) == "pStyle")
        if (auto v = read_val(tok->attr_text)) {
          id = std::move(v);
          break;
        }
  }
  std::vector<const Style*> chain;
  if (!styles.map.empty() && id) {
    std::optional<std::string> at = id;
    // The bound ends a basedOn loop. The pointers stay valid because the map is not changed here.
    while (at && chain.size() < 8) {
      const auto it = styles.map.find(*at);
      if (it == styles.map.end()) break;
      chain.push_back(&it->second);
      at = it->second.based_on;
    }
  }
  // The chain was collected from the paragraph's own style up to its base, so it is applied
  // backwards. With 10 pt after in the base and 6 pt in the own style, 6 pt remains.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->ppr) apply_paragraph_spacing(*(*it)->ppr, layout, &flags);
    if ((*it)->rpr) apply_character_spacing(*(*it)->rpr, layout, &flags);
  }
  if (el.ppr) apply_paragraph_spacing(el.ppr->of(xml), layout, &flags);
  if (el.rpr) apply_character_spacing(el.rpr->of(xml), layout, &flags);
  model::Block& b = el.block;
  b.line_spacing = layout.line_spacing;
  b.paragraph_before = layout.paragraph_before;
  b.paragraph_after = layout.paragraph_after;
  b.character_spacing = layout.character_spacing;
  // A flag is set when a style or the paragraph itself gave the value, not when it comes from the
  // document defaults.
  b.line_override = flags.line;
  b.before_override = flags.before;
  b.after_override = flags.after;
  b.character_override = flags.character;
}

// Margins are in twips, 1440 to the inch; a missing or unreadable one counts as one inch.
double twips_attr(const std::map<std::string, std::string>& attrs, const char* name) {
  const auto it = attrs.find(name);
  if (it == attrs.end()) return 1440;
  const auto v = parse_double(it->second);
  return v && std::isfinite(*v) ? *v : 1440;  // "inf" and "nan" are no measure
}

}  // namespace

// The result is a view into `fragment`; paragraph() and table() rely on that when they turn its
// address into an offset.
std::optional<std::string_view> first_child(std::string_view fragment, std::string_view name) {
  const auto all = children(fragment, name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

// Unlike first_child this finds the element at any depth, the fragment's outermost element
// included.
std::optional<std::string_view> element_named(std::string_view fragment, std::string_view name) {
  Lexer lexer(fragment);
  while (auto tok = lexer.next())
    if (tok->is_open() && xml::local(tok->name) == name) {
      const std::size_t end = xml::end_of(fragment, *tok);
      return fragment.substr(tok->start, end - tok->start);
    }
  return std::nullopt;
}

// The paragraph and the character settings both use an element named spacing, with different
// attributes: line, before and after in the one, val in the other. That is why there are two
// functions to apply it.
std::optional<std::map<std::string, std::string>> spacing_attrs(std::string_view fragment) {
  Lexer lexer(fragment);
  while (auto tok = lexer.next()) {
    if (!tok->is_open() || xml::local(tok->name) != "spacing") continue;
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : xml::attrs(tok->attr_text)) out[std::string(xml::local(k))] = v;
    return out;
  }
  return std::nullopt;
}

// Only the attributes that are present and read as numbers change the layout; the others keep the
// value of the layer below, which block_spacing depends on.
void apply_paragraph_spacing(std::string_view fragment, model::Document& layout,
                             Overrides* overrides) {
  const auto attrs = spacing_attrs(fragment);
  if (!attrs) return;
  const auto number = [&](const char* name) -> std::optional<double> {
    const auto it = attrs->find(name);
    return it == attrs->end() ? std::nullopt : parse_double(it->second);
  };
  if (const auto v = number("line")) {
    // 240 is single spacing, so 360 gives 1.5.
    layout.line_spacing = *v / 240;
    if (overrides) overrides->line = true;
  }
  if (const auto v = number("before")) {
    // The distances are in twentieths of a point: 120 gives 6 pt.
    layout.paragraph_before = *v / 20;
    if (overrides) overrides->before = true;
  }
  if (const auto v = number("after")) {
    layout.paragraph_after = *v / 20;
    if (overrides) overrides->after = true;
  }
}

void apply_character_spacing(std::string_view fragment, model::Document& layout,
                             Overrides* overrides) {
  const auto attrs = spacing_attrs(fragment);
  if (!attrs) return;
  const auto it = attrs->find("val");
  if (it == attrs->end()) return;
  if (const auto v = parse_double(it->second)) {
    layout.character_spacing = *v / 20;
    if (overrides) overrides->character = true;
  }
}

// Moves the property spans from offsets in the element to offsets in the document's text. It must
// run once per element; `span` and `gap` are set in document offsets from the start.
void El::shift(std::size_t by) {
  if (ppr) *ppr = Span{ppr->start + by, ppr->end + by};
  if (rpr) *rpr = Span{rpr->start + by, rpr->end + by};
}

// A level without a format of its own uses that of level 0. A list that cannot be resolved counts
// as a bullet list, and a format other than "bullet" counts as numbered.
bool Lists::is_bullet(std::string_view num_id, std::uint8_t level) const {
  const auto num = nums.find(std::string(num_id));
  if (num == nums.end()) return true;
  auto f = formats.find({num->second, level});
  if (f == formats.end()) f = formats.find({num->second, 0});
  if (f == formats.end()) return true;
  return f->second == "bullet";
}

// The package's root relationships name the main part; without one the usual path is taken.
std::string main_part(const package::Package& p) {
  const auto top = package::relationships_of(p, "");
  if (const Relationship* r = package::first_of_type(top, "/officeDocument"))
    return package::resolve("", r->target);
  return "word/document.xml";
}

// Needs `path` to be set, since both parts are found through the main part's relationships and
// their targets are resolved against it. A relationship whose part has no text still leaves its
// path recorded.
void Doc::read_styles_and_lists() {
  const package::Package& p = package;
  const auto rels = package::relationships_of(p, path);
  std::optional<std::string> styles_path;
  std::string styles_xml;
  if (const Relationship* r = package::first_of_type(rels, "/styles")) {
    styles_path = package::resolve(path, r->target);
    if (const auto t = p.text_opt(*styles_path)) styles_xml = std::string(*t);
  }
  styles = read_styles(std::move(styles_xml), std::move(styles_path));
  if (const Relationship* r = package::first_of_type(rels, "/numbering")) {
    lists.path = package::resolve(path, r->target);
    if (const auto t = p.text_opt(*lists.path)) lists.xml = std::string(*t);
  }
  read_numbering(lists);
}

// Styles and lists must have been read before. The spans of the result count from the start of
// `element`; a caller that keeps them has to shift them.
El Doc::element(std::string_view element, std::string_view name) const {
  El el;
  if (name == "p") {
    el = paragraph(element, styles, lists);
  } else if (name == "tbl") {
    el = table(element, styles, lists);
  } else {
    el.block = model::Block::create(model::BlockKind::other("contents"),
                                    content_text(element, styles, lists));
  }
  block_spacing(el, styles, element);
  return el;
}

// With `most` set, reading stops after that many blocks; `count_rest` then decides whether the
// blocks left are counted in `unread` or the walk simply ends.
Result<Doc> Doc::read(package::Package package, std::optional<std::size_t> most, bool count_rest) {
  Doc doc;
  doc.package = std::move(package);
  const package::Package& p = doc.package;
  doc.path = main_part(p);
  VOK_TRY(p.text(doc.path));  // it is there, and UTF-8
  // The main part's text moves into the doc (the package keeps an empty part in its place,
  // which the writer fills again): one copy of what can be the file's largest part.
  for (auto& part : doc.package.parts)
    if (part.name == doc.path) {
      doc.xml = std::move(part.content);
      // A moved-from string may hold anything, so it is emptied explicitly.
      part.content.clear();
      break;
    }
  doc.read_styles_and_lists();

  const std::string_view xml = doc.xml;
  std::optional<Tok> body;
  Lexer find(xml);
  // A self-closing body is not accepted and ends in the error below.
  while (auto tok = find.next())
    if (tok->is_open() && !tok->self_closing && xml::local(tok->name) == "body") {
      body = tok;
      break;
    }
  if (!body) return std::unexpected(Error::format("the document has no body"));
  doc.body_start = body->end;
  const std::size_t body_close = xml::element_end(xml, body->start);
  // element_end gives the position behind the body's end tag, so the last "</" before it is where
  // that tag begins. Without such a tag after the body's start, the element's end itself is used.
  const std::size_t last_close = xml.substr(0, body_close).rfind("</");
  doc.body_end =
      last_close == std::string_view::npos || last_close < doc.body_start ? body_close : last_close;

  // What the elements cost is held from the package's budget as they are read, three times
  // over (the elements, the model made from them, and the page or the edited copy made from
  // that): a document of millions of small paragraphs is refused, not held in gigabytes.
  const std::uint64_t before = doc.package.budget ? doc.package.budget->held() : 0;
  std::uint64_t cost = 0;
  std::uint64_t charged = 0;
  // The lexer gets the text from its beginning and a start position, so token offsets are offsets
  // in the document and need no correction.
  Lexer walk(xml.substr(0, doc.body_end), doc.body_start);
  while (auto tok = walk.next()) {
    // The budget is asked each time the cost has grown by 1 MiB, not for each paragraph. It is
    // given the whole amount: what was held before plus three times the cost so far.
    if (doc.package.budget && cost - charged >= (1u << 20)) {
      VOK_TRY(doc.package.budget->hold(before + 3 * cost));
      charged = cost;
    }
    if (!tok->is_open()) continue;
    const std::size_t end = xml::end_of(xml, *tok);
    // Skipping each element whole means the walk sees only the direct children of the body.
    walk.skip_to(end);
    const std::string_view element = xml.substr(tok->start, end - tok->start);
    const auto name = xml::local(tok->name);
    if (most && doc.els.size() >= *most) {
      // Past the limit no element is built and no sectPr is recorded.
      if (!count_rest) break;
      if (name == "p" || name == "tbl" || name == "sdt") ++doc.unread;
      continue;
    }
    // Only a sectPr directly in the body is meant here; those inside paragraphs are found by
    // section_margins.
    if (name == "sectPr") doc.sect_pr = Span{tok->start, end};
    if (name != "p" && name != "tbl" && name != "sdt") continue;
    El el = doc.element(element, name);
    el.block.origin = doc.els.size();
    // The gap is the text between the previous block and this one, so elements that make no block,
    // such as bookmarks, are kept in it. Gaps, spans and the tail together follow the body without
    // holes.
    el.gap = Span{doc.els.empty() ? doc.body_start : doc.els.back().span.end, tok->start};
    el.span = Span{tok->start, end};
    // Only now, because doc.element still read the spans against the element's own text.
    el.shift(tok->start);
    cost += sizeof(El) + kElementOverhead + el.block.text.capacity();
    doc.els.push_back(std::move(el));
  }
  const std::size_t tail_end = doc.sect_pr ? doc.sect_pr->start : doc.body_end;
  const std::size_t last = doc.els.empty() ? doc.body_start : doc.els.back().span.end;
  // The tail runs from the last block to the section properties. If these stand before the last
  // block, min makes the tail empty instead of reversed: a start of 500 and a last end of 800 give
  // 500 to 500.
  doc.tail = Span{std::min(tail_end, last), tail_end};
  return doc;
}

namespace {

// The section margins (those read, else every sectPr of the text) and document defaults of
// the model (its blocks are the caller's).
void layout_into(model::Document& d, std::string_view xml, const Styles& styles,
                 const std::optional<std::vector<model::SectionMargins>>& sections);

}  // namespace

// Copies the blocks, so the Doc stays complete.
model::Document Doc::model() const {
  model::Document d;
  d.blocks.reserve(els.size());
  for (const auto& el : els) d.blocks.push_back(el.block);
  d.unread_blocks = unread;
  layout_into(d, xml, styles, margins_read);
  return d;
}

// Moves the blocks out to avoid a second copy; afterwards the Doc's own blocks no longer hold
// their contents.
model::Document Doc::into_model() && {
  model::Document d;
  d.blocks.reserve(els.size());
  for (auto& el : els) d.blocks.push_back(std::move(el.block));
  d.unread_blocks = unread;
  layout_into(d, xml, styles, margins_read);
  return d;
}

// Appends one entry for each sectPr in document order and does not clear `out`. A section without
// a pgMar keeps one inch on each side.
void section_margins(std::string_view xml, std::vector<model::SectionMargins>& out) {
  // One walk for every section: each open sectPr waits for the first pgMar before its end (the
  // end element_end finds: nesting counted, end tag names not compared), so nested or unclosed
  // sections cost one pass, not a scan to the end for each.
  struct Open {
    std::size_t index;  // in `out`
    std::size_t depth;  // the nesting around its start tag
  };
  std::vector<Open> open;
  std::size_t waiting = 0;  // open[waiting..] have no pgMar yet
  std::size_t depth = 0;
  Lexer lexer(xml);
  while (auto tok = lexer.next()) {
    if (tok->is_close()) {
      // A sectPr that starts at depth 2 raises the depth to 3, so the end tag met at depth 3 is
      // its own.
      if (!open.empty() && open.back().depth + 1 == depth) {
        open.pop_back();
        // The section just closed may have been waiting still; the minimum keeps the index within
        // the list.
        waiting = std::min(waiting, open.size());
      }
      if (depth > 0) --depth;
      continue;
    }
    if (!tok->is_open()) continue;
    const auto name = xml::local(tok->name);
    if (name == "sectPr") {
      out.push_back(model::SectionMargins{1, 1, 1, 1});
      // Recorded before the depth is raised below. An index is kept, not a pointer, because `out`
      // may reallocate as it grows. A self-closing sectPr has no content to wait for.
      if (!tok->self_closing) open.push_back(Open{out.size() - 1, depth});
    } else if (name == "pgMar" && waiting < open.size()) {
      std::map<std::string, std::string> attrs;
      for (const auto& [k, v] : xml::attrs(tok->attr_text)) attrs.emplace(xml::local(k), v);
      const model::SectionMargins m{
          twips_attr(attrs, "top") / 1440, twips_attr(attrs, "right") / 1440,
          twips_attr(attrs, "bottom") / 1440, twips_attr(attrs, "left") / 1440};
      // The margins go to each open section that has none yet, and a second pgMar in the same
      // section changes nothing.
      for (; waiting < open.size(); ++waiting) out[open[waiting].index] = m;
    }
    if (!tok->self_closing) ++depth;
  }
}

namespace {

// The blocks do not matter here; margins already read are used as they are, and otherwise the text
// is scanned for them.
void layout_into(model::Document& d, std::string_view xml, const Styles& styles,
                 const std::optional<std::vector<model::SectionMargins>>& sections) {
  if (sections) {
    d.section_margins = *sections;
  } else {
    section_margins(xml, d.section_margins);
  }
  // A document without sections gets one with margins of one inch, which also makes front() below
  // valid.
  if (d.section_margins.empty()) d.section_margins.push_back({1, 1, 1, 1});
  // Each side is judged alone: it has a value if the sections agree within 0.0001 inch. Left
  // margins of 1, 1 and 0.5 give nullopt, while the top can still have a value.
  const auto uniform = [&](double model::SectionMargins::*side) -> std::optional<double> {
    const double first = d.section_margins.front().*side;
    for (const auto& s : d.section_margins)
      if (std::fabs(s.*side - first) >= 0.0001) return std::nullopt;
    return first;
  };
  d.margin_top = uniform(&model::SectionMargins::top);
  d.margin_right = uniform(&model::SectionMargins::right);
  d.margin_bottom = uniform(&model::SectionMargins::bottom);
  d.margin_left = uniform(&model::SectionMargins::left);
  // These are the document defaults; spacing set by styles or paragraphs is on the blocks.
  d.line_spacing = styles.layout.line_spacing;
  d.paragraph_before = styles.layout.paragraph_before;
  d.paragraph_after = styles.layout.paragraph_after;
  d.character_spacing = styles.layout.character_spacing;
}

}  // namespace

}  // namespace vok_files::format::docx
