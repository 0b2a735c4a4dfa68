#include "vok_model/stream/openai_fold.hpp"

#include "json_access.hpp"
#include "vok_model/stream/parse_args.hpp"
#include "vok_model/stream/usage_readers.hpp"
#include "vok_model/tool_names.hpp"

namespace vok_model::stream {

Result<void> OpenAiFold::feed(const nlohmann::ordered_json& chunk, const OnText& on_text) {
  if (const auto* err = jsonx::at(chunk, "error")) {
    const auto msg = jsonx::str(jsonx::at(err, "message"));
    return std::unexpected(
        ProviderError::api("openai", std::string(msg.value_or("stream error"))));
  }
  const jsonx::Value* delta = jsonx::at(jsonx::first(jsonx::at(chunk, "choices")), "delta");
  if (auto content = jsonx::str(jsonx::at(delta, "content")); content && !content->empty()) {
    text_.append(*content);
    if (on_text) on_text(*content);
  }
  if (const auto* calls = jsonx::at(delta, "tool_calls"); calls && calls->is_array()) {
    for (const auto& element : *calls) {
      const std::uint64_t index = jsonx::count(jsonx::at(element, "index")).value_or(0);
      PartialCall* call = nullptr;
      for (auto& c : calls_)
        if (c.index == index) call = &c;
      if (!call) {
        calls_.push_back(PartialCall{index, {}, {}, {}});
        call = &calls_.back();
      }
      if (auto id = jsonx::str(jsonx::at(element, "id"))) call->id = *id;
      const auto* fn = jsonx::at(element, "function");
      if (auto name = jsonx::str(jsonx::at(fn, "name"))) call->name.append(*name);
      if (auto args = jsonx::str(jsonx::at(fn, "arguments"))) call->arguments.append(*args);
    }
  }
  if (const auto* usage = jsonx::at(chunk, "usage"))
    if (auto u = openai_usage(*usage)) usage_ = *u;
  return {};
}

Result<Completion> OpenAiFold::finish() && {
  Completion c;
  c.text = std::move(text_);
  for (auto& p : calls_) {
    auto args = parse_args("openai", p.name, p.arguments);
    if (!args) return std::unexpected(std::move(args).error());
    c.tool_calls.push_back(ToolCall{p.id.empty() ? fmt::format("call_{}", p.index) : std::move(p.id),
                                    unmangle_tool_name(p.name), std::move(*args)});
  }
  c.usage = usage_.value_or(Usage{});
  return c;
}

}  // namespace vok_model::stream
