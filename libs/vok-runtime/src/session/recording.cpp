// The life of a turn as the store sees it: the writer-stamped placeholder, steering, the
// re-check of the work context, recording a finished or failed turn through the one write
// path (push_turn: pending result, artifacts, turn row and record in one transaction), and
// folding old turns into gists.
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "session_store.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/saturating.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_runtime/session/text.hpp"
#include "vok_store/scrub.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::session {

namespace json = vok_core::json;
using vok_os::IoError;
using vok_os::IoErrorKind;

namespace {

constexpr std::size_t kAutoTitleChars = 60;
constexpr std::size_t kGistCitations = 3;

AgentError io(IoErrorKind kind, std::string_view message) {
  return AgentError(IoError(kind, std::string(message)));
}

// The answer up to and with its first period that a blank follows, flattened.
std::string first_sentence(std::string_view answer) {
  std::string text = flat(answer);
  const std::size_t cut = text.find(". ");
  if (cut != std::string::npos) text.resize(cut + 1);
  return text;
}

// The conversations with a turn running in this process. Threads share the writer stamp of
// their process, so the stored placeholder cannot tell one thread's running turn from
// another's: the handle that began a turn holds a claim here until the turn is recorded or
// the handle (and every copy of it) is gone.
struct RunningTurns {
  std::mutex mutex;
  std::set<std::string> ids;
};

RunningTurns& running_turns() {
  static RunningTurns* running = new RunningTurns();  // lives for the whole process
  return *running;
}

class TurnClaim {
 public:
  explicit TurnClaim(std::string id) : id_(std::move(id)) {}
  TurnClaim(const TurnClaim&) = delete;
  TurnClaim& operator=(const TurnClaim&) = delete;
  ~TurnClaim() {
    RunningTurns& running = running_turns();
    std::lock_guard lock(running.mutex);
    running.ids.erase(id_);
  }

 private:
  std::string id_;
};

// A new claim on `id`, or none when another handle of this process runs a turn there.
std::shared_ptr<void> claim_turn(const std::string& id) {
  RunningTurns& running = running_turns();
  std::lock_guard lock(running.mutex);
  if (!running.ids.insert(id).second) return nullptr;
  return std::make_shared<TurnClaim>(id);
}

constexpr std::string_view kTurnRunning = "another turn of this conversation is running";
constexpr std::string_view kConversationChanged =
    "the conversation changed since it was opened: reopen it to see its newest turns";

bool same_member(const json::Value& a, const json::Value& b, const char* key) {
  const auto ia = a.find(key);
  const auto ib = b.find(key);
  if (ia == a.end() || ib == b.end()) return (ia == a.end()) == (ib == b.end());
  return json::equal(*ia, *ib);
}

}  // namespace

std::string gist_of(const Turn& turn, std::uint64_t chars) {
  std::string summary = turn.cancelled    ? std::string("(cancelled)")
                        : turn.incomplete ? std::string("(did not finish)")
                                          : first_sentence(turn.answer);
  std::string cites;
  if (!turn.cited.empty()) {
    cites = " [inv:";
    for (std::size_t i = 0; i < turn.cited.size() && i < kGistCitations; ++i) {
      if (i > 0) cites.push_back(',');
      cites.append(turn.cited[i]);
    }
    cites.push_back(']');
  }
  return clip(fmt::format("{} → {}{}", flat(turn.user_text()), summary, cites), chars);
}

std::pair<std::uint64_t, std::uint64_t> Session::slide(std::uint64_t keep,
                                                       std::uint64_t max_gists) {
  std::uint64_t folded = 0;
  std::uint64_t dropped = 0;
  if (turns.size() > keep) {
    const std::size_t fold = turns.size() - keep;
    for (std::size_t i = 0; i < fold; ++i)
      record.gists.push_back(gist_of(turns[i], record.policy.gist_chars));
    turns.erase(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(fold));
    folded = fold;
  }
  if (record.gists.size() > max_gists) {
    const std::size_t drop = record.gists.size() - max_gists;
    record.gists.erase(record.gists.begin(),
                       record.gists.begin() + static_cast<std::ptrdiff_t>(drop));
    record.dropped_turns = vok_core::saturating_add(record.dropped_turns, drop);
    dropped = drop;
  }
  return {folded, dropped};
}

