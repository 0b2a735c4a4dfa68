// The guarded side of a store: `GuardedRecords` (store.guarded()) gathers the guarded write,
// output publication, immutable records, record watches and the bounded reads of scoped
// records. Each part is described in its own header beside this one (guarded_write.hpp,
// output_publication.hpp, immutable_records.hpp, record_watches.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/artifact.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_store/blobs.hpp"
#include "vok_store/error.hpp"
#include "vok_store/guarded/guarded_write.hpp"
#include "vok_store/guarded/immutable_records.hpp"
#include "vok_store/guarded/output_publication.hpp"
#include "vok_store/guarded/record_watches.hpp"

namespace vok_store {

class Store;

// The guarded operations of a store, a facet of its Store: valid while the store lives and
// stays where it is. Every database operation is a blocking call under the store's
// connection lock.
class GuardedRecords {
 public:
  using Value = vok_core::json::Value;

  explicit GuardedRecords(const Store& store) : store_(&store) {}

  // ---- the guarded write ----
  // Validates and encodes the whole write before the database is touched, then tests every
  // condition and writes every row in one immediate transaction. True: applied; false: a
  // condition did not hold and nothing was written.
  StoreResult<bool> write(const GuardedWrite& write) const;

  // ---- output publication ----
  // Checks and encodes a completion and opens and proves its blobs; no database access. The
  // result is stamped with the store's identity() and fits only a write through this store.
  StoreResult<PreparedOutputPublication> prepare_publication(
      std::string_view project_id, const vok_core::Invocation& observed,
      const vok_core::Invocation& completed, const std::vector<vok_core::Artifact>& outputs) const;
  // Opens `<root>/objects/<id>` and proves it a single-link regular file of `size` bytes
  // hashing to `id`, then makes it and its folder durable.
  static StoreResult<PreparedBlob> prepare_blob(const std::filesystem::path& root,
                                                std::string_view id, std::uint64_t size);
  StoreResult<std::optional<LoadedOutputPublication>> load_publication(
      std::string_view project_id, std::string_view invocation_id) const;

  // ---- immutable records ----
  StoreResult<std::int64_t> immutable_epoch(std::string_view scope) const;
  // The schema cookie (`PRAGMA schema_version`) with the immutable schema found whole under
  // it. A stored immutable record can change only once its triggers are gone, and every change
  // of a table or trigger, by any connection, moves the cookie: records read under one cookie
  // are as they were for as long as the cookie stays.
  StoreResult<std::int64_t> immutable_schema_cookie() const;
  // The bytes of one immutable record; a record of another scope is ImmutableConflict, one
  // longer than `byte_limit` an error.
  StoreResult<std::optional<std::string>> get_immutable(std::string_view kind, std::string_view id,
                                                        std::string_view scope,
                                                        std::uint64_t byte_limit) const;
  // Writes every record or none.
  StoreResult<void> put_immutable(const std::vector<ImmutableRecord>& records,
                                  std::uint64_t item_limit, std::uint64_t byte_limit) const;

  // ---- record watches ----
  StoreResult<std::uint64_t> register_watch(std::string_view scope,
                                            const std::vector<std::string>& kinds) const;
  StoreResult<std::uint64_t> watched_epoch(std::string_view scope,
                                           const std::vector<std::string>& kinds) const;

  // ---- bounded reads of scoped records ----
  // A stored id or JSON text over its limit is RecordTooLarge, never skipped.
  StoreResult<std::optional<Value>> get_in_scope_bounded(std::string_view kind, std::string_view id,
                                                         std::string_view scope,
                                                         std::uint64_t json_limit) const;
  // The record of `kind` in `scope` with the next id after `after` (the first without it).
  StoreResult<std::optional<std::pair<std::string, Value>>> next_in_scope_bounded(
      std::string_view kind, std::string_view scope, std::optional<std::string_view> after,
      std::uint64_t id_limit, std::uint64_t json_limit) const;

 private:
  const Store* store_;
};

}  // namespace vok_store
