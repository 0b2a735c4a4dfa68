// The call plan of a session lane: before each call the managed session decides between
// resuming the open vendor session with only what it lacks (a Delta) and opening a new one
// (with its OpenReason). Everything here is pure computation over the lane's record and the
// call's inputs; nothing talks to a vendor, nothing fails.
//
// Digests are 64-bit FNV-1a; token counts are estimates (characters, not bytes, over four,
// rounded up), summed in 32 bits without wrapping (a sum past the largest count stays there,
// so an oversized call never looks small).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_model/message.hpp"
#include "vok_model/session/lane_record.hpp"
#include "vok_model/session/policy.hpp"
#include "vok_model/tool_def.hpp"

namespace vok_model::session {

// FNV-1a of the bytes (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
std::uint64_t fnv1a(std::string_view bytes);

// Identifies a conversation message to the lane: role, tool call id, tool name, content and
// each picture's bytes (not its media type, not the tool calls).
std::uint64_t message_digest(const Message& message);

// The names of `tools`, in order.
std::vector<std::string> tool_names(std::span<const ToolDef> tools);

// The characters (Unicode scalar values) of `text` / 4, rounded up, counted exactly.
std::uint32_t text_tokens(std::string_view text);
// name/4 + description/4 + compact parameters schema/4, each rounded up on its own.
std::uint32_t tool_tokens(const ToolDef& tool);
// 4 + content/4 rounded up + 1600 per picture.
std::uint32_t message_tokens(const Message& message);
// The whole prompt of a call: system prompt, every tool, every message of every role.
std::uint32_t prompt_tokens(std::string_view system, std::span<const Message> messages,
                            std::span<const ToolDef> tools);

// What a vendor session is missing.
struct Delta {
  // Full definitions of tools the vendor session has not been told about, in call order.
  std::vector<ToolDef> new_tools;
  // The messages to send, in call order.
  std::vector<Message> messages;
  // All of the call's tools, in call order.
  std::vector<ToolDef> tools;
  // The whole new system prompt, only when it differs from the one the session holds.
  std::optional<std::string> system;
  // All of the call's tool names, only when the offered tools changed.
  std::optional<std::vector<std::string>> tool_names;

  // What the delta costs to send (`tools` is not counted).
  std::uint32_t tokens() const;
};

// Open a new vendor session and send the whole prompt.
struct Open {
  OpenReason reason = OpenReason::First;
};
// Resume the lane's vendor session with the delta only.
struct Resume {
  Delta delta;
};
using Plan = std::variant<Open, Resume>;

// The plan of one call for the lane whose record is `lane`; the managed session calls it
// under the lane's lock. The first check that applies decides: reuse off ("disabled"); no
// vendor session (the recorded reason, else "first"); turn limit reached; no new message
// that is not the assistant's ("nothing_new"); the delta would take the context past the
// maximum ("context_full"); else Resume.
Plan plan_call(const SessionPolicy& policy, const LaneRecord& lane, std::string_view system,
               std::span<const Message> messages, std::span<const ToolDef> tools);

// The update that brings a vendor session opened with the base prompt and tools up to the
// call's system prompt and tools (no messages).
Delta open_update(std::string_view base_system, std::span<const ToolDef> base_tools,
                  std::string_view system, std::span<const ToolDef> tools);

// A model spec cut at its first ":": provider and model, each trimmed of white space. No ":"
// gives no model (unlike a spec ending in ":", whose model is empty).
struct ModelSpec {
  std::string provider;
  std::optional<std::string> model;
};
ModelSpec split_spec(std::string_view spec);

}  // namespace vok_model::session
