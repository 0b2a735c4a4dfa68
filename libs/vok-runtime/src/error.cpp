// Display and cause texts of AgentError, and the conversion of a model provider's error.
#include "vok_runtime/error.hpp"

#include <ostream>

#include "vok_model/provider_error.hpp"

namespace vok_runtime::error {

// Picks out the two provider failures that have an AgentError kind of their own and wraps any
// other one whole. get gives a null pointer when the error is of a different kind, so each test
// falls through to the next.
AgentError AgentError::model(const vok_model::ProviderError& error) {
  using P = vok_model::ProviderError;
  if (const auto* e = error.get<P::OutOfCredit>())
    return AgentError(OutOfCredit{e->provider, e->detail});
  if (const auto* e = error.get<P::Malformed>())
    return AgentError(UnusableReply{e->provider, e->detail});
  // The wrapped error stays intact, so message() can still print the provider's own text after
  // "provider: ".
  return AgentError(Provider{error});
}

// The visitor has one handler per kind and no catch-all, so a kind added to the variant does not
// compile until it gets its text here. std::visit also needs one return type from all handlers,
// which is why the fixed texts are built as std::string instead of returned as literals.
std::string AgentError::message() const {
  return std::visit(
      vok_core::Overloaded{
          [](const NotAllowed& e) { return e.text; },
          [](const MemoryChanged&) {
            return std::string(
                "project memory changed while waiting for the model; continue to use the "
                "current correction");
          },
          [](const UnknownAction& e) { return "unknown action: " + e.action; },
          [](const ProjectNotFound& e) { return "project not found: " + e.project; },
          [](const ProjectScopeMismatch&) {
            return std::string("the tool view belongs to a different project");
          },
          [](const ArtifactNotFound& e) { return "artifact not found: " + e.reference; },
          [](const Io& e) { return "io: " + e.error.message(); },
          [](const Store& e) { return "store: " + e.error.message(); },
          [](const Adapter& e) { return "adapter: " + e.error.message(); },
          [](const Provider& e) { return "provider: " + e.error.message(); },
          [](const OutOfCredit& e) { return e.message; },
          [](const Json& e) { return "json: " + e.error.message(); },
          [](const UnusableReply& e) { return "the model's reply could not be used: " + e.detail; },
          [](const Plugin& e) { return e.text; },
          [](const StaleExecutionMode&) {
            return std::string("the execution mode changed in another window");
          },
      },
      kind_);
}

// Gives the wrapped error's text without the prefix message() puts before it: an Io error reading
// "disk full" gives "disk full" here and "io: disk full" there. Other kinds, Provider included,
// give none.
std::optional<std::string> AgentError::source() const {
  if (const Io* e = get<Io>()) return e->error.message();
  if (const Store* e = get<Store>()) return e->error.message();
  if (const Adapter* e = get<Adapter>()) return e->error.message();
  if (const Json* e = get<Json>()) return e->error.message();
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, const AgentError& error) {
  return out << error.message();
}

}  // namespace vok_runtime::error
