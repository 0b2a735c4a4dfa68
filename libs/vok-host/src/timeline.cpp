// The timeline entry of one orchestrator event; see timeline.hpp.
#include "vok_host/timeline.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/sink.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/writer.hpp"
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

}  // namespace

std::optional<Value> timeline_entry(const vok_orchestrate::event::OrchEvent& event) {
  auto line = vok_interact::orchestration::event_line(event);
  if (!line) return std::nullopt;
  std::string logged;
  vok_core::json::StringSink sink(logged);
  if (!vok_core::json::write_to(sink, event, vok_core::json::InvalidUtf8::replace)) logged = "null";
  std::string text;
  append_timeline_entry(text, event, *line, logged);
  auto entry = vok_core::json::parse(text);
  if (!entry) return std::nullopt;  // never: the entry is the compact writer's own output
  return std::move(*entry);
}

void append_timeline_entry(std::string& out, const vok_orchestrate::event::OrchEvent& event,
                           const vok_interact::orchestration::EventLine& line,
                           std::string_view logged) {
  vok_core::json::StringSink sink(out);
  // Invalid UTF-8 is written as U+FFFD, so nothing here can fail: the sink never refuses.
  vok_core::json::TextWriter w(sink, vok_core::json::InvalidUtf8::replace);
  (void)w.begin_object();
  (void)w.key("seq");
  (void)w.u64(event.seq);
  (void)w.key("at_ms");
  (void)w.u64(event.at_ms);
  (void)w.key("agent");
  if (const auto agent = agent_of(event.kind))
    (void)w.string(*agent);
  else
    (void)w.null();
  (void)w.key("line");
  (void)w.string(line.text);
  (void)w.key("tone");
  (void)vok_core::json::write(w, line.tone);
  // The event goes in as the log holds it, after the compact writer's own separators.
  out.append(",\"event\":");
  out.append(logged);
  out.push_back('}');
}

}  // namespace vok_host