Status Session::begin_turn(const engine::Engine& engine, std::string_view input) {
  return begin_turn_with(engine, input, std::nullopt, {});
}

Status Session::begin_turn_with(const engine::Engine& engine, std::string_view input,
                                std::optional<Goal> goal_given,
                                std::vector<std::string> attachments) {
  const vok_store::Store& store = *engine.store();
  const std::string id = record.id.str();
  // A handle whose own turn was never recorded still holds its claim and may begin again.
  std::shared_ptr<void> claim = turn_claim ? turn_claim : claim_turn(id);
  if (!claim) return std::unexpected(io(IoErrorKind::would_block, kTurnRunning));

  // A begun turn of a writer that has ended since this handle was loaded (it was opened while
  // the other process still ran, and that process died before recording its turn) is kept
  // as interrupted, as opening the conversation keeps it, and the new turn goes after it:
  // replacing it would lose a message that was taken. Once kept, the count has moved on and
  // the placeholder is written again at the new one.
  std::optional<Goal> begun_goal;
  for (;;) {
    Turn turn = Turn::placeholder(record.turn_count, std::string(input));
    turn.execution_mode = record.execution_mode;
    turn.goal = goal_given;
    turn.images = attachments;
    detail::scrub(turn);
    const json::Value value = VOK_TRY(json::to_value(turn));
    std::optional<Turn> left;

    // The placeholder goes at the stored count, and only there: a handle that is behind (another
    // window recorded a turn since it was loaded) would write over a stored turn.
    VOK_TRY(store.records().transact(
        record.project.str(), [&](vok_store::records::RecordTransaction& tx) -> Status {
          const auto stored_value = VOK_TRY(tx.get_session(id));
          if (!stored_value)
            return std::unexpected(io(IoErrorKind::not_found, "conversation was deleted"));
          const SessionRecord stored = VOK_TRY(json::from_value<SessionRecord>(*stored_value));
          if (stored.turn_count != record.turn_count)
            return std::unexpected(io(IoErrorKind::would_block, kConversationChanged));
          if (record.work_item) {
            const auto pending =
                VOK_TRY(tx.get_record(detail::kPendingKind, detail::pending_key(id, turn.index)));
            if (pending) return std::unexpected(io(IoErrorKind::would_block, kConversationChanged));
          }
          if (const auto row = VOK_TRY(tx.get_session_turn(id, turn.index))) {
            const Turn there = readable_turn(*row);
            // A finished turn whose recording did not complete: opening the conversation
            // records it. A begun turn of another process that still runs is left alone; this
            // process's own left-over placeholders (their handles hold no claim) are replaced,
            // and so are those of dead writers in a conversation the orchestrator resumes.
            if (!there.pid)
              return std::unexpected(io(IoErrorKind::would_block, kConversationChanged));
            const bool ours = *there.pid == static_cast<std::uint32_t>(::getpid());
            if (!ours && process::writer_alive(*there.pid, there.pid_start))
              return std::unexpected(io(IoErrorKind::would_block, kTurnRunning));
            if (!ours && !stored.execution_managed) {
              left = there;
              return {};
            }
          }
          VOK_TRY(tx.put_session_turn(id, turn.index, value));
          return {};
        }));
    if (!left) {
      begun_goal = turn.goal;
      break;
    }
    Turn kept = std::move(*left);
    kept.index = record.turn_count;
    kept.incomplete = true;
    kept.error = std::string(kInterrupted);
    kept.pid.reset();
    kept.pid_start.reset();
    VOK_TRY(push_turn(engine, std::move(kept), events::Metrics{}));
  }

  turn_claim = std::move(claim);
  goal = std::move(begun_goal);
  images = std::move(attachments);
  steered.clear();
  running_mode = record.execution_mode;
  return {};
}

