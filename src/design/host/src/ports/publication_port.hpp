// The one door of the calls into a project's designs: reading them and publishing the person's
// changes, on the format the project's records hold. The form is chosen once, when the call
// opens the project's record source (`open_publication`): the point form drives the point
// transaction engine and its publication service, the legacy form the handle that holds the
// project lock for each step. The calls ask the port, never the format.
//
// A port belongs to the one call that opened it and is used on that call's thread; every
// member reads the store again, so nothing it answered is kept for a later call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "calls/calls.hpp"
#include "vok_design/model/document.hpp"
#include "vok_design/model/operation.hpp"
#include "vok_design/model/proposal.hpp"
#include "vok_design/project/point_engine.hpp"

namespace vok_design_host::calls {

// The value of an engine step, its failure as the page shows it.
template <class T, class E>
Result<T> plain(vok_core::Expected<T, E> done) {
  if (!done) return std::unexpected(done.error().error());
  return std::move(*done);
}

// Whether agents' work is on, and the generation of that choice.
struct Availability {
  bool enabled = false;
  std::uint64_t generation = 0;
};

// A design opened for the editor: as it is now, whether the person may edit it, and why not
// when the form knows.
struct OpenedDesign {
  vok_design::project::V2Snapshot snapshot;
  bool editable = false;
  std::optional<std::string> read_only_reason;
};

// A proposal and its preview: both designs, or why there is none.
struct ReviewedProposal {
  vok_design::model::Proposal proposal;
  Result<std::pair<vok_design::model::Document, vok_design::model::Document>> preview;
};

class Publication {
 public:
  explicit Publication(CoreSource source) : source_(std::move(source)) {}
  virtual ~Publication() = default;
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  // The project's record source, for what is the same on both forms (workspace, drafts).
  const CoreSource& source() const { return source_; }

  // ---- the tool ----

  // Whether agents' work is on, of a project whose design scope holds records.
  virtual Result<Availability> enabled() const = 0;
  // Turns it on or off as the action `action_id` (a repeat answers the first receipt); a busy
  // project is tried again until `deadline`.
  virtual Result<vok_design::project::ControlActionReceipt> set_enabled(
      std::string_view action_id, bool enabled, std::optional<std::uint64_t> expected_generation,
      std::chrono::steady_clock::time_point deadline) const = 0;

  // ---- the designs ----

  // Up to `limit` designs after the identity `after`, in identity order.
  virtual Result<std::vector<Value>> list(const std::optional<std::string>& after,
                                          std::uint64_t limit) const = 0;
  // Creates `document` and reads it back.
  virtual Result<Published> create(const vok_design::model::Document& document) const = 0;
  // The design as it is now.
  virtual Result<vok_design::project::V2Snapshot> snapshot(std::string_view document_id) const = 0;
  // The design as the editor shows it, for an export's inspection: a legacy design whose
  // identity history needs migration is read as it opens, read only.
  virtual Result<vok_design::project::V2Snapshot> shown(std::string_view document_id) const = 0;
  // The design for the editor; `available` says whether agents could work here at all (the
  // tool available and its namespace its own), the form adds its own conditions.
  virtual Result<OpenedDesign> open(std::string_view document_id, bool available) const = 0;

  // ---- the person's changes, each published to its receipt and read back ----

  // An edit command, or (`fragment`) a markup import's command; `missing` is the failure of a
  // change whose receipt cannot be found again.
  virtual Result<Published> command(const vok_design::model::Command& command, bool fragment,
                                    std::string_view missing) const = 0;
  // An undo or redo.
  virtual Result<Published> history(const vok_design::model::HistoryCommand& command) const = 0;
  // The proposal `proposal_id` kept, as reviewed with `patch_digest`.
  virtual Result<Published> keep(std::string_view proposal_id,
                                 std::string_view patch_digest) const = 0;
  // A change whose answer the page never saw: committed with its receipt, or abandoned.
  virtual Result<vok_design::project::V2PersonResolution> abandon(
      const vok_design::model::Command& command) const = 0;
  virtual Result<vok_design::project::V2PersonResolution> abandon(
      const vok_design::model::HistoryCommand& command) const = 0;

  // ---- agents' proposals ----

  // The proposal `proposal_id` and its preview: "Proposal is missing" when there is none.
  virtual Result<ReviewedProposal> review(std::string_view proposal_id) const = 0;
  // Discards it as the action `action_id`.
  virtual Status discard(std::string_view action_id, std::string_view proposal_id) const = 0;

 private:
  CoreSource source_;
};

// The form of `source`'s project, chosen by its format record (a scope without one is legacy).
// The legacy form stops agents' turns whose program is gone through `state` before it opens or
// keeps a design.
Result<std::unique_ptr<const Publication>> publication_of(const ToolState& state,
                                                          CoreSource source);
// The project's record source opened afresh for this call, and its form.
Result<std::unique_ptr<const Publication>> open_publication(
    const ToolState& state, const std::shared_ptr<const Engine>& engine, std::string_view project);

// The two forms, for `publication_of` and the tests that hold them to the same behaviour.
std::unique_ptr<const Publication> point_publication(CoreSource source);
std::unique_ptr<const Publication> legacy_publication(const ToolState& state, CoreSource source);

// A record writer's step tried again every 10 ms while the project is busy, until `deadline`.
template <class F>
auto while_busy(std::chrono::steady_clock::time_point deadline, F step) {
  for (;;) {
    auto done = step();
    if (done || done.error().kind() != vok_design::core_source::RecordWriteError::Kind::busy ||
        std::chrono::steady_clock::now() >= deadline)
      return done;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vok_design_host::calls
