// The HTML reader: title, block-structured text and links of a page by a single forward
// scan over the document and its ASCII lower-cased copy.
#include "vok_tools/web/html.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_net/url.hpp"

namespace vok_tools::web::html {

namespace {

namespace text = vok_core::text;
using vok_net::Url;
constexpr std::size_t npos = std::string_view::npos;

constexpr auto kLink =
    vok_core::json::record<Link>("struct Link", vok_core::json::field("text", &Link::text),
                                 vok_core::json::field("url", &Link::url));

// Changes only ASCII letters, so the copy has the same byte length as the source. The scan relies
// on this: offsets found in the lower-cased copy are used directly on the original.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The position of the ">" that ends a tag whose text starts at `from`, skipping quoted
// runs ("..." and '...'); npos when the text ends first.
std::size_t tag_end(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      // Leaves i on the closing quote, and the loop's ++i steps past it. In `a title="x > y">` the
      // first ">" is therefore passed over and the last one found.
      i = s.find(c, i + 1);
      if (i == npos) return npos;
    } else if (c == '>') {
      return i;
    }
  }
  return npos;
}

// The length of the white-space character (Unicode White_Space) at s[i], 0 when there is
// none. ASCII is decided without a table look-up: pages are mostly ASCII.
std::size_t white_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0;
  // next_scalar moves j past the character, so j - i is its length in bytes: 3 for the ideographic
  // space U+3000.
  std::size_t j = i;
  return text::is_white_space(text::next_scalar(s, j)) ? j - i : 0;
}

// Whether a white-space character starts at s[i]; if so, moves i past it.
bool white_at(std::string_view s, std::size_t& i) {
  const std::size_t n = white_length(s, i);
  i += n;
  return n != 0;
}

// Appends the squashed form of `s` to `out`.
void squash_into(std::string& out, std::string_view s) {
  // Remembered so that a space goes only between words of this call: text already in out gets no
  // space after it. "  a \n b " is appended as "a b".
  const std::size_t begin = out.size();
  std::size_t i = 0;
  while (i < s.size()) {
    if (white_at(s, i)) continue;
    const std::size_t start = i;
    // Takes one whole word. Non-ASCII characters are stepped over whole, so i never stops in the
    // middle of a UTF-8 sequence.
    while (i < s.size() && white_length(s, i) == 0) {
      if (static_cast<unsigned char>(s[i]) < 0x80)
        ++i;
      else
        text::next_scalar(s, i);
    }
    if (out.size() > begin) out.push_back(' ');
    out.append(s.substr(start, i - start));
  }
}

void skip_white(std::string_view s, std::size_t& i) {
  while (i < s.size() && white_at(s, i)) {
  }
}

// Whether the character that ends just before byte `pos` is white space.
bool white_before(std::string_view s, std::size_t pos) {
  return text::is_white_space(text::char_before(s, pos));
}

// Names are matched with their case, so "&AMP;" stays as it is. No replacement may take more bytes
// than "&name;", because decode_in_place() writes over the text it is still reading.
std::optional<std::string_view> named_reference(std::string_view name) {
  struct Entry {
    std::string_view name, text;
  };
  static constexpr Entry kNames[] = {
      {"lt", "<"},          {"gt", ">"},          {"amp", "&"},       {"quot", "\""},
      {"apos", "'"},        {"nbsp", " "},        {"copy", "\u00A9"}, {"deg", "\u00B0"},
      {"middot", "\u00B7"}, {"hellip", "\u2026"}, {"mdash", "-"},     {"ndash", "-"},
      {"lsquo", "'"},       {"rsquo", "'"},       {"ldquo", "\""},    {"rdquo", "\""},
  };
  for (const Entry& e : kNames)
    if (e.name == name) return e.text;
  return std::nullopt;
}

