// A point project on a real store for the export tests: the record source of a fresh project
// with Design Studio enabled and a design published from any document (its genesis, journal,
// index entry and design file), so the exports read it through the point
// snapshot as the editor and the agent do.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vok_core/project.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/history/archive_journal.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/genesis.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design/project/index.hpp"
#include "vok_design/project/names.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace export_test {

namespace cs = vok_design::core_source;
namespace vp = vok_design::project;

struct PointProject {
  vok_test::TempDir tmp;
  std::shared_ptr<vok_store::Store> store =
      std::make_shared<vok_store::Store>(vok_test::open_store(tmp / "store"));
  std::shared_ptr<const cs::Engine> engine = std::make_shared<const cs::Engine>(
      cs::Engine::create(store, vok_runtime::engine::Registry{}));
  std::string p = [this] {
    auto project = vok_core::Project::create("p", "t");
    EXPECT_TRUE(store->projects().put(project));
    return project.id.str();
  }();
  cs::CoreSource source = *cs::CoreSource::create(engine, p);

  // Enables the tool and publishes `doc` as a design of the project: created empty (its
  // genesis and first journal), then its journal replaced by one that records `doc` as its
  // first document, as a design carried over from the earlier record form is held.
  void publish(const vok_design::model::Document& doc) {
    const cs::BatchOptions point{std::nullopt, std::nullopt, true};
    const std::string initial =
        *vok_design::encoding::encode(vok_design::control::v2::Authority::initial(p));
    const std::string enabled =
        *vok_design::encoding::encode(*vok_design::control::v2::Authority::initial(p).enable());
    ASSERT_TRUE(vp::initialize_v2_disabled(source, p));
    auto lock = *source.lock_project(p);
    auto message = [](const auto& r) { return r ? std::string() : r.error().message(); };
    if (*source.records().read(p, cs::kAuthorityKind, {p}) == initial) {
      auto on = vok_design::project::compare_put_inner(
          source, lock, p, {{cs::keys::Authority{}, enabled, initial}}, {}, point);
      ASSERT_TRUE(on && *on) << message(on);
    }
    auto empty = vok_design::model::empty_document(doc.document_id, doc.name);
    const std::string first_journal =
        *vok_design::encoding::encode(*vok_design::history::ArchiveJournalV2::new_empty(empty));
    const std::string old_index = *source.records().read(p, cs::kIndexKind, {p});
    auto index = *vp::ProjectIndexV2::from_bytes(old_index, p);
    index.generation += 1;
    index.documents[doc.document_id] =
        vp::DocumentAnchor{{2},
                           empty.name,
                           empty.revision,
                           vok_design::encoding::hash(first_journal),
                           vok_design::encoding::hash(*vok_design::encoding::encode(empty)),
                           vp::ArchiveAnchor{std::nullopt}};
    const std::string genesis = *vok_design::encoding::encode(vp::GenesisRecordV2{1, p, empty});
    const std::string created_index = *vok_design::encoding::encode(index);
    auto made = vok_design::project::compare_put_inner(
        source, lock, p,
        {{cs::keys::Genesis{doc.document_id}, genesis, std::nullopt},
         {cs::keys::Journal{doc.document_id}, first_journal, std::nullopt},
         {cs::keys::Index{}, created_index, old_index}},
        {{cs::keys::Authority{}, enabled}}, point);
    ASSERT_TRUE(made && *made) << message(made);

    auto carried = vok_design::history::Journal::create(doc);
    ASSERT_TRUE(carried) << carried.error().message();
    const std::string journal = *vok_design::encoding::encode(*carried);
    index.generation += 1;
    index.documents[doc.document_id] =
        vp::DocumentAnchor{{1},
                           doc.name,
                           doc.revision,
                           vok_design::encoding::hash(journal),
                           vok_design::encoding::hash(*vok_design::encoding::encode(doc)),
                           vp::ArchiveAnchor{std::nullopt}};
    auto replaced = vok_design::project::compare_put_inner(
        source, lock, p,
        {{cs::keys::Journal{doc.document_id}, journal, first_journal},
         {cs::keys::Index{}, *vok_design::encoding::encode(index), created_index}},
        {{cs::keys::Authority{}, enabled}}, point);
    ASSERT_TRUE(replaced && *replaced) << message(replaced);
    auto workspace = *source.workspace().create(lock, p);
    const auto names = *vp::publication_names(p, doc.document_id, "read");
    ASSERT_TRUE(vok_design::atomic::stage_candidate(workspace, names.published,
                                                    *vok_design::encoding::encode(doc)));
  }

  std::filesystem::path workspace() const { return *source.workspace().path(); }
  std::filesystem::path published(const std::string& document_id) const {
    return workspace() / vp::publication_names(p, document_id, "read")->published;
  }
};

}  // namespace export_test