Status Session::steered_now(const engine::Engine& engine, std::string_view message) {
  const vok_store::Store& store = *engine.store();
  const auto rows = VOK_TRY(store.sessions().list_turns(record.id.str(), 1));
  if (rows.empty()) return {};
  Turn turn = readable_turn(rows.back());
  if (turn.index != record.turn_count || !turn.pid) return {};
  std::string scrubbed = vok_store::scrub::scrub(message);
  turn.steered.push_back(scrubbed);
  steered.push_back(std::move(scrubbed));
  const json::Value value = VOK_TRY(json::to_value(turn));
  VOK_TRY(store.sessions().put_turn(record.id.str(), record.turn_count, value));
  return {};
}

Result<vok_core::ProjectId> Session::refresh_context(const engine::Engine& engine) {
  const auto stored = VOK_TRY(engine.store()->sessions().get(record.id.str()));
  if (!stored) return std::unexpected(AgentError::not_allowed("the conversation was deleted"));
  const SessionRecord now = VOK_TRY(json::from_value<SessionRecord>(*stored));
  const bool same = now.project == record.project &&
                    (!record.execution_scope || now.execution_scope == record.execution_scope) &&
                    (!record.work_item || now.work_item == record.work_item);
  if (!same)
    return std::unexpected(AgentError::not_allowed("the conversation's work context changed"));
  if (now.turn_count != record.turn_count) {
    // Another window moved the conversation on: its turns, gists and posts are read again.
    *this = VOK_TRY(load(engine, now, true));
  } else {
    record.execution_scope = now.execution_scope;
    record.work_item = now.work_item;
  }
  return execution_project(engine);
}

Status Session::record_turn(const engine::Engine& engine, std::string_view input,
                            const harness::HarnessOutcome& outcome) {
  Turn turn;
  turn.index = record.turn_count;
  turn.input = std::string(input);
  turn.answer = outcome.answer;
  for (const auto& id : outcome.cited) turn.cited.emplace_back(id.short_form());
  turn.steered = outcome.steered;
  turn.images = images;
  turn.metrics = outcome.metrics;
  turn.at = vok_core::time::DateTime::now();
  turn.incomplete = outcome.interrupted;
  turn.cancelled = outcome.cancelled && !outcome.interrupted;
  turn.ran_out = outcome.ran_out && !outcome.cancelled;
  if (outcome.interrupted) turn.error = std::string(kInterrupted);
  turn.goal = goal;
  turn.execution_mode = running_mode.value_or(record.execution_mode);
  return push_turn(engine, std::move(turn), outcome.metrics);
}

Status Session::fail_turn(const engine::Engine& engine, std::string_view input,
                          std::string_view error) {
  Turn turn;
  turn.index = record.turn_count;
  turn.input = std::string(input);
  turn.steered = steered;
  turn.images = images;
  turn.at = vok_core::time::DateTime::now();
  turn.incomplete = true;
  turn.error = std::string(error);
  turn.goal = goal;
  turn.execution_mode = running_mode.value_or(record.execution_mode);
  return push_turn(engine, std::move(turn), events::Metrics{});
}

