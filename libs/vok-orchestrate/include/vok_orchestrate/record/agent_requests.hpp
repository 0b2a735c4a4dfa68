// The records of the requests that made or changed an agent, written in one transaction with
// the agent's record, so that a repeated request is recognised and answered:
//
//   "orch_model_change"   id = the client's request id: {"agent", "project", "model"} (model
//                         null when the agent spec names none)
//   "orch_chat_creation"  id = the creation request key: {"agent", "project", "digest"}, the
//                         digest being BLAKE3 of the agent spec's compact JSON text, in hex
//
// A chat creation receipt is read member by member as stored: a member that is missing or not
// text reads as null, so the caller tells a changed request from a damaged receipt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_fwd.hpp"

namespace vok_orchestrate::record {

inline constexpr std::string_view kModelChangeKind = "orch_model_change";
inline constexpr std::string_view kChatCreationKind = "orch_chat_creation";

struct ModelChange {
  std::string agent;
  std::string project;
  std::optional<std::string> model;
  friend bool operator==(const ModelChange&, const ModelChange&) = default;
};
VOK_JSON_CODEC(ModelChange);

struct ChatCreation {
  vok_core::json::BoxedValue agent;
  vok_core::json::BoxedValue project;
  vok_core::json::BoxedValue digest;

  static ChatCreation of(std::string_view agent, std::string_view project, std::string_view digest);
  // The member when it is text.
  static std::optional<std::string> text(const vok_core::json::Value& member);
};
VOK_JSON_CODEC(ChatCreation);

}  // namespace vok_orchestrate::record
