// The agent's HTML export: its tool input, the stored receipt that makes an export happen at
// most once per export identity, the tool's result, the archive an export publishes, and the
// two steps the design tool runs while it holds the export lease: `resolve_retry` (an earlier
// export under the identity, proven again inside the turn's commit fence) and `publish_html`
// (the export built from a point snapshot and published with the tool call's outcome).
//
// Order of effects: the archive's blob is stored before the guarded write, so a failed or
// repeated commit leaves at most an unreferenced blob, never a receipt without its archive;
// the receipt, the call's completion and its output publication become visible together.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/invocation.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_design_export/bundle/bundle.hpp"
#include "vok_design_export/values/inspection.hpp"

namespace vok_design::core_source {
class CoreSource;
}
namespace vok_design::atomic {
class ProjectLock;
}

namespace vok_design_export {

inline constexpr std::string_view kExportReceiptKind = "design.export_receipt";
inline constexpr std::size_t kMostExportArchiveBytes = 67108864;

struct HtmlExportRequest {
  std::string export_id;
  HtmlExportInspection inspection;
  friend bool operator==(const HtmlExportRequest&, const HtmlExportRequest&) = default;
};
VOK_JSON_CODEC(HtmlExportRequest);

struct ExportReceiptRecord {
  std::string project;
  std::string owner;
  std::string export_id;
  std::string invocation;
  HtmlExportInspection inspection;
  std::string artifact_id;  // lower-case hex BLAKE3 of the archive
  std::uint64_t byte_count = 0;
  friend bool operator==(const ExportReceiptRecord&, const ExportReceiptRecord&) = default;
};
VOK_JSON_CODEC(ExportReceiptRecord);

// The archive an agent export publishes, with its artifact id.
struct PublishedArchive {
  std::string bytes;
  std::string artifact_id;
  std::string name;  // "{document_id}.zip"
};

// The bundle of every screen while the design matches the request's inspection, archived;
// "HTML export exceeds its size limit" above 64 MiB.
Result<PublishedArchive> html_export_archive(const vok_design::model::Document& d,
                                             const HtmlExportRequest& request,
                                             const AssetReader& read);

// The tool's result for a receipt (a reused export adds `reused` and `source_invocation`).
std::string receipt_output(const ExportReceiptRecord& receipt);

// Whether a found receipt belongs to this export: otherwise "Export identity was already used".
Status receipt_matches(const ExportReceiptRecord& receipt, std::string_view owner,
                       std::string_view project, const HtmlExportRequest& request);

// The receipt of an earlier export under the request's export identity, in the owning
// project's scope, proven against the output publication of the tool call that made it;
// nothing when the identity is unused.
Result<std::optional<ExportReceiptRecord>> prior_receipt(
    const vok_design::core_source::CoreSource& source, std::string_view project,
    const HtmlExportRequest& request);

// The design record kinds an export's commit is guarded by, in the owning project's scope.
const std::vector<std::string>& export_watch_kinds();
// Registers the watch of those kinds and gives the scope's watched epoch (read before the
// export is built; the commit holds only while it is unchanged).
Result<std::uint64_t> export_watch_epoch(const vok_design::core_source::CoreSource& source);

// Runs a closure inside the turn's commit fence at most once and answers whether it ran it
// (the fence's `if_active`).
using CommitRunner = std::function<bool(std::move_only_function<void()>)>;

// An earlier export under the request's identity, its archive blob read back and the receipt
// proven again inside the fence under the project's guard (format, index, authority); nothing
// when the identity is unused. `lease` is the export lease the caller holds. "Export changed;
// retry" when the receipt changed between the two reads.
Result<std::optional<ExportReceiptRecord>> resolve_retry(
    const vok_design::core_source::CoreSource& source, std::string_view project,
    const HtmlExportRequest& request, const CommitRunner& run,
    const vok_design::atomic::ProjectLock& lease);

// A new export: the watched epoch, the index and authority read, the design read from a
// point snapshot and archived, the blob stored, and inside the fence, under the project's
// guard with the index, authority and design file unchanged, the receipt and the call's
// completion written while the epoch holds ("Design changed; review export again" otherwise).
Status publish_html(const vok_design::core_source::CoreSource& source, std::string_view project,
                    const HtmlExportRequest& request, std::string_view invocation_id,
                    const CommitRunner& run, const vok_design::atomic::ProjectLock& lease);

}  // namespace vok_design_export
