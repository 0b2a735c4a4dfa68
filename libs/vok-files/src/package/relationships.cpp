// The text operations on a package's bookkeeping parts: relationships, content type
// overrides, insertion before a closing tag and the resolution of relationship targets.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "vok_files/package/package.hpp"
#include "vok_files/xml/lexer.hpp"

namespace vok_files::package {

// Prefixes are ignored, document order is kept and repeated ids stay in the list. An element
// without Id or Target is skipped, while a missing Type becomes an empty string, which a search by
// a non-empty suffix passes over.
std::vector<Relationship> relationships(std::string_view rels) {
  std::vector<Relationship> out;
  xml::Lexer lexer(rels);
  while (auto tok = lexer.next()) {
    if (!tok->is_open() || xml::local(tok->name) != "Relationship") continue;
    auto id = xml::attr(tok->attr_text, "Id");
    auto target = xml::attr(tok->attr_text, "Target");
    if (!id || !target) continue;
    out.push_back(Relationship{std::move(*id), xml::attr(tok->attr_text, "Type").value_or(""),
                               std::move(*target)});
  }
  return out;
}

// A relationships part that is absent, still packed, spliced or not UTF-8 also gives an empty
// list, because text_opt drops the error. Callers can't tell those cases from a part without
// relationships.
std::vector<Relationship> relationships_of(const Package& package, std::string_view part) {
  const auto text = package.text_opt(rels_path(part));
  return text ? relationships(*text) : std::vector<Relationship>{};
}

// Matching the end of the type lets one suffix serve several namespace URIs; a leading slash in it
// keeps "/styles" from matching a longer last word. The pointer leads into `rels` and dangles once
// that vector is changed or destroyed.
const Relationship* first_of_type(const std::vector<Relationship>& rels, std::string_view suffix) {
  for (const auto& r : rels)
    if (r.type.ends_with(suffix)) return &r;
  return nullptr;
}

// Gives the lowest free number: with rId1 and rId3 taken it returns rId2. Nothing is reserved, so
// a second call on the same text returns the same id; add the first relationship before asking for
// the next id.
std::string next_rel_id(std::string_view rels) {
  // The ids taken, looked up by hash: a part of many relationships costs a pass over them.
  std::unordered_set<std::string> taken;
  for (auto& r : relationships(rels)) taken.insert(std::move(r.id));
  for (std::size_t n = 1;; ++n) {
    std::string id = fmt::format("rId{}", n);
    if (!taken.contains(id)) return id;
  }
}

// `element` goes in as it stands, so the caller escapes its attribute values. The lexer is needed
// just for a root without a literal closing tag, and nullopt means that no place was found.
std::optional<std::string> add_relationship(std::string_view rels, std::string_view element) {
  if (auto inserted = insert_before_close(rels, "Relationships", element)) return inserted;
  xml::Lexer lexer(rels);
  while (auto tok = lexer.next()) {
    if (!tok->is_open() || xml::local(tok->name) != "Relationships") continue;
    if (!tok->self_closing) break;
    // `end` lies just past "/>", so taking off 2 drops those characters: <Relationships a="b"/>
    // becomes <Relationships a="b">, the element, then </Relationships>. Reusing the token's name
    // keeps a prefix on the closing tag.
    std::string opened(rels.substr(0, tok->end - 2));
    opened += fmt::format(">{}</{}>", element, tok->name);
    opened += rels.substr(tok->end);
    return opened;
  }
  return std::nullopt;
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". An empty part gives "_rels/.rels", the
// relationships of the package itself.
std::string rels_path(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) return fmt::format("_rels/{}.rels", part);
  return fmt::format("{}/_rels/{}.rels", part.substr(0, slash), part.substr(slash + 1));
}

std::string add_override(std::string_view content_types, std::string_view part,
                         std::string_view content_type) {
  const std::string name = xml::escape(fmt::format("/{}", part));
  // An override already there stays untouched, even when its content type differs from the one
  // asked for.
  if (content_types.find(fmt::format("PartName=\"{}\"", name)) != std::string_view::npos)
    return std::string(content_types);
  const std::string element = fmt::format("<Override PartName=\"{}\" ContentType=\"{}\"/>", name,
                                          xml::escape(content_type));
  auto inserted = insert_before_close(content_types, "Types", element);
  return inserted ? std::move(*inserted) : std::string(content_types);
}

std::string remove_override(std::string_view content_types, std::string_view part) {
  const std::string wanted = fmt::format("PartName=\"/{}\"", xml::escape(part));
  const std::size_t at = content_types.find(wanted);
  if (at == std::string_view::npos) return std::string(content_types);
  // The match lies inside the element, so the cut runs from the "<" before it through the "/>"
  // after it.
  const std::size_t lt = content_types.rfind('<', at);
  const std::size_t begin = lt == std::string_view::npos ? at : lt;
  const std::size_t close = content_types.find("/>", at);
  const std::size_t end = close == std::string_view::npos ? content_types.size() : close + 2;
  std::string out(content_types.substr(0, begin));
  out += content_types.substr(end);
  return out;
}

std::optional<std::string> insert_before_close(std::string_view xml, std::string_view tag,
                                               std::string_view insert) {
  // The last match is the one used. It is literal, so a prefixed tag such as </x:Types> is not
  // found and the caller gets nullopt.
  const std::size_t at = xml.rfind(fmt::format("</{}>", tag));
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(xml.size() + insert.size());
  out += xml.substr(0, at);
  out += insert;
  out += xml.substr(at);
  return out;
}

// `base` is a part's name, and its last segment is dropped. From "xl/worksheets/sheet1.xml", the
// target "../media/a.png" pops "worksheets" and gives "xl/media/a.png". A target with a leading
// slash just loses it and is not normalised.
std::string resolve(std::string_view base, std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::vector<std::string_view> segments;
  if (const std::size_t slash = base.rfind('/'); slash != std::string_view::npos) {
    std::string_view dir = base.substr(0, slash);
    for (std::size_t at = 0; at <= dir.size();) {
      // With no slash left, find returns npos; the clamp to the size yields the last segment, and
      // next + 1 then ends the loop.
      const std::size_t next = std::min(dir.find('/', at), dir.size());
      segments.push_back(dir.substr(at, next - at));
      at = next + 1;
    }
  }
  for (std::size_t at = 0; at <= target.size();) {
    const std::size_t next = std::min(target.find('/', at), target.size());
    const std::string_view segment = target.substr(at, next - at);
    at = next + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." beyond the root is dropped, so the result never climbs out of the package.
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (const auto s : segments) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

}  // namespace vok_files::package
