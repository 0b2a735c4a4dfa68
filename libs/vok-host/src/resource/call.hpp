// The resource router's frame, internal to the component: one resource call as each
// operation kind sees it once the entry steps ran, the kinds as declared rows, and the
// readers that take a kind's arguments out of its input.
//
// An operation kind is a row, as a host method is: the kind, the least caller scope that may
// run it, and its handler (none: "`{kind}` has no handler in this program", which the kinds
// test keeps from happening); where it reads its input through a table (kind_params.hpp) and writes
// its answer through one, the members of both, which the page's wire types are made from. Each
// feature declares its kinds' rows in its own source file; `kinds` gathers them into the one table
// of all 121 kinds, in their order, and every kind has exactly one row.
//
// The entry steps (router.cpp), in this order, the first failure ending the call: the
// reference, then the operation, read from the params; the caller's scope against the
// kind's; the kind's fit to the resource's kind ("operation TerminalRead is not valid for
// File"); a kind without a handler (none here, as the kinds test holds); the project under
// the reference's authority; the scope the resource lives in; its working folder (made when
// missing). Nothing before the project is read touches the store, a table or a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vok_core/json/value.hpp"
#include "vok_core/project.hpp"
#include "vok_core/resource.hpp"
#include "vok_core/resource_operation.hpp"
#include "vok_host/error.hpp"
#include "vok_host/rows.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_server/host_ports.hpp"

namespace vok_host {
struct Context;
}  // namespace vok_host

namespace vok_host::resource {

using vok_core::resource::OperationKind;
using vok_core::resource::ResourceKind;
using vok_core::resource::ResourceRef;
using vok_os::sync::CancelToken;
using vok_server::CallerScope;
using Value = vok_core::json::Value;

// One call after its entry steps: what it acts on, for whom, and where.
struct Call {
  ResourceRef ref;
  OperationKind kind = OperationKind::Subscribe;
  Value input;
  bool remote = false;           // from another computer, through the chat methods
  vok_core::Project project;     // found under the reference's authority
  std::string scope;             // the project id the resource lives in
  std::filesystem::path folder;  // the scope's working folder
  std::string owner;             // the caller, as its subscriptions are held for it
  bool by_owner = false;         // this computer's owner calls (not a paired device)
};

// The protected-folder rule for a change a caller asks of the project's files: the owner may
// change any file; a paired device (any caller but this computer's owner) may not change one in
// a protected folder (".git", ".vscode" …; see vok_runtime/approval/protected_folders.hpp), by
// the path's text or by where it resolves below the folder: "a paired device may not change
// <path>: files in .git and the other protected folders are changed on this computer".
Status device_may_change(const Call& call, std::string_view path);
// Its text is approvals.hpp's `protected_refusal`.

// A kind's handler reaches the host as a method's handler does, through its Context.
using KindHandler = Result<Value> (*)(const Context&, const Call&,
                                      const vok_os::sync::CancelToken&);

// The method "resource": {"ref", "operation"}, read and entered, then the kind's handler.
Result<Value> operate(const Context& x, const Value& params,
                      const vok_os::sync::CancelToken& cancel);
// The members of the params `operate` reads, for the method's row.
std::span<const rows::ShapeMember> operate_shape();
// The entry steps after the kind's checks: the project, the scope and its working folder.
Result<Call> enter(const Context& x, ResourceRef ref, OperationKind kind, Value input, bool remote,
                   std::string owner);

// A kind's handler that takes its input as a record read through a params table, with the
// table's shape (kind_params.hpp: `.by(inputs::reads<kBoardEditInput, &board_edit>)`).
struct KindReading {
  KindHandler handler = nullptr;
  rows::Shape params = nullptr;
};

struct KindRow {
  OperationKind kind = OperationKind::Subscribe;
  std::optional<CallerScope> scope;
  KindHandler handler = nullptr;
  // The page's type of the kind's answer ("FilePage"), as a method's row names it; empty where
  // the kind names none.
  std::string_view answer_page_type{};
  // The members of its input record, where the kind reads its input through a table; none:
  // read by hand.
  rows::Shape params_shape = nullptr;
  // The members of its answer record (answers::shape), where it writes one through a table.
  rows::Shape answer_shape = nullptr;

