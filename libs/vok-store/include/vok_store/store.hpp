// Store: the handle of one open store folder.
//
//   <root>/meta.db          SQLite database (write-ahead log), one table per kind of record
//   <root>/objects/         content-addressed blobs
//   <root>/index/           the full-text index
//   <root>/runtime.lock     the single-writer lock (holds the writer's pid)
//   <root>/workspace.fence  the lock file that serialises project moves
//
// The engine opens a folder once per process with the primary open and shares the handle;
// the design record source opens a second, guarded handle on the same folder, with its own
// connection, which creates nothing and refuses a folder that was moved, replaced or
// tampered with. Both share the process's single-writer lock.
//
// Every operation is a blocking call that holds the handle's connection lock for its whole
// duration (the lock is not re-entrant); callers on the asynchronous runtime run them on the
// blocking pool. Rows keep the whole record as compact JSON text beside key columns derived
// from it on every write. Every free text a row keeps (a turn, the goal of a checkpoint, an
// invocation's input, output and error, an event, a typed record, a conversation's title)
// is scrubbed of credentials on the way in, whoever writes it; ids, kinds and scopes are kept
// as given. A read of one record gives none for a missing row. The listings of projects,
// artifacts, invocations, evidence cards, conversations, turns, typed records and events
// leave a row that does not decode out with a log line naming it and list the rest; the
// recovery listing of unsettled invocations reports such rows beside the readable ones (see
// invocations.hpp); the other reads (effects, project memory, reads inside a transaction)
// fail as a whole at the first such row, since their callers decide from every row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vok_core/artifact.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/memory.hpp"
#include "vok_core/project.hpp"
#include "vok_core/research.hpp"
#include "vok_core/result.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_store/clock.hpp"
#include "vok_store/error.hpp"
#include "vok_store/guarded/guarded_write.hpp"
#include "vok_store/guarded/immutable_records.hpp"
#include "vok_store/guarded/output_publication.hpp"
#include "vok_store/guarded/record_watches.hpp"
#include "vok_store/index/search_index.hpp"
#include "vok_store/invocations.hpp"
#include "vok_store/memory_rules.hpp"
#include "vok_store/projects.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_store {

class Connection;
class StoreLocation;
struct StoreAccess;
namespace writer {
class WriterLock;
}

using vok_core::json::Value;

// One (kind, id, scope, value) record of put_records.
struct RecordEntry {
  std::string kind;
  std::string id;
  std::string scope;
  Value value;
};

// The texts of one stored turn, without the rest of its record: its `input` and `answer`
// when they are strings (else empty), and its `index` when that is an integer from 0 to
// 4294967295. The values are those of the parsed turn, a repeated key keeping its last value.
struct TurnTexts {
  std::string input;
  std::string answer;
  std::optional<std::uint32_t> index;

  bool operator==(const TurnTexts&) const = default;
};

// A process-wide counter: every handle made gets a new value.
std::uint64_t next_store_identity();

// How a handle is opened, beyond its folder.
struct OpenOptions {
  // The time source of the handle's writes; none means the system clock.
  Clock clock{};
};

class Store {
 public:
  // The primary open, by the one process that writes the folder: creates `objects/` and
  // `meta.db` when missing, takes the single-writer lock, sweeps stale temporary blobs,
  // brings the schema up to date and opens the full-text index (a store without one still
  // works; see index_text).
  static StoreResult<Store> open(const std::filesystem::path& root, OpenOptions options = {});
  // The guarded open of a folder the primary open made: creates nothing, runs no
  // migration, has no full-text index, and keeps the folder's identity so that
  // verify_location can prove it was not moved, replaced or tampered with. Shares the
  // process's single-writer lock with a primary handle on the same folder.
  static StoreResult<Store> open_guarded(const std::filesystem::path& root,
                                         OpenOptions options = {});

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // The folder: as passed to the primary open, canonical for the guarded open.
  const std::filesystem::path& root() const { return root_; }
  bool has_search_index() const { return index_ != nullptr; }

  // ---- location guard and workspace fence ----
  StoreResult<void> verify_location() const;
  StoreResult<void> verify_connection_location() const;
  StoreResult<vok_os::fs::File> try_workspace_fence() const;
  StoreResult<void> verify_workspace_fence(const vok_os::fs::File& fence) const;

