// The document and its pages: their codecs, and the empty design.
#include "model/read_forms.hpp"
#include "vok_design/model/document.hpp"

namespace vok_design::model {

namespace json = vok_core::json;

namespace {

// A page lists its screens by id; the table does not look those ids up among the document's nodes.
constexpr auto kPageTable =
    json::record<Page>("struct Page", detail::kClosedObject, json::field("name", &Page::name),
                       json::field("screen_ids", &Page::screen_ids));

// A new Document member needs a field here to be stored, and a line in without_nodes() to survive
// that copy.
constexpr auto kDocumentTable = json::record<Document>(
    "struct Document", detail::kClosedObject,
    json::field("schema_version", &Document::schema_version),
    json::field("document_id", &Document::document_id),
    json::field("revision", &Document::revision), json::field("name", &Document::name),
    json::field("page_ids", &Document::page_ids), json::field("pages", &Document::pages),
    json::field("nodes", &Document::nodes),
    json::field("component_defs", &Document::component_defs),
    json::field("styles", &Document::styles), json::field("assets", &Document::assets),
    json::field("interaction_links", &Document::interaction_links),
    json::field("detachments", &Document::detachments));

}  // namespace

VOK_JSON_CODEC_FROM(Page, kPageTable)
VOK_JSON_CODEC_FROM(Document, kDocumentTable)

Document empty_document(std::string document_id, std::string name) {
  // Only the id and the name are set; everything else, schema_version and revision included, keeps
  // the default that Document gives it.
  Document d;
  d.document_id = std::move(document_id);
  d.name = std::move(name);
  return d;
}

// Copies member by member instead of copying the document and clearing it, so the nodes are never
// duplicated. The result's nodes stay as a default Document has them.
Document without_nodes(const Document& d) {
  Document rest;
  rest.schema_version = d.schema_version;
  rest.document_id = d.document_id;
  rest.revision = d.revision;
  rest.name = d.name;
  rest.page_ids = d.page_ids;
  rest.pages = d.pages;
  rest.component_defs = d.component_defs;
  rest.styles = d.styles;
  rest.assets = d.assets;
  rest.interaction_links = d.interaction_links;
  rest.detachments = d.detachments;
  return rest;
}

}  // namespace vok_design::model
