// Store: the handle of one open store folder. The handle itself opens the folder and checks
// where it is; the records live in its sections, each reached through a light facet over the
// handle's one connection:
//
//   store.projects()     projects, artifacts, notes, checkpoints      (projects.hpp)
//   store.research()     research states and evidence cards           (research_records.hpp)
//   store.memories()     project memory                               (memory_rules.hpp)
//   store.invocations()  tool calls and their recovery                (invocations.hpp)
//   store.sessions()     conversations, turns, turn traces            (sessions.hpp)
//   store.records()      typed records, events, record transactions   (typed_records.hpp)
//   store.record_texts() the stored texts of typed records and events (record_texts.hpp)
//   store.blobs()        content-addressed blobs                      (blobs.hpp)
//   store.text_index()   the full-text index                          (text_index.hpp)
//   store.guarded()      guarded writes, output publication, immutable records, record
//                        watches, bounded scoped reads                (guarded/guarded_records.hpp)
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
// tampered with. Both share the process's single-writer lock. Each handle's commits leave the
// write-ahead log's checkpoints to a thread of the handle's own, with its own connection
// (see OpenOptions::checkpoint_pages), stopped and joined when the handle ends.
//
// Every record operation is a blocking call that holds the handle's connection lock for its whole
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
#include <string>

#include "vok_core/ids.hpp"
#include "vok_core/result.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_store/blobs.hpp"
#include "vok_store/clock.hpp"
#include "vok_store/error.hpp"
#include "vok_store/guarded/guarded_records.hpp"
#include "vok_store/invocations.hpp"
#include "vok_store/memory_rules.hpp"
#include "vok_store/projects.hpp"
#include "vok_store/record_texts.hpp"
#include "vok_store/research_records.hpp"
#include "vok_store/sessions.hpp"
#include "vok_store/text_index.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_store {

class Connection;
class StoreLocation;
struct StoreAccess;
namespace writer {
class WriterLock;
}

using vok_core::json::Value;

// A process-wide counter: every handle made gets a new value.
std::uint64_t next_store_identity();

// How a handle is opened, beyond its folder.
struct OpenOptions {
  // The time source of the handle's writes; none means the system clock.
  Clock clock{};
  // The write-ahead log's size in pages at which the handle's checkpointer copies it back
  // into the database, off the committing thread (SQLite's own automatic checkpoint, which
  // it replaces, runs inside the commit that reaches 1,000 pages).
  int checkpoint_pages = 1000;
};

class Store {
 public:
  // The primary open, by the one process that writes the folder: creates `objects/` and
  // `meta.db` when missing, takes the single-writer lock, sweeps stale temporary blobs,
  // brings the schema up to date and last opens the full-text index (made, when missing);
  // an index that cannot be opened is a warning, and the store works without it (see
  // text_index.hpp).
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

  // ---- location guard and workspace fence ----
  StoreResult<void> verify_location() const;
  StoreResult<void> verify_connection_location() const;
  StoreResult<vok_os::fs::File> try_workspace_fence() const;
  StoreResult<void> verify_workspace_fence(const vok_os::fs::File& fence) const;

  // ---- the facets: light handles on this store's sections ----
  // Each holds a pointer to this store and nothing else; it stays valid while the store
  // lives and is not moved. Every section's operations are documented in its header.
  Blobs blobs() const { return Blobs(*this); }                         // blobs.hpp
  TextIndex text_index() const { return TextIndex(*this); }            // text_index.hpp
  ProjectRecords projects() const { return ProjectRecords(*this); }    // projects.hpp
  ResearchRecords research() const { return ResearchRecords(*this); }  // research_records.hpp
  MemoryRecords memories() const { return MemoryRecords(*this); }      // memory_rules.hpp
  InvocationRecords invocations() const { return InvocationRecords(*this); }  // invocations.hpp
  SessionRecords sessions() const { return SessionRecords(*this); }           // sessions.hpp
  TypedRecords records() const { return TypedRecords(*this); }                // typed_records.hpp
  RecordTexts record_texts() const { return RecordTexts(*this); }             // record_texts.hpp
  GuardedRecords guarded() const { return GuardedRecords(*this); }  // guarded/guarded_records.hpp

  // The identity a prepared publication is stamped with; differs between open handles.
  std::uint64_t identity() const { return identity_; }

 private:
  // The sections reach the handle's private parts only through StoreAccess.
  friend struct StoreAccess;
  Store();

  // The time text of "now" by the handle's clock, for the rows it writes.
  StoreResult<std::string> now_text() const;

  std::filesystem::path root_;
  // None on a guarded open and when the primary open could not open it.
  std::shared_ptr<index::SearchIndex> index_;
  std::shared_ptr<writer::WriterLock> writer_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<StoreLocation> location_;
  Clock clock_;
  std::uint64_t identity_ = next_store_identity();
};

}  // namespace vok_store
