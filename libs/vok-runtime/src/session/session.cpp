// The conversation handle: creating, opening, listing and loading conversations (with the
// recovery of a turn left unfinished), titles, model, background flag and execution mode,
// the project the work runs in, and reading unread posts.
#include "vok_runtime/session/session.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "session_store.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/saturating.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_runtime/session/text.hpp"
#include "vok_store/scrub.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::session {

namespace json = vok_core::json;
using vok_core::ProjectId;
using vok_core::SessionId;

namespace {

// The most unread posts a handle holds at once. push_turn marks as read only up to the last one
// held, so with 1200 unread the first 1000 go with one turn and the other 200 are read for the
// next.
constexpr std::uint64_t kPostsPerRead = 1000;
constexpr std::size_t kTitleChars = 80;

CarryPolicy default_policy() {
  return CarryPolicy{};
}

}  // namespace

Status check_name(std::string_view name) {
  // The limit counts bytes, not characters, so a name in a script with multi-byte characters may
  // hold fewer of them.
  bool fine = !name.empty() && name.size() <= kMaxNameBytes;
  for (std::size_t i = 0; fine && i < name.size();) {
    const auto d = vok_core::text::decode_at(name, i);
    // Refuses invalid UTF-8, everything below 0x20 (tab and newline included), and 0x7F to 0x9F. A
    // letter such as é (0xE9) passes. The loop stops at the first bad character.
    fine = d.valid && d.value >= 0x20 && !(d.value >= 0x7F && d.value <= 0x9F);
    i += d.length;
  }
  if (fine) return {};
  return std::unexpected(AgentError(vok_os::IoError(
      vok_os::IoErrorKind::invalid_input,
      fmt::format("a conversation name must be 1 to {} bytes of text without control characters",
                  kMaxNameBytes))));
}

Result<Session> start(const engine::Engine& engine, ProjectId project) {
  return start_named_with_model(*engine.store(), SessionId::create(), std::move(project),
                                default_policy(), std::nullopt);
}

Result<Session> start_named(const engine::Engine& engine, SessionId id, ProjectId project) {
  return start_named_with_model(*engine.store(), std::move(id), std::move(project),
                                default_policy(), std::nullopt);
}

Result<Session> start_named_model(const engine::Engine& engine, SessionId id, ProjectId project,
                                  std::optional<std::string> model) {
  return start_named_with_model(*engine.store(), std::move(id), std::move(project),
                                default_policy(), std::move(model));
}

// The other start functions all end here. It takes the store rather than the engine, so a
// conversation can be created with only a store at hand.
Result<Session> start_named_with_model(const vok_store::Store& store, SessionId id,
                                       ProjectId project, CarryPolicy policy,
                                       std::optional<std::string> model) {
  // Checked before the id is moved into the record and before anything is written, so a refused
  // name leaves nothing behind.
  VOK_TRY(check_name(id.str()));
  Session s;
  s.record = SessionRecord::empty(std::move(id), std::move(project), policy, std::move(model));
  const json::Value value = VOK_TRY(detail::record_value(s.record));
  VOK_TRY(store.sessions().create(s.record.id.str(), s.record.project.str(), value));
  return s;
}

// An empty optional means that no conversation matches `text`; an error means that one was found
// but could not be read or loaded, or that the lookup failed. Opening may write, since load()
// records a turn left unfinished.
Result<std::optional<Session>> open(const engine::Engine& engine, std::string_view text) {
  const auto found = VOK_TRY(engine.store()->sessions().resolve(text));
  if (!found) return std::optional<Session>();
  SessionRecord record = VOK_TRY(json::from_value<SessionRecord>(*found));
  return std::optional<Session>(VOK_TRY(load(engine, std::move(record), true)));
}

