// The field tables of the agent request records; see agent_requests.hpp.
#include "vok_orchestrate/record/agent_requests.hpp"

#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"

namespace vok_orchestrate::record {

namespace {

namespace json = vok_core::json;

constexpr auto kModelChange = json::record<ModelChange>(
    "struct ModelChange", json::field("agent", &ModelChange::agent),
    json::field("project", &ModelChange::project), json::field("model", &ModelChange::model));

// Each field carries a default, unlike those of ModelChange above. The members are held as plain
// JSON values, so their type is not settled by the struct but checked when text() reads them.
constexpr auto kChatCreation = json::record<ChatCreation>(
    "struct ChatCreation", json::field("agent", &ChatCreation::agent).or_default(),
    json::field("project", &ChatCreation::project).or_default(),
    json::field("digest", &ChatCreation::digest).or_default());

}  // namespace

VOK_JSON_CODEC_FROM(ModelChange, kModelChange)
VOK_JSON_CODEC_FROM(ChatCreation, kChatCreation)

ChatCreation ChatCreation::of(std::string_view agent, std::string_view project,
                              std::string_view digest) {
  // Each view is copied into an owned string, so the record does not depend on the caller's
  // buffers.
  return ChatCreation{json::Value(std::string(agent)), json::Value(std::string(project)),
                      json::Value(std::string(digest))};
}

// Gives nothing for a member that is not a JSON string, so callers can tell a wrong type from an
// empty string, which comes back as a present but empty value.
std::optional<std::string> ChatCreation::text(const json::Value& member) {
  if (!member.is_string()) return std::nullopt;
  return member.get<std::string>();
}

}  // namespace vok_orchestrate::record
