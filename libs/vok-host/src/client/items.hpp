// The items every client view is made of (a paired phone's or browser's home, chat list and
// conversations), and the value helpers the views share. Pure: each builder reads its source
// loosely and never fails on missing data, a field of another kind taking its fixed fallback
// ("This computer", "VOK", "New chat", "Result", "Working", "VOK needs your answer", "Review
// this request.", "Choose", "deny", "1970-01-01T00:00:00Z"); only `thread_item` fails, on a
// thread time that cannot be written. Keys are camelCase, written in the order listed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vok_core/json/value.hpp"
#include "vok_core/project.hpp"
#include "vok_host/error.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/threads/threads.hpp"

namespace vok_host::client {

using Value = vok_core::json::Value;

// One agent as a client sees it: its record and a copy of its top-level project.
struct ClientAgent {
  vok_orchestrate::record::AgentRecord record;
  vok_core::Project project;
  // The agent's conversation address: "agent:" + project id + ":" + name.
  std::string id() const;
};

inline constexpr std::string_view kEpochText = "1970-01-01T00:00:00Z";
// The log target of the client API.
inline constexpr std::string_view kTarget = "vok_host::client";

// The member `key` of an object; null when there is none or `v` is no object.
const Value* member(const Value& v, std::string_view key);

// Decimal digits ("0" for zero).
std::string decimal(std::uint64_t n);
// Milliseconds since the epoch as RFC 3339 in UTC, the fraction without trailing zeros;
// "1970-01-01T00:00:00Z" from the year 10000 on.
std::string rfc3339(std::uint64_t ms);
// A string's text, any other value's compact JSON ("42", "null").
std::string text_id(const Value& v);

// {id, title, project, computer, updatedAt, preview, participants, unread, agent {name, role}}.
Value agent_item(const ClientAgent& agent);
// The agent's item with id, title, updatedAt and preview of the thread.
Result<Value> thread_item(const ClientAgent& agent, const vok_orchestrate::threads::AgentThread& t);
// {id, title, project, computer, updatedAt, preview, participants, unread} of a session row.
Value chat_item(const Value& session);
// {id, title, project, createdAt, kind, byteCount, previewText, downloadPath} of an attention
// entry that finished or failed.
Value result_item(const Value& entry);
// {id, title, step, teammate, computer, elapsedSeconds, phase, chatId} of a running chat.
Value working_item(const Value& running);
// {id, kind, title, detail, teammate, project, computer, choices} of a waiting question.
Value attention_item(const Value& entry);
// The current step of an orchestrated task in words.
std::string task_step(const vok_orchestrate::record::TaskRecord& task);

}  // namespace vok_host::client
