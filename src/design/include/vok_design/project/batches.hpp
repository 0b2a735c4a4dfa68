// Every change to a project's mutable design records is one guarded batch: writes, checks and
// a few options, applied by the record store as one compare-and-put transaction or not at
// all. Before the store is asked the batch is checked against the binding and the guard,
// against the project's format record, and record by record against the limits; the first
// batch of a project creates its format record and fences the scope so that the legacy and
// the point form are never mixed; every write of the legacy control record derives the
// availability record in the same transaction.
#pragma once

#include <string_view>
#include <vector>

#include "vok_design/atomic/project_lock.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/core_source/write_errors.hpp"

namespace vok_design::project {

inline constexpr std::uint64_t kMostBatchBytes = 201'326'592;

// Applies the batch under the project's guard: true when written, false when a check, an
// expected value, an empty guard or the archive epoch did not hold (nothing written);
// `rejected` when refused before the store was asked, `indeterminate` when the store's
// answer or the guard after it could not be confirmed. `removals` take away a final
// publication's candidate records ("Design record cannot be removed" for any other kind).
vok_core::Expected<bool, core_source::RecordWriteError> compare_put_inner(
    const core_source::CoreSource& source, const atomic::ProjectLock& lock,
    std::string_view project, const std::vector<core_source::RecordWrite>& writes,
    const std::vector<core_source::RecordCheck>& checks, const core_source::BatchOptions& options,
    const std::vector<core_source::RecordRemove>& removals = {});

}  // namespace vok_design::project
