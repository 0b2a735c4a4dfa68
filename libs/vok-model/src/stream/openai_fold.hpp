// The state of one streamed chat-completions answer (OpenAI, OpenCode Go, named
// endpoints): reply text, partial tool calls keyed by the service's call index in order of
// first appearance, and the latest usage reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/doc.hpp"
#include "vok_model/provider.hpp"

namespace vok_model::stream {

class OpenAiFold {
 public:
  struct PartialCall {
    std::uint64_t index = 0;
    std::string id;
    std::string name;  // as received, still mangled
    std::string arguments;
  };

  // Folds one parsed chunk; an "error" member ends the stream with Api{"openai", ...}.
  Result<void> feed(const nlohmann::ordered_json& chunk, const OnText& on_text);
  // The same for a parsed chunk, read in place (the way streamed chunks arrive).
  Result<void> feed(const vok_core::json::Doc& chunk, const OnText& on_text);
  // The completion: ids "call_<index>" where none came, arguments parsed, names unmangled.
  Result<Completion> finish() &&;

  const std::string& text() const { return text_; }
  const std::vector<PartialCall>& calls() const { return calls_; }
  const std::optional<Usage>& usage() const { return usage_; }

 private:
  std::string text_;
  std::vector<PartialCall> calls_;
  std::optional<Usage> usage_;
};

}  // namespace vok_model::stream
