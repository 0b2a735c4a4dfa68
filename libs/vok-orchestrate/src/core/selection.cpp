// Execution selections; see selection.hpp.
#include "vok_orchestrate/core/selection.hpp"

#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/provider.hpp"

namespace vok_orchestrate::core {

namespace json = vok_core::json;

namespace {

constexpr auto kSelection = json::record<ExecutionSelection>(
    "struct ExecutionSelection", json::field("model", &ExecutionSelection::model),
    json::field("reasoning", &ExecutionSelection::reasoning));

// One chosen text: absent, or a clean non-empty string of bounded size.
Result<std::optional<std::string>> selection_chosen(const json::Value& input, const char* key) {
  // A missing key means nothing was chosen, while a key holding JSON null goes on to be refused as
  // not a string.
  const auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  const auto refused = [&] {
    return std::unexpected(
        OrchError::not_allowed(std::string(key) + " must be a non-empty string"));
  };
  if (!it->is_string()) return refused();
  const std::string& text = it->get_ref<const std::string&>();
  // The size is counted in bytes, not characters. Surrounding white space is refused, not trimmed,
  // so " fast" is an error.
  if (text.empty() || text.size() > kMaxSelectionBytes ||
      vok_core::text::trim_white_space(text) != text)
    return refused();
  return text;
}

}  // namespace

VOK_JSON_CODEC_FROM(ExecutionSelection, kSelection)

Result<ExecutionSelection> ExecutionSelection::parse(const json::Value& input) {
  // Input that is not an object, null included, counts as choosing nothing and is no error.
  if (!input.is_object()) return ExecutionSelection{};
  ExecutionSelection out;
  out.model = VOK_TRY(selection_chosen(input, "model"));
  out.reasoning = VOK_TRY(selection_chosen(input, "reasoning"));
  // A model may carry its reasoning after an '@'. "m@high" alone passes, as does "m" with "low",
  // but "m@high" with "low" would name two.
  if (out.model && out.reasoning && out.model->find('@') != std::string::npos)
    return std::unexpected(
        OrchError::not_allowed("choose reasoning separately or in model, not both"));
  return out;
}

// Works out the model text to use from this selection and the current one. Without reasoning, the
// chosen model wins, else the current one stands, which may be none. With reasoning, any '@' part
// of the base is replaced: current "m@low" with reasoning "high" gives "m@high".
Result<std::optional<std::string>> ExecutionSelection::apply(
    const std::optional<std::string>& current) const {
  if (!reasoning) return model ? model : current;
  const std::optional<std::string>& base = model ? model : current;
  if (!base) return std::unexpected(OrchError::not_allowed("choose a model before reasoning"));
  // Only lowercase letters and underscores pass, which also keeps a second '@' out of the result.
  for (const char c : *reasoning)
    if (c != '_' && (c < 'a' || c > 'z'))
      return std::unexpected(OrchError::not_allowed("invalid reasoning effort"));
  return base->substr(0, base->find('@')) + "@" + *reasoning;
}

// Both the fast and the strong model must be present and leave tool control to the host; one
// missing or failing refuses the pair, since the router holds both.
Status require_host_tools(const AgentModels& models) {
  const auto& fast = models.router.fast();
  const auto& strong = models.router.strong();
  if (fast && strong && fast->host_controls_tools() && strong->host_controls_tools()) return {};
  return std::unexpected(OrchError::not_allowed(
      "the selected model cannot verify that all actions pass through this execution's "
      "approvals"));
}

}  // namespace vok_orchestrate::core
