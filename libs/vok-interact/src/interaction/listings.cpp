// Listings, history and transcript pages of a window (see listings.hpp).
#include "vok_interact/interaction/listings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/contacts/contacts.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/queries.hpp"
#include "vok_runtime/session/post.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_store/invocations.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/activity/activity.hpp"
#include "vok_turn/trace/stored.hpp"

namespace vok_interact::interaction {

namespace {

using vok_runtime::session::Session;
using vok_runtime::session::SessionRecord;
namespace events = vok_runtime::events;

constexpr std::string_view kListingsTarget = "vok_interact::interaction";

// One wording for project_sessions and history_scope, so a child project refused by the first
// reads the same as an unknown id.
InteractError no_project(std::string_view id) {
  return InteractError(::fmt::format("no project with id `{}`", id));
}

}  // namespace

std::optional<vok_turn::trace::TurnRecord> load_trace(const Engine& engine,
                                                      std::string_view session,
                                                      std::uint32_t index) {
  return vok_turn::trace::load_trace(*engine.store(), session, index);
}

// Lists top-level projects; one with a parent is left out. `current` just marks the matching
// entry, and an id that matches nothing marks none.
Result<std::vector<vok_turn::inspect::ProjectSummary>> list_projects(const Engine& engine,
                                                                     std::string_view current) {
  std::vector<vok_turn::inspect::ProjectSummary> out;
  for (const auto& p : VOK_TRY(engine.store()->projects().list()))
    if (!p.parent) out.push_back(vok_turn::inspect::ProjectSummary::of(p, p.id.str() == current));
  return out;
}

// Lists the sessions of one project, or of all when `project` is empty. Unlike project_sessions it
// does not check that the project exists. The name map includes child projects, so their chats get
// a name too.
Result<std::vector<vok_turn::inspect::SessionSummary>> list_sessions(
    const Engine& engine, std::optional<std::string_view> project, std::string_view current) {
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& p : VOK_TRY(engine.store()->projects().list())) names[p.id.str()] = p.name;
  std::optional<vok_core::ProjectId> scope;
  if (project) scope = vok_core::ProjectId(std::string(*project));
  std::vector<vok_turn::inspect::SessionSummary> out;
  for (const auto& r : VOK_TRY(vok_runtime::session::list(engine, scope))) {
    if (r.background) continue;
    const auto name = names.find(r.project.str());
    // A session whose project is not in the map is still listed, with an empty project name.
    out.push_back(vok_turn::inspect::SessionSummary::of(r, name == names.end() ? "" : name->second,
                                                        r.id.str() == current));
  }
  // Runs after the list is complete because it groups the entries by project to save reads.
  enrich_participants(*engine.store(), out);
  return out;
}

// Accepts the id of a top-level project; a child's id gives the same error as an unknown one. The
// project is found first so that its name can go into each summary.
Result<std::vector<vok_turn::inspect::SessionSummary>> project_sessions(const Engine& engine,
                                                                        std::string_view project,
                                                                        std::string_view current) {
  std::optional<vok_core::Project> found;
  for (auto& p : VOK_TRY(engine.store()->projects().list()))
    if (!p.parent && p.id.str() == project) found = std::move(p);
  if (!found) return std::unexpected(no_project(project));
  std::vector<vok_turn::inspect::SessionSummary> out;
  for (const auto& r : VOK_TRY(vok_runtime::session::list(engine, found->id)))
    if (!r.background)
      out.push_back(vok_turn::inspect::SessionSummary::of(r, found->name, r.id.str() == current));
  enrich_participants(*engine.store(), out);
  return out;
}

// Best effort: when one project's participants cannot be read, a warning is logged, its entries
// stay as they were and the other projects go on. Five chats in two projects cost two reads.
void enrich_participants(const vok_store::Store& store,
                         std::vector<vok_turn::inspect::SessionSummary>& entries) {
  // One read of the task records per project, whatever the number of its chats listed.
  std::map<std::string, std::set<std::string>, std::less<>> chats;
  for (const auto& e : entries) chats[e.project].insert(e.id);
  for (const auto& [project, ids] : chats) {
    auto found = vok_orchestrate::participants::chat_participants(store, project, ids);
    if (!found) {
      vok_os::log::warn(kListingsTarget, "could not read chat participants",
                        {{"error", found.error().message()}});
      continue;
    }
    // The entries keep their order, so the whole list is walked once per project and the others'
    // entries are skipped. A chat missing from the answer gets an empty list, which replaces
    // whatever it held.
    for (auto& e : entries) {
      if (e.project != project) continue;
      auto names = found->find(e.id);
      e.participants = names == found->end() ? std::vector<std::string>{} : names->second;
    }
  }
}

