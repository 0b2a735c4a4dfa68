// The guarded batch of design records: its checks before the store is asked, the format
// fence of a project's first batch, the derived availability and the store's limits.
#include "vok_design/project/batches.hpp"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_design/control/authority.hpp"
#include "vok_design/encoding/record_forms.hpp"
#include "vok_design/project/catalog.hpp"
#include "vok_design/project/genesis.hpp"
#include "vok_design/project/index.hpp"
#include "vok_store/store.hpp"

namespace vok_design::project {

namespace {

using core_source::BatchOptions;
using core_source::CoreSource;
using core_source::RecordCheck;
using core_source::RecordRemove;
using core_source::RecordWrite;
namespace keys = core_source::keys;

using core_source::RecordWriteError;
using Applied = vok_core::Expected<bool, RecordWriteError>;

constexpr std::uint64_t kMostStoredValue = 89'478'490;
constexpr std::uint64_t kMostStoreBatch = 270'532'608;
constexpr std::uint64_t kMostPlainBatch = 268'435'456;
constexpr std::uint64_t kSmallBatch = 1024;
constexpr std::uint64_t kLargeBatch = 16'384;

// Refusals made before the store's write call are `rejected` errors; failures from that call on
// are `indeterminate` instead.
std::unexpected<RecordWriteError> refuse(std::string message) {
  return std::unexpected(RecordWriteError::rejected(std::move(message)));
}

vok_core::json::Value stored(std::string_view bytes) {
  return vok_core::json::Value(encoding::stored_text(bytes));
}

// The stored texts of one batch: a publication's commit writes the candidate journal and
// removes its pending copy on the condition that it holds the same bytes, encoded once. A
// large text is made once and then copied from where the batch holds it.
class StoredTexts {
 public:
  // Compares whole contents, not addresses, so equal bytes from two different lists share one
  // encoding.
  vok_core::json::Value of(std::string_view bytes) const {
    if (bytes.size() >= kShared)
      for (const auto& [seen, text] : large_)
        if (seen == bytes) return *text;
    return stored(bytes);
  }
  // `text`, held by the batch, is the stored text of `bytes` from now on. The batch's lists
  // are reserved whole before the first text is placed, so `text` stays where it is.
  void placed(std::string_view bytes, const vok_core::json::Value& text) {
    // A fifth distinct large text is not remembered; `of` then encodes it again on each use, with
    // the same result.
    if (bytes.size() < kShared || large_.size() == kMostShared) return;
    for (const auto& [seen, _] : large_)
      if (seen == bytes) return;
    large_.emplace_back(bytes, &text);
  }

