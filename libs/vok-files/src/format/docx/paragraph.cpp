// One Word paragraph read into a block: its properties, its runs as inline Markdown, and its
// kind from the style chain, the list numbering, the outline level, a typed list marker at
// its start or, for a short bold line in a large font, its look.
#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_files/format/docx/doc.hpp"
#include "vok_files/format/numbers.hpp"
#include "vok_files/model/markdown.hpp"

namespace vok_files::format::docx {

namespace {

using xml::Lexer;

std::optional<std::string> val_of(std::string_view attr_text) {
  for (const auto& [k, v] : xml::attrs(attr_text))
    if (xml::local(k) == "val") return xml::unescape(v).str();
  return std::nullopt;
}

// Values above 255 are refused rather than cut down: 256 would otherwise wrap to level 0.
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  const auto n = parse_u32(text);
  if (!n || *n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*n);
}

// What the paragraph's own pPr states: the style and list ids, the list level (0 when absent) and
// the outline level, which counts from 0.
struct Props {
  std::optional<std::string> style, list;
  std::uint8_t level = 0;
  std::optional<std::uint8_t> outline;
};

Props props_of(std::string_view ppr) {
  Props p;
  Lexer lexer(ppr);
  while (auto tok = lexer.next()) {
    if (!tok->is_open()) continue;
    const auto n = xml::local(tok->name);
    // This rPr describes the paragraph mark. In the schema's order it comes after the elements
    // read here, so the walk can end.
    if (n == "rPr") break;
    if (n == "pStyle") {
      p.style = val_of(tok->attr_text);
    } else if (n == "numId") {
      p.list = val_of(tok->attr_text);
    } else if (n == "ilvl") {
      const auto v = val_of(tok->attr_text);
      p.level = v ? parse_u8(*v).value_or(0) : 0;
    } else if (n == "outlineLvl") {
      const auto v = val_of(tok->attr_text);
      p.outline = v ? parse_u8(*v) : std::nullopt;
    }
  }
  return p;
}

// Heading levels run from 1 to 6: a style named "heading 9" gives 6 and "heading 0" gives 1.
std::uint8_t clamp_level(unsigned n) {
  return static_cast<std::uint8_t>(n < 1 ? 1 : n > 6 ? 6 : n);
}

// A heading level from the paragraph's style chain (at most 6 styles).
std::optional<std::uint8_t> style_heading(const Styles& styles,
                                          const std::optional<std::string>& id) {
  // Each style is asked for its name, then its outline level, and only then for its parent, so the
  // nearest style wins. The bound also ends a basedOn loop. read_styles lower-cased the names,
  // which is why "Heading 2" matches.
  std::optional<std::string> at = id;
  for (int examined = 0; at && examined < 6; ++examined) {
    const auto it = styles.map.find(*at);
    if (it == styles.map.end()) break;
    const Style& s = it->second;
    if (s.name.size() > 7 && s.name.starts_with("heading ")) {
      const auto n = parse_u8(vok_core::text::trim_white_space(std::string_view(s.name).substr(8)));
      if (n) return clamp_level(*n);
    }
    if (s.name == "title") return 1;
    // Outline level 0 is heading 1 and 5 is heading 6. From 6 up the style counts as no heading
    // and the parent is asked.
    if (s.outline && *s.outline < 6) return static_cast<std::uint8_t>(*s.outline + 1);
    at = s.based_on;
  }
  return std::nullopt;
}

// A typed list marker at the start of a paragraph's text: (prefix length, numbered).
std::optional<std::pair<std::size_t, bool>> typed_marker(std::string_view text) {
  // The returned length is in bytes and covers the blanks before the marker, the marker and the
  // blanks after it: "  3) Item" gives 5, numbered.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i >= text.size()) return std::nullopt;
  bool numbered = false;
  std::size_t after = i;
  static constexpr std::string_view kMarks[] = {"\u2022", "\u25e6", "\u25aa",
                                                "\u2023", "\u00b7", "\u2013"};
  for (const auto mark : kMarks)
    if (text.substr(i).starts_with(mark)) after = i + mark.size();
  if (after == i) {
    // A fourth digit is read only to be refused, so a line that starts with "2024. " stays a
    // paragraph.
    std::size_t d = i;
    while (d < text.size() && d - i < 4 && text[d] >= '0' && text[d] <= '9') ++d;
    if (d == i || d - i > 3 || d >= text.size() || (text[d] != '.' && text[d] != ')'))
      return std::nullopt;
    after = d + 1;
    numbered = true;
  }
  std::size_t blanks = after;
  while (blanks < text.size() && (text[blanks] == ' ' || text[blanks] == '\t')) ++blanks;
  // Without a blank behind it the mark is ordinary text, as in "3.5 m".
  if (blanks == after) return std::nullopt;
  if (vok_core::text::trim_white_space(text.substr(blanks)).empty()) return std::nullopt;
  return std::pair{blanks, numbered};
}

}  // namespace