// A numeric reference's character: "#65" or "#x41" (the digits may carry one "+").
std::optional<char32_t> numeric_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  int base = 10;
  std::string_view digits = name.substr(1);
  // A bare "#x" is too short for this branch and is read as decimal, where the "x" fails to parse.
  if (name.size() > 2 && (name[1] == 'x' || name[1] == 'X')) {
    base = 16;
    digits = name.substr(2);
  }
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // Both tests are needed: ec catches a value too large for 32 bits, and the end position catches
  // trailing characters as in "#65a".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Values past U+10FFFF and the surrogates are not characters and have no UTF-8 form.
  if (value >= 0x110000 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// Replaces character references inside `s`. A reference is never shorter than what
// replaces it ("&lt;" is 4 bytes for 1, "&#x10000;" 9 bytes for 4), so the decoded text is
// written over the text being read, behind it.
void decode_in_place(std::string& s) {
  std::size_t amp = s.find('&');
  if (amp == npos) return;
  std::size_t w = amp;  // write position
  std::size_t r = amp;  // read position
  while (r < s.size()) {
    if (s[r] != '&') {
      const std::size_t next = std::min(s.find('&', r), s.size());
      // The two ranges may overlap, hence memmove. w never passes r, so no unread byte is
      // overwritten.
      if (w != r) std::memmove(&s[w], &s[r], next - r);
      w += next - r;
      r = next;
      continue;
    }
    std::size_t semi = npos;
    // Looks at no more than 10 bytes after the "&", which allows names of up to 9 bytes.
    // "&hellip;" has its ";" at k = 7 and "&#x10FFFF;" at k = 9. This bound also keeps text with
    // many bare "&" from being searched to its end each time.
    for (std::size_t k = 1; k <= 10 && r + k < s.size(); ++k) {
      if (s[r + k] == ';') {
        semi = r + k;
        break;
      }
    }
    std::string_view replacement;
    // Declared outside the branch because replacement may point into it until the copy below.
    std::string encoded;
    if (semi != npos) {
      const std::string_view name = std::string_view(s).substr(r + 1, semi - r - 1);
      if (auto named = named_reference(name)) {
        replacement = *named;
      } else if (auto cp = numeric_reference(name)) {
        text::append_utf8(encoded, *cp);
        replacement = encoded;
      }
    }
    // A null data pointer means that nothing matched. Only the "&" is copied then and reading goes
    // on at the next byte, so "&&lt;" becomes "&<".
    if (replacement.data() == nullptr) {
      s[w++] = '&';
      ++r;
      continue;
    }
    std::memcpy(&s[w], replacement.data(), replacement.size());
    w += replacement.size();
    // Reading continues after the reference, so its replacement is not decoded again: "&amp;lt;"
    // gives "&lt;".
    r = semi + 1;
  }
  s.resize(w);
}

constexpr std::string_view kSkipped[] = {
    "script", "style",    "head",     "header", "footer", "nav",    "aside",  "form",
    "svg",    "noscript", "template", "iframe", "select", "button", "dialog", "menu"};
constexpr std::string_view kBlocks[] = {
    "p",   "br",  "hr",    "tr",      "ul",      "ol",   "dt",         "dd",
    "div", "pre", "table", "section", "article", "main", "blockquote", "figcaption"};

template <std::size_t N>
bool one_of(std::string_view name, const std::string_view (&set)[N]) {
  for (std::string_view s : set)
    if (s == name) return true;
  return false;
}

// The region of the document that holds its content: <main> up to the last "</main",
// else the same for <article>, else all of it. Answers [begin, end).
std::pair<std::size_t, std::size_t> body_region(std::string_view lower) {
  for (std::string_view name : {std::string_view("main"), std::string_view("article")}) {
    const auto start = find_tag(lower, name);
    const std::string close = "</" + std::string(name);
    const std::size_t end = lower.rfind(close);
    // A closing tag that only appears before the opening one does not count, and the next name is
    // tried.
    if (start && end != npos && end > *start) return {*start, end};
  }
  return {0, lower.size()};
}

// The walk over the body region, collecting text and links.
class Walker {
 public:
  // body and lower must be the same stretch of the page, byte for byte. Both are views, as base is
  // a plain pointer, so the caller keeps all three alive for the whole walk.
  Walker(std::string_view body, std::string_view lower, const Url* base, std::size_t max_links)
      : body_(body), lower_(lower), base_(base), max_links_(max_links) {
    buffer_.reserve(body.size());
  }

  // Copies the text between tags to buffer_ undecoded and lets act() add line breaks and marks.
  // Decoding waits for finish(), so a "&lt;" in the text can never be taken for the start of a
  // tag.
  void run() {
    std::size_t i = 0;
    while (true) {
      const std::size_t lt = lower_.find('<', i);
      if (lt == npos) {
        buffer_.append(body_.substr(i));
        return;
      }
      buffer_.append(body_.substr(i, lt - i));
      if (lower_.size() - lt >= 4 && lower_.compare(lt, 4, "<!--") == 0) {
        // The search starts at the "<" itself, so the short form "<!-->" closes at once.
        const std::size_t close = lower_.find("-->", lt);
        if (close == npos) return;
        i = close + 3;
        continue;
      }
      const std::size_t gt = tag_end(lower_, lt + 1);
      // A tag that never closes ends the walk; what was collected so far is kept.
      if (gt == npos) return;
      i = gt + 1;
      const std::string_view tag = body_.substr(lt + 1, gt - lt - 1);
      const bool end_tag = !tag.empty() && tag[0] == '/';
      std::size_t k = 0;
      while (k < tag.size() && tag[k] == '/') ++k;
      std::size_t name_end = k;
      // The name also ends at a slash, so "br/" is read as "br".
      while (name_end < tag.size() && tag[name_end] != '/' && tag[name_end] != '>') {
        std::size_t probe = name_end;
        if (white_at(tag, probe)) break;
        text::next_scalar(tag, name_end);
      }
      const std::string name = lowered(tag.substr(k, name_end - k));
      if (name.empty()) continue;
      if (!end_tag && one_of(name, kSkipped)) {
        // The content of a skipped element is jumped over, not scanned, so a "<" inside a script
        // does not start a tag. Without a closing tag the rest of the page is dropped.
        const std::size_t close = lower_.find("</" + name, i);
        if (close == npos) return;
        const std::size_t after = tag_end(lower_, close + 2 + name.size());
        if (after == npos) return;
        i = after + 1;
        continue;
      }
      act(name, tag, end_tag);
    }
  }

  Page finish(std::string title) {
    Page page;
    page.title = squash(decode(title));
    // Comes before tidy() so that spaces made from "&nbsp;" are squashed with the others.
    decode_in_place(buffer_);
    page.text = tidy(buffer_);
    page.links = std::move(links_);
    return page;
  }

 private:
  // Can add breaks and marks freely, since tidy() later removes empty lines and marks that no text
  // follows.
  void act(const std::string& name, std::string_view tag, bool end_tag) {
    if (one_of(name, kBlocks)) {
      buffer_.push_back('\n');
    } else if (name == "li") {
      // The blocks are tested first, which keeps "hr" from being taken for a heading here. "h3"
      // puts "### " at the start of a new line.
      buffer_.append(end_tag ? "\n" : "\n- ");
    } else if (name.size() == 2 && name[0] == 'h') {
      const bool level = name[1] >= '0' && name[1] <= '9';
      if (!end_tag) {
        buffer_.push_back('\n');
        buffer_.append(level ? static_cast<std::size_t>(name[1] - '0') : 1, '#');
        buffer_.push_back(' ');
      } else if (name[1] >= '1' && name[1] <= '6') {
        buffer_.push_back('\n');
      }
    } else if (name == "td" || name == "th") {
      // Keeps the texts of neighbouring cells from running together.
      if (!end_tag) buffer_.push_back(' ');
    } else if (name == "a") {
      if (end_tag)
        close_link();
      else
        open_link(tag);
    }
  }

  void open_link(std::string_view tag) {
    // A new <a> replaces one that was never closed, and one without an href leaves no link
    // pending.
    pending_.reset();
    if (auto href = attr(tag, "href")) pending_ = decode(*href);
    // An offset and not a pointer, as buffer_ may move while it grows.
    link_start_ = buffer_.size();
  }

  void close_link() {
    if (!pending_) return;
    std::string href = std::move(*pending_);
    pending_.reset();
    // Only the list of links is limited; the link's words are already in the page text.
    if (links_.size() >= max_links_) return;
    const std::string label =
        squash(decode(std::string_view(buffer_).substr(std::min(link_start_, buffer_.size()))));
    const std::string_view trimmed = text::trim_end_white_space(text::trim_start_white_space(href));
    auto url = base_ ? Url::join(*base_, trimmed) : Url::parse(trimmed);
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) return;
    // The label is tested first, so a link without text, such as one around an image, does not
    // mark its address as seen. A later link with words to the same address is still listed.
    if (label.empty() || !seen_.insert(url->href()).second) return;
    links_.push_back(Link{label, url->href()});
  }

  std::string_view body_;
  std::string_view lower_;
  const Url* base_;
  std::size_t max_links_;
  std::string buffer_;
  std::vector<Link> links_;
  std::unordered_set<std::string> seen_;
  std::optional<std::string> pending_;
  std::size_t link_start_ = 0;
};

}  // namespace

