#include "vok_design_export/export_action.hpp"

#include <nlohmann/json.hpp>

#include "vok_core/hash.hpp"
#include "vok_core/json/record.hpp"

namespace vok_design_export {

namespace json = vok_core::json;
using vok_design::fail;

namespace {

constexpr json::Policy kActionPolicy{.refuse_unknown_keys = true, .accept_array_form = false};

constexpr auto kRequestTable =
    json::record<HtmlExportRequest>("struct HtmlExportRequest", kActionPolicy,
                                    json::field("export_id", &HtmlExportRequest::export_id),
                                    json::field("inspection", &HtmlExportRequest::inspection));

constexpr auto kReceiptTable =
    json::record<ExportReceiptRecord>("struct ExportReceiptRecord", kActionPolicy,
                                      json::field("project", &ExportReceiptRecord::project),
                                      json::field("owner", &ExportReceiptRecord::owner),
                                      json::field("export_id", &ExportReceiptRecord::export_id),
                                      json::field("invocation", &ExportReceiptRecord::invocation),
                                      json::field("inspection", &ExportReceiptRecord::inspection),
                                      json::field("artifact_id", &ExportReceiptRecord::artifact_id),
                                      json::field("byte_count", &ExportReceiptRecord::byte_count));

}  // namespace

VOK_JSON_CODEC_FROM(HtmlExportRequest, kRequestTable)
VOK_JSON_CODEC_FROM(ExportReceiptRecord, kReceiptTable)

Result<PublishedArchive> html_export_archive(const vok_design::model::Document& d,
                                             const HtmlExportRequest& request,
                                             const AssetReader& read) {
  HtmlBundle bundle = VOK_TRY(html_bundle_matching_inspection(d, request.inspection, read));
  std::string bytes = VOK_TRY(archive(bundle));
  if (bytes.size() > kMostExportArchiveBytes) return fail("HTML export exceeds its size limit");
  PublishedArchive out;
  out.artifact_id = vok_core::hash::blake3_hex(bytes);
  out.name = d.document_id + ".zip";
  out.bytes = std::move(bytes);
  return out;
}

std::string receipt_output(const ExportReceiptRecord& receipt) {
  nlohmann::ordered_json out;
  out["document_id"] = receipt.inspection.document_id;
  out["revision"] = receipt.inspection.revision;
  out["format"] = "html";
  out["artifact_id"] = receipt.artifact_id;
  out["digest"] = receipt.artifact_id;
  out["digest_algorithm"] = "blake3";
  out["warnings"] = receipt.inspection.warnings;
  out["status"] = "complete";
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status receipt_matches(const ExportReceiptRecord& receipt, std::string_view owner,
                       std::string_view project, const HtmlExportRequest& request) {
  if (receipt.owner != owner || receipt.project != project ||
      receipt.export_id != request.export_id || receipt.inspection != request.inspection) {
    return fail("Export identity was already used");
  }
  return {};
}

}  // namespace vok_design_export
