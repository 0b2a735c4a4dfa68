// The design host calls in process: opening the large design of the document benchmark for the
// editor ("reduzuv.design_open": the snapshot read under the project lock, its journal and
// file proved against the index, the answer written) and one person's edit of it from the call
// to its receipt ("reduzuv.design_command": one set_text published by the publication service,
// its flushes, and the design read back). Beside it, the edit of a 40-node design made through
// the host calls (a screen and 39 texts) when its history is empty and when it holds 119 edits:
// each edit there is an undo entry whose receipt the design retains, so this shows what an
// edit's cost owes to the history's length (the timed edit is undone untimed after each
// iteration, so every iteration edits at the same depth). The same figures through the served
// program's /rpc are bench/design_host_rpc.py's, which also runs this program to seed the served
// store:
//
//   build/default/bench/vok_bench_design_host
//   build/default/bench/vok_bench_design_host --seed <store folder> <project id>
//   build/default/bench/vok_bench_design_host --small-design   (the small design's command)
//
// Targets: the open at most 50 ms, the edit at most 60 ms plus its flushes; the small design's
// edit at depth 119 within 1.2 times its edit at depth 0.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "design_seed.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design_host/handlers/handlers.hpp"
#include "vok_design_host/state/tool_state.hpp"
#include "vok_design_tools/source/source.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/setup.hpp"
#include "vok_os/process/heap.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace cs = vok_design::core_source;
namespace model = vok_design::model;
namespace op = vok_design::model::operations;
namespace project = vok_design::project;
using project::GuardedProject;
using Json = vok_core::json::Value;

// The host calls over a store's project: the design tool bound to its engine and its handlers.
template <class Store>
struct Calls : Store {
  vok_design_tools::DesignSource tool;
  vok_host::Handlers handlers;
  std::shared_ptr<vok_host::Feed> feed = vok_host::Feed::create();

  Calls() {
    (void)tool.bind(this->engine);
    handlers = vok_design_host::handlers(vok_design_host::state_of(tool));
  }
  Json call(const std::string& name, Json params) {
    vok_host::ProjectHandlerCtx ctx{this->engine, vok_host::Emitter(feed), nullptr, this->made};
    auto answer = std::get<vok_host::ProjectHandler>(handlers.at(name))(
        ctx, std::move(params), vok_os::sync::CancelToken::never());
    if (!answer) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), answer.error().message().c_str());
      std::abort();
    }
    return std::move(*answer);
  }
};

// A store with a project holding the large design, and the host calls over it.
struct Host : Calls<design_bench::SeededStore> {
  std::uint64_t revision = 0;
  std::uint64_t next = 0;
};

Host& host() {
  static Host h;
  return h;
}

