// The agents' design tool in process: the point adapter's actions on the large design of the
// document benchmark (4 screens, 200 instances of a 40-node component, 1,200 texts) in a point
// project, called as the turn's tool call runs them (a run context with its invocation record
// and the turn's fence):
//
//   BM_ToolList          "design.list"
//   BM_ToolReadPage      "design.read" of one page of 50 nodes, the design's first
//   BM_ToolReadAllPages  the whole design read in pages of 50 (ascending ids), each after the
//                        last id of the one before (the counters say how many pages and nodes)
//   BM_ToolPropose       "design.propose" of one set_text, recorded for the person to review
//
// The same calls through the served program, a turn of the scripted model each, are
// bench/design_tools_rpc.py's, which seeds the served store with vok_bench_design_host --seed.
//
//   build/default/bench/vok_bench_design_tools
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "design_seed.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/project.hpp"
#include "vok_design_tools/source/adapters.hpp"
#include "vok_design_tools/source/source.hpp"
#include "vok_runtime/cancel/cancel_token.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/run_ctx.hpp"

namespace {

namespace cs = vok_design::core_source;
namespace json = vok_core::json;
using Json = vok_core::json::Value;

// A design call reads no artifact.
struct NoBlobs final : vok_tools::BlobResolver {
  std::optional<std::filesystem::path> path(std::string_view) const override {
    return std::nullopt;
  }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(vok_tools::AdapterError::ArtifactNotFound{std::string(id)});
  }
};

// A store with a project holding the large design, the design source bound to its engine and
// one turn whose calls the benchmarks make.
struct Tools : design_bench::SeededStore {
  vok_design_tools::DesignSource design;
  NoBlobs blobs;
  std::shared_ptr<vok_runtime::cancel::CancelToken> turn =
      std::make_shared<vok_runtime::cancel::CancelToken>();

  Tools() {
    if (!design.bind(engine)) std::abort();
  }

  // The answer of `action`, run as a call of the turn with its own invocation record.
  Json run(std::string_view action, Json input) {
    auto invocation =
        vok_core::Invocation::create(std::string(action), vok_core::RiskTier::Mutate, input);
    invocation.status = vok_core::InvocationStatus::Running;
    if (!store->invocations().create(made.id.str(), invocation)) std::abort();
    vok_tools::RunCtx ctx(blobs);
    ctx.project = made.id.str();
    ctx.commit_fence = turn;
    ctx.atomic_publication = std::make_shared<vok_tools::AtomicPublicationIntent>();
    ctx.invocation = invocation.id.str();
    vok_design_tools::PointDesignAdapter adapter(design.state());
    auto answer = adapter.run(action, std::move(input), ctx, vok_os::sync::CancelToken::never());
    if (!answer) {
      std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(action.size()), action.data(),
                   answer.error().message().c_str());
      std::abort();
    }
    return std::move(*answer->output);
  }
};

Tools& tools() {
  static Tools t;
  return t;
}

void BM_ToolList(benchmark::State& state) {
  Tools& t = tools();
  for (auto _ : state) {
    Json listed = t.run("design.list", Json::object());
    if (listed["designs"].size() != 1) std::abort();
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ToolList)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ToolReadPage(benchmark::State& state) {
  Tools& t = tools();
  for (auto _ : state) {
    Json page = t.run("design.read", Json{{"document_id", "bench-doc"}, {"limit", 50}});
    if (page["nodes"].size() != 50) std::abort();
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ToolReadPage)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ToolReadAllPages(benchmark::State& state) {
  Tools& t = tools();
  std::size_t pages = 0;
  std::size_t nodes = 0;
  for (auto _ : state) {
    pages = 0;
    nodes = 0;
    std::optional<std::string> after;
    do {
      Json input{{"document_id", "bench-doc"}, {"limit", 50}};
      if (after) input["after"] = *after;
      Json page = t.run("design.read", std::move(input));
      ++pages;
      const Json& listed = page["nodes"];
      nodes += listed.size();
      after.reset();
      if (listed.size() == 50) after = listed.back()["id"].get<std::string>();
    } while (after);
  }
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_ToolReadAllPages)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ToolPropose(benchmark::State& state) {
  Tools& t = tools();
  std::uint64_t n = 0;
  for (auto _ : state) {
    const Json draft{{"document_id", "bench-doc"},
                     {"base_revision", 0},
                     {"operations", Json::array({{{"kind", "set_text"},
                                                  {"id", "screen-0-text-7"},
                                                  {"text", "Proposed " + std::to_string(n++)}}})},
                     {"summary", "Rename a text"}};
    Json proposed = t.run("design.propose", draft);
    if (proposed["committed"] != false) std::abort();
    benchmark::DoNotOptimize(proposed);
  }
}
BENCHMARK(BM_ToolPropose)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