// Decides whether a session is a person's own chat. Background and managed sessions are not.
// Without a work item it is one unless it has an execution scope; with one, the item must have no
// tasks and no run and must name this session as its conversation.
bool person_chat(const vok_store::Store& store, const SessionRecord& r) {
  if (r.background || r.execution_managed) return false;
  if (!r.work_item) return !r.execution_scope;
  auto stored = store.records().get(vok_orchestrate::board::kWorkKind, *r.work_item);
  // A failed read, a missing item and an item that is not an object all answer false, so history()
  // leaves the chat out and does not fail.
  if (!stored || !*stored || !(*stored)->is_object()) return false;
  const vok_core::json::Value& item = **stored;
  // Absent, null and `[]` count as empty. Other values do not, so a `run` holding an empty string
  // still rules the chat out.
  const auto empty = [&](std::string_view key) {
    auto it = item.find(key);
    return it == item.end() || it->is_null() || (it->is_array() && it->empty());
  };
  auto bound = item.find("conversation");
  return empty("tasks") && empty("run") && bound != item.end() && bound->is_string() &&
         bound->get_ref<const std::string&>() == r.id.str();
}

namespace {

// The projects /history looks in: the project alone for a child one, the top projects else.
Result<std::vector<vok_core::Project>> history_scope(const vok_store::Store& store,
                                                     std::string_view project) {
  auto own = VOK_TRY(store.projects().get(project));
  if (!own) return std::unexpected(no_project(project));
  std::vector<vok_core::Project> scope;
  // With A, B and C at the top and D a child of A, asking from A searches A, B and C, and asking
  // from D searches D alone. The own project needs no separate push in the first case because the
  // list holds it.
  if (own->parent) {
    scope.push_back(std::move(*own));
  } else {
    for (auto& p : VOK_TRY(store.projects().list()))
      if (!p.parent) scope.push_back(std::move(p));
  }
  return scope;
}

std::vector<std::string> lower_words(std::string_view search) {
  std::vector<std::string> words;
  for (auto w : vok_core::text::split_white_space(search))
    words.push_back(vok_core::text::to_lower(w));
  return words;
}

// Each word must occur somewhere in the title, in any order and also inside longer words: `Fix
// log` finds "Login fixes". An empty search has no words, so every title passes.
bool title_holds(const SessionRecord& r, const std::vector<std::string>& words) {
  const std::string title = vok_core::text::to_lower(r.title);
  return std::ranges::all_of(
      words, [&](const std::string& w) { return title.find(w) != std::string::npos; });
}

}  // namespace

// Finds person chats by title across the scope of `project`. A read error in any project of the
// scope fails the whole call. Participants are not filled in here, unlike in the other session
// lists.
Result<std::vector<vok_turn::inspect::SessionSummary>> history(const Engine& engine,
                                                               std::string_view project,
                                                               std::string_view current,
                                                               std::string_view search) {
  const auto& store = *engine.store();
  const auto scope = VOK_TRY(history_scope(store, project));
  const auto words = lower_words(search);
  std::vector<std::pair<SessionRecord, std::string>> kept;
  for (const auto& p : scope) {
    for (auto& r : VOK_TRY(vok_runtime::session::list(engine, p.id))) {
      if (!person_chat(store, r)) continue;
      // A chat without turns is hidden, except the one the window is showing.
      if (r.turn_count == 0 && r.id.str() != current) continue;
      if (!title_holds(r, words)) continue;
      // The record is moved out here, so every check on `r` has to come before this line.
      kept.emplace_back(std::move(r), p.name);
    }
  }
  std::vector<vok_turn::inspect::SessionSummary> out;
  for (const auto& [r, name] : kept)
    out.push_back(vok_turn::inspect::SessionSummary::of(r, name, r.id.str() == current));
  // The chats were gathered project by project, so the order by time has to be made over the
  // merged list.
  vok_turn::inspect::newest_first(out);
  return out;
}

// Opens the session and collects its project's artifact names, then leaves the page itself to
// transcript_page, which a caller that already holds both can use directly.
Result<std::vector<vok_turn::inspect::TranscriptTurn>> transcript(
    const Engine& engine,
    const std::vector<std::shared_ptr<const vok_turn::labels::ToolLabeler>>& labelers,
    std::string_view session, std::optional<std::uint32_t> before, std::uint64_t page_size) {
  auto opened = VOK_TRY(vok_runtime::session::open(engine, session));
  if (!opened) return std::unexpected(InteractError(::fmt::format("no session `{}`", session)));
  vok_turn::activity::ArtifactNames names;
  // A failed artifact read is not an error here: the transcript is still built, with no names to
  // give to describe().
  if (auto artifacts = engine.store()->projects().list_artifacts(opened->record.project.str()))
    for (const auto& a : *artifacts) names.emplace(a.id.str(), a.name);
  return transcript_page(engine, labelers, names, *opened, before, page_size);
}

