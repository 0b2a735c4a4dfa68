// A store holding one legacy design project: its first records written, the tool switched on
// and, when asked, the empty design "d1"; and the record rewrites the tests of its engine make.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "point_publication_fixture.hpp"
#include "vok_design/control/control.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/project/names.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_legacy {

namespace project = vok_design::project;
namespace cs = vok_design::core_source;
namespace model = vok_design::model;
namespace encoding = vok_design::encoding;
using design_point_publication::Opened;

struct LegacyFixture {
  vok_test::TempDir tmp;
  std::string p = [this] {
    auto store = vok_test::open_store(tmp / "store");
    auto made = vok_core::Project::create("p", "t");
    EXPECT_TRUE(store.projects().put(made));
    return made.id.str();
  }();
  std::optional<Opened> o{std::in_place, tmp / "store", p};
  // The same object across `close` and `reopen`: it is replaced in place.
  const cs::CoreSource& source = o->source;

  // The store released for another process, and opened again.
  void close() { o.reset(); }
  void reopen() { o.emplace(tmp / "store", p); }

  // The tool switched on: the control record enabled and the index bound to it.
  void enable() {
    auto lock = *source.lock_project(p);
    const std::string control = *source.records().read(p, cs::kControlKind, {p});
    const std::string index = *source.records().read(p, cs::kIndexKind, {p});
    const auto enabled = *vok_design::encoding::encode(
        *vok_design::control::Control::from_bytes(control, p)->enable());
    auto next = *project::ProjectIndex::from_bytes(index, control, lock.identity_text(), p);
    next.generation += 1;
    next.control_digest = vok_design::encoding::hash(enabled);
    ASSERT_EQ(vok_design::project::compare_put_inner(
                  source, lock, p,
                  {{cs::keys::LegacyControl{}, enabled, control},
                   {cs::keys::Index{}, *vok_design::encoding::encode(next), index}},
                  {}, {std::nullopt, std::nullopt, false}),
              true);
  }

  // The project initialized, enabled, and the empty design "d1" created.
  void with_design() {
    ASSERT_EQ(project::initialize_disabled(source, p), true);
    enable();
    auto handle = project::GuardedProject::open_for_creation(source, p);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->create_document(model::empty_document("d1", "Home")));
  }

  // The tool switched on and "d1" made, then its journal rewritten as one from before the
  // identity registry (one change, adding the page "pa"), its file and anchor to match: a
  // design that opens read only.
  void with_old_journal_design() {
    with_design();
    // Its journal rewritten as an old one: one change, and no identity registry.
    auto journal = *vok_design::history::Journal::create(model::empty_document("d1", "Home"));
    auto [next, receipt] = *journal.apply(design_point_publication::add_pages("c1", 0, {"pa"}),
                                          model::Actor{model::actors::Person{}});
    next.identity_registry_version = 0;
    const std::string old_journal = *encoding::encode(next);
    const std::string file = *encoding::encode(next.document);
    {
      auto lock = *source.lock_project(p);
      const std::string index = *source.records().read(p, cs::kIndexKind, {p});
      const std::string control = *source.records().read(p, cs::kControlKind, {p});
      auto changed = *project::ProjectIndex::from_bytes(index, control, lock.identity_text(), p);
      changed.generation += 1;
      auto& anchor = changed.documents.at("d1");
      anchor.revision = 1;
      anchor.journal_digest = encoding::hash(old_journal);
      anchor.file_digest = encoding::hash(file);
      ASSERT_EQ(
          project::compare_put_inner(source, lock, p,
                                     {{cs::keys::Index{}, *encoding::encode(changed), index},
                                      {cs::keys::Journal{"d1"}, old_journal,
                                       *source.records().read(p, cs::kJournalKind, {p, "d1"})}},
                                     {}, {std::nullopt, std::nullopt, false}),
          true);
    }
    vok_test::write_file(
        *source.workspace().path() / project::publication_names(p, "d1", "read")->published, file);
  }

  std::string index_bytes() const { return *source.records().read(p, cs::kIndexKind, {p}); }
  project::ProjectIndex index() const {
    auto lock = *source.lock_project(p);
    return *project::ProjectIndex::from_bytes(
        index_bytes(), *source.records().read(p, cs::kControlKind, {p}), lock.identity_text(), p);
  }

  // The index rewritten by `change` under the project lock.
  void rewrite_index(const std::function<void(project::ProjectIndex&)>& change) {
    auto next = index();
    change(next);
    auto lock = *source.lock_project(p);
    ASSERT_EQ(vok_design::project::compare_put_inner(
                  source, lock, p,
                  {{cs::keys::Index{}, *vok_design::encoding::encode(next), index_bytes()}}, {},
                  {std::nullopt, std::nullopt, false}),
              true);
  }

  std::filesystem::path workspace_file(const std::string& name) const {
    return *source.workspace().path() / name;
  }
};

}  // namespace design_legacy
