// Messages to agents: into a running turn or the inbox (bounded), stored, drawn as an edge of
// the graph and announced; see inner.hpp.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/record/message.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_os/log.hpp"
#include "vok_store/scrub.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::core {

namespace json = vok_core::json;
using record::AgentState;

namespace {

constexpr std::string_view kMessagesTarget = "vok_orchestrate::orchestrator";
constexpr std::size_t kContextBytes = 8192;
constexpr std::size_t kPendingBytes = 65536;
constexpr std::size_t kTextChars = 1000;
// What messages between agents let wait in one running turn, counted over all its queue holds:
// a sender (a paired device through "message_agent" among them) could otherwise fill the
// runtime's memory and keep the turn busy long after its cancel.
constexpr std::size_t kWaitingMessages = 64;
constexpr std::size_t kWaitingBytes = std::size_t{256} << 10;

std::size_t messages_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max()
                                                         : a + b;
}

std::size_t messages_bytes(const record::Mail& m) {
  return m.text.size() + m.context.size();
}

// Keeps the inbox within its bounds: the oldest mails go, and a note at its head counts them.
void messages_bound(std::vector<record::Mail>& inbox, const InboxBounds& bounds) {
  constexpr std::string_view kNoteFrom = "?";
  std::size_t dropped = 0;
  const auto is_note = [&](const record::Mail& m) {
    return m.from == kNoteFrom && m.text.ends_with("older messages were dropped)");
  };
  if (!inbox.empty() && is_note(inbox.front())) {
    dropped = static_cast<std::size_t>(std::strtoull(inbox.front().text.c_str() + 1, nullptr, 10));
    inbox.erase(inbox.begin());
  }
  std::size_t bytes = 0;
  for (const record::Mail& m : inbox) bytes = messages_add(bytes, messages_bytes(m));
  std::size_t keep_from = 0;
  // One place is left for the note.
  while (keep_from < inbox.size() &&
         (inbox.size() - keep_from + 1 > bounds.mails || bytes > bounds.bytes)) {
    bytes -= messages_bytes(inbox[keep_from]);
    ++keep_from;
  }
  if (keep_from == 0 && dropped == 0) return;
  dropped += keep_from;
  inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(keep_from));
  inbox.insert(inbox.begin(),
               record::Mail{.from = std::string(kNoteFrom),
                            .text = fmt::format("({} older messages were dropped)", dropped),
                            .at_ms = record::now_ms()});
}

}  // namespace

void bound_inbox(std::vector<record::Mail>& inbox, const InboxBounds& bounds) {
  messages_bound(inbox, bounds);
}

Result<bool> Chats::send_with_context(Letter letter) {
  if (vok_core::text::trim_white_space(letter.text).empty())
    return std::unexpected(OrchError::not_allowed("an empty message"));
  if (letter.context.size() > kContextBytes)
    return std::unexpected(OrchError::not_allowed("message context exceeds its size limit"));
  // A running turn is steered with the message as sent. The inbox is stored with the agent's
  // record, so a mail kept there has its credentials replaced; the stored message and its event
  // carry the scrubbed text clipped to its bound.
  const std::string text = clip(vok_store::scrub::scrub(letter.text), kTextChars);

  bool delivered = false;
  std::optional<std::string> thread;
  bool to_inbox = false;
  {
    auto state = core_.live_.lock();
    const bool sender_is_agent = letter.from != letter.to && state->agents.contains(letter.from);
    auto it = state->agents.find(letter.to);
    if (it == state->agents.end())
      return std::unexpected(OrchError(OrchError::UnknownAgent{letter.to}));
    record::AgentRecord& to = it->second.record;
    if (to.state == AgentState::Terminated)
      return std::unexpected(OrchError(OrchError::Terminated{letter.to}));
    thread = letter.thread == to.session ? std::nullopt : letter.thread;

    struct Lane {
      vok_runtime::steer::Steering queue;
      std::optional<std::string> thread;
    };
    std::vector<Lane> lanes;
    for (const std::string& id : to.running) {
      auto task = state->tasks.find(id);
      if (task == state->tasks.end() || !task->second.steering) continue;
      lanes.push_back(
          {*task->second.steering, core_.record_thread(task->second.record, to.session)});
    }
    std::size_t pending = letter.context.size();
    for (const record::Mail& m : to.inbox) pending = messages_add(pending, m.context.size());
    for (const Lane& l : lanes) pending = messages_add(pending, l.queue.context_bytes());
    if (pending > kPendingBytes)
      return std::unexpected(OrchError::not_allowed("pending message context is full"));

    const Lane* chosen = nullptr;
    for (const Lane& l : lanes)
      if (l.thread == thread) {
        chosen = &l;
        break;
      }
    if (!chosen && !letter.thread && sender_is_agent && to.running.size() == 1 && lanes.size() == 1)
      chosen = &lanes.front();
    if (chosen) {
      using vok_runtime::steer::Full;
      const auto full = chosen->queue.push_within(
          {fmt::format("Message from {}: {}", letter.from, letter.text), letter.context},
          {.inputs = kWaitingMessages, .bytes = kWaitingBytes, .context_bytes = kPendingBytes});
      if (full == Full::inputs)
        return std::unexpected(OrchError::not_allowed(fmt::format(
            "{}'s running turn has {} messages waiting already; send again once it has read them",
            letter.to, kWaitingMessages)));
      if (full == Full::bytes)
        return std::unexpected(
            OrchError::not_allowed(fmt::format("{}'s running turn would have more than 256 KiB of "
                                               "messages waiting; send again once it "
                                               "has read them",
                                               letter.to)));
      if (full == Full::context)
        return std::unexpected(
            OrchError::not_allowed("Message context exceeds the pending context limit"));
      delivered = true;
      thread = chosen->thread;
    } else {
      to.inbox.push_back(record::Mail{.from = letter.from,
                                      .text = vok_store::scrub::scrub(letter.text),
                                      .context = vok_store::scrub::scrub(letter.context),
                                      .task = letter.task,
                                      .at_ms = record::now_ms(),
                                      .thread = thread});
      messages_bound(to.inbox, core_.inbox_);
      to_inbox = true;
    }
  }
  if (to_inbox) (void)core_.agents().update_agent(letter.to, [](record::AgentRecord&) {});

  // The edge is kept first, and its record stored before another sender keeps one: the store
  // lists the messages in the order they were written, so a reload keeps the table's order.
  // The state's edges take it in a second, short hold of the state mutex.
  std::unique_lock in_order(core_.message_order_);
  const graph::MessageEdge edge{letter.from, letter.to, letter.task, record::now_ms()};
  std::string uuid = vok_core::ids::random_uuid();
  std::erase(uuid, '-');
  const std::string id = fmt::format("{}-{}", edge.at_ms, uuid);
  core_.live_.add_message(edge);
  const record::MessageRecord stored{edge.from, edge.to, edge.task, edge.at_ms, text};
  Status kept = [&]() -> Status {
    VOK_TRY(core_.store().records().put(record::kMessageKind, id, core_.project(),
                                        VOK_TRY(json::to_value(stored))));
    return {};
  }();
  in_order.unlock();
  if (!kept)
    vok_os::log::warn(
        kMessagesTarget,
        fmt::format("could not store a message between agents: {}", kept.error().message()),
        {{"record", id}});
  core_.events().emit(
      event::kind::Message::of(letter.from, letter.to, letter.task, text, delivered, thread));
  return delivered;
}

}  // namespace vok_orchestrate::core
