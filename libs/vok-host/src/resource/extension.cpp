// The resource operation "extension": a feature handler of the project (Git, setup and the
// other window handlers registered on the host), named by the reference's id and called with
// the input's "params" for the reference's project. Only the owner runs it: a handler acts
// with the person's rights.
#include <fmt/format.h>

#include "conversations.hpp"
#include "resource/call.hpp"

namespace vok_host {

namespace resource {

namespace {

Result<Value> extension_kind(Conversations& c, const Call& call, const CancelToken& cancel) {
  return c.extension(call.ref, call.project, call.input, cancel);
}

}  // namespace

std::span<const KindRow> extension_rows() {
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::Extension).owner().by(&extension_kind),
  });
  return kRows;
}

}  // namespace resource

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

}  // namespace vok_host
