// The bounded readers (readers.hpp). A summary's full node is the node's compact design JSON,
// counted in bytes against the call's budget before it is read back into the answer, so the
// bound holds for the bytes the model is sent whatever the design holds.
#include "vok_design_tools/readers/readers.hpp"

#include <set>
#include <string_view>
#include <variant>

#include "vok_core/json/doc.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_design/model/canonical.hpp"
#include "vok_design/model/text_rules.hpp"

namespace vok_design_tools::adapter {

namespace json = vok_core::json;
namespace model = vok_design::model;
using vok_design::fail;

namespace {

vok_tools::AdapterError tool_error(std::string_view text) {
  return vok_tools::AdapterError::Tool{std::string(text)};
}

// A JSON integer of 0 or more (a parsed text makes it unsigned, a built value signed).
std::optional<std::uint64_t> non_negative(const Value& v) {
  // Tested first so that a number above the signed 64-bit range is read as unsigned and never
  // passes through int64. -1, "3" and null all give nullopt.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

bool has(const Value& args, std::string_view key) {
  return args.is_object() && args.contains(key);
}

std::string_view kind_name(const model::NodeKind& kind) {
  // Indexed by the position of the variant's alternative, so this order must follow NodeKind's:
  // index 2 is "text". A new alternative needs its name here, or the lookup runs past the array.
  constexpr std::string_view names[] = {"screen", "container", "text",
                                        "shape",  "image",     "instance"};
  return names[kind.value.index()];
}

// The compact design JSON of `v` read back as a value.
vok_design::Result<Value> value_of(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error().message());
  return std::move(*parsed);
}

// One node's summary; `budget` is what the call's full nodes may still take.
vok_design::Result<Value> summary(const std::string& id, const model::Node& node,
                                  std::uint64_t& budget) {
  // Every key is set whatever the node's kind, so a reader can tell "no text" (null) from "text
  // cut short" (text_truncated true).
  Value s = Value::object();
  s["id"] = id;
  s["name"] = node.name;
  s["kind"] = kind_name(node.kind);
  s["text"] = nullptr;
  s["text_truncated"] = false;
  s["details_complete"] = false;
  s["node"] = nullptr;
  bool truncated = false;
  if (const auto* text = std::get_if<model::NodeKind::Text>(&node.kind.value)) {
    // The result is a prefix of the text, so comparing byte sizes is enough to tell whether
    // anything was cut.
    const std::string_view shown = vok_core::text::first_chars(text->text, kSummaryCharacters);
    truncated = shown.size() < text->text.size();
    s["text"] = std::string(shown);
    s["text_truncated"] = truncated;
  }
  // The full node would carry the whole text again, so a node whose text was cut keeps `node` null
  // and spends no budget.
  if (!truncated) {
    const std::string full = VOK_TRY(model::canonical_text(node));
    // The budget is compared before it is reduced, which keeps the unsigned subtraction from
    // wrapping. With 500 bytes left and nodes of 300, 250 and 200 bytes, each under
    // kMostNodeBytes, the first and third are given in full and the second only as a summary.
    if (full.size() <= kMostNodeBytes && budget >= full.size()) {
      s["node"] = VOK_TRY(value_of(full));
      s["details_complete"] = true;
      budget -= full.size();
    }
  }
  s["parent_id"] = node.parent_id ? Value(*node.parent_id) : Value(nullptr);
  Value children = Value::array();
  // Lists at most kSummaryChildren ids; child_count below is the full number, so a shorter list
  // shows that some were left out.
  for (std::size_t i = 0; i < node.child_ids.size() && i < kSummaryChildren; ++i)
    children.push_back(node.child_ids[i]);
  s["child_ids"] = std::move(children);
  s["child_count"] = node.child_ids.size();
  s["geometry"] = VOK_TRY(value_of(VOK_TRY(model::canonical_text(node.geometry))));
  s["visible"] = node.visible;
  s["locked"] = node.locked;
  return s;
}

}  // namespace

// An absent limit means the maximum, but a present one is refused, not clamped, when it is outside
// 1 to `maximum`. A null limit counts as present and is refused.
vok_tools::Result<std::uint64_t> page_limit(const Value& args, std::uint64_t maximum) {
  if (!has(args, "limit")) return maximum;
  const auto limit = non_negative(args.at("limit"));
  if (!limit || *limit < 1 || *limit > maximum)
    return std::unexpected(tool_error("Invalid page size"));
  return *limit;
}

// An empty optional means that no selection was asked for and the caller should page. Otherwise
// the ids come back in the order given, which is also the order of the answer.
vok_tools::Result<std::optional<std::vector<std::string>>> selected_node_ids(const Value& args) {
  if (!has(args, "node_ids")) return std::optional<std::vector<std::string>>();
  if (has(args, "after") || has(args, "limit"))
    return std::unexpected(tool_error("Choose a selection or a page"));
  const Value& ids = args.at("node_ids");
  // An empty array is an error, not a way to say "no selection".
  if (!ids.is_array() || ids.empty() || ids.size() > kMostSelected)
    return std::unexpected(tool_error("Invalid design selection"));
  std::vector<std::string> out;
  for (const Value& id : ids) {
    if (!id.is_string() || !model::id(id.get_ref<const std::string&>()))
      return std::unexpected(tool_error("Invalid design selection"));
    out.push_back(id.get<std::string>());
  }
  // Filled only after `out` is complete: the views point into its strings, and a push_back that
  // reallocates would leave them dangling.
  std::set<std::string_view> seen;
  for (const std::string& id : out)
    if (!seen.insert(id).second) return std::unexpected(tool_error("Duplicate selected object"));
  return std::optional(std::move(out));
}

// Each refusal carries the same message, whichever argument caused it.
vok_tools::Result<TextReadRequest> text_read_request(const Value& args) {
  const auto refused = [] { return std::unexpected(tool_error("Invalid text read request")); };
  if (!args.is_object()) return refused();
  // Matches additionalProperties false in text_read_schema; a new argument has to be added in both
  // places.
  for (const auto& [key, _] : args.items())
    if (key != "document_id" && key != "node_id" && key != "revision" && key != "offset" &&
        key != "limit")
      return refused();
  TextReadRequest r;
  // Required: a missing revision and a malformed one both end as nullopt and are refused.
  const auto revision =
      args.contains("revision") ? non_negative(args.at("revision")) : std::nullopt;
  if (!revision) return refused();
  r.revision = *revision;
  if (args.contains("offset")) {
    const auto offset = non_negative(args.at("offset"));
    if (!offset) return refused();
    r.offset = *offset;
  }
  if (args.contains("limit")) {
    const auto limit = non_negative(args.at("limit"));
    if (!limit) return refused();
    r.limit = *limit;
  }
  // Comes after both optional fields, so the defaults of TextReadRequest pass the same test. It
  // also bounds the two numbers that bounded_text adds together.
  if (r.offset > kMostTextOffset || r.limit < 1 || r.limit > kMostTextLimit) return refused();
  for (const auto& [key, field] :
       {std::pair{"document_id", &r.document_id}, std::pair{"node_id", &r.node_id}}) {
    if (!args.contains(key) || !args.at(key).is_string() ||
        !model::id(args.at(key).get_ref<const std::string&>()))
      return refused();
    *field = args.at(key).get<std::string>();
  }
  return r;
}

// Describes what text_read_request accepts. The upper bound on offset, kMostTextOffset, is not in
// the schema and is enforced only there.
Value text_read_schema() {
  Value s = Value::object();
  s["type"] = "object";
  s["required"] = Value::array({"document_id", "node_id", "revision"});
  Value properties = Value::object();
  properties["document_id"] = {{"type", "string"}, {"description", kDocumentIdNote}};
  properties["node_id"] = {{"type", "string"}};
  properties["revision"] = {{"type", "integer"}, {"minimum", 0}};
  properties["offset"] = {
      {"type", "integer"}, {"minimum", 0}, {"description", "Offset in Unicode scalar values."}};
  properties["limit"] = {{"type", "integer"},
                         {"minimum", 1},
                         {"maximum", kMostTextLimit},
                         {"description", "Maximum Unicode scalar values to return."}};
  s["properties"] = std::move(properties);
  s["additionalProperties"] = false;
  return s;
}

vok_design::Result<Value> bounded_document(
    const model::Document& document, const std::optional<std::string>& after, std::uint64_t limit,
    const std::optional<std::vector<std::string>>& selection) {
  // One budget for the whole call: `summary` takes it by reference, so earlier nodes can use up
  // what later ones would need.
  std::uint64_t budget = kDetailBudget;
  Value nodes = Value::array();
  if (selection) {
    for (const std::string& id : *selection) {
      const auto found = document.nodes.find(id);
      // One missing object fails the whole read, so a selection is never answered in part.
      if (found == document.nodes.end()) return fail("Selected object " + id + " is unavailable");
      nodes.push_back(VOK_TRY(summary(found->first, found->second, budget)));
    }
  } else {
    // Nodes are ordered by id and upper_bound starts strictly after the given one, which therefore
    // need not exist any more: with nodes a, c and e, after "b" starts at c. Passing the last id
    // of a page gives the next page.
    auto it = after ? document.nodes.upper_bound(*after) : document.nodes.begin();
    for (; it != document.nodes.end() && nodes.size() < limit; ++it)
      nodes.push_back(VOK_TRY(summary(it->first, it->second, budget)));
  }
  Value view = Value::object();
  view["document_id"] = document.document_id;
  view["name"] = document.name;
  view["revision"] = document.revision;
  Value pages = Value::array();
  for (std::size_t i = 0; i < document.page_ids.size() && i < kListedPages; ++i)
    pages.push_back(document.page_ids[i]);
  view["page_ids"] = std::move(pages);
  view["page_count"] = document.page_ids.size();
  view["nodes"] = std::move(nodes);
  return view;
}

vok_design::Result<Value> bounded_text(const model::Document& document,
                                       const TextReadRequest& request) {
  // An offset means something only for the exact text it was counted in, so another revision is
  // refused, newer or older.
  if (request.document_id != document.document_id || request.revision != document.revision)
    return fail("Design changed. Read its current revision");
  const auto found = document.nodes.find(request.node_id);
  if (found == document.nodes.end()) return fail("Selected object is unavailable");
  const auto* text = std::get_if<model::NodeKind::Text>(&found->second.kind.value);
  if (!text) return fail("Object is not text");
  // One walk: the byte where the slice starts and ends, and the count of every character.
  const std::string_view all = text->text;
  std::uint64_t count = 0;
  // Both start at the end of the text, which covers an offset equal to the length and a slice that
  // runs past the end, since the loop then never sets them.
  std::size_t begin = all.size();
  std::size_t end = all.size();
  // `i` counts bytes and `count` characters; next_scalar moves `i` past one character. For "héllo"
  // (6 bytes), offset 1 and limit 2, begin is 1 and end is 4, giving "él" with 5 characters in
  // total and next_offset 3.
  for (std::size_t i = 0; i < all.size();) {
    if (count == request.offset) begin = i;
    if (count == request.offset + request.limit) end = i;
    vok_core::text::next_scalar(all, i);
    ++count;
  }
  // Possible only after the walk, when the length is known. An offset equal to it is allowed and
  // gives empty text; refusing larger ones keeps the subtraction below from wrapping.
  if (request.offset > count) return fail("Text offset is past the end");
  const std::uint64_t taken = std::min(request.limit, count - request.offset);
  Value view = Value::object();
  view["document_id"] = document.document_id;
  view["revision"] = document.revision;
  view["node_id"] = request.node_id;
  view["offset"] = request.offset;
  view["text"] = std::string(all.substr(begin, end - begin));
  // Null tells the caller that the text is finished; a number is the offset for the next call.
  view["next_offset"] =
      request.offset + taken < count ? Value(request.offset + taken) : Value(nullptr);
  view["total_characters"] = count;
  return view;
}

}  // namespace vok_design_tools::adapter
