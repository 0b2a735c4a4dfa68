// A project on a real store for the saved-edit tests: its record source with the design
// workspace made, a saved-edit store on a clock the test moves, and a small checked form of a
// saved edit's JSON ({"document_id": …, "assets": [{"path", "digest", "length"}]}) standing
// in for the editor's payload.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "vok_core/project.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design_drafts/store/draft_store.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace drafts_test {

namespace cs = vok_design::core_source;
namespace d = vok_design_drafts;

inline std::string message_of(const auto& r) {
  return r ? std::string() : r.error().message();
}

// The test payload's reader: the document id and the retained assets it lists.
inline d::Result<d::ValidatedDraft> read_test_draft(std::string_view json) {
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("document_id") || !parsed["document_id"].is_string())
    return d::fail("Invalid saved edit");
  d::ValidatedDraft out;
  out.json = std::string(json);
  out.document_id = parsed["document_id"].get<std::string>();
  for (const auto& a : parsed.value("assets", nlohmann::json::array())) {
    out.assets.push_back({a["path"], a["digest"], a["length"]});
    out.asset_bytes += a["length"].get<std::uint64_t>();
  }
  return out;
}
inline const d::DraftValidator kTestDrafts = [](std::string_view json) {
  return read_test_draft(json);
};

// The JSON of a test saved edit of `document_id`, padded with `padding` bytes of text.
inline std::string draft_json(const std::string& document_id, std::size_t padding = 0,
                              const nlohmann::json& assets = nlohmann::json::array()) {
  nlohmann::json j;
  j["document_id"] = document_id;
  j["assets"] = assets;
  j["text"] = std::string(padding, 'x');
  return j.dump();
}

struct DraftProject {
  explicit DraftProject(std::filesystem::path root = {}) : owned(root.empty()) {
    folder = owned ? tmp.path() : std::move(root);
    store = std::make_shared<vok_store::Store>(vok_test::open_store(folder / "store"));
    engine = std::make_shared<const cs::Engine>(
        cs::Engine::create(store, vok_runtime::engine::Registry{}));
    auto listed = store->projects().list();
    if (listed && !listed->empty()) {
      p = (*listed)[0].id.str();
    } else {
      auto project = vok_core::Project::create("p", "t");
      EXPECT_TRUE(store->projects().put(project));
      p = project.id.str();
    }
    source = std::make_unique<cs::CoreSource>(*cs::CoreSource::create(engine, p));
    auto lock = source->lock_project(p);
    EXPECT_TRUE(lock);
    EXPECT_TRUE(source->workspace().create(*lock, p));
    drafts = std::make_unique<d::DraftStore>(*source, "runtime-1");
  }

  // Writes an asset file into the design workspace and answers its listing entry.
  nlohmann::json asset(const std::string& bytes) const {
    const std::string name = ".vokdesign-asset-" + d::digest(bytes);
    const auto path = *source->workspace().path() / name;
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return {{"path", name}, {"digest", d::digest(bytes)}, {"length", bytes.size()}};
  }

  d::Quota quota() const {
    auto lock = source->lock_project(p);
    EXPECT_TRUE(lock);
    auto q = drafts->quota(*lock);
    EXPECT_TRUE(q) << message_of(q);
    return q ? q->value : d::Quota{};
  }

  vok_test::TempDir tmp;
  bool owned;
  std::filesystem::path folder;
  std::shared_ptr<vok_store::Store> store;
  std::shared_ptr<const cs::Engine> engine;
  std::string p;
  std::unique_ptr<cs::CoreSource> source;
  std::unique_ptr<d::DraftStore> drafts;
};

}  // namespace drafts_test
