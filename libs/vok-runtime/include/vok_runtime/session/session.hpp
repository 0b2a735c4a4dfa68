// Session: the in-memory handle of one conversation: its stored record, a window of its
// newest finished turns, the posts no turn has taken in yet, and the state of the turn that
// runs now. Every operation reaches the record store through the action engine it is given
// (the store is the only persistence); nothing here starts a thread.
//
// A handle is a snapshot taken when it is opened or loaded and belongs to one task at a
// time. Other windows may change the stored record meanwhile: the turn-saving transaction
// re-reads it, so a rename, a model choice or a mode change made elsewhere survives a turn.
//
// Life of a turn: `begin_turn_with` stores a placeholder row stamped with this process (pid
// and start time); `steered_now` adds steering to it; `record_turn` or `fail_turn` store the
// finished turn with the updated record through `push_turn`, which also folds old turns into
// gists (`slide`). A placeholder whose writer died is recorded as interrupted when the
// conversation is next loaded with recovery on.
//
// Credentials a person pasted or a tool printed are scrubbed (the store's scrubber) from
// every stored text of a turn (input, answer, steering, goal, error) and of the record
// (title, gists) before they are kept, the handle included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_runtime/error.hpp"
#include "vok_runtime/events/metrics.hpp"
#include "vok_runtime/goal.hpp"
#include "vok_runtime/harness/outcome.hpp"
#include "vok_runtime/session/compact.hpp"
#include "vok_runtime/session/post.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_runtime/session/turn.hpp"
#include "vok_runtime/session/unfinished.hpp"

namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_runtime::session {

// The error of a turn that a stopping application cut off, and of a running turn whose
// writer died.
inline constexpr std::string_view kInterrupted =
    "interrupted: the app stopped before this turn finished";

// Which conversations `latest` may take up, asked of each record newest first.
using ChatFilter = bool (*)(const vok_store::Store& store, const SessionRecord& record);

class Session {
 public:
  SessionRecord record;
  std::vector<Turn> turns;           // the live window of finished turns, ascending index
  std::vector<PostEntry> posts;      // unread posts, in position order
  std::vector<std::string> steered;  // steering of the current turn (kept after it ends)
  std::vector<std::string> images;   // attachment references of the current turn
  std::optional<Goal> goal;          // the current turn's goal
  std::optional<vok_core::ExecutionMode> running_mode;  // none between turns
  // This process's hold on the turn this handle began, until the turn is recorded; copies
  // share it. While it is held, no other handle in this process begins a turn here.
  std::shared_ptr<void> turn_claim;

  // ---- changing and saving the record ----

  // Writes the record whole (the store's put_session); never changes `updated_at`.
  Status save(const vok_store::Store& store) const;
  // The same clipping; an empty result is a successful no-op. On a failed save the handle
  // keeps the change (so do the setters below).
  Status set_title(const engine::Engine& engine, std::string_view title);
  Status set_model(const engine::Engine& engine, std::optional<std::string> model);
  Status set_background(const engine::Engine& engine);
  // StaleExecutionMode when `expected_revision` is not the current one; the same mode
  // writes nothing; otherwise the mode is set, the revision grows (saturating) and
  // `updated_at` becomes now.
  Status set_execution_mode(const engine::Engine& engine, std::uint64_t expected_revision,
                            vok_core::ExecutionMode mode);
  // The project the conversation's work runs in: its own, or its checked execution scope.
  Result<vok_core::ProjectId> execution_project(const engine::Engine& engine) const;
  // The work key of a turn: "session:{id}/{index}".
  std::string work_of(std::uint32_t index) const;
  // Replaces `posts` with the posts after `posts_read` (at most 1000); a failure leaves
  // them as they were.
  Status read_posts(const engine::Engine& engine);

  // ---- turns ----

  Status begin_turn(const engine::Engine& engine, std::string_view input);
  // Stores the placeholder turn at index `turn_count` in one transaction that first checks
  // the stored conversation; the record does not change. Refused, writing nothing:
  //   Io (not found)   "conversation was deleted"
  //   Io (would block) "the conversation changed since it was opened: reopen it to see its
  //                    newest turns" (the stored count is not the handle's, or a finished
  //                    turn waits at it to be recorded)
  //   Io (would block) "another turn of this conversation is running" (another handle of
  //                    this process, or another process that still runs, began one)
  Status begin_turn_with(const engine::Engine& engine, std::string_view input,
                         std::optional<Goal> goal, std::vector<std::string> attachments);
  // Adds a steering message to the running turn's stored row; nothing when no turn runs.
  Status steered_now(const engine::Engine& engine, std::string_view message);
  // Re-checks the stored work context (NotAllowed "the conversation was deleted" or "the
  // conversation's work context changed"), adopts its scope and work item, and answers
  // execution_project. A handle that is behind (the stored turn count differs: another
  // window recorded turns) is first loaded again from the stored record, with recovery on.
  Result<vok_core::ProjectId> refresh_context(const engine::Engine& engine);
  // Records the finished turn from the turn loop's outcome.
  Status record_turn(const engine::Engine& engine, std::string_view input,
                     const harness::HarnessOutcome& outcome);
  // Records the turn as failed with `error`.
  Status fail_turn(const engine::Engine& engine, std::string_view input, std::string_view error);
  // Stores a finished turn together with the updated record (title, count, read mark,
  // usage, window and gists), the pending result of a work conversation and the artifacts
  // its work produced. Works on a copy that replaces the handle only on success.
  //   Io (not found)     "conversation was deleted"
  //   Io (already exists) "this conversation already has a different retained result"
  //   Io (would block)   "the conversation changed while its answer was being saved"
  Status push_turn(const engine::Engine& engine, Turn turn, const events::Metrics& metrics);
  // Folds the oldest live turns beyond `keep` into gists and drops the oldest gists beyond
  // `max_gists` (counting them in `dropped_turns`); changes the handle only. Answers
  // (turns folded, gists dropped).
  std::pair<std::uint64_t, std::uint64_t> slide(std::uint64_t keep, std::uint64_t max_gists);

  // ---- attachments ----

  // When the work runs in another project than the conversation's own: copies the record of
  // every artifact the message refers to (artifact_references) that the execution project
  // lacks from the conversation's project, unchanged. Fails with the references' NotAllowed,
  // ArtifactNotFound for a reference found in neither project, or the store's error;
  // references handled before a failure stay copied. Never reads the message otherwise.
  Status prepare_artifacts(const engine::Engine& engine, std::string_view message) const;

  // ---- what the model reads of earlier turns ----

  // The text that tells the model what was said before: the gists (and the count of dropped
  // turns), the live window's exchanges and the newest 3 unread posts, within the policy's
  // limits; none when there are no live turns, gists or posts. Reads memory only.
  std::optional<std::string> conversation_digest() const;
  // Folds harder (one live turn, half of `max_gists`, at least 1), compacts the research
  // state of the execution project and this conversation (6 entries where it trims; stored,
  // also when there was none), counts the compaction and saves the record. A failure after
  // the folding leaves the folding in the handle; it reaches the store with the next save.
  Result<CompactReport> compact(const engine::Engine& engine);
  // The newest `limit` stored turns below `before` (bounded by `turn_count`), oldest first,
  // read leniently.
  Result<std::vector<Turn>> transcript_page(const engine::Engine& engine,
                                            std::optional<std::uint32_t> before,
                                            std::uint64_t limit) const;
};

// ---- creating, opening, listing ----

// A new conversation with a fresh id in `project`.
Result<Session> start(const engine::Engine& engine, vok_core::ProjectId project);
Result<Session> start_named(const engine::Engine& engine, vok_core::SessionId id,
                            vok_core::ProjectId project);
Result<Session> start_named_model(const engine::Engine& engine, vok_core::SessionId id,
                                  vok_core::ProjectId project, std::optional<std::string> model);
// Creates the row (the store's create_session: an existing id fails with its uniqueness
// error) and answers the handle only when it was created. An id that is empty, longer than
// 256 bytes, not UTF-8 or holds a control character is refused (Io invalid input "a
// conversation name must be 1 to 256 bytes of text without control characters").
Result<Session> start_named_with_model(const vok_store::Store& store, vok_core::SessionId id,
                                       vok_core::ProjectId project, CarryPolicy policy,
                                       std::optional<std::string> model);

// Resolves `text` as a whole conversation id, else as an id prefix (an ambiguous prefix
// finds nothing), and loads it with recovery on. Resolution runs over the conversations of
// EVERY project: a caller acting for one project must compare the answer's
// `record.project` with it before using or showing the conversation.
Result<std::optional<Session>> open(const engine::Engine& engine, std::string_view text);
// As open (also across every project), with recovery off; a conversation without
// `work_item` is refused with NotAllowed "execution recovery requires a work conversation".
Result<std::optional<Session>> open_for_execution(const engine::Engine& engine,
                                                  std::string_view text);
// The most recently written conversation of `project`, or of all, that `keep` accepts
// (without one: a plain chat, `SessionRecord::is_plain_chat`), loaded with recovery. The
// interaction layer passes its rule of the person's own chats, which the lower layers cannot
// judge (a chat begun with New chat is bound to the work its first message made). The
// conversations of automation runs (vok_store::SessionMark) are passed over unread: a filter
// must keep none of them, as the plain-chat rule and the interaction layer's rule do not.
Result<std::optional<Session>> latest(const engine::Engine& engine,
                                      std::optional<vok_core::ProjectId> project,
                                      ChatFilter keep = nullptr);
// Every record (of `project`, or of all), most recently written first; a record that does
// not read is left out with a log line that names it.
Result<std::vector<SessionRecord>> list(const engine::Engine& engine,
                                        std::optional<vok_core::ProjectId> project);
// Loads a conversation from its record: the newest `recent_turns` + 1 turn rows (read
// leniently), the unread posts (at most 1000), and the turn left unfinished at
// `turn_count`: one whose writer is dead is recorded as interrupted when `recover` is on
// (never for an execution-managed conversation); one without a writer (a retained
// result) is recorded whatever `recover` says.
Result<Session> load(const engine::Engine& engine, SessionRecord record, bool recover);
// Resolves and loads as open; false when nothing matches. The title is clipped to 80
// characters; an empty result changes nothing. True whenever the conversation was found.
Result<bool> rename(const engine::Engine& engine, std::string_view text, std::string_view title);

// ---- carrying an unfinished run into the next turn ----

// The newest run of unfinished turns below `turn_count` (at most 20; only the newest 21
// rows are read), with the calls of the execution project made under their work keys;
// none when the newest recorded turn finished. Changes nothing.
Result<std::optional<Unfinished>> unfinished(const engine::Engine& engine, const Session& session);
// The carried run's goal with `input` added as its newest follow-up; none without a run.
std::optional<Goal> goal_for(const std::optional<Unfinished>& carried, std::string_view input);

// The longest name a conversation may be given.
inline constexpr std::size_t kMaxNameBytes = 256;
// A conversation's name (and title) must be one that lists and opens again: 1 to 256 bytes
// of UTF-8 without control characters; Io (invalid input) otherwise.
Status check_name(std::string_view name);

// The session layer's part of the engine's crash recovery (engine::SessionRecovery): reads
// a conversation row's JSON as a record and loads it with recovery on, so that a turn whose
// writer died is recorded as interrupted.
Status recover(const engine::Engine& engine, const vok_core::json::Value& session_row);

// The gist of a folded turn: "{user text} → {answer summary}{citations}", clipped to
// `chars` characters.
std::string gist_of(const Turn& turn, std::uint64_t chars);

}  // namespace vok_runtime::session
