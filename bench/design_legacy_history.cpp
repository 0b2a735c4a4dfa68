// The publication of a legacy design's next change as its history grows: an agent's proposal
// kept by the person (the turn registered, the proposal recorded, the turn finished, the keep
// prepared and driven through its archive passes to the exchange and commit) on a design whose
// history is archived, after N proposals were kept the same way (N = 10, 100, 400, and 1,000 with
// one source). Every validation of a publication checks each kept proposal against the archive, so
// the time per publication shows what that check costs as N grows. The change renames one page, so
// the design itself stays the same size. Measured twice: with one record source for the whole
// history (a long-running driver), and with a record source made for each publication (as
// each host call makes its own).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "design_seed.hpp"
#include "vok_core/project.hpp"
#include "vok_design/control/control.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/control_actions.hpp"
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
namespace ca = vok_design::project::control_actions;
using project::GuardedProject;

bool failed(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  return false;
}

struct History : design_bench::StoreWithProject {
  std::string p = made.id.str();
  std::uint64_t kept = 0;

  // The tool on and the empty design "d1", anchored to an empty archive.
  bool begin() {
    const cs::CoreSource s = *cs::CoreSource::create(engine, p);
    if (project::initialize_disabled(s, p) != true) return failed("initialize", "");
    {
      auto lock = *s.lock_project(p);
      const std::string control = *s.records().read(p, cs::kControlKind, {p});
      const std::string index = *s.records().read(p, cs::kIndexKind, {p});
      const auto enabled = *vok_design::encoding::encode(
          *vok_design::control::Control::from_bytes(control, p)->enable());
      auto next = *project::ProjectIndex::from_bytes(index, control, lock.identity_text(), p);
      next.generation += 1;
      next.control_digest = vok_design::encoding::hash(enabled);
      if (vok_design::project::compare_put_inner(
              s, lock, p,
              {{cs::keys::LegacyControl{}, enabled, control},
               {cs::keys::Index{}, *vok_design::encoding::encode(next), index}},
              {}, {std::nullopt, std::nullopt, false}) != true)
        return failed("enable", "");
    }
    {
      auto handle = GuardedProject::open_for_creation(s, p);
      if (!handle) return failed("open", handle.error().message());
      model::Document d = model::empty_document("d1", "Home");
      if (!handle->create_document(d)) return failed("create", "");
    }
    auto lock = *s.lock_project(p);
    const std::string index_bytes = *s.records().read(p, cs::kIndexKind, {p});
    auto index = *project::ProjectIndex::from_bytes(
        index_bytes, *s.records().read(p, cs::kControlKind, {p}), lock.identity_text(), p);
    index.documents.at("d1").archive = project::ArchiveAnchor{std::nullopt};
    if (vok_design::project::compare_put_inner(
            s, lock, p, {{cs::keys::Index{}, *vok_design::encoding::encode(index), index_bytes}},
            {}, {std::nullopt, std::nullopt, false}) != true)
      return failed("archive", "");
    return true;
  }

  // The next proposal kept and published through `s`.
  bool keep(const cs::CoreSource& s) {
    const std::string n = std::to_string(kept + 1);
    const std::string turn = "t" + n;
    const std::string proposal = "k" + n;
    if (!project::lifecycle_action(s, p, "r" + n,
                                   project::ControlAction{ca::RegisterTurn{turn, std::nullopt}}))
      return failed("register", n);
    std::string digest;
    {
      auto handle = GuardedProject::open(s, p);
      if (!handle) return failed("open", handle.error().message());
      auto permit = handle->begin_invocation(model::Actor{model::actors::Agent{"i" + n, turn}});
      if (!permit) return failed("invocation", permit.error().message());
      model::Command c{proposal, "d1", kept, {}};
      // The first keep adds the page "home", every later one renames it.
      c.operations.push_back(model::Operation{op::SetPage{"home", model::Page{"Page " + n, {}}}});
      auto made = handle->propose(
          proposal, model::ProposalDraft{"d1", kept, c.operations, "Renames the page"}, *permit);
      if (!made) return failed("propose", made.error().message());
      digest = made->patch_digest;
    }
    if (!project::lifecycle_action(s, p, "f" + n, project::ControlAction{ca::FinishTurn{turn}}))
      return failed("finish", n);
    {
      auto handle = GuardedProject::open(s, p);
      if (!handle) return failed("open", handle.error().message());
      auto prepared = project::prepare_keep(*handle, proposal, digest);
      if (!prepared) return failed("prepare", prepared.error().message());
      if (!std::holds_alternative<project::prepare_outcomes::Prepared>(*prepared))
        return failed("prepare", "not prepared");
    }
    if (auto driven = GuardedProject::resume_coordinated(s, p, "d1", proposal); !driven)
      return failed("drive", driven.error().message());
    ++kept;
    return true;
  }
};

// N proposals kept first; then each iteration keeps one more.
void run(benchmark::State& state, bool source_per_publication) {
  History h;
  if (!h.begin()) {
    state.SkipWithError("the design was not set up");
    return;
  }
  std::optional<cs::CoreSource> held;
  const auto source = [&]() -> const cs::CoreSource& {
    if (source_per_publication || !held) held.emplace(*cs::CoreSource::create(h.engine, h.p));
    return *held;
  };
  const auto history = static_cast<std::uint64_t>(state.range(0));
  while (h.kept < history) {
    if (!h.keep(source())) {
      state.SkipWithError("a proposal of the history was not kept");
      return;
    }
  }
  for (auto _ : state) {
    if (!h.keep(source())) {
      state.SkipWithError("the proposal was not kept");
      return;
    }
  }
  state.counters["kept_before"] = static_cast<double>(history);
}

void BM_KeepAfterNKeptOneSource(benchmark::State& state) {
  run(state, false);
}
void BM_KeepAfterNKeptSourcePerPublication(benchmark::State& state) {
  run(state, true);
}

BENCHMARK(BM_KeepAfterNKeptOneSource)
    ->Arg(10)
    ->Arg(100)
    ->Arg(400)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_KeepAfterNKeptSourcePerPublication)
    ->Arg(10)
    ->Arg(100)
    ->Arg(400)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
