// The claude program as a long-lived stream process: its command line, the user message
// line of a turn, and the state of one streamed reply (the text of the structured output
// handed on while its JSON arrives, and whether the model reached for a tool of its own).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "stream/json_text_field.hpp"
#include "vok_model/cli/claude_model.hpp"
#include "vok_model/provider.hpp"

namespace vok_model::cli {

// "-p", stream-json in and out, no tools or settings of its own, the session mode, model,
// effort, system prompt and the reply schema.
std::vector<std::string> claude_stream_args(const SessionMode& mode, std::string_view model,
                                            const std::optional<std::string>& effort,
                                            std::optional<std::string_view> system,
                                            std::string_view schema);
// The one line a turn sends: the text, and the pictures as image blocks beside it.
std::string claude_user_message(const Input& input);

// What of a reply's final text is still to be streamed: the rest after the streamed text
// when that is a proper prefix of it; none otherwise.
std::optional<std::string_view> unstreamed_rest(std::string_view streamed, std::string_view text);

struct ClaudeReply {
  std::optional<std::uint64_t> index;  // the structured-output block's content index
  std::string streamed;                // text handed to the callback so far
  std::optional<stream::JsonTextField> text_field;
  bool host_tool = false;  // a tool block of a tool other than the structured output

  // One stream event.
  void feed(const nlohmann::ordered_json& event, const OnText* on_text);
};

}  // namespace vok_model::cli
