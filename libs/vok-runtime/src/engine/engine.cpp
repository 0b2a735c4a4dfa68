// The engine record: construction and the views turns and work items take of it. A view is a
// copy that shares the engine's services and replaces a few plain fields; making one takes
// no lock.
#include "vok_runtime/engine/engine.hpp"

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_runtime/engine/tools.hpp"
#include "vok_runtime/plugins/plugins.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::engine {

// The stop state and the picture store are made once here and held by shared pointers, so views
// copied from this engine use the same two objects.
Engine::Engine(std::shared_ptr<vok_store::Store> store, Registry registry)
    : store_(std::move(store)),
      registry_(std::move(registry)),
      stopping_(std::make_shared<cancel::Stopping>()),
      pictures_(std::make_shared<workspace::Pictures>()) {}

Engine Engine::create(std::shared_ptr<vok_store::Store> store, Registry registry) {
  return Engine(std::move(store), std::move(registry));
}

std::vector<std::filesystem::path> Engine::skill_dirs() const {
  return skill_dirs_;
}

// ---- views ----

Engine Engine::scoped(Registry registry) const {
  Engine view = *this;
  view.registry_ = std::move(registry);
  // The given registry stands alone in the view, so the copied sources and plug-ins are dropped
  // from it; this engine keeps its own.
  view.sources_.clear();
  view.plugins_.reset();
  return view;
}

Engine Engine::scoped_for(Registry registry, std::string_view project) const {
  Engine view = scoped(std::move(registry));
  // A project already in scope is kept: a view bound to "a" stays there when asked for "b", and
  // run_action then refuses calls for "b".
  if (!view.scope_.project) view.scope_.project = std::string(project);
  return view;
}

Engine Engine::for_project_turn(std::string_view project) const {
  // The tools are gathered from this engine before scoped_for clears the sources and plug-ins in
  // the copy.
  return scoped_for(tools_for(*this, project), project);
}

Engine Engine::for_work(std::string work) const {
  Engine view = *this;
  view.scope_.work = std::move(work);
  return view;
}

Engine Engine::guarded(std::shared_ptr<guard::CallGuard> added) const {
  Engine view = *this;
  // The guard in scope is passed on with the added one instead of being overwritten.
  view.scope_.guard = guard::narrow(scope_.guard, std::move(added));
  return view;
}

Engine Engine::narrating(std::string_view text) const {
  Engine view = *this;
  std::optional<std::string>& narration = view.scope_.narration;
  const std::string_view trimmed = vok_core::text::trim_white_space(text);
  // Blank text clears the narration copied from this engine, so an older one is not recorded with
  // the view's calls.
  if (trimmed.empty()) {
    narration.reset();
    return view;
  }
  const std::string_view kept = vok_core::text::first_chars(trimmed, kMaxNarration);
  narration = std::string(kept);
  // Compared with the trimmed text, so removed white space alone adds no ellipsis.
  if (kept.size() < trimmed.size()) *narration += "\u2026";
  return view;
}

// Callable only on an expiring engine, such as a view just returned: it changes that object and
// moves it out, sparing another copy.
Engine Engine::continuing(std::vector<std::string> work_ids) && {
  scope_.continuing = std::move(work_ids);
  return std::move(*this);
}

}  // namespace vok_runtime::engine
