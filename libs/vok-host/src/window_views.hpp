// The views, internal to the component: what a chat is shown as, made from the registry's
// conversations without changing them. A chat's summary as the window or a chat list shows
// it (the members made from the interaction's summary kept while that record is the same),
// where a chat lives, a turn's trace, a stored artifact's bounded slice, the row of a chat
// held elsewhere that works, and the members of "hello" that stay the same for the host's
// life.
//
// The registry of open conversations makes it at open; handlers reach it through their
// Context (`x.views()`). Thread safety: any thread; the kept summary and the hello parts each
// have their own lock (a `once_flag` for the parts), never held across a wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "params.hpp"
#include "vok_host/conv.hpp"
#include "vok_host/error.hpp"
#include "vok_host/rows.hpp"
#include "vok_host/state.hpp"
#include "vok_host/ui_info.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_turn/trace/trace.hpp"

namespace vok_interact::interaction {
struct Summary;
}  // namespace vok_interact::interaction

namespace vok_turn::inspect {
struct TranscriptTurn;
}  // namespace vok_turn::inspect

namespace vok_host {

using Value = vok_core::json::Value;
using CancelToken = vok_os::sync::CancelToken;

// The slice of an artifact a call asks for: `length` bytes from `offset`, as hex as well when
// `hex` (always for a slice that is not text).
struct ArtifactSlice {
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> length;
  bool hex = false;
};
// The slice as a call's params or a kind's input name it: "offset", "length", "hex".
inline constexpr auto kArtifactSliceInput = params::record<ArtifactSlice>(
    params::field("offset", &ArtifactSlice::offset),
    params::field("length", &ArtifactSlice::length), params::field("hex", &ArtifactSlice::hex));

// The JSON of where a conversation lives (ResourceLocation, state.hpp), keys in this order:
// "runtime", "project", "session".
Value location_json(const ResourceLocation& location);

// An approval question's preview worded again from its call's input scrubbed of credentials
// (host.cpp): the runtime clipped the preview from the input as the model wrote it, which may
// cut a key short of the shape the scrubber knows. A surface and a trace word it as the store
// keeps the input. Any other event is left as it is.
void scrub_preview(vok_runtime::events::HarnessEvent& event);

// Read under `conv`'s moment lock after `rows` were read from the store (welcome.cpp): while a
// turn is open, the rows at or past the count of stored turns its about record has are that
// turn, stored before its end was noted, and are left out: it still runs at this moment, and
// comes as stored with its "turn_finished". Read after the rows, the moment is never older
// than they are.
void leave_open_turn(const Conv& conv, bool turn_open,
                     std::vector<vok_turn::inspect::TranscriptTurn>& rows);

class Views {
 public:
  // The members of "hello" that stay the same for the host's life, made on the first call.
  struct HelloParts {
    Value ui;
    Value file_kinds;
    Value kind_nouns;
    std::string runtime;
  };

  Views(vok_sdk::EngineHandle engine, UiInfo ui) : engine_(std::move(engine)), ui_(std::move(ui)) {}

  // `conv`'s summary as the window shows it.
  Value summary(const SharedConv& conv) const;
  // `conv`'s summary as a chat's own answers carry it, with the chat's participants in
  // "session" (null, and a warning logged, when they cannot be read).
  Value summary_of(const SharedConv& conv) const;
  ResourceLocation location_of(const SharedConv& conv) const;
  // The trace of `conv`'s turn `index` from the store, or with none its running turn's, else
  // its last; none when there is nothing to show.
  std::optional<vok_turn::trace::Trace> trace_of(const SharedConv& conv,
                                                 std::optional<std::uint32_t> index,
                                                 const CancelToken& cancel) const;
  // Call `n` of that trace as {"call", "invocation", "entries"}: its view, its invocation as
  // `project` stores it (null when the call names none or it is not stored) and the trace's
  // entries of that call in order; "no call #{n}" when the trace or the call is missing.
  Result<Value> call_of(const SharedConv& conv, std::optional<std::uint32_t> index, std::uint64_t n,
                        std::string_view project, const CancelToken& cancel) const;
  // The scopes of the agents of a project's orchestrator, in the order it lists them; none
  // when the project has no orchestrator here.
  using AgentScopes = std::function<std::vector<std::string>(std::string_view project)>;
  // A stored artifact of `project` by id, id prefix or name, newest match first: its summary
  // and the slice asked for. One the project does not hold is looked for under its agents'
  // scopes (`agent_scopes`, a top-level project's only), the first agent that holds it
  // winning; "artifact not found".
  Result<Value> artifact_in(std::string_view project, std::string_view reference,
                            const ArtifactSlice& slice, const AgentScopes& agent_scopes = {}) const;
  // {"session","title","project","input","place"} of a running chat held elsewhere; none
  // when the chat is no longer held.
  std::optional<Value> held_working_row(std::string_view session, std::string_view input) const;
  // The working rows ("working") of those of `conversations` that run a turn, in their order.
  Value working(std::span<const SharedConv> conversations) const;
  const HelloParts& hello_parts() const;
  // The "hello" answer written once with the members that stay the same for the host's life
  // (`hello_parts()` and the slash commands `commands`, fixed at open) and every other member
  // null: a call copies it and writes only the members read at the call into it.
  const Value& hello_fixed(const Value& commands) const;

 private:
  // `conv`'s summary; `participants` adds the chat's.
  Value window_summary(const SharedConv& conv, bool participants) const;
  // The participants of the chat `summary` shows, read from the store; null when they cannot
  // be read.
  Value chat_participants(const vok_interact::interaction::Summary& summary) const;

  vok_sdk::EngineHandle engine_;
  UiInfo ui_;
  // The window summary last written from a conversation's summary record.
  struct SummaryKept {
    std::shared_ptr<const vok_interact::interaction::Summary> of;
    Value members;
  };
  mutable std::mutex summary_kept_mutex_;
  mutable SummaryKept summary_kept_;
  mutable std::once_flag hello_parts_made_;
  mutable HelloParts hello_parts_;
  mutable std::once_flag hello_fixed_made_;
  mutable Value hello_fixed_;
};

// The members of what `artifact_in` answers, its artifact's summary typed as the page reads it
// (`summary_type`) and, after them, those `extra` a caller writes into the answer (the
// reference it was read by), for the page's records.
std::vector<rows::ShapeMember> artifact_slice_members(std::string_view summary_type,
                                                      std::span<const rows::ShapeMember> extra);

}  // namespace vok_host
