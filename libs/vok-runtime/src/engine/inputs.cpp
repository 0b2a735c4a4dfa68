// Action inputs: artifact references resolved to full ids (strict for guarded views,
// lenient otherwise), and the fingerprint of an action descriptor.
#include "vok_runtime/engine/inputs.hpp"

#include <string>

#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::engine {

namespace {

constexpr std::string_view kArtifactPrefix = "art:";

std::string_view strip_prefixes(std::string_view reference) {
  while (reference.starts_with(kArtifactPrefix)) reference.remove_prefix(kArtifactPrefix.size());
  return reference;
}

// The string member "artifact" of an object input, if there is one.
const std::string* artifact_reference(const Value& input) {
  if (!input.is_object()) return nullptr;
  auto it = input.find("artifact");
  if (it == input.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

Result<std::string> descriptor_fingerprint(const vok_core::ActionDescriptor& descriptor) {
  return descriptor.fingerprint();
}

Result<Value> action_input(const Engine& engine, std::string_view project, Value input) {
  if (!engine.scope().guard) return canonical_input(engine, project, std::move(input));
  const std::string* reference = artifact_reference(input);
  if (!reference) return input;
  const std::string_view remainder = strip_prefixes(*reference);
  // An empty remainder would match every artifact of the project (a prefix of every id) and
  // hand a guarded call whatever was stored last: it names nothing.
  if (remainder.empty())
    return std::unexpected(AgentError(AgentError::ArtifactNotFound{*reference}));
  auto found = VOK_TRY(engine.store()->projects().resolve_artifact(project, remainder));
  if (!found) return std::unexpected(AgentError(AgentError::ArtifactNotFound{*reference}));
  input["artifact"] = found->id.str();
  return input;
}

Value canonical_input(const Engine& engine, std::string_view project, Value input) {
  return resolve_artifact_arg(*engine.store(), project, std::move(input));
}

Value resolve_artifact_arg(const vok_store::Store& store, std::string_view project, Value input) {
  const std::string* reference = artifact_reference(input);
  if (!reference) return input;
  const std::string_view remainder = strip_prefixes(vok_core::text::trim_white_space(*reference));
  if (remainder.empty()) return input;
  auto found = store.projects().resolve_artifact(project, remainder);
  // A miss and a store failure both leave the reference as written; this form never fails.
  if (found && *found) input["artifact"] = (*found)->id.str();
  return input;
}

}  // namespace vok_runtime::engine
