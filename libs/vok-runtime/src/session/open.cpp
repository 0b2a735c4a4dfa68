// Opening the engine of a store root (engine.hpp's `open`, built beside the sessions whose
// recovery it ends with): the store first, as the single writing process (a
// store another process uses is refused before anything of the person's is started), then
// the plug-ins (each started before this returns), then recovery of the calls a process that
// died left running, with the turns of conversations it had begun. Start-up blocks here;
// nothing else serves calls until it returns.
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/recovery.hpp"
#include "vok_runtime/plugins/plugins.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::engine {

Result<Engine> Engine::open_with(std::filesystem::path root, Registry registry, PendingKept kept) {
  auto store = VOK_TRY(vok_store::Store::open(root));
  std::shared_ptr<plugins::Plugins> loaded = plugins::Plugins::load(root);
  Engine engine(std::make_shared<vok_store::Store>(std::move(store)), std::move(registry));
  engine.plugins_ = std::move(loaded);
  VOK_TRY(recover_interrupted(engine, session::recover, kept));
  return engine;
}

}  // namespace vok_runtime::engine
