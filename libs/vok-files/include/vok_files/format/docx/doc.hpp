// A Word document read for the model and for writing back into its own package. `Doc::read`
// finds the main part through the package relationships, reads the paragraph styles and the
// list numbering, and walks the body: every paragraph, table and content control at body
// level becomes an `El` with its model block and the byte spans of the element and of the
// text before it, so the writer (write.cpp) copies every element whose block did not change
// byte for byte and keeps everything between elements (bookmarks, elements the model does
// not show) where it was.
//
// Elements are recognised by local name, so any namespace prefix is accepted. Nothing here
// fails except a missing or unreadable main part and a main part without a body: missing
// relationships, styles or numbering read as none, and values that do not parse take the
// defaults given at each rule. Offsets are into `Doc::xml` as read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_files/error.hpp"
#include "vok_files/model/content.hpp"
#include "vok_files/model/edit.hpp"
#include "vok_files/package/package.hpp"
#include "vok_files/xml/lexer.hpp"

namespace vok_files::format::docx {

using Span = xml::Span;

// The blocks a viewing read models; the block elements after them are counted, not read (the
// page and listing of a document of millions of paragraphs stay bounded).
inline constexpr std::size_t kViewBlocks = 20000;
// A table is written with every row as wide as its widest (short rows padded with empty
// cells): one whose rows times columns pass this is refused, so a few wide rows among many
// short ones cannot make the written part grow with their product.
inline constexpr std::uint64_t kTableCells = 500'000;
// The parts a view unpacks whole: those that declare at most this much (the main part beyond
// it is read as a stream).
inline constexpr std::uint64_t kViewReadsWhole = 4ull << 20;

// A paragraph style: its lower-cased name ("heading 1"), what it is based on, its direct pPr
// and rPr children, and an outline level found anywhere inside it.
struct Style {
  std::string name;
  std::optional<std::string> based_on;
  std::optional<std::string> ppr, rpr;
  std::optional<std::uint8_t> outline;
};

struct Styles {
  // The document defaults: a document without blocks, margins 1 inch, line spacing 1.15,
  // 0 points before and 8 after, no character spacing, changed by the part's docDefaults.
  model::Document layout;
  std::string prefix = "w:";         // of the styles part's root ("w:" when there is none)
  std::string xml;                   // the styles part; empty when there is none
  std::optional<std::string> path;   // named by the main part's relationships
  std::map<std::string, Style> map;  // paragraph styles by id
};

struct Lists {
  std::optional<std::string> path;  // the numbering part's name
  std::optional<std::string> xml;   // its text, when it reads
  // The numIds of the bullet and numbered definitions writing added.
  std::optional<std::string> bullet, numbered;
  std::map<std::string, std::string> nums;                              // numId -> abstractNumId
  std::map<std::pair<std::string, std::uint8_t>, std::string> formats;  // -> numFmt value
  bool changed = false;  // the numbering part must be written back

  // True for a bullet list: no definitions, an unknown numId, no format at the level or at
  // level 0, or the format "bullet".
  bool is_bullet(std::string_view num_id, std::uint8_t level) const;
  // A new list definition (write.cpp); its numId, or none when the part has no place for it.
  std::optional<std::string> add(bool numbered);
  // The numId a written list item uses (write.cpp).
  std::optional<std::string> num_for(const model::BlockKind& kind,
                                     const std::vector<model::Block>& blocks, std::size_t index);
};

// One block element of the body. Its properties are places in the main part's text (in the
// element's text as `paragraph` reads it), not copies.
struct El {
  model::Block block;                 // origin: this element's index
  std::optional<Span> ppr;            // a paragraph's pPr, a table's tblPr
  std::optional<Span> rpr;            // the first run's rPr outside pPr
  std::optional<std::string> prefix;  // a typed list marker cut from the text, blanks included
  Span gap;                           // from the previous element's end to this one's start
  Span span;                          // the element

  // Moves the property spans on by `by` (from the element's text to the part's).
  void shift(std::size_t by);
};

struct Doc {
  package::Package package;
  std::string path;  // the main part
  std::string xml;   // the main part's text
  Styles styles;
  Lists lists;
  std::vector<El> els;
  std::optional<Span> sect_pr;  // the body-level sectPr (the last one)
  std::size_t body_start = 0;   // just after the body's start tag
  std::size_t body_end = 0;     // at the body's closing tag
  Span tail;                    // from the last element to sect_pr (or the body's end)

  // The block elements past `most` that a bounded read did not take (counted only when
  // `count_rest`): the writer copies them with the body's end, as written.
  std::uint64_t unread = 0;
  // The margins of every section, when a view read them as it went (it keeps no text).
  std::optional<std::vector<model::SectionMargins>> margins_read;

