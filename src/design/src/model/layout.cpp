// Layouts and alignments: their codecs and the range test of a layout's numbers.
#include "vok_design/model/layout.hpp"

#include "model/read_forms.hpp"

namespace vok_design::model {

namespace json = vok_core::json;

namespace {

// One list serves both directions: json_write() takes names from it, and json_read() uses it for
// plain names and for the one-member object's key.
constexpr auto kAlignments = json::vocabulary<Alignment>({{"start", Alignment::start},
                                                          {"center", Alignment::center},
                                                          {"end", Alignment::end},
                                                          {"stretch", Alignment::stretch}});

// The "kind" key sits beside the variant's own fields, as in {"kind":"row","gap":8}, and picks the
// record that reads them. Wrap belongs to rows alone; a stack has no such field.
constexpr auto kLayoutTable = json::tagged<decltype(Layout::value)>(
    "internally tagged enum Layout", "kind",
    json::variant<Layout::Free>("free", json::record<Layout::Free>("struct variant Layout::Free")),
    json::variant<Layout::Row>(
        "row", json::record<Layout::Row>("struct variant Layout::Row", detail::kClosed,
                                         json::field("gap", &Layout::Row::gap),
                                         json::field("padding", &Layout::Row::padding),
                                         json::field("align", &Layout::Row::align),
                                         json::field("wrap", &Layout::Row::wrap))),
    json::variant<Layout::Stack>(
        "stack", json::record<Layout::Stack>("struct variant Layout::Stack", detail::kClosed,
                                             json::field("gap", &Layout::Stack::gap),
                                             json::field("padding", &Layout::Stack::padding),
                                             json::field("align", &Layout::Stack::align))));

// Gap and all four insets must pass length(): 0 to 1000000, with no negative zero.
bool padded(double gap, const Insets& p) {
  return length(gap) && length(p.top) && length(p.right) && length(p.bottom) && length(p.left);
}

}  // namespace

json::Status json_write(json::Writer& w, const Alignment& v) {
  return kAlignments.write(w, v);
}
// An alignment is its name or a one-member object naming it whose value is null. It always
// stands in buffered content, where the shared vocabularies also take {"name": {}}: that
// names no alignment.
json::Status json_read(const json::In& in, Alignment& out) {
  // Anything but an object goes to the vocabulary. Objects are taken apart below, so its looser
  // object form is never reached.
  if (in.kind() != json::Kind::object) return kAlignments.read(in, out);
  // Refuses {} and objects of several members; the step to the first member below relies on there
  // being exactly one.
  if (in.count() != 1) return std::unexpected(json::invalid_value("map", "map with a single key"));
  const json::In member = in.at(in.node().first);
  // The key names the alignment and the value must then be null: {"center": null} reads as center,
  // {"center": {}} is refused.
  VOK_TRY(kAlignments.lookup(member.key(), out));
  return detail::read_null_unit(member);
}

json::Status json_write(json::Writer& w, const Layout& v) {
  return kLayoutTable.write(w, v.value);
}
// Reads the form only. A negative gap is not refused by this function; layout() is the test for
// that.
json::Status json_read(const json::In& in, Layout& out) {
  return kLayoutTable.read(in, out.value);
}

// Tests the numbers of a row or a stack. A free layout has none and passes.
bool layout(const Layout& l) {
  if (const auto* row = std::get_if<Layout::Row>(&l.value)) return padded(row->gap, row->padding);
  if (const auto* stack = std::get_if<Layout::Stack>(&l.value))
    return padded(stack->gap, stack->padding);
  return true;
}

}  // namespace vok_design::model
