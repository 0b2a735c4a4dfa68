// Invocation records: `InvocationRecords` (store.invocations()), one row per tool call moved
// through its statuses by guarded writes, and the unsettled invocations (running, or
// awaiting approval) as read for crash recovery.
//
// An ObservedInvocation is the row's project, the parsed record and the row's JSON text
// byte for byte. The text is the guard of the interrupt: the row is failed only while it
// still holds exactly this text.
//
// Recovery settles every such row it can read; a row it cannot (its JSON does not read
// as an invocation, or names another id than its row) is reported with its project, id and
// error and left as it is, so one damaged row never keeps the others running for ever.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/invocation.hpp"
#include "vok_store/error.hpp"

namespace vok_store {

class Store;

struct ObservedInvocation {
  std::string project_id;
  vok_core::Invocation invocation;
  std::string json;
};

// A running row recovery cannot settle.
struct UnreadableInvocation {
  std::string project_id;
  std::string id;
  StoreError error;
};

// The result of InvocationRecords::list_running_for_recovery.
struct RunningInvocations {
  std::vector<ObservedInvocation> readable;
  std::vector<UnreadableInvocation> unreadable;
};

// The invocation records of a store, a facet of its Store: valid while the store lives and
// stays where it is. Every operation is a blocking call under the store's connection lock.
class InvocationRecords {
 public:
  explicit InvocationRecords(const Store& store) : store_(&store) {}

  // Inserts a new row; an id already stored fails.
  StoreResult<void> create(std::string_view project_id,
                           const vok_core::Invocation& invocation) const;
  // Inserts or replaces the row.
  StoreResult<void> put(std::string_view project_id, const vok_core::Invocation& invocation) const;
  StoreResult<std::optional<vok_core::Invocation>> get(std::string_view project_id,
                                                       std::string_view id) const;
  // The invocation whose id is `reference` (any leading "inv:" taken off) or, failing that,
  // the oldest whose id begins with it; none for an empty reference.
  StoreResult<std::optional<vok_core::Invocation>> resolve(std::string_view project_id,
                                                           std::string_view reference) const;
  StoreResult<std::vector<vok_core::Invocation>> list(std::string_view project_id) const;
  StoreResult<std::vector<vok_core::Invocation>> list_of_work(std::string_view project_id,
                                                              std::string_view work) const;
  StoreResult<std::vector<vok_core::Invocation>> list_with_work_prefix(std::string_view project_id,
                                                                       std::string_view prefix,
                                                                       std::uint64_t limit) const;
  // Only the outside effects of stored invocations, in order: of the calls named in `ids`
  // (ids not stored, and calls without an effect, are skipped), or of one work item's calls,
  // oldest first. The answer check needs nothing else, and decoding whole records would parse
  // every call's output.
  StoreResult<std::vector<vok_core::ExternalEffect>> effects(
      std::string_view project_id, std::span<const std::string> ids) const;
  StoreResult<std::vector<vok_core::ExternalEffect>> effects_of_work(std::string_view project_id,
                                                                     std::string_view work) const;

  // Replaces the stored record with `next` while it equals `expected` (compared scrubbed,
  // member by member); true when it did.
  StoreResult<bool> transition(std::string_view project_id, const vok_core::Invocation& expected,
                               const vok_core::Invocation& next) const;
  // Fails the observed row (running or pending approval) with `reason` while it still holds
  // exactly the observed text; true when it did.
  StoreResult<bool> interrupt_if_unchanged(const ObservedInvocation& observed,
                                           std::string_view reason) const;
  StoreResult<bool> fail_running_if_unchanged(std::string_view project_id,
                                              const vok_core::Invocation& invocation,
                                              std::string_view reason) const;
  // Every row in status running or pending approval, in all projects, in no defined order:
  // those that read as invocations, and those that do not with their errors.
  StoreResult<RunningInvocations> list_running_for_recovery() const;

 private:
  const Store* store_;
};

}  // namespace vok_store
