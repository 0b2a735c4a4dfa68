// The client view items (items.hpp).
#include "items.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vok_core/time/date_time.hpp"

namespace vok_host::client {

namespace {

// Turns stored records and loosely shaped JSON rows into the flat objects a client displays. The
// small readers at the top check the kind of a value before touching it, so the builders below can
// name a field and its fallback without failing on a row of another shape. `thread_item` builds on
// `agent_item` and replaces some of its fields, and the other builders each start from an empty
// object. No state is kept between calls.
constexpr std::uint64_t kYear10000Ms = 253'402'300'800'000;

// The member `key` of an object when it is a string.
const std::string* text_of(const Value& v, std::string_view key) {
  // The result points into `v` and copies nothing, so it is valid only while `v` lives unchanged.
  // Looking up a key only after the object check keeps arrays, numbers and null from reaching
  // `find`.
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The fallback covers a missing or non-string member only; an empty string is kept as it is.
std::string text_or(const Value& v, std::string_view key, std::string_view fallback) {
  const auto* t = text_of(v, key);
  return t ? *t : std::string(fallback);
}

// Also replaces an empty string, for fields that must show something: a title of "" becomes the
// fallback here but stays "" through `text_or`.
std::string nonempty_or(const Value& v, std::string_view key, std::string_view fallback) {
  const auto* t = text_of(v, key);
  return t && !t->empty() ? *t : std::string(fallback);
}

}  // namespace

const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  // A member holding JSON null still gives a pointer, so a null pointer means absent and not
  // null-valued.
  return it == v.end() ? nullptr : &*it;
}

std::string ClientAgent::id() const {
  return fmt::format("agent:{}:{}", project.id.str(), record.name);
}

std::string decimal(std::uint64_t n) {
  return std::to_string(n);
}

std::string rfc3339(std::uint64_t ms) {
  // Checked before the conversion, as a four-digit year cannot express later times.
  if (ms >= kYear10000Ms) return std::string(kEpochText);
  // Whole seconds and the rest are split: 1500 ms gives 1 second and 500 * 1,000,000 = 500,000,000
  // nanoseconds, written as "1970-01-01T00:00:01.5Z".
  const vok_core::time::DateTime t{.unix_seconds = static_cast<std::int64_t>(ms / 1000),
                                   .nanos = static_cast<std::uint32_t>(ms % 1000) * 1'000'000,
                                   .offset_seconds = 0};
  auto text = vok_core::time::format_rfc3339(t);
  return text ? *text : std::string(kEpochText);
}

std::string text_id(const Value& v) {
  // Strings take their own branch because dumping one would put JSON quotes around it.
  return v.is_string() ? v.get<std::string>() : vok_core::json::dump(v);
}

Value agent_item(const ClientAgent& agent) {
  const auto& r = agent.record;
  Value out = Value::object();
  out["id"] = agent.id();
  out["title"] = r.spec.title.empty() ? r.name : r.spec.title;
  out["project"] = agent.project.name;
  out["computer"] = "This computer";
  // The later of the two times, so a record whose update time is still below its creation time
  // shows when it was created.
  out["updatedAt"] = rfc3339(std::max(r.created_ms, r.updated_ms));
  out["preview"] = r.spec.description.empty() ? r.spec.role : r.spec.description;
  out["participants"] = Value::array({r.name});
  out["unread"] = false;
  Value about = Value::object();
  about["name"] = r.name;
  about["role"] = r.spec.role;
  out["agent"] = std::move(about);
  return out;
}

Result<Value> thread_item(const ClientAgent& agent,
                          const vok_orchestrate::threads::AgentThread& thread) {
  // Formatted before anything is built, since this is the one step that can fail.
  auto at = vok_core::time::format_rfc3339(thread.updated_at);
  if (!at) return fail(at.error().message());
  // Project, computer, participants and the agent block stay the agent's; the id becomes the
  // thread's own, not the agent's address.
  Value out = agent_item(agent);
  out["id"] = thread.id;
  out["title"] = thread.title;
  out["updatedAt"] = *at;
  out["preview"] = thread.title;
  return out;
}

Value chat_item(const Value& session) {
  Value out = Value::object();
  std::string id;
  // Accepts two row shapes: {"id": "c1"} and {"session": {"id": "c1"}} both give "c1". With
  // neither, the id is an empty string.
  if (const auto* i = text_of(session, "id"))
    id = *i;
  else if (session.is_object() && session.contains("session"))
    id = text_or(session.at("session"), "id", "");
  out["id"] = id;
  out["title"] = nonempty_or(session, "title", "New chat");
  std::string project;
  // A flat "project_name" wins over the name inside a "project" object. A "project" that is a
  // plain string is not taken as a name and gives the fallback.
  if (const auto* p = text_of(session, "project_name"))
    project = *p;
  else if (session.is_object() && session.contains("project") && session.at("project").is_object())
    project = text_or(session.at("project"), "name", "VOK");
  else
    project = "VOK";
  out["project"] = project;
  out["computer"] = "This computer";
  out["updatedAt"] = text_or(session, "updated_at", kEpochText);
  out["preview"] = "";
  // Null marks a row that carries no participant list, which stays distinct from a list that is
  // empty.
  const bool listed = session.is_object() && session.contains("participants") &&
                      session.at("participants").is_array();
  out["participants"] = listed ? session.at("participants") : Value(nullptr);
  out["unread"] = false;
  return out;
}

Value result_item(const Value& entry) {
  Value out = Value::object();
  // An entry without an id passes a null value on, so its id reads "null".
  out["id"] = text_id(entry.is_object() && entry.contains("id") ? entry.at("id") : Value());
  out["title"] = text_or(entry, "title", "Result");
  out["project"] = text_or(entry, "place", "VOK");
  std::uint64_t at = 0;
  // Only an unsigned integer is taken; a negative, fractional or text time leaves 0, which is
  // shown as the epoch.
  if (entry.is_object() && entry.contains("at_ms") && entry.at("at_ms").is_number_unsigned())
    at = entry.at("at_ms").get<std::uint64_t>();
  out["createdAt"] = rfc3339(at);
  out["kind"] = "text";
  out["byteCount"] = nullptr;
  const auto* line = text_of(entry, "line");
  out["previewText"] = line ? Value(*line) : Value(nullptr);
  out["downloadPath"] = nullptr;
  return out;
}

Value working_item(const Value& running) {
  const std::string session = text_or(running, "session", "");
  Value out = Value::object();
  // The prefix keeps this item's id apart from the chat's: session "c7" gives id "working-c7" and
  // chatId "c7".
  out["id"] = "working-" + session;
  out["title"] = nonempty_or(running, "title", "Working");
  out["step"] = text_or(running, "input", "Working");
  out["teammate"] = "VOK";
  out["computer"] = "This computer";
  out["elapsedSeconds"] = 0;
  out["phase"] = "working";
  out["chatId"] = session;
  return out;
}

Value attention_item(const Value& entry) {
  Value out = Value::object();
  out["id"] = text_id(entry.is_object() && entry.contains("id") ? entry.at("id") : Value());
  out["kind"] = "approval";
  out["title"] = text_or(entry, "title", "VOK needs your answer");
  std::string detail;
  // "line" is preferred over "request" for the detail, as "place" is over "project" below; the
  // second name is read only when the first is not a string.
  if (const auto* l = text_of(entry, "line"))
    detail = *l;
  else
    detail = text_or(entry, "request", "Review this request.");
  out["detail"] = detail;
  out["teammate"] = text_or(entry, "agent", "VOK");
  std::string project;
  if (const auto* p = text_of(entry, "place"))
    project = *p;
  else
    project = text_or(entry, "project", "VOK");
  out["project"] = project;
  out["computer"] = text_or(entry, "runtime", "This computer");
  // Stays an array even when the entry offers no choices, so a reader can iterate it without a
  // null check.
  Value choices = Value::array();
  if (entry.is_object() && entry.contains("choices") && entry.at("choices").is_array()) {
    for (const auto& c : entry.at("choices")) {
      Value choice = Value::object();
      // A choice without a readable decision falls back to "deny", and is therefore also marked
      // destructive below.
      const std::string id = text_or(c, "decision", "deny");
      choice["id"] = id;
      choice["label"] = text_or(c, "label", "Choose");
      choice["systemImage"] = nullptr;
      choice["destructive"] = id == "deny";
      choices.push_back(std::move(choice));
    }
  }
  out["choices"] = std::move(choices);
  return out;
}

std::string task_step(const vok_orchestrate::record::TaskRecord& task) {
  using vok_orchestrate::record::TaskState;
  switch (task.state) {
    case TaskState::Pending:
    case TaskState::Queued:
      return "Waiting to start";
    case TaskState::Running:
      return "Working";
    case TaskState::Waiting:
      return "Waiting";
    case TaskState::Suspended:
      return "Paused";
    case TaskState::Done:
      // Only an absent result gives "Done"; a result that is present but empty is returned as it
      // is. The error text of a failed task follows the same rule.
      return task.result.value_or("Done");
    case TaskState::Failed:
      return task.error.value_or("Could not finish");
    case TaskState::Cancelled:
      return "Stopped";
  }
  // Reached only when the state holds a value that none of the cases names, since each case
  // returns.
  return "Working";
}

}  // namespace vok_host::client
