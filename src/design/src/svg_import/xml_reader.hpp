// A strict XML pull reader for the SVG import: one event at a time, no namespace processing,
// no entity expansion, nothing normalised. Attribute text is handed over as written, and
// `AttributeReader` walks it (quoted values only, every attribute with a value, a repeated
// name a fault). End tags must match the open element. A UTF-8 byte-order mark at the very
// start is passed over. Faults are short descriptions with the byte offset they stand at.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vok_design::svg_import::detail {

enum class XmlEvent {
  declaration,  // <?xml ...?>: `attributes` holds its pseudo-attributes
  start,        // <name ...>
  empty,        // <name .../>
  end,          // </name>
  text,         // character data (untrimmed)
  cdata,
  comment,
  instruction,  // another processing instruction
  doctype,
  reference,  // & in character data
  eof,
  fault,  // `fault` describes it
};

struct XmlToken {
  XmlEvent event = XmlEvent::eof;
  std::string_view name;
  std::string_view attributes;  // the tag's text after its name
  std::string_view text;
  std::string fault;
};

class XmlReader {
 public:
  explicit XmlReader(std::string_view input);
  XmlToken next();

 private:
  XmlToken fail(std::string what);
  XmlToken tag();
  std::string_view input_;
  std::size_t at_ = 0;
  std::vector<std::string_view> open_;
  bool done_ = false;
};

struct XmlAttribute {
  std::string_view name;
  std::string_view value;
};

// The attributes of one tag's text, in the order written.
class AttributeReader {
 public:
  explicit AttributeReader(std::string_view text) : text_(text) {}
  // The next attribute: true with one, false at the end, or `fault` set.
  bool next(XmlAttribute& out, std::string& fault);

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::set<std::string_view> seen_;
};

}  // namespace vok_design::svg_import::detail
