// What the design host calls share: the availability checks, the reading of single params, the
// namespace check, opening the record source, the change answer and the events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vok_core/json/value.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/error.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design_host/state/tool_state.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/setup.hpp"
#include "vok_os/sync/semaphore.hpp"

namespace vok_design_host::calls {

using Value = vok_core::json::Value;
using vok_design::Error;
using vok_design::Result;
using vok_design::Status;
using vok_design::core_source::CoreSource;
using vok_design::project::GuardedProject;

inline constexpr std::string_view kUnavailable = "Design Studio is unavailable";
inline constexpr std::string_view kNamespace = "Design tool namespace is unavailable";
inline constexpr std::string_view kChanged = "reduzuv:design_changed";
inline constexpr std::string_view kDesignEvent = "reduzuv:design";

// ---- availability ----

// The engine, while the source is bound and the engine alive: "Design Studio is unavailable".
Result<std::shared_ptr<const Engine>> engine_check(const ToolState& state);
// A recorded reason first ("Design Studio is unavailable: " and the reason), then the engine.
Result<std::shared_ptr<const Engine>> full_check(const ToolState& state);
// "Design tool namespace is unavailable" when another tool source claims `design` here.
Status ensure_namespace(const Engine& engine, std::string_view project);
// The project's record source, opened afresh for this call.
Result<CoreSource> open_source(const std::shared_ptr<const Engine>& engine,
                               std::string_view project);

// ---- admission ----

// The image reads (staged images inspected and published, a design's images read) and the
// exports of the whole process: two of each at a time, taken without waiting.
vok_os::sync::Semaphore& image_reads();
vok_os::sync::Semaphore& export_reads();

// ---- params ----

// The member `key` of an object; none for another value or an absent key.
const Value* member(const Value& params, std::string_view key);
// A required text; `message` when absent or of another type.
Result<std::string> text(const Value& params, std::string_view key, std::string_view message);
// An optional text: none when absent; `message` when present with another type, null included.
Result<std::optional<std::string>> optional_text(const Value& params, std::string_view key,
                                                 std::string_view message);
// A non-negative JSON integer of 64 bits, required or optional as above.
Result<std::uint64_t> whole(const Value& params, std::string_view key, std::string_view message);
Result<std::optional<std::uint64_t>> optional_whole(const Value& params, std::string_view key,
                                                    std::string_view message);
// The whole params read as the record T by its own reader.
template <class T>
Result<T> record(const Value& params) {
  auto read = vok_core::json::from_value<T>(params);
  if (!read) return std::unexpected(Error(read.error().message()));
  return std::move(*read);
}

// ---- answers and events ----

// The answer of a person's change: the receipt, the design after it and the next undo and
// redo targets.
struct Change {
  Value receipt;
  Value document;
  std::optional<std::string> undo;
  std::optional<std::string> redo;
};
inline constexpr auto kChange = vok_host::answers::record<Change>(
    vok_core::json::field("receipt", &Change::receipt),
    vok_core::json::field("document", &Change::document),
    vok_core::json::field("undo", &Change::undo), vok_core::json::field("redo", &Change::redo));

// A published change and the design read back after it.
struct Published {
  vok_design::history::Receipt receipt;
  vok_design::project::V2Snapshot snapshot;
};
Result<Change> change_of(const Published& published);
// The JSON value of a design as the calls answer it (`vok_core::json::to_value`'s), its nodes'
// values copied from those kept of the design answered last where the node is the same.
Result<Value> document_value(const vok_design::model::Document& d);
// Sends "reduzuv:design_changed" for the design of `published`.
void emit_changed(const vok_host::ProjectHandlerCtx& ctx, const Published& published);

// The answer `table` writes for `value`, its large JSON member `key` moved in rather than
// copied (a design is most of an answer).
template <class Table, class T>
Value answer_moving(const Table& table, T value, Value T::*member, std::string_view key) {
  Value moved = std::move(value.*member);
  value.*member = nullptr;
  Value out = vok_host::answers::of(table, value);
  out[std::string(key)] = std::move(moved);
  return out;
}

// The text of a failure a handler met, as the page shows it.
vok_host::Result<Value> answered(Result<Value> value);

}  // namespace vok_design_host::calls
