#include "stream/ollama_fold.hpp"

#include "doc_access.hpp"
#include "stream/parse_args.hpp"
#include "vok_model/tool_names.hpp"

namespace vok_model::stream {

Result<void> OllamaFold::feed(const nlohmann::ordered_json& chunk, const OnText& on_text) {
  return feed(vok_core::json::Doc::mirror(chunk), on_text);
}

Result<void> OllamaFold::feed(const vok_core::json::Doc& chunk_doc, const OnText& on_text) {
  using vok_core::json::Kind;
  const jsonx::Node chunk(chunk_doc, vok_core::json::Doc::root);
  if (auto err = chunk.at("error").str())
    return std::unexpected(ProviderError::api("ollama", std::string(*err)));
  const auto message = chunk.at("message");
  if (auto content = message.at("content").str(); content && !content->empty()) {
    text.append(*content);
    if (on_text) on_text(*content);
  }
  if (const auto calls_in = message.at("tool_calls"); calls_in.is(Kind::array)) {
    Result<void> failed;
    calls_in.each([&](jsonx::Node element) {
      const auto fn = element.at("function");
      const std::string name(fn.at("name").str().value_or(""));
      nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
      if (const auto a = fn.at("arguments")) {
        if (auto s = a.str()) {
          auto parsed = parse_args("ollama", name, *s);
          if (!parsed) {
            failed = std::unexpected(std::move(parsed).error());
            return false;
          }
          arguments = std::move(*parsed);
        } else {
          arguments = a.value();
        }
      }
      calls.push_back(
          ToolCall{fmt::format("call_{}", calls.size()), unmangle_tool_name(name), std::move(arguments)});
      return true;
    });
    if (!failed) return failed;
  }
  if (const auto done = chunk.at("done"); done.is(Kind::boolean) && done.node().b) {
    const auto p = chunk.at("prompt_eval_count").count();
    const auto e = chunk.at("eval_count").count();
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
