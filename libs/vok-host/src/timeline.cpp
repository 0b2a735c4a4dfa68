// The timeline entry of one orchestrator event; see timeline.hpp.
#include "vok_host/timeline.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_interact/orchestration/event_line.hpp"

namespace vok_host {

namespace {

namespace kind = vok_orchestrate::event::kind;
using Value = nlohmann::ordered_json;

// The agent a line is about, by the event's kind; none for the kinds that name none (an
// "unscheduled" event names one, but its line is about the schedule).
std::optional<std::string> agent_of(const vok_orchestrate::event::EventKind& event) {
  return std::visit(
      [](const auto& k) -> std::optional<std::string> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, kind::AgentSpawned> ||
                      std::is_same_v<K, kind::AgentState> || std::is_same_v<K, kind::Session> ||
                      std::is_same_v<K, kind::TaskStarted> || std::is_same_v<K, kind::Asked> ||
                      std::is_same_v<K, kind::Agent> || std::is_same_v<K, kind::ArtifactProduced> ||
                      std::is_same_v<K, kind::Scheduled> ||
                      std::is_same_v<K, kind::ScheduleChanged>) {
          return k.agent;
        } else if constexpr (std::is_same_v<K, kind::TaskCreated>) {
          return k.owner;
        } else if constexpr (std::is_same_v<K, kind::Delegated>) {
          return k.from_agent;
        } else if constexpr (std::is_same_v<K, kind::Message>) {
          return k.from;
        } else {
          return std::nullopt;
        }
      },
      event);
}

Value json_or_null(const auto& value) {
  auto written = vok_core::json::to_value(value, vok_core::json::InvalidUtf8::replace);
  return written ? std::move(*written) : Value();
}

}  // namespace

std::optional<Value> timeline_entry(const vok_orchestrate::event::OrchEvent& event) {
  auto line = vok_interact::orchestration::event_line(event);
  if (!line) return std::nullopt;
  return timeline_entry(event, *line, json_or_null(event));
}

Value timeline_entry(const vok_orchestrate::event::OrchEvent& event,
                     const vok_interact::orchestration::EventLine& line, Value written) {
  Value entry = Value::object();
  // Room for every member at once: a growing object copies the members it already holds.
  entry.get_ref<Value::object_t&>().reserve(6);
  entry["seq"] = event.seq;
  entry["at_ms"] = event.at_ms;
  const auto agent = agent_of(event.kind);
  entry["agent"] = agent ? json_or_null(*agent) : Value();
  entry["line"] = json_or_null(line.text);
  entry["tone"] = json_or_null(line.tone);
  entry["event"] = std::move(written);
  return entry;
}

}  // namespace vok_host
