// The resource operation "extension": a feature handler of the project (Git, setup and the
// other window handlers registered on the host), named by the reference's id and called with
// the input's "params" for the reference's project. Only the owner runs it: a handler acts
// with the person's rights.
#include <fmt/format.h>

#include "context.hpp"
#include "resource/call.hpp"
#include "resource/kind_params.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/setup.hpp"
#include "vok_interact/links/links.hpp"

namespace vok_host {

namespace resource {

namespace {

// The project handler named, and its params (null when left out).
struct ExtensionInput {
  std::string name;
  Value params;
};
constexpr auto kExtensionInput = params::record<ExtensionInput>(
    params::field("name", &ExtensionInput::name), params::field("params", &ExtensionInput::params));

Result<Value> extension_kind(const Context& x, const Call& call, const ExtensionInput& input,
                             const CancelToken& cancel) {
  const std::string& name = input.name;
  Value params = input.params;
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
      // What the handler named answers: the program's handlers declare theirs one by one.
      kind_row(OperationKind::Extension)
          .owner()
          .by(inputs::reads<kExtensionInput, &extension_kind>)
          .returns_page("ProjectHandlers[keyof ProjectHandlers]"),
  });
  return kRows;
}

}  // namespace resource

}  // namespace vok_host