void BM_OpenLargeDesign(benchmark::State& state) {
  Host& h = host();
  std::size_t nodes = 0;
  for (auto _ : state) {
    Json opened = h.call("reduzuv.design_open", Json{{"document_id", "bench-doc"}});
    nodes = opened["document"]["nodes"].size();
    benchmark::DoNotOptimize(opened);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_OpenLargeDesign)->Unit(benchmark::kMillisecond)->Iterations(20);

// The engine's share of the open: the snapshot read alone, and the document written as JSON.
void BM_ReadLargeSnapshot(benchmark::State& state) {
  Host& h = host();
  auto source = *cs::CoreSource::create(h.engine, h.made.id.str());
  for (auto _ : state) {
    auto read = vok_design::project::read_v2_snapshot(source, h.made.id.str(), "bench-doc", false);
    if (!read) std::abort();
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ReadLargeSnapshot)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_LargeDocumentAsJson(benchmark::State& state) {
  const design_bench::Document design = design_bench::large_design();
  for (auto _ : state) {
    auto value = vok_core::json::to_value(design);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_LargeDocumentAsJson)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PersonEdit(benchmark::State& state) {
  Host& h = host();
  for (auto _ : state) {
    const std::string id = "edit-" + std::to_string(h.next++);
    model::Command edit{id,
                        "bench-doc",
                        h.revision,
                        {model::Operation{op::SetText{"screen-0-text-7", "Edited " + id}}}};
    Json changed = h.call("reduzuv.design_command", *vok_core::json::to_value(edit));
    h.revision = changed["receipt"]["revision"].get<std::uint64_t>();
  }
  state.counters["history"] = static_cast<double>(h.revision);
}
BENCHMARK(BM_PersonEdit)->Unit(benchmark::kMillisecond)->Iterations(20);

// An object of the small design, painted with a colour of its own.
model::Node object(model::NodeKind kind, std::optional<std::string> parent) {
  model::Node n = design_bench::plain(std::move(kind), std::move(parent));
  n.appearance.fill = model::Paint{model::Paint::Solid{model::ColorValue::literal("#335eb7")}};
  return n;
}

// The command that makes the small design "small": a page, its screen and 39 texts.
model::Command small_design() {
  model::Command made{"made", "small", 0, {}};
  model::Node screen = object(model::NodeKind{model::NodeKind::Screen{}}, {});
  made.operations.push_back(model::Operation{op::InsertNode{"screen", screen, {}, 0}});
  made.operations.push_back(model::Operation{op::SetPage{"page", model::Page{"Page", {"screen"}}}});
  for (int i = 0; i < 39; ++i)
    made.operations.push_back(model::Operation{
        op::InsertNode{"text-" + std::to_string(i),
                       object(model::NodeKind{model::NodeKind::Text{"Line"}}, "screen"), "screen",
                       static_cast<std::uint64_t>(i)}});
  return made;
}

// A store whose project holds a 40-node design made through the host calls: the tool switched
// on, the design created empty, then one command adding a page, its screen and 39 texts.
struct SmallHost : Calls<design_bench::StoreWithProject> {
  std::uint64_t revision = 0;
  std::uint64_t next = 0;
  std::uint64_t depth = 0;

  SmallHost() {
    call("reduzuv.design_set_enabled", Json{{"enabled", true}, {"action_id", "enable"}});
    call("reduzuv.design_create", Json{{"document_id", "small"}, {"name", "Small"}});
    command(small_design());
    depth = 0;
  }
  void command(const model::Command& c) {
    Json changed = call("reduzuv.design_command", *vok_core::json::to_value(c));
    revision = changed["receipt"]["revision"].get<std::uint64_t>();
  }
  // One set_text of the design, a new undo entry.
  std::string edit() {
    const std::string id = "edit-" + std::to_string(next++);
    command({id, "small", revision, {model::Operation{op::SetText{"text-7", "Edited " + id}}}});
    ++depth;
    return id;
  }
  void undo(const std::string& target) {
    const std::string id = "undo-" + std::to_string(next++);
    Json changed = call("reduzuv.design_history", Json{{"command_id", id},
                                                       {"document_id", "small"},
                                                       {"target_id", target},
                                                       {"base_revision", revision},
                                                       {"direction", "undo"}});
    revision = changed["receipt"]["revision"].get<std::uint64_t>();
    --depth;
  }
};

// The small design's edit at a history depth of `state.range(0)` edits.
void BM_SmallDesignEditAtDepth(benchmark::State& state) {
  SmallHost h;
  while (h.depth < static_cast<std::uint64_t>(state.range(0))) h.edit();
  for (auto _ : state) {
    const std::string edited = h.edit();
    state.PauseTiming();
    h.undo(edited);
    state.ResumeTiming();
  }
  state.counters["history"] = static_cast<double>(h.depth);
}
BENCHMARK(BM_SmallDesignEditAtDepth)
    ->Arg(0)
    ->Arg(119)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  // The small design's command, for bench/design_host_rpc.py.
  if (argc == 2 && std::strcmp(argv[1], "--small-design") == 0) {
    std::printf("%s\n", vok_core::json::to_value(small_design())->dump().c_str());
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--seed") == 0) {
    auto store = std::make_shared<vok_store::Store>(vok_test::open_store(argv[2]));
    auto engine = std::make_shared<const cs::Engine>(
        cs::Engine::create(store, vok_runtime::engine::Registry{}));
    auto source = cs::CoreSource::create(engine, argv[3]);
    if (!source) {
      std::fprintf(stderr, "%s\n", source.error().message().c_str());
      return 1;
    }
    if (!design_bench::seed_point_project(*source, argv[3])) {
      std::fprintf(stderr, "the large design could not be stored\n");
      return 1;
    }
    return 0;
  }
  // The heap as the program holds it while it works (see vok_os/process/heap.hpp).
  (void)vok_os::process::hold_heap_for_work();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