  constexpr KindRow device() const {
    KindRow r = *this;
    r.scope = CallerScope::device;
    return r;
  }
  constexpr KindRow owner() const {
    KindRow r = *this;
    r.scope = CallerScope::owner;
    return r;
  }
  constexpr KindRow by(KindHandler h) const {
    KindRow r = *this;
    r.handler = h;
    return r;
  }
  constexpr KindRow by(KindReading reading) const {
    KindRow r = *this;
    r.handler = reading.handler;
    r.params_shape = reading.params;
    return r;
  }
  constexpr KindRow returns(rows::Shape shape) const {
    KindRow r = *this;
    r.answer_shape = shape;
    return r;
  }
  constexpr KindRow returns_page(std::string_view type) const {
    KindRow r = *this;
    r.answer_page_type = type;
    return r;
  }
};

constexpr KindRow kind_row(OperationKind kind) {
  KindRow r;
  r.kind = kind;
  return r;
}

// The rows of each feature (each in its own file).
std::span<const KindRow> subscription_rows();  // router.cpp
std::span<const KindRow> process_rows();       // process_kinds.cpp
std::span<const KindRow> file_rows();          // resource/files.cpp
std::span<const KindRow> snapshot_rows();      // resource/snapshots.cpp
std::span<const KindRow> terminal_rows();      // resource/terminal_kinds.cpp
std::span<const KindRow> upload_rows();        // resource/upload_kinds.cpp
std::span<const KindRow> focus_rows();         // resource/focus.cpp
std::span<const KindRow> browser_rows();       // resource/browser_kinds.cpp
std::span<const KindRow> extension_rows();     // resource/extension.cpp
std::span<const KindRow> work_rows();          // resource/work_kinds.cpp
std::span<const KindRow> team_view_rows();     // resource/orchestration_kinds.cpp
std::span<const KindRow> agent_kind_rows();    // agent_kinds.cpp
std::span<const KindRow> chat_view_rows();     // resource/chat_kinds.cpp
std::span<const KindRow> board_rows();         // resource/board_kinds.cpp
std::span<const KindRow> schedule_rows();      // resource/schedule_kinds.cpp
// What a keyed run of a schedule answers and its receipt, the page's records.
std::span<const rows::PageRecord> schedule_kind_records();
std::span<const KindRow> artifact_rows();    // resource/artifact_kinds.cpp
std::span<const KindRow> skill_rows();       // resource/skill_kinds.cpp
std::span<const KindRow> catalog_rows();     // resource/catalog_kinds.cpp
std::span<const KindRow> action_rows();      // resource/action_kind.cpp
std::span<const KindRow> automation_rows();  // resource/automation_kinds.cpp
// The automation records the page reads in the kinds' answers (resource/automation_kinds.cpp,
// resource/automation_edit_kinds.cpp).
std::span<const rows::PageRecord> automation_records();
std::span<const rows::PageRecord> automation_edit_records();
// resource/automation_edit_kinds.cpp
std::span<const KindRow> automation_edit_rows();
std::span<const KindRow> activation_rows();  // resource/automation_activation_kinds.cpp
std::span<const KindRow> webhook_rows();     // resource/webhook_kinds.cpp
// A webhook's endpoint, deliveries and set-up as the page reads them.
std::span<const rows::PageRecord> webhook_records();  // resource/webhook_kinds.cpp

// Whether a paired device (any caller but this computer's owner) may run the kind: its row
// admits a device. Where it may not, the call is refused with `kDeviceMayNotRun`, here and
// before a call for a chat or route on another computer travels there.
bool device_may_run(OperationKind kind);
inline constexpr std::string_view kDeviceMayNotRun =
    "a paired device may not run this resource operation";

// Every kind's row, indexed by the kind. A kind declared twice or not at all is a fault of
// the declarations, which the rows test catches: such a kind has no handler and answers
// `no_handler`, for the owner only.
std::span<const KindRow> kinds();
const KindRow& row_of(OperationKind kind);
// "`{kind}` has no handler in this program".
HostError no_handler(OperationKind kind);

// ---- the input readers ----
// The key's value when the input is an object that has it, else null.
const Value& param(const Value& input, std::string_view key);
// The key's string (not trimmed); anything else reads as the empty text.
std::string text_param(const Value& input, std::string_view key);
// A non-negative integer written without fraction or exponent that fits 64 bits; anything
// else (3.0, 1e3, -1, "3") is absent.
std::optional<std::uint64_t> unsigned_param(const Value& input, std::string_view key);
// unsigned_param raised to 2 and lowered to 1000, else `fallback` unchanged.
std::uint64_t size_param(const Value& input, std::string_view key, std::uint64_t fallback);
// JSON true only; anything else is false.
bool true_param(const Value& input, std::string_view key);
// The reference's id when it is not empty, else the input's "path" string, else "".
std::string resource_path(const ResourceRef& ref, const Value& input);

}  // namespace vok_host::resource
