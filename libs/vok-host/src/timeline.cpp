// The timeline entry of one orchestrator event; see timeline.hpp.
#include "vok_host/timeline.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/sink.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/writer.hpp"
#include "vok_interact/orchestration/event_line.hpp"
#include "vok_turn/report/tone.hpp"

namespace vok_host {

namespace {

namespace kind = vok_orchestrate::event::kind;

// The agent a line is about, by the event's kind; none for the kinds that name none (an
// "unscheduled" event names one, but its line is about the schedule).
const std::string* agent_of(const vok_orchestrate::event::EventKind& event) {
  return std::visit(
      [](const auto& k) -> const std::string* {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, kind::AgentSpawned> ||
                      std::is_same_v<K, kind::AgentState> || std::is_same_v<K, kind::Session> ||
                      std::is_same_v<K, kind::TaskStarted> || std::is_same_v<K, kind::Asked> ||
                      std::is_same_v<K, kind::Agent> || std::is_same_v<K, kind::ArtifactProduced> ||
                      std::is_same_v<K, kind::Scheduled> ||
                      std::is_same_v<K, kind::ScheduleChanged>) {
          return &k.agent;
        } else if constexpr (std::is_same_v<K, kind::TaskCreated>) {
          return &k.owner;
        } else if constexpr (std::is_same_v<K, kind::Delegated>) {
          return &k.from_agent;
        } else if constexpr (std::is_same_v<K, kind::Message>) {
          return &k.from;
        } else {
          return nullptr;
        }
      },
      event);
}

}  // namespace

namespace {

// Appends to a text or to a written value's bytes.
void timeline_add(std::string& out, std::string_view bytes) {
  out.append(bytes);
}
void timeline_add(std::vector<std::uint8_t>& out, std::string_view bytes) {
  // As bytes, so the copy is one block.
  const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
  out.insert(out.end(), first, first + bytes.size());
}

// The writer's sink over either.
template <class Bytes>
class TimelineSink final : public vok_core::json::Sink {
 public:
  explicit TimelineSink(Bytes& out) : out_(out) {}
  vok_core::json::Status write(std::string_view bytes) override {
    timeline_add(out_, bytes);
    return {};
  }

 private:
  Bytes& out_;
};

template <class Bytes>
void append_timeline_bytes(Bytes& out, const vok_orchestrate::event::OrchEvent& event,
                           const vok_interact::orchestration::EventLine& line,
                           std::string_view logged) {
  // The entry's keys, numbers and tone are plain text of our own, appended as they are; only
  // the agent and the line go through the writer. Its bytes are the compact writer's own:
  // the order of the members and their separators are those of the declaration.
  TimelineSink<Bytes> sink(out);
  // Invalid UTF-8 is written as U+FFFD, so nothing here can fail: the sink never refuses. A
  // string written alone gets no separator, so one writer writes both.
  vok_core::json::TextWriter w(sink, vok_core::json::InvalidUtf8::replace);
  const auto number = [&out](std::uint64_t n) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, n);
    timeline_add(out, std::string_view(digits, written.ptr));
  };
  timeline_add(out, "{\"seq\":");
  number(event.seq);
  timeline_add(out, ",\"at_ms\":");
  number(event.at_ms);
  timeline_add(out, ",\"agent\":");
  if (const std::string* agent = agent_of(event.kind))
    (void)w.string(*agent);
  else
    timeline_add(out, "null");
  timeline_add(out, ",\"line\":");
  (void)w.string(line.text);
  timeline_add(out, ",\"tone\":\"");
  timeline_add(out, vok_turn::report::tone_name(line.tone));
  // The event goes in as the log holds it.
  timeline_add(out, "\",\"event\":");
  timeline_add(out, logged);
  timeline_add(out, "}");
}

}  // namespace

void append_timeline_entry(std::string& out, const vok_orchestrate::event::OrchEvent& event,
                           const vok_interact::orchestration::EventLine& line,
                           std::string_view logged) {
  append_timeline_bytes(out, event, line, logged);
}

void append_timeline_entry(std::vector<std::uint8_t>& out,
                           const vok_orchestrate::event::OrchEvent& event,
                           const vok_interact::orchestration::EventLine& line,
                           std::string_view logged) {
  append_timeline_bytes(out, event, line, logged);
}

}  // namespace vok_host