// Opens without ending a begun turn: its placeholder stays for whoever resumes the work. A
// finished turn whose recording did not complete is still recorded by load().
Result<std::optional<Session>> open_for_execution(const engine::Engine& engine,
                                                  std::string_view text) {
  const auto found = VOK_TRY(engine.store()->sessions().resolve(text));
  if (!found) return std::optional<Session>();
  SessionRecord record = VOK_TRY(json::from_value<SessionRecord>(*found));
  if (!record.work_item)
    return std::unexpected(
        AgentError::not_allowed("execution recovery requires a work conversation"));
  return std::optional<Session>(VOK_TRY(load(engine, std::move(record), false)));
}

Result<std::optional<Session>> latest(const engine::Engine& engine,
                                      std::optional<ProjectId> project, ChatFilter keep) {
  // The newest chat the filter keeps that reads: pages of one row, past any that the listing leaves
  // out and past the conversations of agents, work and automated runs, which the person does not
  // type in. The store leaves out the conversations it marks as an automation run's without
  // reading them: bound to a run's work item, neither a plain chat nor a filter's keeps them.
  const auto scope = project ? std::optional<std::string_view>(project->str()) : std::nullopt;
  // Empty for the first page, then the cursor of the page before. A page may hold no row and still
  // have a next one, so only a missing cursor ends the search.
  std::optional<vok_store::SessionCursor> after;
  while (true) {
    auto page = VOK_TRY(engine.store()->sessions().chats_page(scope, after, 1));
    if (!page.rows.empty()) {
      SessionRecord record = VOK_TRY(json::from_value<SessionRecord>(page.rows.front()));
      // A given filter replaces the plain-chat test rather than adding to it. The first match is
      // returned at once, so older conversations are not read.
      if (keep ? keep(*engine.store(), record) : record.is_plain_chat())
        return std::optional<Session>(VOK_TRY(load(engine, std::move(record), true)));
    }
    if (!page.next) return std::optional<Session>();
    after = std::move(page.next);
  }
}

Result<std::vector<SessionRecord>> list(const engine::Engine& engine,
                                        std::optional<ProjectId> project) {
  const auto rows = VOK_TRY(engine.store()->sessions().list(
      project ? std::optional<std::string_view>(project->str()) : std::nullopt));
  std::vector<SessionRecord> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // The error is kept rather than passed on with VOK_TRY, which would end the whole listing at
    // the first bad record.
    auto record = json::from_value<SessionRecord>(row);
    if (!record) {
      // One damaged record must not hide every other conversation.
      const auto id = row.is_object() ? row.find("id") : row.end();
      vok_os::log::warn(
          "vok_runtime",
          fmt::format("the conversation {} does not read and was left out: {}",
                      id != row.end() && id->is_string() ? id->get<std::string>() : "(no id)",
                      record.error().message()));
      continue;
    }
    out.push_back(std::move(*record));
  }
  return out;
}

