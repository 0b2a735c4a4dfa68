// A person's edit of a large design in a point project, from request to receipt: the
// preparation (the candidate staged and flushed, the pending records stored), the driver's
// archive steps and verification, the exchange of the files and the commit, then the receipt.
// The design is the large design of the document benchmark (4 screens, 200 instances of a
// 40-node component, 1,200 texts), stored with a history that starts at it; each iteration adds
// one undo entry to its history (the depth at the end is reported). Beside it, the
// recovery of the project left mid-publication (prepared, not driven) by the next start, with
// nothing the preparing process proved at hand. The
// counters give the file flushes (`fsync`) of the design files per publication.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "atomic/file_calls.hpp"
#include "design_seed.hpp"
#include "project/reuse.hpp"
#include "vok_core/project.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/project/guarded_project.hpp"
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

struct Project : design_bench::StoreWithProject {
  std::string p = made.id.str();
  cs::CoreSource source = *cs::CoreSource::create(engine, p);
  std::uint64_t revision = 0;
  std::uint64_t next_id = 0;

  // The design tool on and the large design stored as "bench-doc".
  Project() {
    if (!design_bench::seed_point_project(source, p)) std::abort();
  }
  model::Command edit() {
    const std::string id = "edit-" + std::to_string(next_id++);
    return {id,
            "bench-doc",
            revision,
            {model::Operation{op::SetText{"screen-0-text-7", "Edited " + id}}}};
  }
  // The driver's steps until the publication ends; a change of a thousand new objects takes
  // a few hundred.
  bool drive(const project::V2PublicationBinding& binding) {
    for (int i = 0; i < 100'000; ++i) {
      auto step = vok_design::project::recover_v2_bound_step(source, p, binding);
      if (!step) {
        std::fprintf(stderr, "%s\n", step.error().message().c_str());
        return false;
      }
      if (*step != project::V2BoundStep::advanced) return true;
    }
    return false;
  }
  bool publish(const model::Command& c) {
    auto prepared = vok_design::project::prepare_v2_manual_bound(source, p, c);
    if (!prepared.outcome) {
      std::fprintf(stderr, "%s\n", prepared.outcome.error().message().c_str());
      return false;
    }
    if (!prepared.binding || !drive(*prepared.binding)) return false;
    auto receipt = vok_design::project::resolve_v2_manual_receipt(source, p, c);
    if (!receipt) return false;
    revision += 1;
    return std::holds_alternative<project::person_resolutions::Committed>(*receipt);
  }
};

Project& large_project() {
  static Project project;
  return project;
}

// Counts the design files' flushes while it lives.
struct FlushCount {
  std::uint64_t flushes = 0;
  FlushCount() {
    vok_design::atomic::calls::set_fault_hook([this](vok_design::atomic::calls::Call call) {
      if (call == vok_design::atomic::calls::Call::flush_file ||
          call == vok_design::atomic::calls::Call::flush_folder)
        ++flushes;
      return 0;
    });
  }
  ~FlushCount() { vok_design::atomic::calls::set_fault_hook({}); }
};

void BM_PersonEditRequestToReceipt(benchmark::State& state) {
  Project& project = large_project();
  FlushCount count;
  std::uint64_t edits = 0;
  for (auto _ : state) {
    if (!project.publish(project.edit())) {
      state.SkipWithError("the edit was not published");
      return;
    }
    ++edits;
  }
  state.counters["fsyncs_per_edit"] =
      static_cast<double>(count.flushes) / static_cast<double>(edits ? edits : 1);
  state.counters["history_depth_at_end"] = static_cast<double>(project.revision);
}
BENCHMARK(BM_PersonEditRequestToReceipt)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_RecoverProjectLeftMidPublication(benchmark::State& state) {
  Project& project = large_project();
  for (auto _ : state) {
    state.PauseTiming();
    const auto c = project.edit();
    auto prepared = vok_design::project::prepare_v2_manual_bound(project.source, project.p, c);
    if (!prepared.binding) {
      state.SkipWithError("the edit was not prepared");
      return;
    }
    // A new process: nothing this one proved is at hand.
    project::reuse::forget();
    state.ResumeTiming();
    // The next start: the pending publication read back from the index and driven to its end.
    auto bytes = project.source.records().read(project.p, cs::kIndexKind, {project.p});
    auto index = project::ProjectIndexV2::from_bytes(*bytes, project.p);
    if (!index || !index->pending ||
        !project.drive(project::V2PublicationBinding{project.p, *index->pending})) {
      state.SkipWithError("the publication was not recovered");
      return;
    }
    project.revision += 1;
  }
}
BENCHMARK(BM_RecoverProjectLeftMidPublication)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
