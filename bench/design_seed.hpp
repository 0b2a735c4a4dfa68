// The point project of the design benchmarks: the design tool switched on and the large design
// (design_large.hpp) stored as its design "bench-doc", with a history that starts at it (the
// journal's first form, as a design brought over from the legacy format has it) and its file
// published.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "design_large.hpp"
#include "vok_core/project.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design/project/names.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_bench {

// Seeds project `p` of `source`; false when a step fails.
inline bool seed_point_project(const vok_design::core_source::CoreSource& source,
                               const std::string& p) {
  namespace cs = vok_design::core_source;
  namespace project = vok_design::project;
  if (!vok_design::project::initialize_v2_disabled(source, p)) return false;
  const Document design = large_design();
  const std::string file = *vok_design::encoding::encode(design);
  const std::string journal =
      *vok_design::encoding::encode(*vok_design::history::Journal::create(design));
  auto lock = source.lock_project(p);
  if (!lock) return false;
  const auto initial = vok_design::control::v2::Authority::initial(p);
  if (!vok_design::project::compare_put_inner(
           source, *lock, p,
           {{cs::keys::Authority{}, *vok_design::encoding::encode(*initial.enable()),
             *vok_design::encoding::encode(initial)}},
           {}, {std::nullopt, std::nullopt, true})
           .value_or(false))
    return false;
  const std::string old_index = *source.records().read(p, cs::kIndexKind, {p});
  auto index = *project::ProjectIndexV2::from_bytes(old_index, p);
  index.generation += 1;
  index.documents[design.document_id] =
      project::DocumentAnchor{{1},
                              design.name,
                              design.revision,
                              vok_design::encoding::hash(journal),
                              vok_design::encoding::hash(file),
                              project::ArchiveAnchor{std::nullopt}};
  if (!vok_design::project::compare_put_inner(
           source, *lock, p,
           {{cs::keys::Journal{design.document_id}, journal, std::nullopt},
            {cs::keys::Index{}, *vok_design::encoding::encode(index), old_index}},
           {}, {std::nullopt, std::nullopt, true})
           .value_or(false))
    return false;
  auto workspace = source.workspace().create(*lock, p);
  if (!workspace) return false;
  const auto names = *project::publication_names(p, design.document_id, "read");
  return vok_design::atomic::stage_candidate(*workspace, names.published, file).has_value();
}

// A store of its own in a temporary folder, the design engine over it and one stored project.
struct StoreWithProject {
  vok_test::TempDir tmp;
  std::shared_ptr<vok_store::Store> store =
      std::make_shared<vok_store::Store>(vok_test::open_store(tmp / "store"));
  std::shared_ptr<const vok_design::core_source::Engine> engine =
      std::make_shared<const vok_design::core_source::Engine>(
          vok_design::core_source::Engine::create(store, vok_runtime::engine::Registry{}));
  vok_core::Project made = vok_core::Project::create("p", "t");

  StoreWithProject() { (void)store->projects().put(made); }
};

// The same with the project seeded as above (aborts when the seeding fails).
struct SeededStore : StoreWithProject {
  SeededStore() {
    auto source = vok_design::core_source::CoreSource::create(engine, made.id.str());
    if (!source || !seed_point_project(*source, made.id.str())) std::abort();
  }
};

}  // namespace design_bench
