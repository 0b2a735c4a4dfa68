// Registration at assembly: adapters, sniffers, tool sources and skills added to an engine
// nobody else holds yet, and plug-ins added to the registry every view shares. A tool source
// is admitted only when none of its reserved names is used by anything else.
#include "vok_runtime/engine/registrar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "vok_os/log.hpp"
#include "vok_runtime/plugins/plugins.hpp"

namespace vok_runtime::engine {

namespace {

constexpr std::string_view kRegistrationLog = "vok_runtime::engine";

// Every name a new tool source must not reserve.
std::vector<std::string> taken_names(const Engine& engine) {
  std::vector<std::string> taken;
  for (const auto& adapter : engine.registry().adapters()) taken.push_back(adapter->name());
  if (const auto& plugins = engine.plugins())
    for (auto& status : plugins->list()) taken.push_back(std::move(status.name));
  for (const auto& source : engine.sources()) {
    for (auto& name : source->reserved_names()) taken.push_back(std::move(name));
    for (const auto& adapter : source->adapters()) taken.push_back(adapter->name());
  }
  return taken;
}

}  // namespace

void Registrar::register_adapter(std::shared_ptr<Adapter> adapter) {
  if (auto added = try_register(std::move(adapter)); !added)
    vok_os::log::error(kRegistrationLog, "tool adapter could not be registered",
                       {{"error", added.error().message()}});
}

Status Registrar::try_register(std::shared_ptr<Adapter> adapter) {
  const std::string name = adapter->name();
  for (const auto& source : engine_->sources_) {
    const auto reserved = source->reserved_names();
    if (std::ranges::find(reserved, name) != reserved.end())
      return std::unexpected(
          AgentError::plugin(fmt::format("Tool namespace `{}` is reserved", name)));
  }
  engine_->registry_.register_adapter(std::move(adapter));
  return {};
}

void Registrar::register_sniffer(std::shared_ptr<const vok_core::artifact::Sniffer> sniffer) {
  engine_->sniffers_.push_back(std::move(sniffer));
}

void Registrar::add_source(std::shared_ptr<ToolSource> source) {
  if (source->reserved_names().empty()) {
    engine_->sources_.push_back(std::move(source));
    return;
  }
  if (auto added = try_add_source(std::move(source)); !added)
    vok_os::log::error(kRegistrationLog, "tool source could not be registered",
                       {{"error", added.error().message()}});
}

Status Registrar::try_add_source(std::shared_ptr<ToolSource> source) {
  const std::vector<std::string> reserved = source->reserved_names();
  std::vector<std::string> list = taken_names(*engine_);
  std::set<std::string, std::less<>> taken(std::make_move_iterator(list.begin()),
                                           std::make_move_iterator(list.end()));
  for (const auto& name : reserved) {
    // Inserting as we go refuses a name the source lists twice at its second occurrence.
    if (name.empty() || !taken.insert(name).second)
      return std::unexpected(
          AgentError::plugin(fmt::format("Tool namespace `{}` is already in use", name)));
  }
  engine_->sources_.push_back(std::move(source));
  return {};
}

Status Registrar::add_skill_package(skills::SkillPackage package) {
  VOK_TRY(package.validate());
  auto& packages = engine_->skill_packages_;
  // The count comes first: a full list refuses even a package with a new id.
  const bool full = packages.size() >= kMaxSkillPackages;
  const bool duplicate =
      std::ranges::any_of(packages, [&](const auto& kept) { return kept->id == package.id; });
  if (full || duplicate)
    return std::unexpected(AgentError::plugin("Duplicate or excessive skill package registration"));
  packages.push_back(std::make_shared<const skills::SkillPackage>(std::move(package)));
  return {};
}

void Registrar::add_skill_dir(std::filesystem::path folder) {
  engine_->skill_dirs_.push_back(std::move(folder));
}

Result<plugins::PluginStatus> add_plugin(const Engine& engine, plugins::PluginSpec spec) {
  const auto& plugins = engine.plugins();
  if (!plugins)
    return std::unexpected(
        AgentError::plugin("this app was not opened on a store root; it has no plugins"));
  std::vector<std::string> reserved;
  for (const auto& adapter : engine.registry().adapters()) reserved.push_back(adapter->name());
  for (const auto& source : engine.sources())
    for (auto& name : source->reserved_names()) reserved.push_back(std::move(name));
  return plugins->add(std::move(spec), reserved);
}

}  // namespace vok_runtime::engine
