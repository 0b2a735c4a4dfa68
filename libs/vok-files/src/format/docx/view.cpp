// A view's read of a Word document: the main part, when the package left it packed, is read as
// a stream through a window that holds the element being read and what follows it in the
// last piece, never the part whole; every body element is taken as `Doc::read` takes it, the
// first kViewBlocks as blocks and the rest counted, and the margins of every section are
// read on the way.
#include <fmt/format.h>

#include "vok_core/text/utf8.hpp"
#include "vok_files/format/docx/doc.hpp"

namespace vok_files::format::docx {

namespace {

using xml::Lexer;

// The part's text as it arrives: `text` from the offset `pos` on is what is not read yet.
class Window {
 public:
  Window(package::PartStream stream, std::string name)
      : stream_(std::move(stream)), name_(std::move(name)) {}

  std::string_view text() const { return text_; }
  bool ended() const { return ended_; }
  std::size_t pos = 0;

  // One more piece; what lies before `pos` is dropped first once it is large. What the window
  // holds is held from `share` beside `besides` (in steps of a MiB).
  Status more(package::UnpackedBudget::Share* share, std::uint64_t besides) {
    if (pos > (1u << 20) && pos > text_.size() / 2) {
      text_.erase(0, pos);
      pos = 0;
    }
    const std::string_view piece = VOK_TRY(stream_.next());
    if (piece.empty()) {
      ended_ = true;
      return {};
    }
    text_.append(piece);
    if (share && text_.size() > held_ + (1u << 20)) {
      held_ = text_.size();
      VOK_TRY(share->hold(besides + held_));
    }
    return {};
  }
  // What the window last held from the budget.
  std::uint64_t held() const { return held_; }

  // The bytes of a span the read takes, which must be UTF-8 (a span starts and ends at a tag's
  // "<" or ">", so a character is never cut).
  Status check(std::string_view span) const {
    if (vok_core::text::valid_utf8(span)) return {};
    return std::unexpected(Error::format(fmt::format("{} is not UTF-8", name_)));
  }

 private:
  package::PartStream stream_;
  std::string name_;
  std::string text_;
  std::uint64_t held_ = 0;
  bool ended_ = false;
};

}  // namespace

Result<Doc> Doc::view(package::Package package, std::string_view bytes) {
  const std::string path = main_part(package);
  // The styles and numbering the main part names are read whole (unpacked when left packed).
  for (const auto& rel : package::relationships_of(package, path))
    if (rel.type.ends_with("/styles") || rel.type.ends_with("/numbering"))
      VOK_TRY(package.unpack(bytes, package::resolve(path, rel.target)));
  bool packed = false;
  for (const auto& part : package.parts)
    if (part.name == path) packed = part.packed;
  if (!packed) return read(std::move(package), kViewBlocks, true);

  Doc doc;
  doc.package = std::move(package);
  doc.path = path;
  doc.read_styles_and_lists();

  // The elements read are held from the package's budget three times over, as a whole read
  // holds them, and the window with them: one element of hundreds of MiB is held too.
  const std::uint64_t before = doc.package.budget ? doc.package.budget->held() : 0;
  Window w(VOK_TRY(package::PartStream::open(bytes, doc.path)), doc.path);
  // The body's start tag.
  for (;;) {
    Lexer lexer(w.text(), w.pos);
    const auto tok = lexer.next();
    if (!tok || (!w.ended() && tok->end >= w.text().size())) {
      if (w.ended()) return std::unexpected(Error::format("the document has no body"));
      VOK_TRY(w.more(doc.package.budget.get(), before));
      continue;
    }
    VOK_TRY(w.check(w.text().substr(w.pos, tok->end - w.pos)));
    w.pos = tok->end;
    if (tok->is_open() && !tok->self_closing && xml::local(tok->name) == "body") break;
  }

  std::uint64_t cost = 0;
  std::uint64_t charged = 0;
  std::vector<model::SectionMargins> sections;
  for (;;) {
    Lexer lexer(w.text(), w.pos);
    const auto tok = lexer.next();
    if (!tok) {
      if (w.ended()) break;
      VOK_TRY(w.more(doc.package.budget.get(), before + 3 * cost));
      continue;
    }
    if (!w.ended() && tok->end >= w.text().size()) {
      VOK_TRY(w.more(doc.package.budget.get(), before + 3 * cost));
      continue;
    }
    if (!tok->is_open()) {
      VOK_TRY(w.check(w.text().substr(w.pos, tok->end - w.pos)));
      w.pos = tok->end;
      if (tok->is_close() && xml::local(tok->name) == "body") break;
      continue;
    }
    const std::size_t end = xml::end_of(w.text(), *tok);
    if (!w.ended() && end >= w.text().size()) {
      VOK_TRY(w.more(doc.package.budget.get(), before + 3 * cost));
      continue;
    }
    const std::string_view element = w.text().substr(tok->start, end - tok->start);
    VOK_TRY(w.check(w.text().substr(w.pos, end - w.pos)));
    w.pos = end;
    section_margins(element, sections);
    const auto name = xml::local(tok->name);
    if (name != "p" && name != "tbl" && name != "sdt") continue;
    if (doc.els.size() >= kViewBlocks) {
      ++doc.unread;
      continue;
    }
    El el = doc.element(element, name);
    el.block.origin = doc.els.size();
    el.ppr.reset();  // places in a window that moves on: a view writes nothing
    el.rpr.reset();
    cost += sizeof(El) + kElementOverhead + el.block.text.capacity();
    doc.els.push_back(std::move(el));
    if (doc.package.budget && cost - charged >= (1u << 20)) {
      VOK_TRY(doc.package.budget->hold(before + 3 * cost + w.held()));
      charged = cost;
    }
  }
  doc.margins_read = std::move(sections);
  return doc;
}

}  // namespace vok_files::format::docx