// Builds a handle from a record: the live turns, the unread posts, and the settling of a turn
// stored but not yet counted. `recover` decides only about a begun turn whose writer is gone; a
// finished one is recorded either way.
Result<Session> load(const engine::Engine& engine, SessionRecord snapshot, bool recover) {
  const vok_store::Store& store = *engine.store();
  // The record and the turn rows are read apart, so a turn that another handle records between
  // the two reads leaves this snapshot stale: settling a finished-but-unrecorded turn then
  // meets a conversation that moved on ("changed"). The record is read again and so is the
  // rest, a bounded number of times.
  auto once = [&](SessionRecord record) -> Result<Session> {
    detail::normalise_mode(record);
    const std::uint32_t count = record.turn_count;
    // Turns that were folded into gists, plus those whose gists were dropped since, are no longer
    // live, so their sum is the index of the first live turn. With 12 turns, 5 gists and 2
    // dropped, turns 7 to 11 are live. The minimum below keeps the result within the turn count.
    const std::uint64_t folded = std::uint64_t{record.gists.size()} + record.dropped_turns;
    const std::uint64_t first_live = std::min<std::uint64_t>(count, folded);
    // One row more than the policy keeps, because an unfinished turn may sit after the recorded
    // ones. Saturating, so that the largest value does not wrap to a window of 0.
    const std::uint64_t window = vok_core::saturating_add(record.policy.recent_turns, 1);
    const auto rows = VOK_TRY(store.sessions().list_turns(record.id.str(), window));
    std::vector<Turn> loaded;
    loaded.reserve(rows.size());
    for (const auto& row : rows) loaded.push_back(readable_turn(row));

    // The turn stored at or beyond turn_count: a retained result first, else the row.
    std::optional<Turn> unfinished;
    // push_turn retains a finished result before it records the turn, and only for work
    // conversations. It must win over the row, which may still be the placeholder with its pid:
    // recovering that would record an interruption in place of the finished answer.
    if (record.work_item) {
      const std::string key = detail::pending_key(record.id.str(), count);
      const auto pending = VOK_TRY(store.records().transact(
          record.project.str(),
          [&](vok_store::records::RecordTransaction& tx) -> Result<std::optional<json::Value>> {
            return VOK_TRY(tx.get_record(detail::kPendingKind, key));
          }));
      if (pending) unfinished = VOK_TRY(json::from_value<Turn>(*pending));
    }
    if (!unfinished) {
      const auto it = std::find_if(loaded.begin(), loaded.end(),
                                   [&](const Turn& t) { return t.index >= count; });
      // Copied, not moved, because the loop below still goes through the loaded turns.
      if (it != loaded.end()) unfinished = *it;
    }

    Session s;
    s.record = std::move(record);
    for (auto& t : loaded)
      if (t.index >= first_live && t.index < count) s.turns.push_back(std::move(t));

    if (unfinished) {
      // A turn keeps the mode it began with, even if the conversation's mode was changed since;
      // record_turn and fail_turn read it from here.
      s.running_mode = unfinished->execution_mode;
      if (unfinished->pid) {
        // A pid marks a turn that was begun and not finished. It is left alone when the caller
        // asked for no recovery, when the conversation is managed and will be resumed, or when its
        // writer still runs.
        const bool leave = !recover || s.record.execution_managed ||
                           process::writer_alive(*unfinished->pid, unfinished->pid_start);
        if (!leave) {
          Turn t = std::move(*unfinished);
          // push_turn records a turn only at the stored count, so a row found beyond it is brought
          // back to that index.
          t.index = count;
          t.incomplete = true;
          t.error = std::string(kInterrupted);
          // With the pid left in, the recorded row would still look like a running turn, and
          // push_turn would neither retain the result nor keep its artifacts.
          t.pid.reset();
          t.pid_start.reset();
          VOK_TRY(s.push_turn(engine, std::move(t), events::Metrics{}));
        }
      } else {
        // A finished turn whose recording did not complete: the posts it could see are read
        // first, so that recording it marks them read.
        s.posts =
            VOK_TRY(session::posts(engine, s.record.id.str(), s.record.posts_read, kPostsPerRead));
        // Taken before the turn is moved into the call; read from it in the same call, the metrics
        // could already be gone.
        const events::Metrics metrics = unfinished->metrics;
        VOK_TRY(s.push_turn(engine, std::move(*unfinished), metrics));
      }
    }
    // Read after any recording, because push_turn clears the posts and moves `posts_read` on. What
    // remains here is unread by the recorded turns.
    s.posts =
        VOK_TRY(session::posts(engine, s.record.id.str(), s.record.posts_read, kPostsPerRead));
    return s;
  };
  constexpr int kStaleReads = 16;
  for (int attempt = 1;; ++attempt) {
    // Works on a copy, so the snapshot's id is still there for reading the record again after a
    // failure.
    auto loaded = once(snapshot);
    if (loaded) return loaded;
    const auto* io = loaded.error().get<AgentError::Io>();
    // Only would_block, the error push_turn gives when the conversation moved on, is worth another
    // try. Other errors return at once, as does the sixteenth stale read.
    const bool stale = io != nullptr && io->error.kind() == vok_os::IoErrorKind::would_block;
    if (!stale || attempt == kStaleReads) return loaded;
    const auto stored = VOK_TRY(store.sessions().get(snapshot.id.str()));
    // The conversation was deleted meanwhile, so the error already met is returned.
    if (!stored) return loaded;
    snapshot = VOK_TRY(json::from_value<SessionRecord>(*stored));
  }
}

