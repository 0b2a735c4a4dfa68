#include "vok_design_export/export_action.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_store/store.hpp"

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

Result<std::optional<ExportReceiptRecord>> prior_receipt(
    const vok_design::core_source::CoreSource& source, std::string_view project,
    const HtmlExportRequest& request) {
  const std::string& owner = source.owner();
  const std::string id = VOK_TRY(vok_design::core_source::record_id({owner, request.export_id}));
  auto stored =
      source.store().guarded().get_in_scope_bounded(kExportReceiptKind, id, owner, 131072);
  if (!stored) return std::unexpected(vok_design::Error(stored.error().message()));
  if (!*stored) return std::optional<ExportReceiptRecord>();
  auto receipt = json::from_value<ExportReceiptRecord>(**stored);
  if (!receipt) {
    return std::unexpected(
        vok_design::Error(fmt::format("Invalid export receipt: {}", receipt.error().message())));
  }
  VOK_TRY(receipt_matches(*receipt, owner, project, request));
  auto loaded = source.store().guarded().load_publication(project, receipt->invocation);
  if (!loaded) return std::unexpected(vok_design::Error(loaded.error().message()));
  if (!*loaded) return fail("Export publication is missing");
  const vok_store::LoadedOutputPublication& publication = **loaded;
  if (!publication.published) return fail("Export is unavailable in this project");
  const auto stored_text = json::to_text(**stored);
  bool listed = false;
  for (const auto& record : publication.published->records) {
    if (record.kind != kExportReceiptKind || record.id != id) continue;
    const auto text = json::to_text(record.value);
    listed = listed || (text && stored_text && *text == *stored_text);
  }
  if (publication.published->scope != owner || publication.artifacts.size() != 1 ||
      publication.artifacts[0].id.str() != receipt->artifact_id ||
      publication.artifacts[0].size != receipt->byte_count || !listed) {
    return fail("Export receipt does not match its publication");
  }
  return std::optional<ExportReceiptRecord>(std::move(*receipt));
}

}  // namespace vok_design_export
