// The payload of a saved edit: the editor's unsent work as one `Draft` (the design as the
// editor had it, a pending command or undo/redo step, an image staged for insertion, the
// versions found in conflict, and the earlier saved edits whose assets it reuses), its strict
// bounded reader, and `validate`, which checks a draft against the runtime and project that
// keep it, replays its pending command, gathers the assets it must retain and encodes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/json/sink.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_design/model/document.hpp"
#include "vok_design/model/operation.hpp"
#include "vok_design/model/proposal.hpp"
#include "vok_design_drafts/records/records.hpp"
#include "vok_design_drafts/store/draft_store.hpp"

namespace vok_design_drafts {

inline constexpr std::uint64_t kMostDraftJson = 134'217'728;
inline constexpr std::uint64_t kMostVersionDocument = 16'777'216;
inline constexpr std::size_t kMostSession = 128;
inline constexpr std::size_t kMostAlternates = 4;
inline constexpr std::size_t kMostAssetCheckpoints = 7;
inline constexpr std::size_t kMostStagedImageText = 27'962'028;
inline constexpr double kMostIntentCoordinate = 1'000'000;
inline constexpr std::uint64_t kMostRetainedTotal = 1'468'006'400;

struct DraftLocation {
  std::string runtime;
  std::string project;
  std::string session;
  friend bool operator==(const DraftLocation&, const DraftLocation&) = default;
};
VOK_JSON_CODEC(DraftLocation);

struct Snapshot {
  vok_design::model::Document document;
  bool editable = false;
  std::optional<std::string> undo;
  std::optional<std::string> redo;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
VOK_JSON_CODEC(Snapshot);

struct ImageIntent {
  std::string command_id;
  std::string asset_id;
  std::string node_id;
  std::string parent_id;
  double x = 0;
  double y = 0;
  friend bool operator==(const ImageIntent&, const ImageIntent&) = default;
};
VOK_JSON_CODEC(ImageIntent);

struct PendingImage {
  std::string digest;
  std::string data;  // standard base64
  std::optional<ImageIntent> intent;
  friend bool operator==(const PendingImage&, const PendingImage&) = default;
};
VOK_JSON_CODEC(PendingImage);

struct Draft {
  DraftLocation location;
  vok_design::model::Document document;
  std::optional<vok_design::model::Command> command;
  std::optional<vok_design::model::HistoryCommand> history_command;
  std::optional<PendingImage> pending_image;
  std::optional<Snapshot> remote;
  std::vector<Snapshot> alternates;
  bool checkpoint = false;
  std::vector<std::string> asset_checkpoints;
  friend bool operator==(const Draft&, const Draft&) = default;
};
VOK_JSON_CODEC(Draft);

// A byte buffer that refuses to grow past `kMostDraftJson` ("Saved edit exceeds its size
// limit", nothing appended); an empty append always passes.
class Bounded final : public vok_core::json::Sink {
 public:
  vok_core::json::Status write(std::string_view bytes) override;
  std::string take() && { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// The saved edit the page sends as a JSON value, written as compact JSON (its keys in the order
// the value holds them) into a `Bounded` buffer, which stops at the first append past the
// limit: the bytes the store's check then reads as it reads stored ones.
Result<std::string> bounded_text(const vok_core::json::Value& value);

// Reads a stored or uploaded saved edit: at most 128 MiB, strictly parsed (a repeated key
// refused), "Invalid saved edit: <reader's description>" for a record that does not fit.
Result<Draft> parse_bounded(std::string_view bytes);
// One version of the design: its identity, the design checks and its 16 MiB bound.
Status validate_document(const vok_design::model::Document& d, std::string_view document_id);
// Checks the whole saved edit against the runtime and project keeping it and encodes it; a
// staged image is measured and its digest confirmed under an inspection permit.
Result<ValidatedDraft> validate(const Draft& draft, std::string_view runtime,
                                std::string_view project);

// The store's check of a saved edit's JSON: `parse_bounded`, then `validate`.
DraftValidator payload_validator(std::string runtime, std::string project);

}  // namespace vok_design_drafts