  // Error::Format "the file has no {}", "{} is not UTF-8", "the document has no body".
  // `most`: at most that many block elements become elements; the rest of the body is left as
  // written (an edit that names no block past them) and, with `count_rest`, counted.
  static Result<Doc> read(package::Package package, std::optional<std::size_t> most = std::nullopt,
                          bool count_rest = false);
  // A view's read (view.cpp): the first kViewBlocks blocks and the count of the rest, with the
  // package read by `Package::read` from `bytes` with a `leave_over`; a main part it left
  // packed is read as a stream and never held (the doc then has no text and cannot be
  // written). Errors as `read`'s.
  static Result<Doc> view(package::Package package, std::string_view bytes);
  // The model: the elements' blocks, the section margins and the document defaults.
  model::Document model() const;
  // The same, moving the blocks out of the elements (a view's, which writes nothing).
  model::Document into_model() &&;

  // The new file (write.cpp; it takes the main part's text over, so it is called once):
  // every element whose block did not change copied as read, the rest rendered anew; requested
  // margins into the section properties, requested spacing into the styles' defaults, new list
  // definitions into the numbering part.
  Result<std::string> write(const model::Document& document, const model::Edit::Layout& request);
  // The WordprocessingML of one block, with the paragraph and run properties it keeps.
  // The styles (and document defaults) and the list numbering the main part's relationships
  // name.
  void read_styles_and_lists();
  // One block element ("p", "tbl" or "sdt") read with its spacing; its property spans are in
  // `element`.
  El element(std::string_view element, std::string_view name) const;

  std::string render(const model::Block& block, const std::optional<std::string>& kept_ppr,
                     const std::optional<std::string>& kept_rpr,
                     const std::vector<model::Block>& blocks, std::size_t index);
};

// The main part's name, as the package's relationships give it ("word/document.xml").
std::string main_part(const package::Package& package);
// The margins of every sectPr element of a text, in order, appended.
void section_margins(std::string_view xml, std::vector<model::SectionMargins>& out);
// What one block element costs a read beyond its text, as the budget counts it.
inline constexpr std::uint64_t kElementOverhead = 256;

// The first direct child of that local name of the fragment's first element.
std::optional<std::string_view> first_child(std::string_view fragment, std::string_view name);
// The first element of that local name at any depth, the fragment's own first included.
std::optional<std::string_view> element_named(std::string_view fragment, std::string_view name);
// The attributes of the fragment's first spacing element by local name (raw values).
std::optional<std::map<std::string, std::string>> spacing_attrs(std::string_view fragment);

// Which of a block's four spacing values were set by direct formatting or a named style.
struct Overrides {
  bool line = false, before = false, after = false, character = false;
};
// line (240ths of a line), before and after (twentieths of a point) of the first spacing.
void apply_paragraph_spacing(std::string_view fragment, model::Document& layout,
                             Overrides* overrides = nullptr);
// val (twentieths of a point) of the first spacing.
void apply_character_spacing(std::string_view fragment, model::Document& layout,
                             Overrides* overrides = nullptr);

// One paragraph element read (paragraph.cpp): its block (kind, inline Markdown text), pPr,
// first run's rPr (spans in `element`) and typed list marker; gap and span are left unset.
El paragraph(std::string_view element, const Styles& styles, const Lists& lists);
// The text of every paragraph inside a fragment, one line each (a marker kept in front).
std::string content_text(std::string_view fragment, const Styles& styles, const Lists& lists);
// An on/off property such as b or i: off for val "0", "off", "none", "false", else on.
bool on(std::string_view attr_text);

// The element with attribute `name` (qualified) set to `value` (escaped) in its start tag.
std::string set_xml_attr(std::string_view element, std::string_view name, std::string_view value);
// The same for the attribute of that local name whatever its prefix (new: prefix + local).
std::string set_local_attr(std::string_view element, std::string_view prefix,
                           std::string_view local_name, std::string_view value);
// The element with `child` appended as its last child (an empty-element tag is opened).
std::string insert_xml_child(std::string_view element, std::string_view child);
// Writes the requested spacing into the styles part's document defaults, making the part
// (and its relationship and content type) when the document has none.
void set_defaults(Styles& styles, const model::Edit::Layout& request,
                  const model::Document& document, package::Package& package,
                  std::string_view main_part);
// The run elements of inline Markdown over base run properties (the inside of an rPr).
std::string runs(std::string_view prefix, std::string_view text, std::string_view base);
// The prefix with its colon of the first start tag of that local name, "w:" when none.
std::string prefix_for(std::string_view xml, std::string_view local_name);

}  // namespace vok_files::format::docx
