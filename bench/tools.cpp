// The tool layer's per-call work: the snapshot of the tools a call may use, over a
// registry of 2,000 actions (40 adapters of 50 actions each, with realistic input
// schemas). The engine computes it afresh for every call: an agent's filtered view through
// its tool patterns, the called action's descriptor, and the list offered to the model.
// Side by side: each of the three registry operations alone.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_tools/action_matches.hpp"
#include "vok_tools/registry.hpp"

namespace {

using vok_tools::ActionDescriptor;
using vok_tools::Registry;
using vok_tools::Value;

constexpr int kAdapters = 40;
constexpr int kActionsEach = 50;

// An adapter that answers `actions` from memory, as tools are asked to.
class MemoryAdapter : public vok_tools::Adapter {
 public:
  explicit MemoryAdapter(int index) : name_(fmt::format("tool{}", index)) {
    for (int i = 0; i < kActionsEach; ++i) {
      Value schema = {{"type", "object"},
                      {"required", {"path"}},
                      {"properties",
                       {{"path", {{"type", "string"}, {"description", "file path in the project"}}},
                        {"limit", {{"type", "integer"}, {"minimum", 1}}}}}};
      descriptors_.push_back(ActionDescriptor::create(fmt::format("{}.verb{}", name_, i),
                                                      "does one thing with a project file",
                                                      vok_core::RiskTier::Read)
                                 .with_input_schema(std::move(schema)));
    }
  }
  std::string name() override { return name_; }
  std::vector<ActionDescriptor> actions() override { return descriptors_; }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, Value,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    return std::unexpected(vok_tools::AdapterError::UnknownAction{std::string(action)});
  }

 private:
  std::string name_;
  std::vector<ActionDescriptor> descriptors_;
};

Registry full_registry() {
  Registry r;
  for (int i = 0; i < kAdapters; ++i) r.register_adapter(std::make_shared<MemoryAdapter>(i));
  return r;
}

// An agent's tool patterns: whole namespaces for half the adapters, single actions of others.
const std::vector<std::string>& agent_patterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> p;
    for (int i = 0; i < kAdapters; i += 2) p.push_back(fmt::format("tool{}.*", i));
    for (int i = 1; i < kAdapters; i += 4) p.push_back(fmt::format("tool{}.verb7", i));
    return p;
  }();
  return patterns;
}

bool agent_allows(std::string_view action) {
  for (const auto& pattern : agent_patterns())
    if (vok_tools::action_matches(pattern, action)) return true;
  return false;
}

void ToolSnapshotPerCall(benchmark::State& state) {
  Registry registry = full_registry();
  for (auto _ : state) {
    Registry view = registry.filtered(agent_allows);
    auto descriptor = view.descriptor("tool38.verb49");
    auto offered = view.actions();
    benchmark::DoNotOptimize(descriptor);
    benchmark::DoNotOptimize(offered.data());
  }
}
BENCHMARK(ToolSnapshotPerCall)->Unit(benchmark::kMicrosecond);

void RegistryActions(benchmark::State& state) {
  Registry registry = full_registry();
  for (auto _ : state) {
    auto all = registry.actions();
    benchmark::DoNotOptimize(all.data());
  }
}
BENCHMARK(RegistryActions)->Unit(benchmark::kMicrosecond);

void RegistryDescriptor(benchmark::State& state) {
  Registry registry = full_registry();
  for (auto _ : state) {
    auto d = registry.descriptor("tool39.verb49");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(RegistryDescriptor)->Unit(benchmark::kMicrosecond);

void RegistryFiltered(benchmark::State& state) {
  Registry registry = full_registry();
  for (auto _ : state) {
    auto view = registry.filtered(agent_allows);
    benchmark::DoNotOptimize(view.adapters().data());
  }
}
BENCHMARK(RegistryFiltered)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
