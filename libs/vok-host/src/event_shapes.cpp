// The feed events' records as the page reads them (event_shapes.hpp).
#include "event_shapes.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <stdexcept>
#include <string>

#include "events/event_records.hpp"
#include "events/orch_records.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/events.hpp"

namespace vok_host::events {

namespace {

namespace json = vok_core::json;
using namespace records;

// The page's types of the members a kind's record writes as JSON of its own.
using answers::PageType;
constexpr auto kTurnEventTypes = std::to_array<PageType>({
    {.member = "event", .type = "TurnEventBody"},
    {.member = "activity", .type = "ActivityLine | null"},
});
// A crashed turn leaves out the index a finished one writes, null when the turn kept no trace.
constexpr auto kTurnFinishedTypes = std::to_array<PageType>({
    {.member = "out_of_credit", .type = "OutOfCredit | null"},
    {.member = "index", .type = "number | null"},
    {.member = "summary", .type = "Summary | null"},
});
constexpr auto kApprovalAskedTypes = std::to_array<PageType>({
    {.member = "request", .type = "ApprovalRequest | AskedBy | null"},
    {.member = "choices", .type = "Choice[] | null"},
    {.member = "session", .type = "string | null"},
    {.member = "chat", .type = "string | null"},
    {.member = "project", .type = "{ id: string; name: string } | null"},
});
constexpr auto kApprovalClosedTypes = std::to_array<PageType>({
    {.member = "id", .type = "number | string"},
});
constexpr auto kSummaryChangedTypes = std::to_array<PageType>({
    {.member = "summary", .type = "Summary | null"},
});
constexpr auto kWorkingChangedTypes = std::to_array<PageType>({
    {.member = "working", .type = "WorkingRow[]"},
});
constexpr auto kRefTypes = std::to_array<PageType>({
    {.member = "ref", .type = "ResourceRef"},
});
// A process event as vok_proc writes it: a start and a change carry the process, a piece of
// output its id and text (a change names the page to open once the process is ready).
constexpr auto kProcEventTypes = std::to_array<PageType>({
    {.member = "ref", .type = "ResourceRef"},
    {.member = "event",
     .type = "{ type: \"started\"; process: ProcessInfo } | { type: \"output\"; id: string; "
             "data: string } | { type: \"changed\"; process: ProcessInfo; open?: string }"},
});
constexpr auto kTermTypes = std::to_array<PageType>({
    {.member = "ref", .type = "ResourceRef"},
    {.member = "_client_owner", .type = "string | null"},
});
// What a feature's handler reports is its own: each handler's page reads its payload.
constexpr auto kExtTypes = std::to_array<PageType>({
    {.member = "payload", .type = "unknown"},
});
constexpr auto kOrchTypes = std::to_array<PageType>({
    {.member = "event", .type = "OrchEvent"},
    {.member = "line", .type = "string | null"},
    {.member = "tone", .type = "string | null"},
    {.member = "activity", .type = "ActivityLine | null"},
    {.member = "ref", .type = "ResourceRef"},
});
constexpr auto kOrchPostTypes = std::to_array<PageType>({
    {.member = "post", .type = "Post"},
});

// A kind with its members as a default record writes them, and its record as the page reads
// it, named `record`: each member's wire type from its field, or from `types` for a JSON
// member (which must name one; a JSON member it leaves untyped is a fault of the declaration,
// std::logic_error, which the events test finds).
// The record of `table`'s kind, named `record`: each member's wire type from its field, or
// from `types` for a JSON member (which must name one).
template <class T, class... F>
EventShape shape_of(const json::Record<T, F...>& table, std::string_view record,
                    std::span<const PageType> types = {}) {
  const auto kind = std::ranges::find(kinds(), T::kKind, &Kind::kind);
  if (kind == kinds().end())
    throw std::logic_error("an event no kind declares: " + std::string(T::kKind));
  EventShape out{T::kKind, record, {}};
  using Wire = answers::WireTypes<json::Record<T, F...>>;
  // The "{type} | null" texts of members written as null when absent.
  static std::deque<std::string> nullable;
  const auto keys = table.keys();
  for (const PageType& page : types)
    if (std::ranges::find(keys, page.member) == keys.end())
      throw std::logic_error("a page type names no member of the event: " +
                             std::string(page.member));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const bool left_out = std::ranges::find(kind->optional, keys[i]) != kind->optional.end();
    std::string_view type = Wire::types[i];
    if (auto page = std::ranges::find(types, keys[i], &PageType::member); page != types.end())
      type = page->type;
    else if (type == "unknown")
      throw std::logic_error("an event's JSON member has no page type: " + std::string(keys[i]));
    else if (Wire::optional[i] && !left_out)
      type = nullable.emplace_back(std::string(type) + " | null");
    out.members.push_back({keys[i], type, left_out});
  }
  return out;
}

}  // namespace

std::span<const EventShape> event_shapes() {
  static const std::array<EventShape, 20> all{
      shape_of(kTurnStarted, "TurnStartedEvent"),
      shape_of(kTurnText, "TurnTextEvent"),
      shape_of(kTurnEvent, "TurnEventEvent", kTurnEventTypes),
      shape_of(kTurnCleanup, "TurnCleanupEvent"),
      shape_of(kTurnFinished, "TurnFinishedEvent", kTurnFinishedTypes),
      shape_of(kToolOutput, "ToolOutputEvent"),
      shape_of(kApprovalAsked, "ApprovalEvent", kApprovalAskedTypes),
      shape_of(kApprovalClosed, "ApprovalClosedEvent", kApprovalClosedTypes),
      shape_of(kAttentionChanged, "AttentionEvent"),
      shape_of(kSummaryChanged, "SummaryEvent", kSummaryChangedTypes),
      shape_of(kWorkingChanged, "WorkingEvent", kWorkingChangedTypes),
      shape_of(kFilesChanged, "FilesChangedEvent", kRefTypes),
      shape_of(kProcEvent, "ProcFeedEvent", kProcEventTypes),
      shape_of(kTerm, "TermFeedEvent", kTermTypes),
      shape_of(kExt, "ExtEvent", kExtTypes),
      shape_of(kOrch, "OrchFeedEvent", kOrchTypes),
      shape_of(kOrchPost, "OrchPostEvent", kOrchPostTypes),
      shape_of(kOrchText, "OrchTextEvent"),
      shape_of(kOrchLagged, "OrchLaggedEvent"),
      shape_of(kSessionsChanged, "SessionsEvent"),
  };
  return all;
}

}  // namespace vok_host::events
