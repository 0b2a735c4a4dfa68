// Reading the HTML subset into a fragment, and the fragment's insert operations and command.
#include "vok_design/html_import/html_import.hpp"

#include <set>

#include "html_import/html_tokenizer.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_design/components/resolve.hpp"

namespace vok_design::html_import {

namespace {

using detail::HtmlToken;

// The limits are inclusive: parse_html accepts exactly 1'048'576 bytes, and start_tag takes a tag
// while 47 are open but refuses one while 48 are.
constexpr std::size_t kMostHtmlBytes = 1'048'576;
// Counts whatever the tokenizer emits, so comments and the closing end_of_input token use up the
// budget along with tags and text.
constexpr std::size_t kMostTokens = 4096;
constexpr std::size_t kMostOpenTags = 48;
constexpr std::size_t kMostElements = 512;
constexpr std::size_t kMostStyleBytes = 4096;

constexpr std::string_view kFlexWarning = "Flex items do not shrink when content overflows.";
constexpr std::string_view kSpanWarning = "Inline spans are merged into their surrounding text.";
constexpr std::string_view kParagraphWarning = "Paragraph default margins are not imported.";
constexpr std::string_view kSpacesWarning =
    "Spaces at wrapped line breaks may differ from the source.";
constexpr std::string_view kNesting = "Unsupported HTML element or nesting";

// Keeps the first 4097 tokens and drops the rest, so the walk knows the limit was passed
// without holding more.
class Sink final : public detail::HtmlTokenSink {
 public:
  void process_token(HtmlToken token) override {
    if (tokens.size() <= kMostTokens) tokens.push_back(std::move(token));
  }
  std::vector<HtmlToken> tokens;
};

// Tab, line feed and carriage return are the sole control characters let through. Form feed, NUL,
// DEL and the range 0x80 to 0x9F are refused before tokenizing starts.
bool allowed_character(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7F) || c > 0x9F;
}

// Works on single bytes of UTF-8, since these ASCII values never occur inside a multi-byte
// sequence. A no-break space is therefore kept. Form feed belongs here although raw ones are
// refused, because "&#12;" still decodes to one.
bool collapsible(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// A tag awaiting its end tag. `target` is the index in `elements_` that receives its content. A
// merged span made no element, so it repeats the target of the tag around it, which is empty at
// top level.
struct OpenTag {
  std::string name;
  std::optional<std::size_t> target;
};

// Turns the token stream into a flat element list in document order. Parents are appended before
// their children and refer to them by index, so the last element is also the latest content, which
// is what trim and text look at. The first failure ends the import.
class Walk {
 public:
  Status token(const HtmlToken& t) {
    switch (t.kind) {
      case HtmlToken::Kind::doctype:
      case HtmlToken::Kind::nul:
      case HtmlToken::Kind::parse_error:
        // The tokenizer recovers from malformed markup and goes on, but the import does not: one
        // parse_error token rejects the whole fragment.
        return fail("Unsupported or invalid HTML content");
      case HtmlToken::Kind::comment:
        return {};
      case HtmlToken::Kind::start_tag:
        return start_tag(t);
      case HtmlToken::Kind::end_tag:
        return end_tag(t);
      case HtmlToken::Kind::text:
        return text(t.data);
      case HtmlToken::Kind::end_of_input:
        // Top-level text has no closing tag to trim it, so the end of input does. Tags still open
        // at this point are caught by finish.
        trim(std::nullopt);
        return {};
    }
    return {};
  }

  // Consumes the walk after its last token. An input of nothing but white space or comments fails
  // here, while "<p></p>" passes because it makes a container. The hash and the stored text use
  // the bytes as given, before newline normalisation or reference decoding.
  Result<HtmlFragment> finish(std::string_view bytes) && {
    if (!open_.empty() || elements_.empty()) return fail("HTML fragment is incomplete or empty");
    warnings_.insert(std::string(kSpacesWarning));
    HtmlFragment f;
    f.source.sha256 = vok_core::hash::sha256_hex(bytes);
    f.source.text = std::string(bytes);
    f.elements = std::move(elements_);
    f.warnings.assign(warnings_.begin(), warnings_.end());
    return f;
  }

 private:
  std::optional<std::size_t> target() const {
    return open_.empty() ? std::nullopt : open_.back().target;
  }
  // The pointer goes into `elements_`, so it is valid only until the next push_back there.
  const Style* target_style() const {
    const auto t = target();
    return t ? &elements_[*t].style : nullptr;
  }
  bool in_row_flex() const {
    const Style* s = target_style();
    return s != nullptr && s->flex && s->row;
  }

  // Trailing spaces leave the last text when its element closes or a sibling group starts.
  void trim(std::optional<std::size_t> parent) {
    // Elements are in document order, so the last one is the only text that could have just ended.
    // The parent check protects text that belongs to another level.
    if (elements_.empty()) return;
    Element& last = elements_.back();
    auto* text = std::get_if<model::NodeKind::Text>(&last.kind.value);
    if (text == nullptr || last.parent != parent) return;
    while (!text->text.empty() && text->text.back() == ' ') text->text.pop_back();
  }

  // Opens a container, or for most spans just an entry in `open_`. Until the final push, target()
  // still names the parent, and the sizing and parent index below rely on that.
  Status start_tag(const HtmlToken& t) {
    const std::string& name = t.data;
    const bool span = name == "span";
    if (!span && name != "p" && name != "div" && name != "section" && name != "article")
      return fail(kNesting);
    if (t.self_closing) return fail(kNesting);
    if (open_.size() >= kMostOpenTags || elements_.size() >= kMostElements) return fail(kNesting);
    // A span may sit inside a paragraph or another span at any depth. A block element there is
    // refused, even when the paragraph is not the direct parent.
    for (const OpenTag& o : open_) {
      if (o.name == "p" || o.name == "span") {
        if (span) break;
        return fail("Block elements inside paragraphs or spans are unsupported");
      }
    }
    if (span) {
      if (!t.attributes.empty()) return fail("Styled or attributed inline spans are unsupported");
      // A span directly inside a flex container is an item of its own and gets a container.
      // Elsewhere it leaves no element, and its text joins the text around it.
      const Style* parent = target_style();
      if (parent != nullptr && parent->flex) {
        Element e;
        e.parent = target();
        e.kind.value = model::NodeKind::Container{};
        // The item hugs its content along the flex direction and fills across it, so a row gives
        // hug by fill and a column fill by hug. `parent` must be read before the push_back, which
        // may move the elements.
        e.style.width = parent->row ? model::Sizing::hug() : model::Sizing::fill();
        e.style.height = parent->row ? model::Sizing::fill() : model::Sizing::hug();
        elements_.push_back(std::move(e));
        open_.push_back({"span", elements_.size() - 1});
      } else {
        warnings_.insert(std::string(kSpanWarning));
        open_.push_back({"span", target()});
      }
      return {};
    }
    // White space before a block does not show, so "a <p>" leaves "a". This must run before the
    // new element is appended, or the text would no longer be last.
    trim(target());
    Style style;
    for (const auto& a : t.attributes) {
      if (a.name != "style") return fail("Unsupported HTML attribute");
      // The size is that of the value after character references were decoded, not of the markup.
      if (a.value.size() > kMostStyleBytes) return fail("HTML style exceeds limits");
      VOK_TRY(read_declarations(a.value, style));
    }
    if (name == "p") warnings_.insert(std::string(kParagraphWarning));
    // Children of a row hug their width and fill its height, unless the declarations set that
    // dimension themselves. The style must be read first for the two flags to mean anything.
    if (in_row_flex()) {
      if (!style.width_set) style.width = model::Sizing::hug();
      if (!style.height_set) style.height = model::Sizing::fill();
    }
    if (style.flex) warnings_.insert(std::string(kFlexWarning));
    Element e;
    e.parent = target();
    e.style = std::move(style);
    e.kind.value = model::NodeKind::Container{};
    elements_.push_back(std::move(e));
    open_.push_back({name, elements_.size() - 1});
    return {};
  }

  Status end_tag(const HtmlToken& t) {
    if (open_.empty()) return fail("HTML tags must be explicitly nested");
    // The entry leaves the stack before the comparison below, so that target() then names the
    // enclosing tag.
    const OpenTag popped = std::move(open_.back());
    open_.pop_back();
    if (popped.name != t.data) return fail("HTML tags must be explicitly nested");
    // Equal targets mean the span was merged. Its trailing space has to stay: in "<span>a
    // </span>b" it separates the two words. A span with its own element has a different target and
    // is trimmed like a block.
    if (popped.name == "span" && popped.target == target()) return {};
    trim(popped.target);
    return {};
  }

  // Adds a run of characters to the text before it or starts a new text element. One sentence may
  // arrive in several runs, because comments and merged spans split it, and white space has to
  // collapse across those joins.
  Status text(std::string_view run) {
    std::string collapsed;
    collapsed.reserve(run.size());
    for (const char c : run) {
      if (collapsible(c)) {
        // Shrinks a stretch of white space to one space, so `collapsed` never holds two in a row.
        if (collapsed.empty() || collapsed.back() != ' ') collapsed.push_back(' ');
      } else {
        collapsed.push_back(c);
      }
    }
    const auto parent = target();
    if (!elements_.empty()) {
      Element& last = elements_.back();
      auto* text = std::get_if<model::NodeKind::Text>(&last.kind.value);
      if (text != nullptr && last.parent == parent) {
        std::string_view add = collapsed;
        // "a " followed by " b" becomes "a b". Removing one character is enough, as the run is
        // already collapsed.
        if (!text->text.empty() && text->text.back() == ' ' && add.starts_with(' '))
          add.remove_prefix(1);
        text->text += add;
        return {};
      }
    }
    // With no text to continue, leading space is dropped, and a run of nothing but spaces, such as
    // the indentation between tags, makes no element. It therefore cannot hit the element limit
    // either.
    const std::size_t first = collapsed.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    if (elements_.size() >= kMostElements) return fail("HTML element count exceeds limits");
    Element e;
    e.parent = parent;
    e.style.width = model::Sizing::hug();
    e.style.height = in_row_flex() ? model::Sizing::fill() : model::Sizing::hug();
    e.kind.value = model::NodeKind::Text{collapsed.substr(first)};
    elements_.push_back(std::move(e));
    return {};
  }

  std::vector<Element> elements_;
  std::vector<OpenTag> open_;
  std::set<std::string, std::less<>> warnings_;
};

// A node that fills its parent's width and stacks its children without a gap. into_operations
// overwrites the size and layout for imported elements, so these defaults last only on the root.
model::Node html_object(std::string name, std::string parent_id) {
  model::Node n;
  n.name = std::move(name);
  n.parent_id = std::move(parent_id);
  n.geometry.width = model::Sizing::fill();
  n.geometry.height = model::Sizing::hug();
  n.layout.value = model::Layout::Stack{0, {}, model::Alignment::stretch};
  return n;
}

bool prefix_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

// Checks run from cheap to costly, and each prepares the next: the character loop and the
// tokenizer decode scalars from text already known to be UTF-8. The whole input is tokenized
// before the walk starts, so exceeding the token limit is reported ahead of any markup error.
Result<HtmlFragment> parse_html(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMostHtmlBytes) return fail("HTML exceeds its size limit");
  if (!vok_core::text::valid_utf8(bytes)) return fail("HTML must be UTF-8");
  for (std::size_t i = 0; i < bytes.size();) {
    // next_scalar moves `i` past the character it returns, hence no increment in the loop.
    if (!allowed_character(vok_core::text::next_scalar(bytes, i)))
      return fail("Unsupported HTML control character");
  }
  Sink sink;
  detail::tokenize_html(bytes, sink);
  if (sink.tokens.size() > kMostTokens) return fail("HTML token count exceeds limits");
  Walk walk;
  for (const HtmlToken& t : sink.tokens) VOK_TRY(walk.token(t));
  return std::move(walk).finish(bytes);
}

// Produces one insert for a new root and one for each element, in an order where a parent is
// always inserted before its children. Consumes the fragment, whose source and kinds are moved
// into the nodes.
Result<std::vector<model::Operation>> HtmlFragment::into_operations(std::string_view parent_id,
                                                                    std::uint64_t index,
                                                                    std::string_view prefix) && {
  namespace op = model::operations;
  // With 58 bytes of prefix, a hyphen, 64 hex digits and a suffix up to "_511", the longest ID
  // from a parsed fragment has 127 characters.
  if (prefix.empty() || prefix.size() > 58) return fail("Invalid HTML import identity");
  for (const char c : prefix)
    if (!prefix_byte(c)) return fail("Invalid HTML import identity");
  // IDs depend on the prefix and source alone, so importing the same bytes again under the same
  // prefix gives the same IDs. This must be built before `source` is moved into the root.
  const std::string root_id = std::string(prefix) + "-" + source.sha256;
  model::Node root = html_object("Imported HTML", std::string(parent_id));
  root.kind.value = model::NodeKind::Container{};
  root.original_html = std::move(source);
  std::vector<model::Operation> ops;
  ops.reserve(elements.size() + 1);
  ops.push_back(
      model::Operation{op::InsertNode{root_id, std::move(root), std::string(parent_id), index}});
  std::vector<std::uint64_t> children(elements.size() + 1, 0);  // the root's count last
  for (std::size_t i = 0; i < elements.size(); ++i) {
    Element& e = elements[i];
    const std::string parent = e.parent ? root_id + "_" + std::to_string(*e.parent) : root_id;
    // The running count is the element's position among its siblings. For "<div>a</div><p></p>"
    // the div gets 0 in the root, the text 0 in the div, and the paragraph 1 in the root.
    const std::uint64_t at = children[e.parent.value_or(elements.size())]++;
    const bool text = std::holds_alternative<model::NodeKind::Text>(e.kind.value);
    model::Node n = html_object(text ? "Text" : "HTML group", parent);
    n.kind = std::move(e.kind);
    const Style& s = e.style;
    n.geometry.width = s.width;
    n.geometry.height = s.height;
    const model::Insets padding{s.padding_top, s.padding_right, s.padding_bottom, s.padding_left};
    // Plain blocks and column flex containers both become stacks. A row direction counts only when
    // flex is on.
    if (s.flex && s.row)
      n.layout.value = model::Layout::Row{s.gap, padding, model::Alignment::stretch, false};
    else
      n.layout.value = model::Layout::Stack{s.gap, padding, model::Alignment::stretch};
    if (s.background)
      n.appearance.fill =
          model::Paint{model::Paint::Solid{model::ColorValue::literal(*s.background)}};
    if (s.color) n.appearance.text_color = model::ColorValue::literal(*s.color);
    ops.push_back(model::Operation{
        op::InsertNode{root_id + "_" + std::to_string(i), std::move(n), parent, at}});
  }
  return ops;
}

// Builds the insert command and tries it out before handing it over. The command carries the
// document's current ID and revision, and `d` itself is left unchanged.
Result<model::Command> HtmlFragment::command_for_document(const model::Document& d,
                                                          std::string_view command_id,
                                                          std::string_view parent_id,
                                                          std::uint64_t index,
                                                          std::string_view prefix) && {
  auto ops = VOK_TRY(std::move(*this).into_operations(parent_id, index, prefix));
  model::Command command{std::string(command_id), d.document_id, d.revision, std::move(ops)};
  // A rehearsal: the changed document and the resolved screens are thrown away, and just their
  // failures matter. A fragment that applies but cannot be resolved yields an error instead of a
  // command.
  const model::Document next = VOK_TRY(model::apply(d, command));
  (void)VOK_TRY(components::resolve_all_screens(next));
  return command;
}

}  // namespace vok_design::html_import