// Builds one row per turn of the page from three sources: the stored turn, its trace for the
// activity lines, and the posts that follow it. A turn without a trace still gets a row.
Result<std::vector<vok_turn::inspect::TranscriptTurn>> transcript_page(
    const Engine& engine,
    const std::vector<std::shared_ptr<const vok_turn::labels::ToolLabeler>>& labelers,
    const vok_turn::activity::ArtifactNames& names, const Session& session,
    std::optional<std::uint32_t> before, std::uint64_t page_size) {
  const vok_turn::labels::Labels words(labelers);
  const std::string& id = session.record.id.str();
  const auto posts = VOK_TRY(vok_runtime::session::posts(engine, id, 0, UINT64_MAX));
  // Stays empty for a session without turns, because 0 - 1 would wrap to 4294967295 as a 32-bit
  // index. With 3 turns it is 2.
  std::optional<std::uint32_t> last;
  if (session.record.turn_count > 0) last = session.record.turn_count - 1;
  // Tool calls are looked up under this execution project, both for the cards and for unfinished
  // turns, and not under the project in the session record.
  const vok_core::ProjectId execution = VOK_TRY(session.execution_project(engine));
  const auto turns = VOK_TRY(session.transcript_page(engine, before, page_size));

  std::vector<vok_turn::inspect::TranscriptTurn> rows;
  for (const auto& turn : turns) {
    const auto record = load_trace(engine, id, turn.index);
    const std::string_view answer = vok_core::text::trim_white_space(turn.answer);
    std::vector<vok_turn::activity::Activity> lines;
    if (record) {
      for (const auto& timed : record->events) {
        if (const auto* d = std::get_if<events::HarnessEvent::TextDelta>(&timed.event.kind)) {
          // Text said during the turn becomes a narration line unless it equals the final answer,
          // which the row shows already. Both sides are trimmed, so "Done." is skipped when the
          // answer is "Done.\n".
          const std::string_view said = vok_core::text::trim_white_space(d->text);
          if (!said.empty() && said != answer)
            lines.push_back(vok_turn::activity::Activity::create(
                vok_turn::activity::ActivityKind::Narration, std::string(said)));
          continue;
        }
        auto line = vok_turn::activity::describe(words, names, timed.event);
        // describe() may return nothing, and such an event leaves no line.
        if (!line) continue;
        // A card needs a tool result and its stored invocation. When the lookup fails or finds
        // none, the line is kept without the card.
        if (vok_turn::activity::wants_card(*line, words))
          if (const auto* r = std::get_if<events::HarnessEvent::ToolResult>(&timed.event.kind))
            if (auto called = engine.store()->invocations().get(execution.str(), r->invocation);
                called && *called)
              vok_turn::activity::with_card(*line, **called, words);
        lines.push_back(std::move(*line));
      }
    }
    // The trace of an interrupted turn may lack the results of calls that were made. The calls are
    // therefore read from the engine as well, and `mentioned` tells settle() which of them the
    // trace already has a result for.
    if (turn.incomplete || turn.cancelled) {
      std::set<std::string, std::less<>> mentioned;
      if (record)
        for (const auto& timed : record->events)
          if (const auto* r = std::get_if<events::HarnessEvent::ToolResult>(&timed.event.kind))
            mentioned.insert(r->invocation);
      // Unlike the card lookup above, a failure here fails the whole page.
      const auto calls = VOK_TRY(
          vok_runtime::engine::work_calls(engine, execution.str(), session.work_of(turn.index)));
      vok_turn::activity::settle(lines, calls, mentioned, words, names);
    }
    auto row = vok_turn::inspect::TranscriptTurn::of(turn, std::move(lines), record.has_value());
    // Only the session's last turn can be resumed; an incomplete turn with later turns after it is
    // shown without the offer.
    row.resume = turn.incomplete && last && turn.index == *last;
    // A post without an `after` value counts as 0 and so lands on the turn with index 0. A post
    // whose turn is not on this page is left out.
    for (const auto& entry : posts)
      if (entry.post.after.value_or(0) == turn.index) row.posts.push_back(entry.post);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vok_interact::interaction
