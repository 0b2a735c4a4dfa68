// How a client changes things: a new chat is a plain request (`NewChatRequest`); every other
// change is a mutation (`MutationRequest`), numbered per device and guarded by the digest of
// its input, answered once with a `MutationReceipt` that the runtime also stores with it.
// `ChatModelInput` is the input of the "chat.model" operation. Conventions: basics.hpp.
//
// JSON (camelCase, in this order):
//   NewChatRequest "project" (required), "requestId", "model" (both optional; a null model
//     counts as absent)
//   MutationRequest "epoch", "counter", "operation", "target", "inputDigest", "input" (all
//     required; "counter" is a text of digits, "input" any JSON value, null included)
//   ChatModelInput "model" (required; read from the parsed input, an object or the array of
//     its one member)
//   MutationReceipt "resourceId" (left out when absent, optional when read), "id", "status",
//     "acceptedAt", "display"
#pragma once

#include <optional>
#include <string>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_protocol/models.hpp"

namespace vok_protocol {

struct NewChatRequest {
  std::string project;
  std::optional<std::string> request_id;  // "requestId"
  std::optional<ModelSelection> model;
  friend bool operator==(const NewChatRequest&, const NewChatRequest&) = default;
};

struct MutationRequest {
  std::string epoch;
  std::string counter;  // decimal digits, judged by the runtime against the device's mark
  std::string operation;
  std::string target;
  std::string input_digest;  // "inputDigest": hex SHA-256 of `input` as compact JSON
  vok_core::json::BoxedValue input;
  friend bool operator==(const MutationRequest&, const MutationRequest&) = default;
};

struct ChatModelInput {
  ModelSelection model;
  friend bool operator==(const ChatModelInput&, const ChatModelInput&) = default;
};

struct MutationReceipt {
  std::optional<std::string> resource_id;  // "resourceId": what the change made or touched
  std::string id;
  std::string status;       // "accepted", "completed", "refused", "no_longer_applicable"
  std::string accepted_at;  // "acceptedAt", RFC 3339
  std::string display;      // a short sentence for the person
  friend bool operator==(const MutationReceipt&, const MutationReceipt&) = default;
};

VOK_JSON_CODEC(NewChatRequest);
VOK_JSON_CODEC(MutationRequest);
VOK_JSON_CODEC(ChatModelInput);
VOK_JSON_CODEC(MutationReceipt);

}  // namespace vok_protocol
