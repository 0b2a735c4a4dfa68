// HTML pages as plain readable text, without a real HTML parser: a handful of fixed rules
// over the text. `read` gives a page's title, its text with light structure (a line per
// block, "- " before list items, "#" marks before headings) and its links; the smaller
// helpers pull titles and snippets out of search result pages.
//
// Every function is linear in its input: no document tree is built, and positions only
// move forward. Positions are byte positions in UTF-8 text; tag and attribute names are
// compared after ASCII lower-casing, which keeps positions unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The JSON codec and the model types need the complete JSON value type.
#include "vok_core/json/declare.hpp"

namespace vok_net {
class Url;
}

namespace vok_tools::web::html {

// A link of a page: its visible text and its absolute http or https address. JSON:
// {"text", "url"}.
struct Link {
  std::string text;
  std::string url;
  friend bool operator==(const Link&, const Link&) = default;
};
VOK_JSON_CODEC(Link);

struct Page {
  std::string title;
  std::string text;
  std::vector<Link> links;  // in order of first appearance, each address once
};

// The page of an HTML document; links are resolved against `base` (parsed alone without
// one). Links after the first `max_links` distinct ones are not collected (a caller that
// keeps only a few saves resolving the rest).
Page read(std::string_view html, const vok_net::Url* base, std::size_t max_links = SIZE_MAX);

// The visible text of a fragment: tags dropped, character references decoded, white space
// squashed.
std::string strip_tags(std::string_view fragment);

// Replaces character references: a fixed set of names and numeric references to Unicode
// scalar values; anything else stays as written.
std::string decode(std::string_view text);

// The decoded value of attribute `name` (lower case) in a tag text (what stands between
// "<" and ">"); none when the tag has no such attribute.
std::optional<std::string> attr(std::string_view tag, std::string_view name);

// Runs of Unicode white space become one blank; none at either end.
std::string squash(std::string_view text);

// Where the start tag "<name" begins in lower-cased text (the name followed by a tab, line
// break, blank, "/" or ">"); none when there is no such tag.
std::optional<std::size_t> find_tag(std::string_view lowered, std::string_view name);

// Line clean-up of collected page text: each line squashed; empty lines, lines of "-" and
// lines made only of "#" dropped; the rest joined by line feeds.
std::string tidy(std::string_view text);

}  // namespace vok_tools::web::html
