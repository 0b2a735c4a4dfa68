// The constructors of the conversation messages and the wire names of the roles.
#include "vok_model/message.hpp"

#include <nlohmann/json.hpp>

namespace vok_model {

std::string_view wire_role(Role role) {
  switch (role) {
    case Role::System:
      return "system";
    case Role::User:
      return "user";
    case Role::Assistant:
      return "assistant";
    case Role::Tool:
      return "tool";
  }
  return "user";
}

Message Message::user(std::string text) {
  Message m;
  m.role = Role::User;
  m.content = std::move(text);
  return m;
}

Message Message::assistant(std::string text, std::vector<ToolCall> calls) {
  Message m;
  m.role = Role::Assistant;
  m.content = std::move(text);
  m.tool_calls = std::move(calls);
  return m;
}

Message Message::tool_result(const ToolCall& call, std::string text) {
  Message m;
  m.role = Role::Tool;
  m.content = std::move(text);
  m.tool_call_id = call.id;
  m.name = call.name;
  return m;
}

Message Message::with_pictures(std::vector<Picture> pictures) && {
  this->pictures = std::move(pictures);
  return std::move(*this);
}

}  // namespace vok_model
