// The conversation vocabulary every provider speaks: who speaks (Role), what they say
// (Message), the tool calls an assistant asks for (ToolCall) and pictures attached to a
// message (Picture). Messages have no stored form; each adapter translates them into its
// vendor's wire format. Copies of a message share the bytes of its pictures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/boxed.hpp"

namespace vok_model {

enum class Role : std::uint8_t { System, User, Assistant, Tool };

// "system", "user", "assistant" or "tool".
std::string_view wire_role(Role role);

struct Picture {
  std::string media_type;
  std::shared_ptr<const std::string> data;  // immutable bytes shared by every copy

  static Picture from_bytes(std::string media_type, std::string bytes) {
    return {std::move(media_type), std::make_shared<const std::string>(std::move(bytes))};
  }
  std::string_view bytes() const { return data ? std::string_view(*data) : std::string_view(); }
};

struct ToolCall {
  std::string id;
  std::string name;  // the action name as the system knows it ("files.read")
  vok_core::json::BoxedValue arguments;
};

struct Message {
  Role role = Role::User;
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::vector<Picture> pictures;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;

  static Message user(std::string text);
  // The model's own reply: its text and the tool calls it asked for.
  static Message assistant(std::string text, std::vector<ToolCall> calls = {});
  // A tool result answering `call`: its id and name copied, no pictures.
  static Message tool_result(const ToolCall& call, std::string text);
  // The message with its pictures replaced by `pictures`.
  Message with_pictures(std::vector<Picture> pictures) &&;
};

}  // namespace vok_model
