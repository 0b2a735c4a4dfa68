// Cell formats on write: number formats and style records added to the styles part as text,
// the bold header record of new sheets, and the attribute setter of the workbook writers.
#include "vok_files/format/xlsx/styles.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "vok_core/text/ascii.hpp"
#include "vok_files/package/package.hpp"
#include "vok_files/xml/lexer.hpp"

namespace vok_files::format::xlsx {

namespace {

using xml::Lexer;
using xml::Tok;

std::optional<Tok> first_open(std::string_view xml, std::string_view local_name) {
  Lexer lexer(xml);
  while (auto tok = lexer.next())
    if (tok->is_open() && xml::local(tok->name) == local_name) return tok;
  return std::nullopt;
}

// The element's start tag (to its first ">") with `count` set, followed by the rest.
std::string with_count(std::string_view element, std::size_t count) {
  const std::size_t gt = element.find('>');
  const std::size_t tag_end = gt == std::string_view::npos ? element.size() : gt + 1;
  return set_attr(element.substr(0, tag_end), "count", std::to_string(count)) +
         std::string(element.substr(tag_end));
}

// The part text with `inserted` in place of [start, end).
std::string spliced(std::string_view xml, std::size_t start, std::size_t end,
                    std::string_view inserted) {
  std::string out;
  out.reserve(xml.size() + inserted.size());
  out += xml.substr(0, start);
  out += inserted;
  out += xml.substr(end);
  return out;
}

// The text of `xml` with `xf` appended to its cellXfs list (count = `known` + 1), or none.
std::optional<std::string> with_xf(std::string_view xml, std::string_view prefix,
                                   std::string_view xf, std::size_t known) {
  const auto tok = first_open(xml, "cellXfs");
  if (!tok) return std::nullopt;
  const std::size_t end = xml::end_of(xml, *tok);
  const std::string_view element = xml.substr(tok->start, end - tok->start);
  auto inserted = package::insert_before_close(element, fmt::format("{}cellXfs", prefix), xf);
  if (!inserted) return std::nullopt;
  return spliced(xml, tok->start, end, with_count(*inserted, known + 1));
}

// The text of `xml` with a numFmt element added (count = `known` + 1), or none when the part
// has no place for it.
std::optional<std::string> with_num_fmt(std::string_view xml, std::string_view prefix,
                                        std::string_view num_fmt, std::size_t known) {
  if (const auto tok = first_open(xml, "numFmts")) {
    const std::size_t end = xml::end_of(xml, *tok);
    const std::string_view element = xml.substr(tok->start, end - tok->start);
    if (element.ends_with("/>"))
      return spliced(xml, tok->start, end,
                     fmt::format("<{0}numFmts count=\"1\">{1}</{0}numFmts>", prefix, num_fmt));
    auto inserted =
        package::insert_before_close(element, fmt::format("{}numFmts", prefix), num_fmt);
    if (!inserted) return std::nullopt;
    return spliced(xml, tok->start, end, with_count(*inserted, known + 1));
  }
  const auto root = first_open(xml, "styleSheet");
  if (!root || root->self_closing) return std::nullopt;
  return spliced(xml, root->end, root->end,
                 fmt::format("<{0}numFmts count=\"1\">{1}</{0}numFmts>", prefix, num_fmt));
}

std::string zeros(std::uint8_t n) {
  return std::string(n, '0');
}

// A built-in number format id, or the custom code of the format.
std::variant<std::uint32_t, std::string> format_id(model::Fmt fmt) {
  using K = model::Fmt::Kind;
  const std::uint8_t d = fmt.decimals;
  switch (fmt.kind) {
    case K::Date:
      return std::string("yyyy-mm-dd");
    case K::DateTime:
      return std::uint32_t{22};
    case K::Percent:
      if (d == 0) return std::uint32_t{9};
      if (d == 2) return std::uint32_t{10};
      return fmt::format("0.{}%", zeros(d));
    case K::Fixed:
      if (d == 0) return std::uint32_t{1};
      if (d == 2) return std::uint32_t{2};
      return fmt::format("0.{}", zeros(d));
    case K::Thousands:
      if (d == 0) return std::uint32_t{3};
      if (d == 2) return std::uint32_t{4};
      return fmt::format("#,##0.{}", zeros(d));
    case K::General:
      break;
  }
  return std::uint32_t{0};
}

std::string default_xf(std::string_view prefix) {
  return fmt::format("<{}xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>",
                     prefix);
}

}  // namespace

std::string set_attr(std::string_view tag, std::string_view name, std::string_view value) {
  const std::string escaped = xml::escape(value);
  Lexer lexer(tag);
  if (const auto tok = lexer.next(); tok && tok->is_open()) {
    for (const auto& [k, v] : xml::attrs(tok->attr_text)) {
      if (k != name) continue;
      const auto at = static_cast<std::size_t>(v.data() - tag.data());
      return spliced(tag, at, at + v.size(), escaped);
    }
  }
  std::size_t point = tag.ends_with("/>") ? tag.size() - 2 : tag.empty() ? 0 : tag.size() - 1;
  const std::string_view before = vok_core::text::trim_ascii_end(tag.substr(0, point));
  point = before.size();
  return fmt::format("{} {}=\"{}\"{}", before, name, escaped, tag.substr(point));
}

std::optional<std::uint32_t> Styles::style_for(std::optional<std::uint32_t> base, model::Fmt fmt) {
  const model::Fmt base_fmt = base && *base < fmts.size() ? fmts[*base] : model::Fmt::general();
  if (fmt.kind == model::Fmt::Kind::General || fmt == base_fmt || !path) return base;
  const auto wanted = format_id(fmt);
  std::uint32_t id = 0;
  // A new custom code goes into the part before the style record that uses it, and stays there
  // when that record has no place; a part with no place for the code keeps the base, so no
  // record points to a code the part lacks.
  if (const auto* builtin = std::get_if<std::uint32_t>(&wanted)) {
    id = *builtin;
  } else {
    const std::string& text = std::get<std::string>(wanted);
    const auto known = std::ranges::find(num_fmts, text, &decltype(num_fmts)::value_type::second);
    if (known != num_fmts.end()) {
      id = known->first;
    } else {
      id = num_fmts.empty() ? 164 : std::max<std::uint32_t>(163, num_fmts.rbegin()->first) + 1;
      auto added = with_num_fmt(xml, prefix,
                                fmt::format("<{}numFmt numFmtId=\"{}\" formatCode=\"{}\"/>", prefix,
                                            id, xml::escape(text)),
                                num_fmts.size());
      if (!added) return base;
      xml = std::move(*added);
      num_fmts[id] = text;
      changed = true;
    }
  }
  if (const auto it = xf_cache.find({base, id}); it != xf_cache.end()) return it->second;
  std::string record = base && *base < xfs.size() ? xfs[*base]
                       : !xfs.empty()             ? xfs.front()
                                                  : default_xf(prefix);
  record = set_attr(record, "numFmtId", std::to_string(id));
  record = set_attr(record, "applyNumberFormat", "1");
  auto with_record = with_xf(xml, prefix, record, xfs.size());
  if (!with_record) return std::nullopt;
  xml = std::move(*with_record);
  xfs.push_back(std::move(record));
  fmts.push_back(fmt);
  changed = true;
  const auto index = static_cast<std::uint32_t>(xfs.size() - 1);
  xf_cache[{base, id}] = index;
  return index;
}

std::optional<std::uint32_t> Styles::header_style() {
  if (header) return *header;
  header = std::optional<std::uint32_t>();
  const auto fonts_tok = first_open(xml, "fonts");
  if (!fonts_tok) return std::nullopt;
  const std::size_t fonts_end = xml::end_of(xml, *fonts_tok);
  const std::string_view fonts =
      std::string_view(xml).substr(fonts_tok->start, fonts_end - fonts_tok->start);
  std::vector<std::string_view> found;
  Lexer lexer(fonts);
  while (auto tok = lexer.next()) {
    if (!tok->is_open() || xml::local(tok->name) != "font") continue;
    const std::size_t end = xml::end_of(fonts, *tok);
    found.push_back(fonts.substr(tok->start, end - tok->start));
    lexer.skip_to(end);
  }
  if (found.empty()) return std::nullopt;
  const std::string bold_tag = fmt::format("<{}b/>", prefix);
  std::optional<std::size_t> bold;
  for (std::size_t k = 0; k < found.size() && !bold; ++k)
    if (found[k].find("<b/>") != std::string_view::npos ||
        found[k].find(bold_tag) != std::string_view::npos)
      bold = k;
  // A new bold font goes into the part before the header record, and stays there when that
  // record has no place.
  if (!bold) {
    const std::string_view first = found.front();
    const std::size_t gt = first.find('>');
    if (gt == std::string_view::npos) return std::nullopt;
    const std::string font =
        first.ends_with("/>")
            ? fmt::format("<{0}font><{0}b/></{0}font>", prefix)
            : fmt::format("{}{}{}", first.substr(0, gt + 1), bold_tag, first.substr(gt + 1));
    auto inserted = package::insert_before_close(fonts, fmt::format("{}fonts", prefix), font);
    if (!inserted) return std::nullopt;
    bold = found.size();
    xml = spliced(xml, fonts_tok->start, fonts_end, with_count(*inserted, found.size() + 1));
    changed = true;
  }
  std::string record = !xfs.empty() ? xfs.front() : default_xf(prefix);
  record = set_attr(record, "fontId", std::to_string(*bold));
  record = set_attr(record, "applyFont", "1");
  auto with_record = with_xf(xml, prefix, record, xfs.size());
  if (!with_record) return std::nullopt;
  xml = std::move(*with_record);
  xfs.push_back(std::move(record));
  fmts.push_back(model::Fmt::general());
  changed = true;
  header = static_cast<std::uint32_t>(xfs.size() - 1);
  return *header;
}

}  // namespace vok_files::format::xlsx