// Writes the record alone: turns have their own rows, and the claim, goal and posts of a running
// turn live only in the handle.
Status Session::save(const vok_store::Store& store) const {
  const json::Value value = VOK_TRY(detail::record_value(record));
  VOK_TRY(store.sessions().put(record.id.str(), record.project.str(), value));
  return {};
}

// False means that no conversation matches `text`. Going through open() means that a rename may
// also record a turn left unfinished.
Result<bool> rename(const engine::Engine& engine, std::string_view text, std::string_view title) {
  auto opened = VOK_TRY(open(engine, text));
  if (!opened) return false;
  VOK_TRY(opened->set_title(engine, title));
  return true;
}

Status Session::set_title(const engine::Engine& engine, std::string_view title) {
  // Scrubbed before the cut, so that the scrubber sees the whole title; cut first, something it
  // looks for could be split at the limit and go unrecognised. If nothing is left, the old title
  // stays and the call succeeds.
  std::string clipped = clip(vok_store::scrub::scrub(title), kTitleChars);
  if (clipped.empty()) return {};
  record.title = std::move(clipped);
  return save(*engine.store());
}

Status Session::set_model(const engine::Engine& engine, std::optional<std::string> model) {
  record.model = std::move(model);
  return save(*engine.store());
}

Status Session::set_background(const engine::Engine& engine) {
  record.background = true;
  return save(*engine.store());
}

Status Session::set_execution_mode(const engine::Engine& engine, std::uint64_t expected_revision,
                                   vok_core::ExecutionMode mode) {
  // Tested before the mode is compared, so a caller with an old revision is refused even when it
  // asks for the current mode. At revision 4, expecting 3 fails; expecting 4 with a new mode moves
  // to 5, and with the same mode stays at 4.
  if (expected_revision != record.execution_mode_revision)
    return std::unexpected(AgentError(AgentError::StaleExecutionMode{}));
  if (mode == record.execution_mode) return {};
  record.execution_mode = mode;
  record.execution_mode_revision = vok_core::saturating_add(record.execution_mode_revision, 1);
  record.updated_at = vok_core::time::DateTime::now();
  return save(*engine.store());
}

Result<ProjectId> Session::execution_project(const engine::Engine& engine) const {
  return detail::execution_project(*engine.store(), record);
}

// The id under which a turn's calls are found: turn 3 of "abc" is "session:abc/3". push_turn looks
// up the artifacts to keep by it, so a changed format would no longer match calls stored under the
// old one.
std::string Session::work_of(std::uint32_t index) const {
  return fmt::format("session:{}/{}", record.id.str(), index);
}

// Reading does not mark the posts as read; push_turn does that when a turn is recorded. Until
// then, another call returns the same posts again along with newer ones, up to the limit.
Status Session::read_posts(const engine::Engine& engine) {
  posts = VOK_TRY(session::posts(engine, record.id.str(), record.posts_read, kPostsPerRead));
  return {};
}

// Called for the conversations that engine start-up recovers. The loaded handle is dropped, since
// only what load() stores matters here; managed conversations keep their begun turns.
Status recover(const engine::Engine& engine, const json::Value& session_row) {
  SessionRecord record = VOK_TRY(json::from_value<SessionRecord>(session_row));
  (void)VOK_TRY(
      vok_runtime::session::load(engine, std::move(record), true));  // the load records the turn
  return {};
}

}  // namespace vok_runtime::session
