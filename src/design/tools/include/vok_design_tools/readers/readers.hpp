// The bounded readers of the design tool: the paging, selection and text-read arguments of
// `design.read` and `design.read_text`, and the views that turn a design document of any size
// into a bounded page or selection of node summaries and a bounded slice of one text.
//
// Bounds of one `design.read` answer: at most 50 summaries, each with at most 512 characters of
// text and 20 child ids, at most 100 page ids, and at most 32,768 bytes of full node JSON in
// all (at most 4,096 per node). A `design.read_text` answer holds at most 4,096 characters and
// reaches at most 1,048,576 characters into a text. Text offsets, lengths and counts are
// Unicode scalar values, never bytes.
//
// Everything here is a pure function of values in memory: nothing touches storage, nothing
// keeps state. The argument readers answer the tool error the adapters return unchanged; the
// two views answer a bare message that the adapters wrap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/value_fwd.hpp"
#include "vok_design/error.hpp"
#include "vok_design/model/document.hpp"
#include "vok_tools/error.hpp"

namespace vok_design_tools::adapter {

using Value = vok_core::json::Value;

// The longest full node a summary carries, and what all of one answer's full nodes may take.
inline constexpr std::uint64_t kMostNodeBytes = 4'096;
inline constexpr std::uint64_t kDetailBudget = 32'768;
// The characters of a text node a summary shows, the children and pages it lists.
inline constexpr std::size_t kSummaryCharacters = 512;
inline constexpr std::size_t kSummaryChildren = 20;
inline constexpr std::size_t kListedPages = 100;
// The most objects one selection names.
inline constexpr std::size_t kMostSelected = 50;
// The text read's bounds.
inline constexpr std::uint64_t kMostTextOffset = 1'048'576;
inline constexpr std::uint64_t kDefaultTextLimit = 2'048;
inline constexpr std::uint64_t kMostTextLimit = 4'096;

// The note every `document_id` property of the tool's schemas carries.
inline constexpr std::string_view kDocumentIdNote =
    "Canonical document_id returned by design.list/read or selection. Do not use the design: "
    "resource locator prefix.";

// The parsed arguments of `design.read_text`.
struct TextReadRequest {
  std::string document_id;
  std::string node_id;
  std::uint64_t revision = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = kDefaultTextLimit;
  friend bool operator==(const TextReadRequest&, const TextReadRequest&) = default;
};

// The page size: `maximum` without a `limit` member, else `limit`, a JSON integer from 1 to
// `maximum` ("Invalid page size" otherwise).
vok_tools::Result<std::uint64_t> page_limit(const Value& args, std::uint64_t maximum);

// The selected object ids in the given order, or none without a `node_ids` member. "Choose a
// selection or a page" when `after` or `limit` is there too (whatever their values), "Invalid
// design selection" unless it is an array of 1 to 50 identities, "Duplicate selected object"
// for an id given twice.
vok_tools::Result<std::optional<std::vector<std::string>>> selected_node_ids(const Value& args);

// The text read request; every broken rule is "Invalid text read request".
vok_tools::Result<TextReadRequest> text_read_request(const Value& args);

// The input schema of `design.read_text`.
Value text_read_schema();

// The document view: a page of node summaries in ascending id order after `after` (which need
// not exist), at most `limit` of them, or the summaries of the selected objects in the given
// order ("Selected object <id> is unavailable" for one the design lacks).
vok_design::Result<Value> bounded_document(
    const vok_design::model::Document& document, const std::optional<std::string>& after,
    std::uint64_t limit, const std::optional<std::vector<std::string>>& selection);

// The text view: at most `limit` characters of one text node's text from `offset`. "Design
// changed. Read its current revision" unless the request names the document and revision
// given, "Selected object is unavailable", "Object is not text", "Text offset is past the end".
vok_design::Result<Value> bounded_text(const vok_design::model::Document& document,
                                       const TextReadRequest& request);

}  // namespace vok_design_tools::adapter
