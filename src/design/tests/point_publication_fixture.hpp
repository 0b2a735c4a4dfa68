// A point project in a temporary store with the design tool enabled and the empty design
// "d1", and the publication loop the design host runs: prepare, drive the bound publication
// step by step, then resolve the receipt.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vok_core/project.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design/project/names.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_test/store_fixture.hpp"

namespace design_point_publication {

namespace project = vok_design::project;
namespace cs = vok_design::core_source;
namespace model = vok_design::model;
namespace op = vok_design::model::operations;
using project::GuardedProject;

inline std::string error_text(const auto& r) {
  return r ? std::string() : r.error().message();
}

// One opening of a store folder: the store, its engine and the project's record source.
struct Opened {
  std::shared_ptr<vok_store::Store> store;
  std::shared_ptr<const cs::Engine> engine;
  cs::CoreSource source;

  Opened(const std::filesystem::path& root, const std::string& p)
      : store(std::make_shared<vok_store::Store>(vok_test::open_store(root))),
        engine(std::make_shared<const cs::Engine>(
            cs::Engine::create(store, vok_runtime::engine::Registry{}))),
        source(*cs::CoreSource::create(engine, p)) {}
};

// Makes a project in the store at `root` with the design tool enabled and the empty design
// "d1"; answers the project's id.
inline std::string make_point_project(const std::filesystem::path& root) {
  std::string p;
  {
    auto store = vok_test::open_store(root);
    auto made = vok_core::Project::create("p", "t");
    EXPECT_TRUE(store.projects().put(made));
    p = made.id.str();
  }
  Opened o(root, p);
  EXPECT_EQ(project::initialize_v2_disabled(o.source, p), true);
  {
    auto lock = *o.source.lock_project(p);
    const std::string initial =
        *vok_design::encoding::encode(vok_design::control::v2::Authority::initial(p));
    const std::string enabled =
        *vok_design::encoding::encode(*vok_design::control::v2::Authority::initial(p).enable());
    EXPECT_EQ(vok_design::project::compare_put_inner(o.source, lock, p,
                                                     {{cs::keys::Authority{}, enabled, initial}},
                                                     {}, {std::nullopt, std::nullopt, true}),
              true);
  }
  EXPECT_EQ(error_text(project::create_v2_empty_compact_document(
                o.source, p, model::empty_document("d1", "Home"))),
            "");
  return p;
}

// A command adding the empty pages `pages` to "d1" at `revision`.
inline model::Command add_pages(std::string id, std::uint64_t revision,
                                const std::vector<std::string>& pages) {
  model::Command c{std::move(id), "d1", revision, {}};
  for (const auto& page : pages)
    c.operations.push_back(model::Operation{op::SetPage{page, model::Page{"Page " + page, {}}}});
  return c;
}

// What driving a publication to its end answered: the steps taken and the last result.
struct Driven {
  std::vector<project::V2BoundStep> steps;
  std::string failure;
};

inline Driven drive(const cs::CoreSource& source, const std::string& p,
                    const project::V2PublicationBinding& binding) {
  Driven d;
  for (int calls = 0; calls < 256; ++calls) {
    auto step = project::recover_v2_bound_step(source, p, binding);
    if (!step) {
      d.failure = step.error().message();
      return d;
    }
    d.steps.push_back(*step);
    if (*step != project::V2BoundStep::advanced) return d;
  }
  d.failure = "Publication needs recovery";
  return d;
}

// The person's edit published from request to receipt; fails the test on any refusal.
inline vok_design::history::Receipt publish(const cs::CoreSource& source, const std::string& p,
                                            const model::Command& command) {
  auto prepared = project::prepare_v2_manual_bound(source, p, command);
  EXPECT_TRUE(prepared.outcome) << error_text(prepared.outcome);
  if (prepared.binding) {
    const Driven d = drive(source, p, *prepared.binding);
    EXPECT_EQ(d.failure, "");
  }
  auto resolved = project::resolve_v2_manual_receipt(source, p, command);
  EXPECT_TRUE(resolved) << error_text(resolved);
  if (!resolved) return {};
  const auto* committed = std::get_if<project::person_resolutions::Committed>(&*resolved);
  EXPECT_NE(committed, nullptr);
  return committed ? committed->receipt : vok_design::history::Receipt{};
}

inline project::ProjectIndexV2 index_of(const cs::CoreSource& source, const std::string& p) {
  return *project::ProjectIndexV2::from_bytes(*source.records().read(p, cs::kIndexKind, {p}), p);
}

// The names in the project's workspace.
inline std::vector<std::string> workspace_files(const cs::CoreSource& source) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(*source.workspace().path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// How many pending journal copies the store holds for the project, whatever their names.
inline std::size_t pending_journals(const cs::CoreSource& source) {
  auto rows = source.store().record_texts().list(cs::kPendingJournalKind, source.owner());
  EXPECT_TRUE(rows.has_value());
  return rows ? rows->size() : 0;
}

inline std::string published_name(const std::string& p) {
  return project::publication_names(p, "d1", "read")->published;
}
inline std::string staged_name(const std::string& p, const std::string& transaction) {
  return project::publication_names(p, "d1", transaction)->staged;
}

}  // namespace design_point_publication
