// The strict XML pull reader of the SVG import.
#include "svg_import/xml_reader.hpp"

#include <fmt/format.h>

namespace vok_design::svg_import::detail {

namespace {

bool xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Any byte from 0x80 up counts as a name byte, so non-ASCII names pass without being decoded.
// Digits, '-' and '.' may not come first.
bool name_byte(char c, bool first) {
  const auto u = static_cast<unsigned char>(c);
  if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == ':' || u >= 0x80)
    return true;
  return !first && ((u >= '0' && u <= '9') || u == '-' || u == '.');
}

// Returns at itself when no name starts there; the callers compare against their start position to
// detect that.
std::size_t name_end(std::string_view s, std::size_t at) {
  std::size_t i = at;
  while (i < s.size() && name_byte(s[i], i == at)) ++i;
  return i;
}

}  // namespace

// The mark is skipped by moving the position, not by cutting the input, so fault offsets still
// count its three bytes.
XmlReader::XmlReader(std::string_view input) : input_(input) {
  if (input_.starts_with("\xef\xbb\xbf")) at_ = 3;
}

// Ends the reading for good: later calls of next give eof. The offset is that of the construct's
// first byte, because tag moves at_ only once a construct has been read whole.
XmlToken XmlReader::fail(std::string what) {
  done_ = true;
  XmlToken t;
  t.event = XmlEvent::fault;
  t.fault = fmt::format("{} at byte {}", what, at_);
  return t;
}

XmlToken XmlReader::next() {
  // A default token is an eof token, so next may be called again after the end or after a fault.
  if (done_) return XmlToken{};
  if (at_ >= input_.size()) {
    done_ = true;
    if (!open_.empty()) return XmlToken{};  // the importer reports the open element
    return XmlToken{};
  }
  // The position stays on the '&', so a caller has to stop at this event; parse_svg does.
  if (input_[at_] == '&') {
    XmlToken t;
    t.event = XmlEvent::reference;
    return t;
  }
  // The current byte is neither '<' nor '&', so a text token has at least one byte and the
  // position moves on.
  if (input_[at_] != '<') {
    const std::size_t end = input_.find_first_of("<&", at_);
    XmlToken t;
    t.event = XmlEvent::text;
    t.text = input_.substr(at_, end == std::string_view::npos ? std::string_view::npos : end - at_);
    at_ += t.text.size();
    return t;
  }
  return tag();
}

XmlToken XmlReader::tag() {
  const std::string_view rest = input_.substr(at_);
  // Positions are relative to rest. For "<!--a-->" the text starts at 4, the closing mark is found
  // at 5, and at_ moves by 5 + 3 = 8.
  const auto until = [&](std::string_view close, XmlEvent event, std::size_t open) -> XmlToken {
    const std::size_t end = rest.find(close, open);
    if (end == std::string_view::npos) return fail("unterminated markup");
    XmlToken t;
    t.event = event;
    t.text = rest.substr(open, end - open);
    at_ += end + close.size();
    return t;
  };
  if (rest.starts_with("<!--")) return until("-->", XmlEvent::comment, 4);
  if (rest.starts_with("<![CDATA[")) return until("]]>", XmlEvent::cdata, 9);
  if (rest.starts_with("<!DOCTYPE")) return until(">", XmlEvent::doctype, 9);
  // Has to follow the three tests above, which share this beginning.
  if (rest.starts_with("<!")) return fail("invalid markup declaration");
  if (rest.starts_with("<?")) {
    const std::size_t target_end = name_end(rest, 2);
    if (target_end == 2) return fail("invalid processing instruction");
    const std::string_view target = rest.substr(2, target_end - 2);
    XmlToken t = until("?>", XmlEvent::instruction, target_end);
    if (t.event == XmlEvent::fault) return t;
    // The whole target must match, so "xml-stylesheet" stays an ordinary instruction.
    if (target == "xml") {
      t.event = XmlEvent::declaration;
      t.attributes = t.text;
    }
    t.name = target;
    return t;
  }
  if (rest.starts_with("</")) {
    const std::size_t end = name_end(rest, 2);
    if (end == 2) return fail("invalid end tag");
    std::size_t i = end;
    while (i < rest.size() && xml_space(rest[i])) ++i;
    if (i >= rest.size() || rest[i] != '>') return fail("invalid end tag");
    const std::string_view name = rest.substr(2, end - 2);
    if (open_.empty()) return fail(fmt::format("unexpected end tag `{}`", name));
    // Only the innermost open element may be closed. The stack holds views into the input, so the
    // input must outlive the reader.
    if (open_.back() != name) return fail(fmt::format("mismatched end tag `{}`", name));
    open_.pop_back();
    at_ += i + 1;
    XmlToken t;
    t.event = XmlEvent::end;
    t.name = name;
    return t;
  }
  const std::size_t end = name_end(rest, 1);
  if (end == 1) return fail("invalid start tag");
  // The tag ends at the first '>' outside a quoted value.
  char quote = 0;
  std::size_t i = end;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    // Inside quotes only the same quote character ends the value, so a '>' or the other kind of
    // quote may stand there.
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>' || c == '<') {
      break;
    }
  }
  if (i >= rest.size() || rest[i] != '>') return fail("unterminated tag");
  XmlToken t;
  t.name = rest.substr(1, end - 1);
  // For `<rect x="1"/>` the name ends at 5 and the '>' is at 12, so the slash at 11 is left out
  // and the attribute text is the six bytes from 5 to 10.
  const bool empty = rest[i - 1] == '/' && i - 1 >= end;
  t.attributes = rest.substr(end, (empty ? i - 1 : i) - end);
  t.event = empty ? XmlEvent::empty : XmlEvent::start;
  // An empty tag is not pushed, since no end tag will come for it.
  if (!empty) open_.push_back(t.name);
  at_ += i + 1;
  return t;
}

bool AttributeReader::next(XmlAttribute& out, std::string& fault) {
  const std::string_view text = text_;
  std::size_t& at = at_;
  const std::size_t start = at;
  while (at < text.size() && xml_space(text[at])) ++at;
  if (at >= text.size()) return false;
  // White space is demanded only between attributes: `x="1"y="2"` fails at y, while the first call
  // starts at 0 and is exempt. Trailing white space has already ended the walk without a fault.
  if (at == start && start != 0) {
    fault = "attributes must be separated by white space";
    return false;
  }
  const std::size_t end = name_end(text, at);
  if (end == at) {
    fault = "invalid attribute name";
    return false;
  }
  out.name = text.substr(at, end - at);
  if (!seen_.insert(out.name).second) {
    fault = fmt::format("attribute `{}` is repeated", out.name);
    return false;
  }
  at = end;
  while (at < text.size() && xml_space(text[at])) ++at;
  if (at >= text.size() || text[at] != '=') {
    fault = fmt::format("attribute `{}` has no value", out.name);
    return false;
  }
  ++at;
  while (at < text.size() && xml_space(text[at])) ++at;
  if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) {
    fault = fmt::format("value of attribute `{}` is not quoted", out.name);
    return false;
  }
  const char quote = text[at++];
  // The search is for the quote that opened the value, so the other kind may appear inside it.
  const std::size_t close = text.find(quote, at);
  if (close == std::string_view::npos) {
    fault = fmt::format("value of attribute `{}` is not closed", out.name);
    return false;
  }
  out.value = text.substr(at, close - at);
  at = close + 1;
  return true;
}

}  // namespace vok_design::svg_import::detail