 private:
  // Below this size a text is encoded again rather than compared with the others; a batch
  // holds a few large records, and only so many are compared.
  static constexpr std::size_t kShared = 4096;
  static constexpr std::size_t kMostShared = 4;
  // Neither side is owned: the views point into the caller's records and the pointers into the
  // batch's entries, so both must stay in place while texts are looked up.
  std::vector<std::pair<std::string_view, const vok_core::json::Value*>> large_;
};

// The store's limits of `batch`, by its entries and whether it is held to an immutable epoch.
void set_limits(vok_store::GuardedWrite& batch, bool epoch) {
  // Counts what the lists hold now, so the limits must be set after the last entry is added.
  const std::uint64_t entries = batch.updates.size() + batch.checks.size() + batch.guards.size() +
                                batch.derived.size() + batch.removals.size();
  const bool plain = batch.guards.empty() && batch.checks.empty() && !epoch;
  batch.limits.max_value_bytes = kMostStoredValue;
  // Only a batch with no guard, check or epoch and at most 1024 entries gets the plain total; the
  // rest get the larger one.
  batch.limits.max_total_bytes =
      plain && entries <= kSmallBatch ? kMostPlainBatch : kMostStoreBatch;
  // Above 1024 entries the larger item limit applies, except to a batch held to an epoch without
  // guards or checks, which keeps 1024. A point project's first batch with no checks from the
  // caller has 14 guards, 3 updates and 1 check, 18 entries in all, and so gets 1024 items and the
  // larger total.
  batch.limits.max_items =
      entries <= kSmallBatch || (batch.guards.empty() && batch.checks.empty() && epoch)
          ? kSmallBatch
          : kLargeBatch;
}

// The kinds refused to a writer without `options.point`; LegacyControl is the one refused to a
// writer with it.
bool point_kind(const core_source::RecordKey& k) {
  return std::holds_alternative<keys::Authority>(k) || std::holds_alternative<keys::Turn>(k) ||
         std::holds_alternative<keys::Proposal>(k) || std::holds_alternative<keys::Genesis>(k);
}

// The kinds a point project's first batch needs empty, in this order.
constexpr std::string_view kPointEmptyKinds[] = {
    core_source::kControlKind,        core_source::kIndexKind,    core_source::kAuthorityKind,
    core_source::kActionReceiptKind,  core_source::kJournalKind,  core_source::kPendingJournalKind,
    core_source::kPendingControlKind, core_source::kRecoveryKind, core_source::kAvailabilityKind,
    core_source::kTurnKind,           core_source::kProposalKind, core_source::kMigrationKind,
    core_source::kGenesisKind};
// Leaves out the control kind, since a legacy project may already hold its control when the format
// record is first written.
constexpr std::string_view kLegacyEmptyKinds[] = {
    core_source::kAuthorityKind, core_source::kTurnKind, core_source::kProposalKind,
    core_source::kMigrationKind, core_source::kGenesisKind};

// The first batch of a point project: the authority and the index, both new and initial.
Status point_initialization(std::string_view project,
                            const std::vector<core_source::RecordWrite>& writes) {
  const RecordWrite* authority = nullptr;
  const RecordWrite* index = nullptr;
  for (const auto& w : writes) {
    if (!authority && std::holds_alternative<keys::Authority>(w.key) && !w.expected) authority = &w;
    if (!index && std::holds_alternative<keys::Index>(w.key)) index = &w;
  }
  if (!authority) return fail("Point authority must initialize the design format");
  if (!index) return fail("Point design index is missing");
  // With both found, a size of two means the writes are exactly the authority and the index, and
  // neither may replace an old value. The format record is added separately and is not in
  // `writes`.
  if (writes.size() != 2 || writes[0].expected || writes[1].expected)
    return fail("Invalid point design initialization");
  VOK_TRY(control::v2::Authority::validate_initial(authority->value, project));
  VOK_TRY(project::ProjectIndexV2::validate_initial(index->value, project));
  return {};
}

}  // namespace

// Refuses unfit input first, then sets the format fence, then fills the entries and makes a single
// write call, whose own bool is returned unchanged.
Applied compare_put_inner(const CoreSource& source, const atomic::ProjectLock& lock,
                          std::string_view project,
                          const std::vector<core_source::RecordWrite>& writes,
                          const std::vector<RecordCheck>& checks, const BatchOptions& options,
                          const std::vector<core_source::RecordRemove>& removals) {
  if (auto ok = source.check_project(project); !ok) return refuse(ok.error().message());
  // Only the two pending kinds can be removed; one other key refuses the whole batch.
  for (const auto& r : removals) {
    if (!std::holds_alternative<keys::PendingJournal>(r.key) &&
        !std::holds_alternative<keys::PendingControl>(r.key))
      return refuse("Design record cannot be removed");
  }
  if (auto ok = source.verify_guard(project, lock); !ok) return refuse(ok.error().message());
  for (const auto& w : writes) {
    // Keeps the two formats apart by kind before the format record is read: a Turn write without
    // `options.point` is refused, and so is a LegacyControl write with it.
    if (options.point ? std::holds_alternative<keys::LegacyControl>(w.key) : point_kind(w.key))
      return refuse("Design record format does not match the writer");
  }
  if (options.migration) return refuse("Migration requires a watched transaction");
  // A Genesis among the writes puts the whole batch under its own rules: the validation sees the
  // writes, the checks and whether an epoch is set.
  const bool genesis = std::any_of(writes.begin(), writes.end(), [](const RecordWrite& w) {
    return std::holds_alternative<keys::Genesis>(w.key);
  });
  if (genesis) {
    if (auto ok =
            project::validate_genesis_batch(project, writes, checks, options.epoch.has_value());
        !ok)
      return refuse(ok.error().message());
  }

  const std::string owner(project);
  vok_store::GuardedWrite batch;
  // Every design record is the base64 text of its bytes (`stored`), proved by digest.
  batch.encoded = true;
  std::optional<std::int64_t> epoch;
  if (options.epoch) epoch = static_cast<std::int64_t>(*options.epoch);
  const std::string format_id = *core_source::record_id({owner});
  auto format = source.records().read_optional(project, core_source::kFormatKind, {owner});
  if (!format) return refuse(format.error().message());
  if (*format) {
    auto read = core_source::read_format(**format);
    if (!read) return refuse(read.error().message());
    if (read->version != 1 || read->project_id != project ||
        (read->kind == core_source::RecordFormatKind::v2) != options.point)
      return refuse("Design record format does not match the writer");
    // The format was read ahead of the write, so its exact bytes go along as a check that ties the
    // write to what was read.
    batch.checks.push_back(
        {std::string(core_source::kFormatKind), format_id, owner, stored(**format)});
  } else {
    // No format record was found, which makes this the project's first batch. The guard carries
    // that finding into the write, as a format record could be added in the meantime.
    batch.guards.push_back({std::string(core_source::kFormatKind), owner});
    if (options.point) {
      if (auto ok = point_initialization(project, writes); !ok) return refuse(ok.error().message());
    } else if (std::none_of(writes.begin(), writes.end(), [](const RecordWrite& w) {
                 return std::holds_alternative<keys::LegacyControl>(w.key);
               })) {
      // A first legacy batch that does not write the control needs one already stored.
      auto control = source.records().read_optional(project, core_source::kControlKind, {owner});
      if (!control) return refuse(control.error().message());
      if (!*control) return refuse("Legacy design authority is unavailable");
    }
    auto text = core_source::encode_format({1, owner,
                                            options.point ? core_source::RecordFormatKind::v2
                                                          : core_source::RecordFormatKind::legacy});
    if (!text) return refuse("Cannot encode design format: " + text.error().message());
    // The format record goes into the same write as the first records; nullopt says that no
    // earlier one is expected.
    batch.updates.push_back(
        {std::string(core_source::kFormatKind), format_id, owner, stored(*text), std::nullopt});
    if (options.point) {
      // A point project starts in an empty immutable scope: epoch 0 or none is accepted, and
      // either way the write is held to epoch 0 by the assignment below.
      if (options.epoch && *options.epoch != 0)
        return refuse("Point design requires an empty immutable scope");
      for (const auto kind : kPointEmptyKinds) batch.guards.push_back({std::string(kind), owner});
      const bool control_checked =
          std::any_of(checks.begin(), checks.end(), [](const RecordCheck& c) {
            return std::holds_alternative<keys::LegacyControl>(c.key) && !c.expected;
          });
      // Added only if the caller has not already checked that LegacyControl is absent, so the
      // condition is not listed twice.
      if (!control_checked)
        batch.checks.push_back(
            {std::string(core_source::kControlKind), format_id, owner, std::nullopt});
      epoch = 0;
    } else {
      batch.checks.push_back(
          {std::string(core_source::kAuthorityKind), format_id, owner, std::nullopt});
      for (const auto kind : kLegacyEmptyKinds) batch.guards.push_back({std::string(kind), owner});
    }
  }

  // Room for every entry below, so the texts placed in them stay where they are.
  batch.checks.reserve(batch.checks.size() + checks.size());
  // The current size is added because a first batch already holds the format update here.
  batch.updates.reserve(batch.updates.size() + writes.size());
  batch.removals.reserve(removals.size());
  StoredTexts texts;
  std::uint64_t total = 0;
  // Adds raw bytes, before encoding, for old and new values alike: replacing 300 bytes by 500
  // counts 800. The format record is left out.
  auto count = [&](std::uint64_t n) {
    total += n;
    return total <= kMostBatchBytes;
  };
  for (const auto& c : checks) {
    auto name = core_source::record_name(owner, c.key);
    if (!name) return refuse(name.error().message());
    if (c.expected && c.expected->size() > core_source::record_limit(name->kind))
      return refuse("Design record exceeds limits");
    if (!count(c.expected ? c.expected->size() : 0)) return refuse("Design batch exceeds limits");
    batch.checks.push_back({name->kind, name->identity, owner,
                            c.expected ? std::optional(texts.of(*c.expected)) : std::nullopt});
    // Points at the text inside the entry just added, not at a temporary, so later entries can
    // copy from it.
    if (c.expected) texts.placed(*c.expected, *batch.checks.back().expected);
  }
  for (const auto& w : writes) {
    // Authority and genesis bytes are parsed for this project before they are queued, so a record
    // that does not parse refuses the batch.
    if (std::holds_alternative<keys::Authority>(w.key)) {
      if (auto ok = control::v2::Authority::from_bytes(w.value, project); !ok)
        return refuse(ok.error().message());
    }
    if (const auto* g = std::get_if<keys::Genesis>(&w.key)) {
      // A genesis is only ever created here: an expected old value would mean an overwrite.
      if (w.expected) return refuse("Design genesis cannot be overwritten");
      if (auto ok = project::GenesisRecordV2::from_bytes(w.value, project, g->design_id); !ok)
        return refuse(ok.error().message());
    }
    auto name = core_source::record_name(owner, w.key);
    if (!name) return refuse(name.error().message());
    const std::uint64_t limit = core_source::record_limit(name->kind);
    if (w.value.size() > limit || (w.expected && w.expected->size() > limit))
      return refuse("Design record exceeds limits");
    if (!count(w.value.size() + (w.expected ? w.expected->size() : 0)))
      return refuse("Design batch exceeds limits");
    batch.updates.push_back({name->kind, name->identity, owner, texts.of(w.value),
                             w.expected ? std::optional(texts.of(*w.expected)) : std::nullopt});
    texts.placed(w.value, batch.updates.back().value);
    if (w.expected) texts.placed(*w.expected, *batch.updates.back().expected);
    if (std::holds_alternative<keys::LegacyControl>(w.key)) {
      // Availability is computed from the new control bytes and written in the same batch as the
      // control. It goes in as a derived entry and does not pass through `stored`.
      auto derived = availability(w.value, project);
      if (!derived) return refuse(derived.error().message());
      batch.derived.push_back({std::string(core_source::kAvailabilityKind), format_id, owner,
                               vok_core::json::Value(std::move(*derived))});
    }
  }

  for (const auto& r : removals) {
    auto name = core_source::record_name(owner, r.key);
    if (!name) return refuse(name.error().message());
    if (r.expected.size() > core_source::record_limit(name->kind))
      return refuse("Design record exceeds limits");
    // Each use counts, even if the text is encoded once: writing a new 10,000-byte journal and
    // removing its equal pending copy adds 20,000.
    if (!count(r.expected.size())) return refuse("Design batch exceeds limits");
    batch.removals.push_back({name->kind, name->identity, owner, texts.of(r.expected)});
    texts.placed(r.expected, batch.removals.back().expected);
  }

  set_limits(batch, epoch.has_value());
  if (epoch) batch.immutable = vok_store::ImmutableEpochCondition{owner, *epoch};

  auto applied = source.store().guarded().write(batch);
  // Once the write was sent, an error does not tell whether it took effect, so the result is
  // indeterminate and not a refusal.
  if (!applied)
    return std::unexpected(RecordWriteError::indeterminate("Cannot save design records: " +
                                                           applied.error().message()));
  // The guard is verified again after the write. If it no longer holds, the records may already be
  // saved, so this too is indeterminate.
  if (auto ok = source.verify_guard(project, lock); !ok)
    return std::unexpected(RecordWriteError::indeterminate(ok.error().message()));
  return *applied;
}

}  // namespace vok_design::project
