// The method "resource": one operation on one resource of a project, named by its reference.
// The entry steps (call.hpp) run in a fixed order before the operation's kind: the reference
// and the operation as read, the caller's scope against the kind's row, the kind's fit to the
// resource's kind, whether the kind has a handler, then the project under the reference's
// authority, the scope the resource lives in and its working folder. The frame answers the
// two subscription kinds itself; every other kind is its row's handler.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "conversations.hpp"
#include "params.hpp"
#include "resource/call.hpp"
#include "resource/family.hpp"
#include "resource/kind_params.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_host/answers.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_orchestrate/threads/threads.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"

namespace vok_host {

namespace resource {

namespace {

Result<Value> subscribe_kind(const Context& x, const Call& call, const CancelToken&) {
  x.resources().subscribers().subscribe(
      call.ref.kind, call.scope, call.ref.id.empty() ? "*" : call.ref.id, call.ref, call.owner);
  return answers::done();
}

Result<Value> unsubscribe_kind(const Context& x, const Call& call, const CancelToken&) {
  x.resources().subscribers().unsubscribe(call.ref);
  if (call.ref.kind == ResourceKind::File) x.resources().snapshots().close_resource(call.ref);
  return answers::done();
}

}  // namespace

std::span<const KindRow> subscription_rows() {
  // A watch only reads: a paired device may watch what it may read.
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::Subscribe)
          .device()
          .by(inputs::none<&subscribe_kind>)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::Unsubscribe)
          .device()
          .by(inputs::none<&unsubscribe_kind>)
          .returns(answers::shape<answers::kDone>),
  });
  return kRows;
}

std::span<const KindRow> kinds() {
  static const std::array<KindRow, vok_core::resource::kOperationKinds> table = [] {
    std::array<KindRow, vok_core::resource::kOperationKinds> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i].kind = static_cast<OperationKind>(i);
    for (const auto& feature :
         {subscription_rows(),    process_rows(),    file_rows(),      snapshot_rows(),
          terminal_rows(),        upload_rows(),     focus_rows(),     browser_rows(),
          extension_rows(),       board_rows(),      schedule_rows(),  artifact_rows(),
          skill_rows(),           catalog_rows(),    action_rows(),    work_rows(),
          team_view_rows(),       agent_kind_rows(), chat_view_rows(), automation_rows(),
          automation_edit_rows(), activation_rows(), webhook_rows()})
      for (const KindRow& row : feature) out[static_cast<std::size_t>(row.kind)] = row;
    return out;
  }();
  return table;
}

const KindRow& row_of(OperationKind kind) {
  return kinds()[static_cast<std::size_t>(kind)];
}

bool device_may_run(OperationKind kind) {
  return row_of(kind).scope.value_or(CallerScope::owner) != CallerScope::owner;
}

HostError no_handler(OperationKind kind) {
  return HostError(
      fmt::format("`{}` has no handler in this program", vok_core::resource::json_name(kind)));
}

const Value& param(const Value& input, std::string_view key) {
  static const Value kNull;
  if (!input.is_object()) return kNull;
  const auto found = input.find(key);
  return found == input.end() ? kNull : *found;
}

