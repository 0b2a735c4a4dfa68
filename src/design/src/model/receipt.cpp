// Export receipts: their codecs and their check.
#include "vok_design/model/receipt.hpp"

#include "model/read_forms.hpp"
#include "vok_design/model/text_rules.hpp"

namespace vok_design::model {

namespace json = vok_core::json;

namespace {

constexpr auto kExportFormats = json::vocabulary<ExportFormat>(
    {{"html", ExportFormat::html}, {"png", ExportFormat::png}, {"svg", ExportFormat::svg}});

constexpr auto kExportStatuses =
    json::vocabulary<ExportStatus>({{"complete", ExportStatus::complete},
                                    {"failed", ExportStatus::failed},
                                    {"cancelled", ExportStatus::cancelled}});

constexpr auto kExportOutputTable = json::record<ExportOutput>(
    "struct ExportOutput", detail::kClosedObject, json::field("path", &ExportOutput::path),
    json::field("artifact_id", &ExportOutput::artifact_id),
    json::field("digest", &ExportOutput::digest));

constexpr auto kExportReceiptTable = json::record<ExportReceipt>(
    "struct ExportReceipt", detail::kClosedObject,
    json::field("document_id", &ExportReceipt::document_id),
    json::field("revision", &ExportReceipt::revision),
    json::field("format", &ExportReceipt::format), json::field("outputs", &ExportReceipt::outputs),
    json::field("warnings", &ExportReceipt::warnings),
    json::field("status", &ExportReceipt::status));

}  // namespace

VOK_JSON_CODEC_FROM(ExportFormat, kExportFormats)
VOK_JSON_CODEC_FROM(ExportStatus, kExportStatuses)
VOK_JSON_CODEC_FROM(ExportOutput, kExportOutputTable)
VOK_JSON_CODEC_FROM(ExportReceipt, kExportReceiptTable)

Status ExportReceipt::validate() const {
  if (!id(document_id) || outputs.size() > 1'024 || warnings.size() > 1'024)
    return fail("Invalid export receipt");
  for (const auto& warning : warnings)
    if (warning.size() > 4'096) return fail("Invalid export receipt");
  if (outputs.empty()) {
    if (status == ExportStatus::complete) return fail("Completed export has no output");
    return {};
  }
  for (const auto& out : outputs) {
    if (!path(out.path) || !hex_digest(out.digest) ||
        (out.artifact_id && !label(*out.artifact_id, 256)))
      return fail("Invalid export output");
  }
  return {};
}

}  // namespace vok_design::model
