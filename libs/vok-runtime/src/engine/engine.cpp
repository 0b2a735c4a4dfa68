// The engine record: construction, registration at assembly, the views turns and work
// items take of it, the calls of a work item, the final check of a turn's answer against
// its calls' external effects, and the stop state every view shares.
#include "vok_runtime/engine/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/plugins/plugins.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::engine {

namespace {
constexpr std::string_view kLogTarget = "vok_runtime::engine";
}  // namespace

Engine::Engine(std::shared_ptr<vok_store::Store> store, Registry registry)
    : store_(std::move(store)),
      registry_(std::move(registry)),
      stopping_(std::make_shared<cancel::Stopping>()),
      pictures_(std::make_shared<workspace::Pictures>()) {}

Engine Engine::create(std::shared_ptr<vok_store::Store> store, Registry registry) {
  return Engine(std::move(store), std::move(registry));
}

// ---- registration ----

void Engine::register_adapter(std::shared_ptr<Adapter> adapter) {
  if (auto added = try_register(std::move(adapter)); !added)
    vok_os::log::error(kLogTarget, "tool adapter could not be registered",
                       {{"error", added.error().message()}});
}

Status Engine::try_register(std::shared_ptr<Adapter> adapter) {
  const std::string name = adapter->name();
  for (const auto& source : sources_) {
    const auto reserved = source->reserved_names();
    if (std::ranges::find(reserved, name) != reserved.end())
      return std::unexpected(
          AgentError::plugin(fmt::format("Tool namespace `{}` is reserved", name)));
  }
  registry_.register_adapter(std::move(adapter));
  return {};
}

void Engine::register_sniffer(std::shared_ptr<const vok_core::artifact::Sniffer> sniffer) {
  sniffers_.push_back(std::move(sniffer));
}

Result<plugins::PluginStatus> Engine::add_plugin(plugins::PluginSpec spec) const {
  if (!plugins_)
    return std::unexpected(
        AgentError::plugin("this app was not opened on a store root; it has no plugins"));
  std::vector<std::string> reserved;
  for (const auto& adapter : registry_.adapters()) reserved.push_back(adapter->name());
  for (const auto& source : sources_)
    for (auto& name : source->reserved_names()) reserved.push_back(std::move(name));
  return plugins_->add(std::move(spec), reserved);
}

Status Engine::add_skill_package(skills::SkillPackage package) {
  VOK_TRY(package.validate());
  // The count comes first: a full list refuses even a package with a new id.
  const bool full = skill_packages_.size() >= kMaxSkillPackages;
  const bool duplicate = std::ranges::any_of(
      skill_packages_, [&](const auto& kept) { return kept->id == package.id; });
  if (full || duplicate)
    return std::unexpected(AgentError::plugin("Duplicate or excessive skill package registration"));
  skill_packages_.push_back(std::make_shared<const skills::SkillPackage>(std::move(package)));
  return {};
}

void Engine::add_skill_dir(std::filesystem::path folder) {
  skill_dirs_.push_back(std::move(folder));
}

void Engine::add_skill_dir(std::filesystem::path folder, std::function<bool()> filled) {
  later_skill_dirs_.push_back(FilledLater{std::move(folder), std::move(filled)});
}

std::vector<std::filesystem::path> Engine::skill_dirs() const {
  std::vector<std::filesystem::path> all = skill_dirs_;
  for (const auto& later : later_skill_dirs_)
    if (later.filled()) all.push_back(later.folder);
  return all;
}

// ---- views ----

Engine Engine::scoped(Registry registry) const {
  Engine view = *this;
  view.registry_ = std::move(registry);
  view.sources_.clear();
  view.plugins_.reset();
  return view;
}

Engine Engine::scoped_for(Registry registry, std::string_view project) const {
  Engine view = scoped(std::move(registry));
  if (!view.project_) view.project_ = std::string(project);
  return view;
}

Engine Engine::for_project_turn(std::string_view project) const {
  return scoped_for(tools_for(project), project);
}

Engine Engine::for_work(std::string work) const {
  Engine view = *this;
  view.work_ = std::move(work);
  return view;
}

Engine Engine::guarded(std::shared_ptr<guard::CallGuard> added) const {
  Engine view = *this;
  view.guard_ = guard::narrow(guard_, std::move(added));
  return view;
}

Engine Engine::narrating(std::string_view text) const {
  Engine view = *this;
  const std::string_view trimmed = vok_core::text::trim_white_space(text);
  if (trimmed.empty()) {
    view.narration_.reset();
    return view;
  }
  const std::string_view kept = vok_core::text::first_chars(trimmed, kMaxNarration);
  view.narration_ = std::string(kept);
  if (kept.size() < trimmed.size()) *view.narration_ += "\u2026";
  return view;
}

Engine Engine::continuing(std::vector<std::string> work_ids) && {
  continuing_ = std::move(work_ids);
  return std::move(*this);
}

// ---- queries ----

std::vector<std::string> Engine::continued(std::span<const std::string> work_ids) const {
  std::vector<std::string> lines;
  const Registry snapshot = tools();
  for (const auto& adapter : snapshot.adapters())
    for (auto& line : adapter->continued(work_ids)) lines.push_back(std::move(line));
  return lines;
}

Result<std::vector<vok_core::Invocation>> Engine::work_calls(std::string_view project,
                                                             std::string_view work) const {
  return VOK_TRY(store_->invocations().list_of_work(project, work));
}

Result<std::string> Engine::finalize_answer(std::string_view project,
                                            std::span<const std::string> calls,
                                            std::string answer) const {
  auto gathered = work_ ? VOK_TRY(store_->invocations().effects_of_work(project, *work_))
                        : VOK_TRY(store_->invocations().effects(project, calls));
  // A later call with the same effect id replaces the earlier one's entry.
  std::map<std::string, vok_core::ExternalEffect, std::less<>> effects;
  for (auto& effect : gathered) effects.insert_or_assign(effect.id, std::move(effect));
  for (const auto& [id, effect] : effects) {
    if (effect.state != vok_core::ExternalEffectState::Unconfirmed) continue;
    if (effect.user_message && !effect.user_message->empty()) return *effect.user_message;
    break;
  }
  return answer;
}

// ---- stopping ----

void Engine::stop_soon() const {
  stopping_->token().cancel();
}

bool Engine::is_stopping() const {
  return stopping_->token().is_cancelled();
}

Status Engine::runs_ended(const vok_os::sync::CancelToken& cancel,
                          std::optional<vok_os::sync::Deadline> deadline) const {
  return stopping_->idle(cancel, deadline);
}

}  // namespace vok_runtime::engine
