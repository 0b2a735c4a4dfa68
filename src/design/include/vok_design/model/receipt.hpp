// What one export of a design produced: the document and revision, the format, the files
// written with their digests, warnings, and how the export ended. Receipts are only written
// (every key always present; `artifact_id` null when there is none); `validate` decides
// whether one may be handed out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_design/error.hpp"

namespace vok_design::model {

enum class ExportFormat : std::uint8_t { html, png, svg };
VOK_JSON_CODEC(ExportFormat);

enum class ExportStatus : std::uint8_t { complete, failed, cancelled };
VOK_JSON_CODEC(ExportStatus);

struct ExportOutput {
  std::string path;
  std::optional<std::string> artifact_id;
  std::string digest;
  friend bool operator==(const ExportOutput&, const ExportOutput&) = default;
};
VOK_JSON_CODEC(ExportOutput);

struct ExportReceipt {
  std::string document_id;
  std::uint64_t revision = 0;
  ExportFormat format = ExportFormat::html;
  std::vector<ExportOutput> outputs;
  std::vector<std::string> warnings;
  ExportStatus status = ExportStatus::complete;
  friend bool operator==(const ExportReceipt&, const ExportReceipt&) = default;

  // "Invalid export receipt", "Completed export has no output", "Invalid export output".
  Status validate() const;
};
VOK_JSON_CODEC(ExportReceipt);

}  // namespace vok_design::model
