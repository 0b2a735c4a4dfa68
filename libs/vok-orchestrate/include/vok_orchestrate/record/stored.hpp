// Task and agent records in the store (kinds "orch_task" and "orch_agent"): writing them
// whole, loading a project's records, and the rules that keep a stored record from being lost:
//
//   - a stored record that does not read is never skipped in silence: the loaders log it
//     (kind, id, the reader's message) under the target "vok_orchestrate::record", keep its
//     row untouched, report it beside the records that read, and go on with the rest;
//   - nothing is created over a stored record: `insert_new_task` draws a fresh id inside
//     the caller's transaction until one is free (ids carry only 32 random bits), and
//     `agent_slot` refuses to create an agent whose stored record exists but does not read.
//
// Every operation blocks on the store's connection; the transaction forms run inside the
// caller's `store.records().transact` closure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/task_record.hpp"

namespace vok_store {
class Store;
namespace records {
class RecordTransaction;
}  // namespace records
}  // namespace vok_store

namespace vok_orchestrate::record {

// A stored record that does not read: its kind, the id its value names ("" when it names
// none) and the reader's message.
struct Unreadable {
  std::string kind;
  std::string id;
  std::string error;

  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};

template <class T>
struct Loaded {
  std::vector<T> records;  // in the store's listing order (least recently written first)
  std::vector<Unreadable> unreadable;
};

// Writes the whole record (insert or replace) under its id, scoped to its project.
Status save_task(const vok_store::Store& store, const TaskRecord& task);
Status save_agent(const vok_store::Store& store, const AgentRecord& agent);

// The task records of `project` (of every project when none), each read with the record's
// reader.
Result<Loaded<TaskRecord>> load_tasks(const vok_store::Store& store,
                                      std::optional<std::string_view> project);
Result<Loaded<AgentRecord>> load_agents(const vok_store::Store& store,
                                        std::optional<std::string_view> project);
// Reads stored values as records, logging and listing those that do not read.
Loaded<TaskRecord> read_tasks(const std::vector<vok_core::json::Value>& values);
Loaded<AgentRecord> read_agents(const std::vector<vok_core::json::Value>& values);

// One stored task by id, whatever its project; none when there is none.
Result<std::optional<TaskRecord>> get_task(const vok_store::Store& store, std::string_view id);

// Inside a transaction of the record's project: inserts the value `make(id)` gives under an
// id from `draw` that names no stored record of `kind` (of any project), drawing again while
// it does; never replaces a record. After 16 taken ids it fails. Answers the id used.
Result<std::string> insert_with_fresh_id(
    vok_store::records::RecordTransaction& tx, std::string_view kind,
    const std::function<std::string()>& draw,
    const std::function<Result<vok_core::json::Value>(const std::string& id)>& make);

// Inside a transaction of the task's project: `make(id)` builds the record for a fresh id
// from `draw`, which is called again while the drawn id names a stored task (of any
// project). The record is inserted, never replaced; after 16 taken ids the creation fails.
Result<TaskRecord> insert_new_task(vok_store::records::RecordTransaction& tx,
                                   const std::function<std::string()>& draw,
                                   const std::function<TaskRecord(std::string id)>& make);

// Inside a transaction of a project: the value stored under `kind` and `id` for that project;
// none when there is none, and none when the id names another project's record (which the
// store refuses as such), so that no answer tells a caller that the id exists elsewhere.
Result<std::optional<vok_core::json::Value>> get_own_record(
    vok_store::records::RecordTransaction& tx, std::string_view kind, std::string_view id);

// Inside a transaction of `project`: the stored agent `name`, none when there is none; an
// error when its record exists but does not read (it is kept, and no agent is made over it).
Result<std::optional<AgentRecord>> agent_slot(vok_store::records::RecordTransaction& tx,
                                              std::string_view project, std::string_view name);

// A task id of the form callers give new tasks: "t-" and the first 8 hex digits of a random
// UUID.
std::string draw_task_id();

}  // namespace vok_orchestrate::record
