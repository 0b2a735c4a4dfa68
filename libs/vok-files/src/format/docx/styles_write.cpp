// The surgical text operations of the Word writer: attributes and children of one element,
// the requested spacing in the styles part's document defaults, and new list definitions in
// the numbering part. Only the elements and attributes concerned change; every other byte of
// a part stays.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "format/docx/names.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_files/format/docx/doc.hpp"
#include "vok_files/format/numbers.hpp"

namespace vok_files::format::docx {

namespace {

using xml::Lexer;

// Where a new attribute goes: before the start tag's ">", after stepping back over a "/"
// and white space.
std::size_t attribute_point(std::string_view element) {
  // For "<w:pPr />" the ">" is at 8, and stepping back over the "/" and the space gives 6, the
  // offset just after the name. An element with no ">" yields its whole length.
  std::size_t at = element.find('>');
  if (at == std::string_view::npos) at = element.size();
  while (at > 0 && element[at - 1] == '/') --at;
  while (at > 0 && vok_core::text::is_ascii_white_space(element[at - 1])) --at;
  return at;
}

// Doesn't look for an attribute already there: callers search first, because a name given twice
// makes the XML ill-formed. The value is escaped here, the name is written as it stands.
std::string with_attribute(std::string_view element, std::string_view name,
                           std::string_view value) {
  const std::size_t at = attribute_point(element);
  return fmt::format("{} {}=\"{}\"{}", element.substr(0, at), name, xml::escape(value),
                     element.substr(at));
}

// The first opening tag in document order counts, at whatever depth, and its namespace prefix is
// ignored. The offsets belong to the text passed in, so they must be found again once anything
// before or inside the span has changed.
std::optional<xml::Span> span_named(std::string_view text, std::string_view local_name) {
  Lexer lexer(text);
  while (auto tok = lexer.next())
    if (tok->is_open() && xml::local(tok->name) == local_name)
      return xml::Span{tok->start, xml::end_of(text, *tok)};
  return std::nullopt;
}

// The parent text with the first element of that local name changed by `change`; the element
// is first appended (as `missing`) when the parent has none.
template <class Change>
std::string edit_in(std::string_view parent, std::string_view local_name, std::string_view missing,
                    Change&& change) {
  std::string text(parent);
  auto at = span_named(text, local_name);
  if (!at) {
    // The insertion shifts the text, so the span is looked up afresh. If the element still isn't
    // there, the parent comes back unchanged and `change` is never called.
    text = insert_xml_child(text, missing);
    at = span_named(text, local_name);
    if (!at) return std::string(parent);
  }
  const std::string changed = change(at->of(text));
  text.replace(at->start, at->end - at->start, changed);
  return text;
}

// Halves go away from zero, so 2.5 becomes "3", and the result has no decimal point.
std::string rounded(double x) {
  return fmt::format("{}", static_cast<std::int64_t>(std::round(x)));
}

// "word/document.xml" gives "word"; a path without a slash gives an empty string, which
// set_defaults takes to mean the package root.
std::string folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::optional<std::uint32_t> number_id(std::string_view text) {
  return parse_u32(text);
}

}  // namespace

// Matches the full name, prefix included. An existing value is replaced where it stands, so the
// order of the attributes and the text around them stay; otherwise the attribute is added at the
// end of the start tag.
std::string set_xml_attr(std::string_view element, std::string_view name, std::string_view value) {
  Lexer lexer(element);
  if (const auto tok = lexer.next(); tok && tok->is_open())
    for (const auto& [k, v] : xml::attrs(tok->attr_text)) {
      if (k != name) continue;
      // The value is a view into the buffer of `element`, so the pointer difference is its offset
      // there. This holds only while `element` itself is what was lexed, not a copy.
      const auto at = static_cast<std::size_t>(v.data() - element.data());
      std::string out(element.substr(0, at));
      out += xml::escape(value);
      out += element.substr(at + v.size());
      return out;
    }
  return with_attribute(element, name, value);
}

// An attribute found under another prefix is updated under its own full name instead of gaining a
// twin. `prefix` carries its colon, as in "w:", and is used only when the attribute is new.
std::string set_local_attr(std::string_view element, std::string_view prefix,
                           std::string_view local_name, std::string_view value) {
  Lexer lexer(element);
  if (const auto tok = lexer.next(); tok && tok->is_open())
    for (const auto& [k, v] : xml::attrs(tok->attr_text))
      if (xml::local(k) == local_name) return set_xml_attr(element, k, value);
  return with_attribute(element, fmt::format("{}{}", prefix, local_name), value);
}

// The child becomes the last one. A self-closing element is opened up first: "<w:pPr/>" with
// "<w:spacing/>" turns into "<w:pPr><w:spacing/></w:pPr>".
std::string insert_xml_child(std::string_view element, std::string_view child) {
  const std::string_view trimmed = vok_core::text::trim_ascii_end(element);
  if (trimmed.ends_with("/>")) {
    Lexer lexer(element);
    const auto tok = lexer.next();
    const std::string_view name = tok ? tok->name : std::string_view();
    return fmt::format("{}>{}</{}>{}", trimmed.substr(0, trimmed.size() - 2), child, name,
                       element.substr(trimmed.size()));
  }
  // The last "</" is the element's own end tag, since those of its children come earlier. Without
  // one there is no place for a child and the element is returned as it was.
  const std::size_t close = element.rfind("</");
  if (close == std::string_view::npos) return std::string(element);
  std::string out(element.substr(0, close));
  out += child;
  out += element.substr(close);
  return out;
}

// `request` only says which settings to write; the values come from `document`. The new text goes
// both to `styles.xml` and to the package, so the two stay equal. If docDefaults can't be
// inserted, the function returns before either is changed.
void set_defaults(Styles& styles, const model::Edit::Layout& request,
                  const model::Document& document, package::Package& package,
                  std::string_view main_part) {
  const bool paragraph =
      request.line_spacing || request.paragraph_before || request.paragraph_after;
  const bool character = request.character_spacing.has_value();
  if (!paragraph && !character) return;
  // Read before `styles.path` is filled in below, as it decides whether the part still has to be
  // registered in the package.
  const bool had_part = styles.path.has_value();
  const std::string folder = folder_of(main_part);
  const std::string name = styles.path      ? *styles.path
                           : folder.empty() ? "styles.xml"
                                            : folder + "/styles.xml";
  // The prefix is set together with the new root, because each element built below uses it and
  // must match the namespace declared there.
  if (styles.xml.empty()) {
    styles.prefix = "w:";
    styles.xml =
        fmt::format("{}<w:styles xmlns:w=\"{}\"></w:styles>", kDeclaration, kWordNamespace);
  }
  const std::string& p = styles.prefix;
  std::string text = styles.xml;
  auto defaults = span_named(text, "docDefaults");
  if (!defaults) {
    auto inserted = package::insert_before_close(
        text, fmt::format("{}styles", p), fmt::format("<{0}docDefaults></{0}docDefaults>", p));
    if (!inserted) return;
    text = std::move(*inserted);
    defaults = span_named(text, "docDefaults");
    if (!defaults) return;
  }
  // The edits work on a copy, so `text` doesn't move and the offsets in `defaults` stay valid
  // until the replacement below.
  std::string dd(defaults->of(text));
  if (paragraph) {
    dd = edit_in(
        dd, "pPrDefault", fmt::format("<{0}pPrDefault><{0}pPr/></{0}pPrDefault>", p),
        [&](std::string_view pd) {
          return edit_in(pd, "pPr", fmt::format("<{}pPr/>", p), [&](std::string_view ppr) {
            return edit_in(
                ppr, "spacing", fmt::format("<{}spacing/>", p), [&](std::string_view spacing) {
                  // Paragraph distances are written in twentieths of a point, so 6 becomes "120";
                  // line spacing is written in 240ths of a line, so 1.5 becomes "360".
                  std::string s(spacing);
                  if (request.paragraph_before)
                    s = set_local_attr(s, p, "before", rounded(document.paragraph_before * 20));
                  if (request.paragraph_after)
                    s = set_local_attr(s, p, "after", rounded(document.paragraph_after * 20));
                  if (request.line_spacing) {
                    s = set_local_attr(s, p, "line", rounded(document.line_spacing * 240));
                    // With "auto" Word reads the line value as a multiple of a line. Under a
                    // leftover "exact" the same 360 would mean a fixed height of 18 points.
                    s = set_local_attr(s, p, "lineRule", "auto");
                  }
                  return s;
                });
          });
        });
  }
  if (character) {
    const std::string n = rounded(document.character_spacing * 20);
    dd = edit_in(dd, "rPrDefault", fmt::format("<{0}rPrDefault><{0}rPr/></{0}rPrDefault>", p),
                 [&](std::string_view rd) {
                   return edit_in(rd, "rPr", fmt::format("<{}rPr/>", p), [&](std::string_view rpr) {
                     if (!span_named(rpr, "spacing"))
                       return insert_xml_child(rpr,
                                               fmt::format("<{0}spacing {0}val=\"{1}\"/>", p, n));
                     // The fallback can be empty because the element was just found in the same
                     // text.
                     return edit_in(rpr, "spacing", "", [&](std::string_view spacing) {
                       return set_xml_attr(spacing, fmt::format("{}val", p), n);
                     });
                   });
                 });
  }
  text.replace(defaults->start, defaults->end - defaults->start, dd);
  styles.xml = text;
  package.set(name, std::move(text));
  if (had_part) return;
  styles.path = name;
  const std::string rels_name = package::rels_path(main_part);
  const auto rels_text = package.text_opt(rels_name);
  // A main part without relationships yet starts from the empty relationships text.
  const std::string rels =
      rels_text ? std::string(*rels_text) : std::string(package::kEmptyRelationships);
  // Relationship targets are relative to the folder of the main part, where the new part also
  // lies, so "word/styles.xml" is named "styles.xml".
  const std::string target =
      name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  if (auto inserted = package::insert_before_close(
          rels, "Relationships",
          fmt::format("<Relationship Id=\"{}\" Type=\"{}\" Target=\"{}\"/>",
                      package::next_rel_id(rels), kStylesType, xml::escape(target))))
    package.set(rels_name, std::move(*inserted));
  if (const auto types = package.text_opt("[Content_Types].xml"))
    package.set("[Content_Types].xml", package::add_override(*types, name, kStylesContentType));
}

// Writes an abstract definition plus a num that points to it, and returns the num's id as text.
// `nums` and `formats` are updated only after both insertions succeed, so they never name a list
// that isn't in `xml`.
std::optional<std::string> Lists::add(bool numbered) {
  if (!xml)
    xml = fmt::format("{}<w:numbering xmlns:w=\"{}\"></w:numbering>", kDeclaration, kWordNamespace);
  std::optional<std::uint32_t> top_abstract, top_num;
  const auto raise = [](std::optional<std::uint32_t>& top, std::string_view text) {
    if (const auto n = number_id(text)) top = top ? std::max(*top, *n) : *n;
  };
  for (const auto& [key, _] : formats) raise(top_abstract, key.first);
  // Abstract ids are gathered from both maps, so one known to only one of them still isn't reused.
  // With nums 1 to 0 and 4 to 2, and no higher id in `formats`, the new ids are 3 and 5.
  for (const auto& [num, abstract] : nums) {
    raise(top_abstract, abstract);
    raise(top_num, num);
  }
  // Widened to 64 bits so that adding one to the largest 32-bit id doesn't wrap to 0. Num ids
  // start at 1 because Word takes numId 0 to mean no list.
  const std::uint64_t a = top_abstract ? std::uint64_t{*top_abstract} + 1 : 0;
  const std::uint64_t n = top_num ? std::uint64_t{*top_num} + 1 : 1;
  static constexpr std::string_view kNumbered[] = {"decimal", "lowerLetter", "lowerRoman"};
  static constexpr std::string_view kBullets[] = {"\u2022", "\u25e6", "\u25aa"};
  std::string levels;
  // The three styles repeat over the nine levels: i = 3 is "decimal" again, with the text "%4."
  // and a left indent of 2880.
  for (int i = 0; i < 9; ++i)
    levels += fmt::format(
        "<w:lvl w:ilvl=\"{}\"><w:start w:val=\"1\"/><w:numFmt w:val=\"{}\"/><w:lvlText "
        "w:val=\"{}\"/><w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"{}\" "
        "w:hanging=\"360\"/></w:pPr></w:lvl>",
        i, numbered ? kNumbered[i % 3] : "bullet",
        numbered ? fmt::format("%{}.", i + 1) : std::string(kBullets[i % 3]), 720 * (i + 1));
  const std::string definition = fmt::format(
      "<w:abstractNum w:abstractNumId=\"{}\"><w:multiLevelType w:val=\"hybridMultilevel\"/>{}"
      "</w:abstractNum>",
      a, levels);
  std::string text = *xml;
  // The schema wants every abstractNum before the first num, so the definition goes in front of
  // that, or before the end tag when there is none.
  std::size_t at = text.find("<w:num ");
  if (at == std::string::npos) at = text.rfind("</w:numbering>");
  if (at == std::string::npos) return std::nullopt;
  text.insert(at, definition);
  auto with_num = package::insert_before_close(
      text, "w:numbering",
      fmt::format("<w:num w:numId=\"{}\"><w:abstractNumId w:val=\"{}\"/></w:num>", n, a));
  if (!with_num) return std::nullopt;
  xml = std::move(*with_num);
  nums[std::to_string(n)] = std::to_string(a);
  formats[{std::to_string(a), 0}] = numbered ? "decimal" : "bullet";
  changed = true;
  return std::to_string(n);
}

std::optional<std::string> Lists::num_for(const model::BlockKind& kind,
                                          const std::vector<model::Block>& blocks,
                                          std::size_t index) {
  if (kind.type == model::BlockKind::Type::Numbered) {
    // Adjacent numbered blocks share one list, and a block after anything else gets a new one, so
    // that its count starts again at 1.
    const bool after_numbered =
        index > 0 && blocks[index - 1].kind.type == model::BlockKind::Type::Numbered;
    if (!after_numbered || !numbered) {
      if (auto made = add(true))
        numbered = std::move(made);
      else
        return std::nullopt;
    }
    return numbered;
  }
  // Bullets have no count to restart, so one list serves all of them once chosen.
  if (bullet) return bullet;
  std::optional<std::string> best;
  std::optional<std::uint32_t> best_rank;
  for (const auto& [num, _] : nums) {
    if (!is_bullet(num, 0)) continue;
    const auto rank = number_id(num);
    // Ids are compared as numbers, so 2 wins over 10. One that doesn't parse is kept only until
    // one that does turns up.
    if (!best || (rank && (!best_rank || *rank < *best_rank))) {
      best = num;
      best_rank = rank;
    }
  }
  // If adding fails, `bullet` stays empty and the next bullet block tries again.
  if (!best) best = add(false);
  bullet = best;
  return bullet;
}

}  // namespace vok_files::format::docx