Status Session::push_turn(const engine::Engine& engine, Turn turn, const events::Metrics& metrics) {
  const vok_store::Store& store = *engine.store();
  detail::scrub(turn);
  Session copy = *this;
  copy.turn_claim.reset();  // the turn ends with its recording
  copy.goal.reset();
  copy.images.clear();
  copy.running_mode.reset();
  const std::string title_before = record.title;
  SessionRecord& r = copy.record;
  if (r.title.empty()) r.title = clip(turn.input, kAutoTitleChars);
  r.turn_count = vok_core::saturating_add(r.turn_count, 1);
  if (!copy.posts.empty()) {
    r.posts_read = copy.posts.back().position;
    copy.posts.clear();
  }
  r.usage.add(metrics);
  r.updated_at = vok_core::time::DateTime::now();
  copy.turns.push_back(turn);
  (void)copy.slide(r.policy.recent_turns, r.policy.max_gists);  // the counts matter to compaction

  const vok_core::ProjectId exec = VOK_TRY(execution_project(engine));
  const std::string key = detail::pending_key(record.id.str(), turn.index);
  // As the store keeps it (every text scrubbed), so a retained result read back compares
  // equal to this one.
  json::Value turn_value = VOK_TRY(json::to_value(turn));
  vok_store::scrub::scrub_all(turn_value);
  const std::string id = record.id.str();
  const std::string work = work_of(turn.index);

  if (record.work_item && !turn.pid) {
    VOK_TRY(store.records().transact(
        record.project.str(), [&](vok_store::records::RecordTransaction& tx) -> Status {
          const auto pending = VOK_TRY(tx.get_record(detail::kPendingKind, key));
          if (!pending) {
            VOK_TRY(tx.insert_record(detail::kPendingKind, key, turn_value));
          } else if (!json::equal(*pending, turn_value)) {
            return std::unexpected(io(IoErrorKind::already_exists,
                                      "this conversation already has a different retained result"));
          }
          return {};
        }));
  }

  VOK_TRY(store.records().transact(
      record.project.str(), [&](vok_store::records::RecordTransaction& tx) -> Status {
        const auto stored_value = VOK_TRY(tx.get_session(id));
        if (!stored_value)
          return std::unexpected(io(IoErrorKind::not_found, "conversation was deleted"));
        SessionRecord stored = VOK_TRY(json::from_value<SessionRecord>(*stored_value));
        detail::normalise_mode(stored);

        if (turn.index == stored.turn_count) {
          // Changes made in other windows meanwhile win: a rename over the automatic title,
          // the model and the execution mode.
          if (stored.title != title_before) r.title = stored.title;
          r.model = stored.model;
          r.execution_mode = stored.execution_mode;
          r.execution_mode_revision = stored.execution_mode_revision;
          if (record.execution_scope && !turn.pid) {
            for (const auto& call : VOK_TRY(tx.executions().invocations(exec.str(), work))) {
              for (const auto& produced : call.produced) {
                auto artifact = VOK_TRY(tx.executions().artifact(exec.str(), produced.str()));
                if (!artifact)
                  return std::unexpected(AgentError(AgentError::ArtifactNotFound{produced.str()}));
                const auto before = artifact->meta->is_object() ? artifact->meta->find("before")
                                                                : artifact->meta->end();
                if (before != artifact->meta->end() && before->is_boolean() && before->get<bool>())
                  continue;  // a pre-change copy stays with the work
                VOK_TRY(tx.put_artifact(*artifact));
              }
            }
          }
          VOK_TRY(tx.put_session_turn(id, turn.index, turn_value));
          VOK_TRY(tx.put_session(id, VOK_TRY(detail::record_value(r))));
          if (record.work_item) (void)VOK_TRY(tx.delete_record(detail::kPendingKind, key));
          return {};
        }

        // Already recorded (a retry after a crash), or the conversation moved on.
        const auto row = VOK_TRY(tx.get_session_turn(id, turn.index));
        const bool same =
            row && stored.turn_count == vok_core::saturating_add(turn.index, 1) &&
            same_member(*row, turn_value, "input") && same_member(*row, turn_value, "answer") &&
            same_member(*row, turn_value, "cancelled") && same_member(*row, turn_value, "error") &&
            same_member(*row, turn_value, "incomplete");
        if (!same)
          return std::unexpected(io(IoErrorKind::would_block,
                                    "the conversation changed while its answer was being saved"));
        r = std::move(stored);
        if (record.work_item) (void)VOK_TRY(tx.delete_record(detail::kPendingKind, key));
        return {};
      }));
  *this = std::move(copy);
  return {};
}

}  // namespace vok_runtime::session