  // ---- blobs (no connection lock) ----
  StoreResult<vok_core::ArtifactId> put_blob(std::string_view bytes) const;
  std::optional<std::filesystem::path> blob_path(std::string_view id) const;
  StoreResult<std::string> read_blob_bounded(std::string_view id, std::uint64_t limit) const;
  StoreResult<std::string> read_blob(std::string_view id) const;

  // ---- full-text index (never fails) ----
  void index_text(std::string_view project_id, std::string_view artifact_id, std::string_view name,
                  std::string_view kind, std::string_view body) const;
  std::vector<index::Hit> search(std::string_view project_id, std::string_view query,
                                 std::size_t limit) const;

  // ---- projects, artifacts, notes, checkpoints ----
  StoreResult<std::optional<vok_core::Project>> get_project(std::string_view id) const;
  StoreResult<void> put_project(const vok_core::Project& project) const;
  StoreResult<std::vector<vok_core::Project>> list_projects() const;
  StoreResult<std::optional<vok_core::Project>> resolve_project(std::string_view text) const;
  StoreResult<ProjectStats> project_stats(std::string_view project_id) const;
  StoreResult<std::optional<vok_core::Artifact>> get_artifact(std::string_view project_id,
                                                              std::string_view id) const;
  StoreResult<void> put_artifact(std::string_view project_id,
                                 const vok_core::Artifact& artifact) const;
  StoreResult<std::vector<vok_core::Artifact>> list_artifacts(std::string_view project_id) const;
  StoreResult<std::optional<vok_core::Artifact>> resolve_artifact(std::string_view project_id,
                                                                  std::string_view text) const;
  StoreResult<void> put_note(std::string_view project_id, const vok_core::Note& note) const;
  StoreResult<void> put_checkpoint(std::string_view project_id, const Value& value) const;

  // ---- research state and evidence cards ----
  StoreResult<std::optional<vok_core::research::ResearchState>> get_research_state(
      std::string_view project_id, std::string_view session_id) const;
  StoreResult<void> put_research_state(std::string_view project_id, std::string_view session_id,
                                       const vok_core::research::ResearchState& state) const;
  StoreResult<std::optional<vok_core::research::EvidenceCard>> get_evidence_card(
      std::string_view project_id, std::string_view invocation_id) const;
  StoreResult<void> put_evidence_card(std::string_view project_id,
                                      const vok_core::research::EvidenceCard& card) const;
  // Every card in one transaction: all are stored or none.
  StoreResult<void> put_evidence_cards(
      std::string_view project_id, std::span<const vok_core::research::EvidenceCard> cards) const;
  StoreResult<std::optional<vok_core::research::EvidenceCard>> find_card_by_digest(
      std::string_view project_id, std::string_view call_digest) const;
  StoreResult<std::vector<vok_core::research::EvidenceCard>> list_evidence_cards(
      std::string_view project_id) const;

  // ---- invocations ----
  StoreResult<void> create_invocation(std::string_view project_id,
                                      const vok_core::Invocation& invocation) const;
  StoreResult<void> put_invocation(std::string_view project_id,
                                   const vok_core::Invocation& invocation) const;
  StoreResult<std::optional<vok_core::Invocation>> get_invocation(std::string_view project_id,
                                                                  std::string_view id) const;
  StoreResult<std::optional<vok_core::Invocation>> resolve_invocation(
      std::string_view project_id, std::string_view reference) const;
  StoreResult<std::vector<vok_core::Invocation>> list_invocations(
      std::string_view project_id) const;
  StoreResult<std::vector<vok_core::Invocation>> list_invocations_of_work(
      std::string_view project_id, std::string_view work) const;
  // Only the outside effects of stored invocations, in order: of the calls named in `ids`
  // (ids not stored, and calls without an effect, are skipped), or of one work item's calls,
  // oldest first. The answer check needs nothing else, and decoding whole records would parse
  // every call's output.
  StoreResult<std::vector<vok_core::ExternalEffect>> invocation_effects(
      std::string_view project_id, std::span<const std::string> ids) const;
  StoreResult<std::vector<vok_core::ExternalEffect>> effects_of_work(std::string_view project_id,
                                                                     std::string_view work) const;
  StoreResult<std::vector<vok_core::Invocation>> list_invocations_with_work_prefix(
      std::string_view project_id, std::string_view prefix, std::uint64_t limit) const;
  StoreResult<bool> transition_invocation(std::string_view project_id,
                                          const vok_core::Invocation& expected,
                                          const vok_core::Invocation& next) const;
  // Fails the observed row (running or pending approval) with `reason` while it still holds
  // exactly the observed text; true when it did.
  StoreResult<bool> interrupt_invocation_if_unchanged(const ObservedInvocation& observed,
                                                      std::string_view reason) const;
  StoreResult<bool> fail_running_invocation_if_unchanged(std::string_view project_id,
                                                         const vok_core::Invocation& invocation,
                                                         std::string_view reason) const;
  // Every row in status running or pending approval, in all projects, in no defined order:
  // those that read as invocations, and those that do not with their errors (see
  // invocations.hpp).
  StoreResult<RunningInvocations> list_running_invocations_for_recovery() const;