VOK_JSON_CODEC_FROM(Link, kLink)

std::string squash(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  squash_into(out, s);
  return out;
}

std::string decode(std::string_view s) {
  std::string out(s);
  decode_in_place(out);
  return out;
}

// Tags vanish without leaving a space, so "a<b>b</b>" gives "ab". References are decoded last,
// which keeps "&lt;b&gt;" as the visible text "<b>".
std::string strip_tags(std::string_view fragment) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    const std::size_t lt = fragment.find('<', i);
    if (lt == npos) {
      out.append(fragment.substr(i));
      break;
    }
    out.append(fragment.substr(i, lt - i));
    const std::size_t gt = tag_end(fragment, lt + 1);
    if (gt == npos) break;
    i = gt + 1;
  }
  return squash(decode(out));
}

// name must be in lower case, as it is looked up in the lower-cased tag. An attribute without "="
// counts as absent, while "href=" at the end of the tag gives the empty text.
std::optional<std::string> attr(std::string_view tag, std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string lower = lowered(tag);
  std::size_t from = 0;
  while (true) {
    const std::size_t pos = lower.find(name, from);
    if (pos == npos) return std::nullopt;
    from = pos + name.size();
    // White space must come right before the name, so "data-href" does not answer for "href", and
    // neither does the tag's own name at position 0.
    if (pos == 0 || !white_before(lower, pos)) continue;
    std::size_t j = from;
    skip_white(lower, j);
    if (j >= lower.size() || lower[j] != '=') continue;
    ++j;
    skip_white(lower, j);
    if (j >= tag.size()) return std::string();
    // Read from the original tag, since values such as paths depend on their case.
    const char q = tag[j];
    std::string_view value;
    if (q == '"' || q == '\'') {
      const std::size_t end = tag.find(q, j + 1);
      // Without a closing quote the value runs to the end of the tag.
      value = tag.substr(j + 1, end == npos ? npos : end - j - 1);
    } else {
      std::size_t end = j;
      // A slash does not end an unquoted value, so href=/a/b is read whole.
      while (end < tag.size() && tag[end] != '>') {
        std::size_t probe = end;
        if (white_at(tag, probe)) break;
        text::next_scalar(tag, end);
      }
      value = tag.substr(j, end - j);
    }
    return decode(value);
  }
}

