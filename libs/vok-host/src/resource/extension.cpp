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

Result<Value> extension_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  const Value& input = call.input;
  std::string name;
  Value params = nullptr;
  if (input.is_object()) {
    if (auto n = input.find("name"); n != input.end() && n->is_string())
      name = n->get<std::string>();
    if (auto p = input.find("params"); p != input.end()) params = *p;
  }
  if (name != call.ref.id)
    return fail(fmt::format("the extension reference does not match `{}`", name));
  const auto& handlers = x.setup().handlers;
  auto it = handlers.find(name);
  if (it == handlers.end()) return fail(fmt::format("no handler named `{}`", name));
  const auto* handler = std::get_if<ProjectHandler>(&it->second);
  if (!handler) return fail(fmt::format("`{}` is window-local", name));
  ProjectHandlerCtx ctx{x.engine, Emitter(x.feed), x.links(), call.project};
  return (*handler)(ctx, std::move(params), cancel);
}

}  // namespace

std::span<const KindRow> extension_rows() {
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::Extension).owner().by(&extension_kind),
  });
  return kRows;
}

}  // namespace resource

}  // namespace vok_host
