// What an engine knows of a turn's work: the tools' lines about work they started, the calls
// of a work item, and the final check of a turn's answer against its calls' external effects.
#include "vok_runtime/engine/queries.hpp"

#include <map>

#include "vok_runtime/engine/tools.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::engine {

std::vector<std::string> continued(const Engine& engine, std::span<const std::string> work_ids) {
  std::vector<std::string> lines;
  const Registry snapshot = tools(engine);
  for (const auto& adapter : snapshot.adapters())
    for (auto& line : adapter->continued(work_ids)) lines.push_back(std::move(line));
  return lines;
}

Result<std::vector<vok_core::Invocation>> work_calls(const Engine& engine, std::string_view project,
                                                     std::string_view work) {
  return VOK_TRY(engine.store()->invocations().list_of_work(project, work));
}

Result<std::string> finalize_answer(const Engine& engine, std::string_view project,
                                    std::span<const std::string> calls, std::string answer) {
  vok_store::Store& store = *engine.store();
  const auto& work = engine.scope().work;
  auto gathered = work ? VOK_TRY(store.invocations().effects_of_work(project, *work))
                       : VOK_TRY(store.invocations().effects(project, calls));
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

}  // namespace vok_runtime::engine
