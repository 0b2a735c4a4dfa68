// A listing of some of a store's projects, by id: what a view that shows a few projects reads
// instead of `ProjectRecords::list`, which reads every project, the execution places that each
// piece of admitted work makes included.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "vok_core/project.hpp"
#include "vok_store/error.hpp"

namespace vok_store {

class Store;

// The projects of `store.projects().list()` whose ids are among `ids`, in its order (newest
// first; the same creation time in the order the rows were written), reading only their rows.
// An id not stored is left out, as is a row that does not read (with list()'s log line). One
// blocking call under the store's connection lock.
StoreResult<std::vector<vok_core::Project>> projects_among(const Store& store,
                                                           std::span<const std::string> ids);

}  // namespace vok_store
