// The document and its pages: their codecs, and the empty design.
#include "model/read_forms.hpp"
#include "vok_design/model/document.hpp"

namespace vok_design::model {

namespace json = vok_core::json;

namespace {

constexpr auto kPageTable =
    json::record<Page>("struct Page", detail::kClosedObject, json::field("name", &Page::name),
                       json::field("screen_ids", &Page::screen_ids));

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
  Document d;
  d.document_id = std::move(document_id);
  d.name = std::move(name);
  return d;
}

}  // namespace vok_design::model