// A toggle element that is present without a val attribute is on; a bare b element means bold.
bool on(std::string_view attr_text) {
  for (const auto& [k, v] : xml::attrs(attr_text)) {
    if (xml::local(k) != "val") continue;
    const xml::Unescaped value = xml::unescape(v);
    return !(value == "0" || value == "off" || value == "none" || value == "false");
  }
  return true;
}

// The spans set here count from the start of `element`; Doc::read shifts them to the document's
// text later. The properties are read first, then the runs, and the kind is chosen last because
// some rules need the text and its look.
El paragraph(std::string_view element, const Styles& styles, const Lists& lists) {
  El el;
  const auto place = [&](std::string_view part) {
    const auto at = static_cast<std::size_t>(part.data() - element.data());
    return Span{at, at + part.size()};
  };
  if (const auto ppr = first_child(element, "pPr")) el.ppr = place(*ppr);
  const Props props = el.ppr ? props_of(el.ppr->of(element)) : Props{};

  std::vector<model::Run> runs;
  // pPr is counted, not flagged, because a tracked change can hold an older pPr inside the current
  // one; a flag would be cleared at the inner end tag.
  std::size_t ppr_depth = 0, t_depth = 0;
  bool in_rpr = false, bold = false, italic = false, picture = false;
  const auto add = [&](std::string text) {
    runs.push_back(model::Run{std::move(text), bold, italic});
  };
  Lexer lexer(element);
  while (auto tok = lexer.next()) {
    const auto n = tok->is_text() ? std::string_view() : xml::local(tok->name);
    if (tok->is_text()) {
      // Only text inside a t element counts, which leaves out deleted text, field codes and the
      // white space between tags.
      if (t_depth > 0) add(xml::unescape(tok->text).str());
    } else if (tok->is_close()) {
      if (n == "pPr" && ppr_depth > 0) --ppr_depth;
      if (n == "rPr") in_rpr = false;
      if (n == "t" && t_depth > 0) --t_depth;
    } else if (n == "pPr") {
      if (!tok->self_closing) ++ppr_depth;
    } else if (n == "rPr") {
      if (ppr_depth > 0) continue;
      // The first run properties outside pPr stand for the whole paragraph: the font size rule
      // below and block_spacing read them.
      if (!el.rpr) {
        const std::size_t end = xml::end_of(element, *tok);
        el.rpr = Span{tok->start, end};
      }
      // A self-closing rPr has no end tag to reset the flag.
      in_rpr = !tok->self_closing;
    } else if (n == "r") {
      // Formatting does not carry over from one run to the next.
      bold = italic = false;
    } else if (n == "b") {
      if (in_rpr) bold = on(tok->attr_text);
    } else if (n == "i") {
      if (in_rpr) italic = on(tok->attr_text);
    } else if (n == "t") {
      if (ppr_depth == 0 && !tok->self_closing) ++t_depth;
    } else if (n == "tab") {
      // Inside pPr a tab element defines a tab stop and is no character.
      if (ppr_depth == 0 && !in_rpr) add("\t");
    } else if (n == "br" || n == "cr") {
      if (ppr_depth > 0) continue;
      // Page and column breaks add no text; a break without a type is a line break.
      const auto type = xml::attr(tok->attr_text, "w:type");
      if (!type || *type == "textWrapping") add("\n");
    } else if (n == "drawing" || n == "pict" || n == "object") {
      picture = true;
    }
  }
  // Neighbouring runs of the same look are joined, so a bold word stored in several runs reaches
  // runs_markdown as one.
  std::vector<model::Run> merged;
  for (auto& r : runs) {
    if (!merged.empty() && merged.back().bold == r.bold && merged.back().italic == r.italic) {
      merged.back().text += r.text;
    } else {
      merged.push_back(std::move(r));
    }
  }
  const std::string markdown = model::runs_markdown(merged);
  std::string plain;
  bool any = false, all_bold = true;
  for (const auto& r : merged) {
    plain += r.text;
    // Blank runs have no say in whether the paragraph is bold, and `any` keeps a paragraph without
    // text from counting as bold.
    if (vok_core::text::trim_white_space(r.text).empty()) continue;
    any = true;
    all_bold = all_bold && r.bold;
  }
  all_bold = any && all_bold;
  const std::string plain_trimmed(vok_core::text::trim_white_space(plain));

  model::BlockKind kind = model::BlockKind::paragraph();
  bool heading_rule = false;
  // The first rule that fits wins: a picture without text, a heading style, then the list rules. A
  // picture in a heading style is therefore still an image.
  if (vok_core::text::trim_white_space(markdown).empty() && picture) {
    kind = model::BlockKind::other("image");
  } else if (const auto level = style_heading(styles, props.style)) {
    kind = model::BlockKind::heading(*level);
    heading_rule = true;
  } else if (!props.list || *props.list == "0") {
    // A numId of 0 means that numbering is switched off, so it is treated like no list. The list
    // style names are matched on the paragraph's own style, not on its parents.
    const auto own = props.style ? styles.map.find(*props.style) : styles.map.end();
    if (own != styles.map.end() && own->second.name.starts_with("list bullet")) {
      kind = model::BlockKind::bullet(0);
    } else if (own != styles.map.end() && own->second.name.starts_with("list number")) {
      kind = model::BlockKind::numbered(0);
    } else if (props.outline && *props.outline < 6) {
      kind = model::BlockKind::heading(static_cast<std::uint8_t>(*props.outline + 1));
      heading_rule = true;
    }
  } else {
    kind = lists.is_bullet(*props.list, props.level) ? model::BlockKind::bullet(props.level)
                                                     : model::BlockKind::numbered(props.level);
  }

  std::string text = markdown;
  // A heading that is bold throughout takes the plain text, so the bold marks do not end up in it.
  if (heading_rule && all_bold) {
    text = plain_trimmed;
  } else if (kind.type == model::BlockKind::Type::Paragraph) {
    if (const auto marker = typed_marker(markdown)) {
      // The typed marker leaves the text but is kept in the prefix, which content_text puts back
      // in front.
      el.prefix = markdown.substr(0, marker->first);
      text = markdown.substr(marker->first);
      kind = marker->second ? model::BlockKind::numbered(0) : model::BlockKind::bullet(0);
    } else if (all_bold && el.rpr && vok_core::text::scalar_count(markdown) <= 150) {
      std::optional<std::uint32_t> size;
      Lexer r(el.rpr->of(element));
      while (auto tok = r.next()) {
        if (!tok->is_open() || xml::local(tok->name) != "sz") continue;
        for (const auto& [k, v] : xml::attrs(tok->attr_text))
          if (xml::local(k) == "val") {
            size = parse_u32(v);
            // This leaves only the attribute loop; the check after it ends the walk. A size that
            // does not read lets the search go on.
            break;
          }
        if (size) break;
      }
      // Sizes are in half points: 28 is 14 pt and gives level 3, 32 gives level 2, and 40 or more
      // gives level 1.
      if (size && *size >= 28) {
        kind = model::BlockKind::heading(*size >= 40 ? 1 : *size >= 32 ? 2 : 3);
        text = plain_trimmed;
      }
    }
  }
  el.block = model::Block::create(std::move(kind), std::move(text));
  return el;
}

// Joins the paragraphs at any depth of the fragment with line breaks, for table cells and content
// controls. An empty paragraph with an end tag still adds its line break unless it is the first; a
// self-closing one adds nothing.
std::string content_text(std::string_view fragment, const Styles& styles, const Lists& lists) {
  std::string out;
  bool first = true;
  Lexer lexer(fragment);
  while (auto tok = lexer.next()) {
    if (!tok->is_open() || tok->self_closing || xml::local(tok->name) != "p") continue;
    const std::size_t end = xml::element_end(fragment, tok->start);
    const El el = paragraph(fragment.substr(tok->start, end - tok->start), styles, lists);
    if (!first) out += '\n';
    first = false;
    out += el.prefix.value_or("");
    out += el.block.text;
    // Skipping to the end keeps paragraphs nested in this one, as in a text box, from being added
    // a second time.
    lexer.skip_to(end);
  }
  return out;
}

}  // namespace vok_files::format::docx