std::optional<std::size_t> find_tag(std::string_view lower, std::string_view name) {
  const std::string open = "<" + std::string(name);
  std::size_t from = 0;
  while (true) {
    const std::size_t pos = lower.find(open, from);
    if (pos == npos) return std::nullopt;
    const std::size_t next = pos + open.size();
    // The name must end here, so "<title" does not match "<titlebar". lower has to be lower-cased
    // already.
    if (next < lower.size()) {
      const char c = lower[next];
      if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>') return pos;
    }
    from = pos + 1;
  }
}

std::string tidy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  // The "<=" lets a last line without a line break, or an empty text, take one more turn; i then
  // becomes s.size() + 1 and ends the loop.
  while (i <= s.size()) {
    std::size_t nl = s.find('\n', i);
    if (nl == npos) nl = s.size();
    std::string_view line = s.substr(i, nl - i);
    if (line.ends_with('\r') && nl < s.size()) line.remove_suffix(1);
    // Each line is squashed in place at the end of `out` and taken back when it is dropped.
    const std::size_t mark = out.size();
    // The break goes in front of the line and after mark, so dropping the line also drops its
    // break. The result has no empty lines and no break at either end.
    if (mark > 0) out.push_back('\n');
    const std::size_t start = out.size();
    squash_into(out, line);
    const std::string_view kept = std::string_view(out).substr(start);
    // A line of only "#" or "-" is what act() leaves for a heading or list item without text.
    const bool hashes = !kept.empty() && kept.find_first_not_of('#') == npos;
    if (kept.empty() || kept == "-" || hashes) out.resize(mark);
    i = nl + 1;
  }
  return out;
}

Page read(std::string_view html, const Url* base, std::size_t max_links) {
  const std::string lower = lowered(html);
  std::string title;
  // The title is looked up in the whole page because the walk skips <head>, where it normally
  // stands.
  if (const auto t = find_tag(lower, "title")) {
    const std::size_t open_end = tag_end(lower, *t + 1);
    if (open_end != npos) {
      const std::size_t close = lower.find("</title", open_end + 1);
      if (close != npos) title = strip_tags(html.substr(open_end + 1, close - open_end - 1));
    }
  }
  const auto [begin, end] = body_region(lower);
  // Both views get the same bounds, so their offsets agree. lower is a local that outlives the
  // walker.
  Walker walker(html.substr(begin, end - begin), std::string_view(lower).substr(begin, end - begin),
                base, max_links);
  walker.run();
  return walker.finish(std::move(title));
}

}  // namespace vok_tools::web::html