std::string text_param(const Value& input, std::string_view key) {
  const Value& v = param(input, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<std::uint64_t> unsigned_param(const Value& input, std::string_view key) {
  return params::count_of(param(input, key));
}

std::uint64_t size_param(const Value& input, std::string_view key, std::uint64_t fallback) {
  return params::clamped(unsigned_param(input, key), fallback);
}

bool true_param(const Value& input, std::string_view key) {
  const Value& v = param(input, key);
  return v.is_boolean() && v.get<bool>();
}

std::string resource_path(const ResourceRef& ref, const Value& input) {
  return ref.id.empty() ? text_param(input, "path") : ref.id;
}

}  // namespace resource

namespace {

// "ref": a resource reference; "operation": what is done with it. The caller's own text and
// whether it is the owner are set by the host ("_caller", "_owner").
struct ResourceParams {
  Value ref;
  Value operation;
  std::string caller;
  bool owner = false;
};

constexpr auto kResourceParams =
    params::record<ResourceParams>(params::field("ref", &ResourceParams::ref),
                                   params::field("operation", &ResourceParams::operation),
                                   params::field("_caller", &ResourceParams::caller),
                                   params::field("_owner", &ResourceParams::owner));

}  // namespace

namespace {

using ResourceRef = ResourceFamily::ResourceRef;
using ResourceKind = ResourceFamily::ResourceKind;

// The project a reference reaches under its authority.
Result<vok_core::Project> resource_project(const Context& x, const ResourceRef& ref) {
  const vok_sdk::EngineHandle& engine = x.engine;
  if (ref.location.runtime != vok_interact::held::runtime_id(*engine))
    return fail("that resource belongs to another runtime");
  if (ref.authority.scope == vok_core::resource::ResourceAuthority::Scope::Project) {
    if (ref.kind != ResourceKind::Terminal) return fail("that project route is not a Terminal");
    if (!ref.location.session.empty()) return fail("a project route cannot name a chat");
    VOK_TRY(x.resources().routes().check(ref));
    auto found = engine->store()->projects().get(ref.location.project);
    if (!found) return fail(found.error().message());
    if (!*found) return fail(fmt::format("there is no project `{}` here", ref.location.project));
    return **found;
  }
  const std::string& session = ref.location.session;
  if (session.empty()) return fail("the resource has no opening chat");
  std::string chat_project;
  if (SharedConv open = x.conversations.conv_of(session)) {
    chat_project = open->about().project;
  } else {
    auto record = engine->store()->sessions().get(session);
    if (!record) return fail(record.error().message());
    if (*record)
      if (auto p = (*record)->find("project"); p != (*record)->end() && p->is_string())
        chat_project = p->get<std::string>();
    if (chat_project.empty()) return fail(fmt::format("there is no chat `{}` here", session));
  }
  if (chat_project != ref.location.project) {
    // A file may also be reached through the chat of an agent of the reference's project.
    if (ref.kind != ResourceKind::File)
      return fail("the resource's project does not match its chat");
    auto scope = vok_orchestrate::threads::agent_chat_scope(*engine, ref.location.project, session);
    if (!scope) return fail(scope.error().message());
    if (!*scope) return fail("the resource's project does not match its chat");
  }
  auto found = engine->store()->projects().get(ref.location.project);
  if (!found) return fail(found.error().message());
  if (!*found) return fail(fmt::format("there is no project `{}` here", ref.location.project));
  return **found;
}

// The project id the resource lives in: `project`, or for a file seen from an agent's chat
// that chat's scope.
Result<std::string> resource_scope(const Context& x, const ResourceRef& ref,
                                   std::string_view project) {
  if (ref.kind != ResourceKind::File || ref.location.session.empty()) return std::string(project);
  auto scope = vok_orchestrate::threads::agent_chat_scope(*x.engine, project, ref.location.session);
  if (!scope) return fail(scope.error().message());
  return scope->value_or(std::string(project));
}

}  // namespace

namespace resource {

std::span<const rows::ShapeMember> operate_shape() {
  return params::shape<kResourceParams>();
}

Result<Value> operate(const Context& x, const Value& call, const CancelToken& cancel) {
  using vok_core::resource::ResourceOperation;
  const ResourceParams params = params::read(kResourceParams, call);
  auto ref = vok_core::json::from_value<ResourceRef>(params.ref);
  if (!ref) return fail(ref.error().message());
  auto op = vok_core::json::from_value<ResourceOperation>(params.operation);
  if (!op) return fail(op.error().message());
  const resource::KindRow& row = resource::row_of(op->kind);
  if (!params.owner && !resource::device_may_run(op->kind))
    return fail(std::string(resource::kDeviceMayNotRun));
  if (!vok_core::resource::accepts(op->kind, ref->kind))
    return fail(vok_core::resource::not_valid_for(op->kind, ref->kind));
  if (!row.handler) return std::unexpected(resource::no_handler(op->kind));
  resource::Call entered =
      VOK_TRY(enter(x, std::move(*ref), op->kind, std::move(*op->input), false, params.caller));
  entered.by_owner = params.owner;
  return row.handler(x, entered, cancel);
}

Result<Call> enter(const Context& x, ResourceRef ref, OperationKind kind, Value input, bool remote,
                   std::string owner) {
  const vok_core::Project project = VOK_TRY(resource_project(x, ref));
  std::string scope = VOK_TRY(resource_scope(x, ref, project.id.str()));
  auto folder = vok_runtime::workspace::workspace_dir(*x.engine->store(), scope);
  if (!folder) return fail(folder.error().message());
  return resource::Call{.ref = std::move(ref),
                        .kind = kind,
                        .input = std::move(input),
                        .remote = remote,
                        .project = project,
                        .scope = std::move(scope),
                        .folder = std::move(*folder),
                        .owner = std::move(owner)};
}

}  // namespace resource

}  // namespace vok_host
