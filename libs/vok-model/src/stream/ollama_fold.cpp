#include "vok_model/stream/ollama_fold.hpp"

#include "json_access.hpp"
#include "vok_model/stream/parse_args.hpp"
#include "vok_model/tool_names.hpp"

namespace vok_model::stream {

Result<void> OllamaFold::feed(const nlohmann::ordered_json& chunk, const OnText& on_text) {
  if (auto err = jsonx::str(jsonx::at(chunk, "error")))
    return std::unexpected(ProviderError::api("ollama", std::string(*err)));
  const auto* message = jsonx::at(chunk, "message");
  if (auto content = jsonx::str(jsonx::at(message, "content")); content && !content->empty()) {
    text.append(*content);
    if (on_text) on_text(*content);
  }
  if (const auto* calls_in = jsonx::at(message, "tool_calls"); calls_in && calls_in->is_array()) {
    for (const auto& element : *calls_in) {
      const auto* fn = jsonx::at(element, "function");
      const std::string name(jsonx::str(jsonx::at(fn, "name")).value_or(""));
      nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
      if (const auto* a = jsonx::at(fn, "arguments")) {
        if (a->is_string()) {
          auto parsed = parse_args("ollama", name, a->get_ref<const std::string&>());
          if (!parsed) return std::unexpected(std::move(parsed).error());
          arguments = std::move(*parsed);
        } else {
          arguments = *a;
        }
      }
      calls.push_back(
          ToolCall{fmt::format("call_{}", calls.size()), unmangle_tool_name(name), std::move(arguments)});
    }
  }
  if (const auto* done = jsonx::at(chunk, "done"); done && done->is_boolean() && done->get<bool>()) {
    const auto p = jsonx::count(jsonx::at(chunk, "prompt_eval_count"));
    const auto e = jsonx::count(jsonx::at(chunk, "eval_count"));
    if (p && e) counts = std::pair{*p, *e};
  }
  return {};
}

Completion OllamaFold::finish() && {
  Completion c;
  c.text = std::move(text);
  c.tool_calls = std::move(calls);
  if (counts) {
    c.usage.prompt_tokens = static_cast<std::uint32_t>(counts->first);
    c.usage.completion_tokens = static_cast<std::uint32_t>(counts->second);
    c.usage.measured = true;
  }
  return c;
}

}  // namespace vok_model::stream