  // ---- conversations, turns, traces ----
  StoreResult<void> create_session(std::string_view id, std::string_view project_id,
                                   const Value& session) const;
  StoreResult<void> put_session(std::string_view id, std::string_view project_id,
                                const Value& session) const;
  StoreResult<std::optional<Value>> get_session(std::string_view id) const;
  StoreResult<std::vector<Value>> list_sessions(std::optional<std::string_view> project_id) const;
  StoreResult<std::optional<Value>> resolve_session(std::string_view text) const;
  StoreResult<void> put_session_turn(std::string_view id, std::uint32_t index,
                                     const Value& turn) const;
  StoreResult<std::vector<Value>> list_session_turns(std::string_view id,
                                                     std::optional<std::uint64_t> limit) const;
  // The rows of list_session_turns(id, limit) as TurnTexts: the same rows and the same
  // failures, without building the rest of each record.
  StoreResult<std::vector<TurnTexts>> list_session_turn_texts(std::string_view id,
                                                              std::uint64_t limit) const;
  StoreResult<std::vector<Value>> list_session_turns_before(std::string_view id,
                                                            std::optional<std::uint32_t> before,
                                                            std::uint64_t limit) const;
  StoreResult<std::vector<std::string>> sessions_with_begun_turns() const;
  StoreResult<std::int64_t> session_text_chars(std::string_view id, std::uint32_t index) const;
  StoreResult<void> put_turn_trace(std::string_view id, std::uint32_t index,
                                   const Value& trace) const;
  StoreResult<std::optional<Value>> get_turn_trace(std::string_view id, std::uint32_t index) const;
  StoreResult<void> prune_turn_traces(std::string_view id, std::uint32_t index) const;

  // ---- typed records and the event log ----
  StoreResult<std::optional<Value>> get_record(std::string_view kind, std::string_view id) const;
  StoreResult<bool> record_exists(std::string_view kind, std::string_view id) const;
  StoreResult<void> put_record(std::string_view kind, std::string_view id, std::string_view scope,
                               const Value& value) const;
  StoreResult<void> put_records(const std::vector<RecordEntry>& records) const;
  StoreResult<bool> delete_record(std::string_view kind, std::string_view id) const;
  StoreResult<std::vector<Value>> list_records(std::string_view kind,
                                               std::optional<std::string_view> scope) const;
  StoreResult<std::vector<Value>> records_in_states(std::string_view kind,
                                                    std::string_view state_field,
                                                    const std::vector<std::string>& states,
                                                    std::string_view time_field,
                                                    std::uint64_t since) const;
  StoreResult<std::int64_t> append_event(std::string_view stream, const Value& value) const;
  StoreResult<std::vector<std::pair<std::int64_t, Value>>> list_events(std::string_view stream,
                                                                       std::int64_t after,
                                                                       std::uint64_t limit) const;
  StoreResult<std::int64_t> last_event(std::string_view stream) const;

