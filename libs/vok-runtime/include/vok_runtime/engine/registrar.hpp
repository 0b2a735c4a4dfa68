// Registration: what an engine offers besides its store, set up at assembly. A `Registrar`
// adds tools, tool sources, kind sniffers, skill folders and skill packages to an engine that
// nobody else holds yet; `add_plugin` adds to the plug-in registry every view of an engine
// shares, on a shared engine too.
//
// Both keep one rule of tool namespaces: a name a tool source reserves is nobody else's, so a
// new adapter, source or plug-in that would claim it is refused with its name.
//
// Thread safety: a Registrar needs its engine to itself (before a view, a turn or another
// thread has it), and holds a reference to it; `add_plugin` may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "vok_core/artifact.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/error.hpp"
#include "vok_runtime/skill_package.hpp"

namespace vok_runtime::plugins {
struct PluginSpec;
struct PluginStatus;
}  // namespace vok_runtime::plugins

namespace vok_runtime::engine {

class Registrar {
 public:
  // At most this many skill packages are kept.
  static constexpr std::size_t kMaxSkillPackages = 128;

  // Registers on `engine`, which must outlive the registrar and be held by nobody else.
  explicit Registrar(Engine& engine) : engine_(&engine) {}

  // `try_register`; a refusal is logged (target "vok_runtime::engine") and the adapter dropped.
  void register_adapter(std::shared_ptr<Adapter> adapter);
  // Adds the adapter to the registry unless a tool source reserves its name (Plugin
  // "Tool namespace `{}` is reserved"). Adapters may share a name: the first one serves it.
  Status try_register(std::shared_ptr<Adapter> adapter);
  void register_sniffer(std::shared_ptr<const vok_core::artifact::Sniffer> sniffer);
  // A source with no reserved names is appended unchecked; otherwise `try_add_source`, whose
  // refusal is logged (target "vok_runtime::engine") and the source dropped.
  void add_source(std::shared_ptr<ToolSource> source);
  // Appends the source when none of its reserved names is empty or taken (by a registered
  // adapter, a listed plug-in, another source's reserved names or adapters, or an earlier
  // name of its own list); otherwise Plugin "Tool namespace `{}` is already in use".
  Status try_add_source(std::shared_ptr<ToolSource> source);
  // Validates the package (its error unchanged); refuses with Plugin "Duplicate or excessive
  // skill package registration" when 128 are registered or one has the same id.
  Status add_skill_package(skills::SkillPackage package);
  // A folder of skills that a tool supplies, read by the skill catalog.
  void add_skill_dir(std::filesystem::path folder);

 private:
  Engine* engine_;
};

// Adds a plug-in through the plug-in registry, with the names of the registered adapters
// and every source's reserved names as reserved. Changes the shared plug-in registry, not
// the engine. Without one: Plugin "this app was not opened on a store root; it has no
// plugins".
Result<plugins::PluginStatus> add_plugin(const Engine& engine, plugins::PluginSpec spec);

}  // namespace vok_runtime::engine
