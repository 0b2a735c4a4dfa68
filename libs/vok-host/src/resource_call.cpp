// The host method "resource": one operation on one resource of a project, named by its
// reference. The entry checks that the operation fits the resource's kind, resolves the
// reference's authority (a chat of this runtime in the reference's project) and the project,
// then runs the operation. Built so far: the subscriptions to terminals, files and processes,
// the operations on project processes (processes.cpp) and the feature handlers of a project
// ("extension"); every other operation answers that resource operations are not available
// yet.
#include <array>

#include <fmt/format.h>

#include "answers.hpp"
#include "conversations.hpp"
#include "params.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/project.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host {

namespace resource_ops {

// The operation as a caller sends it: {"kind", "input"}.
struct ResourceOperation {
  std::string kind;
  Value input;
};
VOK_JSON_CODEC(ResourceOperation);

constexpr auto kResourceOperation = vok_core::json::record<ResourceOperation>(
    "struct ResourceOperation", vok_core::json::field("kind", &ResourceOperation::kind),
    vok_core::json::field("input", &ResourceOperation::input).or_default());
VOK_JSON_CODEC_FROM(ResourceOperation, kResourceOperation)

}  // namespace resource_ops

namespace {

using resource_ops::ResourceOperation;

// The operations built here and the resource kinds each accepts.
// (by resource kind, in the order terminal, file, process, artifact, invocation, browser,
// picture, extension, project)
struct BuiltOperation {
  std::string_view kind;
  std::array<bool, 9> accepts;
};
constexpr auto kBuiltOperations = std::to_array<BuiltOperation>({
    {"subscribe", {true, true, true, false, false, false, false, false, false}},
    {"unsubscribe", {true, true, true, false, false, false, false, false, false}},
    {"processes", {false, false, true, false, false, false, false, false, false}},
    {"process_output", {false, false, true, false, false, false, false, false, false}},
    {"process_stop", {false, false, true, false, false, false, false, false, false}},
    {"extension", {false, false, false, false, false, false, false, true, false}},
});

// "file_read" -> "FileRead".
std::string resource_display_name(std::string_view json_name) {
  std::string out;
  bool upper = true;
  for (const char c : json_name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

// "ref": a resource reference; "operation": what is done with it.
struct ResourceParams {
  Value ref;
  Value operation;
};

constexpr auto kResourceParams =
    params::record<ResourceParams>(params::field("ref", &ResourceParams::ref),
                                   params::field("operation", &ResourceParams::operation));

}  // namespace

Result<Value> Conversations::resource(const Value& call, const CancelToken& cancel) {
  const ResourceParams params = params::read(kResourceParams, call);
  auto ref = vok_core::json::from_value<ResourceRef>(params.ref);
  if (!ref) return fail(ref.error().message());
  auto op = vok_core::json::from_value<ResourceOperation>(params.operation);
  if (!op) return fail(op.error().message());
  const auto built = std::ranges::find(kBuiltOperations, op->kind, &BuiltOperation::kind);
  if (built == kBuiltOperations.end())
    return fail("resource operations are not available in this program yet");
  if (!built->accepts[static_cast<std::size_t>(ref->kind)])
    return fail(fmt::format("operation {} is not valid for {}", resource_display_name(op->kind),
                            resource_display_name(vok_core::resource::text(ref->kind))));
  const auto project = VOK_TRY(resource_project(*ref));
  if (op->kind == "subscribe") {
    subscribers_->subscribe(ref->kind, project.id.str(), ref->id.empty() ? "*" : ref->id, *ref);
    return answers::done();
  }
  if (op->kind == "unsubscribe") {
    subscribers_->unsubscribe(*ref);
    return answers::done();
  }
  if (op->kind == "extension") return extension(*ref, project, op->input, cancel);
  return processes_->operation(op->kind, *ref, project, cancel);
}

Result<Value> Conversations::extension(const ResourceRef& ref, const vok_core::Project& project,
                                       const Value& input, const CancelToken& cancel) {
  std::string name;
  Value params = nullptr;
  if (input.is_object()) {
    if (auto n = input.find("name"); n != input.end() && n->is_string())
      name = n->get<std::string>();
    if (auto p = input.find("params"); p != input.end()) params = *p;
  }
  if (name != ref.id) return fail(fmt::format("the extension reference does not match `{}`", name));
  auto it = setup_.handlers.find(name);
  if (it == setup_.handlers.end()) return fail(fmt::format("no handler named `{}`", name));
  const auto* handler = std::get_if<ProjectHandler>(&it->second);
  if (!handler) return fail(fmt::format("`{}` is window-local", name));
  ProjectHandlerCtx ctx{engine_, Emitter(feed_), links_, project};
  return (*handler)(ctx, std::move(params), cancel);
}

Result<vok_core::Project> Conversations::resource_project(const ResourceRef& ref) const {
  if (ref.location.runtime != vok_interact::held::runtime_id(*engine_))
    return fail("that resource belongs to another runtime");
  if (ref.authority.scope == vok_core::resource::ResourceAuthority::Scope::Project)
    return fail("that project route is not a Terminal");
  const std::string& session = ref.location.session;
  if (session.empty()) return fail("the resource has no opening chat");
  std::string chat_project;
  if (SharedConv open = conv_of(session)) {
    chat_project = open->about().project;
  } else {
    auto record = engine_->store()->sessions().get(session);
    if (!record) return fail(record.error().message());
    if (*record)
      if (auto p = (*record)->find("project"); p != (*record)->end() && p->is_string())
        chat_project = p->get<std::string>();
    if (chat_project.empty()) return fail(fmt::format("there is no chat `{}` here", session));
  }
  if (chat_project != ref.location.project)
    return fail("the resource's project does not match its chat");
  auto found = engine_->store()->projects().get(ref.location.project);
  if (!found) return fail(found.error().message());
  if (!*found) return fail(fmt::format("there is no project `{}` here", ref.location.project));
  return **found;
}

}  // namespace vok_host
