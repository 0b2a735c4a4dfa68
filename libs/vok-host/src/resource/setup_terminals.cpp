/*
 * Records which chats may reach which set-up Terminals and opens those Terminals for them. Both
 * open functions first build a reference from the stored chat, so an unknown chat fails before a
 * program starts. The program then opens with that reference as its subscriber, and the chat is
 * recorded as owner or sharer under the id the Terminal was given. Opening an agent program's
 * set-up runs wholly under the programs' lock and takes the other tables' locks inside it, so code
 * that holds one of those must not ask for the programs' lock.
 */
#include "resource/setup_terminals.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "context.hpp"
#include "resource/family.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host::resource {

// A Terminal has at most one owner: a second call for the same id replaces both the chat and the
// kind.
void SetupTerminals::own(std::string terminal, std::string session, Owned kind) {
  std::lock_guard lock(owners_mutex_);
  owners_.insert_or_assign(std::move(terminal), Owner{std::move(session), kind});
}

// The first share of a Terminal creates its set; sharing again with the same chat changes nothing.
void SetupTerminals::share(std::string terminal, std::string session) {
  std::lock_guard lock(sharing_mutex_);
  sharing_[std::move(terminal)].insert(std::move(session));
}

// Ownership of either kind counts. The tables are read one after the other, each under its own
// lock, so the answer is not one picture of both.
bool SetupTerminals::owns(std::string_view terminal, std::string_view session) const {
  {
    std::lock_guard lock(owners_mutex_);
    if (auto it = owners_.find(terminal); it != owners_.end() && it->second.session == session)
      return true;
  }
  std::lock_guard lock(sharing_mutex_);
  auto it = sharing_.find(terminal);
  return it != sharing_.end() && it->second.contains(session);
}

// Returns copies of the ids, so a caller can close or disown the Terminals once the lock is gone.
// The table is keyed by Terminal, hence the scan.
std::vector<std::string> SetupTerminals::owned_by(std::string_view session, Owned kind) const {
  std::vector<std::string> out;
  std::lock_guard lock(owners_mutex_);
  for (const auto& [terminal, owner] : owners_)
    if (owner.session == session && owner.kind == kind) out.push_back(terminal);
  return out;
}

// An unknown id is ignored. Erasing through the found iterator spares building a std::string from
// the view.
void SetupTerminals::disown(std::string_view terminal) {
  std::lock_guard lock(owners_mutex_);
  if (auto it = owners_.find(terminal); it != owners_.end()) owners_.erase(it);
}

// Owner entries stay. With t1 shared by {a} and t2 by {a, b}, leaving as a drops t1's set and
// keeps t2 with {b}.
void SetupTerminals::leave(std::string_view session) {
  std::lock_guard lock(sharing_mutex_);
  for (auto it = sharing_.begin(); it != sharing_.end();) {
    if (auto in = it->second.find(session); in != it->second.end()) it->second.erase(in);
    // erase returns the next entry, so dropping an emptied set does not break the loop.
    it = it->second.empty() ? sharing_.erase(it) : std::next(it);
  }
}

void SetupTerminals::forget(std::string_view terminal) {
  disown(terminal);
  {
    std::lock_guard lock(programs_mutex_);
    // The table is keyed by program spec, so the Terminal is sought among the values.
    std::erase_if(programs_, [&](const auto& entry) { return entry.second == terminal; });
  }
  std::lock_guard lock(sharing_mutex_);
  if (auto it = sharing_.find(terminal); it != sharing_.end()) sharing_.erase(it);
}

void SetupTerminals::forget_chats(std::string_view terminal) {
  disown(terminal);
  std::lock_guard lock(sharing_mutex_);
  if (auto it = sharing_.find(terminal); it != sharing_.end()) sharing_.erase(it);
}

namespace {

// The reference of a set-up Terminal of the stored chat `session` (its id left empty).
Result<vok_core::resource::ResourceRef> setup_ref(const Context& x, const std::string& session) {
  // Two failures are told apart: the store could not answer, or it answered that no such chat
  // exists.
  auto record = x.engine->store()->sessions().get(session);
  if (!record) return fail(record.error().message());
  if (!*record) return fail(fmt::format("there is no chat `{}` here", session));
  vok_core::resource::ResourceRef ref;
  ref.location.runtime = vok_interact::held::runtime_id(*x.engine);
  if (auto project = (*record)->find("project");
      project != (*record)->end() && project->is_string())
    ref.location.project = project->get<std::string>();
  ref.location.session = session;
  ref.kind = vok_core::resource::ResourceKind::Terminal;
  return ref;
}

Result<terminal::Opened> open_for(const Context& x, const std::string& session,
                                  terminal::ProgramSpec program,
                                  const vok_core::resource::ResourceRef& ref, SetupReach reach) {
  // The id in `ref` is still empty here, since the Terminal gets one by opening.
  program.subscriber = ref;
  auto opened = VOK_TRY(x.resources().terminals().open_program(std::move(program)));
  // Recorded after the open succeeded, so a failed open leaves no entry behind.
  if (reach == SetupReach::owner)
    x.resources().setup_terminals().own(opened.session, session, Owned::setup);
  else
    x.resources().setup_terminals().share(opened.session, session);
  return opened;
}

}  // namespace

Result<terminal::Value> open_setup_terminal(const Context& x, const std::string& session,
                                            terminal::ProgramSpec program, SetupReach reach) {
  auto ref = VOK_TRY(setup_ref(x, session));
  auto opened = VOK_TRY(open_for(x, session, std::move(program), ref, reach));
  ref.id = opened.session;
  return terminal::json_of(std::move(opened), ref);
}

Result<terminal::Value> open_program_setup(const Context& x, const std::string& session,
                                           std::string_view spec, terminal::ProgramSpec program) {
  auto ref = VOK_TRY(setup_ref(x, session));
  auto& terminals = x.resources().terminals();
  auto& setups = x.resources().setup_terminals();
  return setups.with_programs([&](auto& programs) -> Result<terminal::Value> {
    if (auto running = programs.find(spec); running != programs.end()) {
      const std::string id = running->second;
      // Running: attach to it. Ended: close it, then start anew. Not reopened: there is nothing to
      // close, and a new one starts.
      if (auto opened = terminals.reopened(id); opened && !opened->ended) {
        // Another chat's set-up of this program runs: this chat watches it and reaches it too.
        ref.id = id;
        terminals.subscribe(ref.location.project, id, ref);
        setups.share(id, session);
        return terminal::json_of(std::move(*opened), ref);
      } else if (opened) {
        terminals.close(id);
      }
      // `forget` would lock the programs' mutex, which this lambda already holds, so the chats'
      // entries go here and the program's entry on the next line.
      setups.forget_chats(id);
      programs.erase(running);
    }
    // Even the first chat is a sharer, so the Terminal has no owner entry and `owned_by` does not
    // list it. If the open fails, the program has no entry and the next request starts afresh.
    auto opened = VOK_TRY(open_for(x, session, std::move(program), ref, SetupReach::sharer));
    programs.insert_or_assign(std::string(spec), opened.session);
    ref.id = opened.session;
    return terminal::json_of(std::move(opened), ref);
  });
}

}  // namespace vok_host::resource
