#include "stream/openai_fold.hpp"

#include "doc_access.hpp"
#include "stream/parse_args.hpp"
#include "stream/usage_readers.hpp"
#include "vok_model/tool_names.hpp"

namespace vok_model::stream {

Result<void> OpenAiFold::feed(const nlohmann::ordered_json& chunk, const OnText& on_text) {
  return feed(vok_core::json::Doc::mirror(chunk), on_text);
}

Result<void> OpenAiFold::feed(const vok_core::json::Doc& chunk_doc, const OnText& on_text) {
  const jsonx::Node chunk(chunk_doc, vok_core::json::Doc::root);
  if (const auto err = chunk.at("error")) {
    const auto msg = err.at("message").str();
    return std::unexpected(
        ProviderError::api("openai", std::string(msg.value_or("stream error"))));
  }
  const jsonx::Node delta = chunk.at("choices").first().at("delta");
  if (auto content = delta.at("content").str(); content && !content->empty()) {
    text_.append(*content);
    if (on_text) on_text(*content);
  }
  if (const auto calls = delta.at("tool_calls"); calls.is(vok_core::json::Kind::array)) {
    calls.each([&](jsonx::Node element) {
      const std::uint64_t index = element.at("index").count().value_or(0);
      PartialCall* call = nullptr;
      for (auto& c : calls_)
        if (c.index == index) call = &c;
      if (!call) {
        calls_.push_back(PartialCall{index, {}, {}, {}});
        call = &calls_.back();
      }
      if (auto id = element.at("id").str()) call->id = *id;
      const auto fn = element.at("function");
      if (auto name = fn.at("name").str()) call->name.append(*name);
      if (auto args = fn.at("arguments").str()) call->arguments.append(*args);
      return true;
    });
  }
  if (const auto usage = chunk.at("usage"))
    if (auto u = openai_usage(usage.doc(), usage.index())) usage_ = *u;
  return {};
}

Result<Completion> OpenAiFold::finish() && {
  Completion c;
  c.text = std::move(text_);
  for (auto& p : calls_) {
    auto args = VOK_TRY(parse_args("openai", p.name, p.arguments));
    c.tool_calls.push_back(ToolCall{p.id.empty() ? fmt::format("call_{}", p.index) : std::move(p.id),
                                    unmangle_tool_name(p.name), std::move(args)});
  }
  c.usage = usage_.value_or(Usage{});
  return c;
}

}  // namespace vok_model::stream