  // ---- record transactions ----
  // Runs `closure(RecordTransaction&)` once inside one immediate transaction bound to the
  // project `scope`: commits when it gives a value, rolls back when it gives an error. The
  // closure gives vok_core::Expected<T, E> with E constructible from a StoreError.
  template <class F>
  auto transact_records(std::string_view scope, F&& closure) const
      -> std::invoke_result_t<F&, records::RecordTransaction&> {
    using R = std::invoke_result_t<F&, records::RecordTransaction&>;
    using E = typename R::error_type;
    // E may be constructible from a StoreError only explicitly, which VOK_TRY cannot do.
    auto frame = begin_records();
    if (!frame) return std::unexpected(E(std::move(frame).error()));
    records::RecordTransaction tx(scope, frame->db(), clock_);
    R result = closure(tx);
    if (!result) return result;  // the frame rolls back as it ends
    if (auto c = frame->commit(); !c) return std::unexpected(E(std::move(c).error()));
    return result;
  }

  // ---- project memory rules ----
  StoreResult<vok_core::memory::ProjectMemory> record_memory(
      std::string_view project_id, std::string_view topic, std::string_view correction,
      const vok_core::memory::MemorySource& source, std::optional<std::string_view> replaces) const;
  StoreResult<vok_core::memory::ProjectMemory> review_memory(std::string_view project_id,
                                                             std::string_view memory_id,
                                                             MemoryReview review,
                                                             std::string_view chat_id) const;
  StoreResult<vok_core::memory::ProjectMemory> project_memory(std::string_view project_id,
                                                              std::string_view memory_id) const;
  StoreResult<std::vector<vok_core::memory::ProjectMemory>> project_memories(
      std::string_view project_id) const;

  // ---- guarded record writes (see guarded/guarded_write.hpp) ----
  // Validates and encodes the whole write before the database is touched, then tests every
  // condition and writes every row in one immediate transaction. True: applied; false: a
  // condition did not hold and nothing was written.
  StoreResult<bool> write_guarded(const GuardedWrite& write) const;

  // ---- output publication (see guarded/output_publication.hpp) ----
  // Checks and encodes a completion and opens and proves its blobs; no database access.
  StoreResult<PreparedOutputPublication> prepare_output_publication(
      std::string_view project_id, const vok_core::Invocation& observed,
      const vok_core::Invocation& completed, const std::vector<vok_core::Artifact>& outputs) const;
  // Opens `<root>/objects/<id>` and proves it a single-link regular file of `size` bytes
  // hashing to `id`, then makes it and its folder durable.
  static StoreResult<PreparedBlob> prepare_publication_blob(const std::filesystem::path& root,
                                                            std::string_view id,
                                                            std::uint64_t size);
  StoreResult<std::optional<LoadedOutputPublication>> load_output_publication(
      std::string_view project_id, std::string_view invocation_id) const;
  // The identity a prepared publication is stamped with; differs between open handles.
  std::uint64_t identity() const { return identity_; }

  // ---- immutable records and record watches (see guarded/) ----
  StoreResult<std::int64_t> immutable_epoch(std::string_view scope) const;
  StoreResult<std::optional<std::string>> get_immutable_record(std::string_view kind,
                                                               std::string_view id,
                                                               std::string_view scope,
                                                               std::uint64_t byte_limit) const;
  StoreResult<void> put_immutable_records(const std::vector<ImmutableRecord>& records,
                                          std::uint64_t item_limit, std::uint64_t byte_limit) const;
  StoreResult<std::uint64_t> register_record_watch(std::string_view scope,
                                                   const std::vector<std::string>& kinds) const;
  StoreResult<std::uint64_t> watched_record_epoch(std::string_view scope,
                                                  const std::vector<std::string>& kinds) const;

  // ---- bounded reads of scoped records ----
  StoreResult<std::optional<Value>> get_record_in_scope_bounded(std::string_view kind,
                                                                std::string_view id,
                                                                std::string_view scope,
                                                                std::uint64_t json_limit) const;
  StoreResult<std::optional<std::pair<std::string, Value>>> next_record_in_scope_bounded(
      std::string_view kind, std::string_view scope, std::optional<std::string_view> after,
      std::uint64_t id_limit, std::uint64_t json_limit) const;

 private:
  friend struct StoreAccess;
  Store();

  StoreResult<records::TransactionFrame> begin_records() const;
  // The time text of "now" by the handle's clock, for the rows it writes.
  StoreResult<std::string> now_text() const;

  std::filesystem::path root_;
  std::shared_ptr<index::SearchIndex> index_;
  std::shared_ptr<writer::WriterLock> writer_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<StoreLocation> location_;
  Clock clock_;
  std::uint64_t identity_ = next_store_identity();
};

}  // namespace vok_store
