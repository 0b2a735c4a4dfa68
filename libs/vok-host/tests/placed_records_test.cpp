// Placement records of agents that run on another computer: their store record and JSON form,
// the refresh that writes only while the placement still names its place and chat, the
// listing that skips what does not read, the wording of a place that cannot change folders,
// and which offers of a place hold an agent's model.
#include <gtest/gtest.h>

#include "../src/placed/records.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_store/store.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_host::placed {
namespace {

using Json = vok_core::json::Value;

Placed writer_on(std::string place, std::string session) {
  Placed p;
  p.project = "p";
  p.place = std::move(place);
  p.session = std::move(session);
  p.record.name = "writer";
  p.record.project = "p-there";
  p.record.scope = "p-there-writer";
  return p;
}

TEST(PlacedRecords, APlacementIsOneRecordOfItsProjectAndAgent) {
  vok_test::TempDir dir;
  auto store = vok_test::open_store(dir.path());
  ASSERT_TRUE(placed_keep(store, writer_on("box", "s1")));
  auto raw = store.records().get(kPlacedKind, "p:writer");
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ((**raw)["folder"], Json());
  EXPECT_EQ((**raw)["own_folder"], false);
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*raw)->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"project", "place", "session", "record", "folder",
                                            "own_folder"}));
  auto scoped = store.records().list(kPlacedKind, std::string_view("p"));
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->size(), 1U);
  EXPECT_EQ(placed_read(store, "p", "writer"), writer_on("box", "s1"));

  // Without "folder" and "own_folder" it still reads; without "session" it does not.
  Json bare = **raw;
  bare.erase("folder");
  bare.erase("own_folder");
  ASSERT_TRUE(store.records().put(kPlacedKind, "p:bare", "p", bare));
  Json broken = **raw;
  broken.erase("session");
  ASSERT_TRUE(store.records().put(kPlacedKind, "p:broken", "p", broken));
  const auto all = placed_all(store);
  ASSERT_EQ(all.size(), 2U);
  EXPECT_FALSE(all[1].folder);
  EXPECT_FALSE(all[1].own_folder);

  ASSERT_TRUE(placed_delete(store, "p", "writer"));
  EXPECT_FALSE(placed_read(store, "p", "writer"));
  EXPECT_TRUE(placed_delete(store, "p", "writer"));  // nothing there: still a success
}

TEST(PlacedRecords, ARefreshWritesOnlyWhileThePlacementIsTheSame) {
  vok_test::TempDir dir;
  auto store = vok_test::open_store(dir.path());
  const Placed first = writer_on("box", "s1");
  // Nothing stored: nothing written.
  auto none = remember_in(store, first, std::nullopt, PlacedFolder{"/w", true});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(placed_read(store, "p", "writer"));

  Placed kept = first;
  kept.folder = "/there/writer";
  kept.own_folder = true;
  ASSERT_TRUE(placed_keep(store, kept));
  // A record alone keeps the stored folder.
  auto record = first.record;
  record.model = "mock/two";
  auto refreshed = remember_in(store, first, record, std::nullopt);
  ASSERT_TRUE(refreshed && *refreshed);
  EXPECT_EQ((*refreshed)->record.model, "mock/two");
  EXPECT_EQ((*refreshed)->folder, "/there/writer");
  EXPECT_TRUE((*refreshed)->own_folder);
  // The agent was sent again through another chat meanwhile: the stale refresh writes nothing.
  ASSERT_TRUE(placed_keep(store, writer_on("box", "s2")));
  auto stale = remember_in(store, first, std::nullopt, PlacedFolder{"/old", false});
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  EXPECT_EQ(placed_read(store, "p", "writer")->session, "s2");
  EXPECT_FALSE(placed_read(store, "p", "writer")->folder);
}

TEST(PlacedRecords, APlaceThatCannotChangeFoldersIsAskedToBeUpdated) {
  EXPECT_EQ(folder_error("box", HostError("box: unknown variant `agent_folder`, expected one of"))
                .message(),
            "Update VOK on box to change its folders");
  EXPECT_EQ(folder_error("box", HostError("box is not answering")).message(),
            "box is not answering");
}

TEST(PlacedRecords, WhichOffersHoldAModel) {
  const Json models = Json::parse(R"([
    {"provider": "ollama", "ready": true, "models": ["llama3:latest", "qwen:7b"]},
    {"provider": "acme", "ready": false, "models": ["big"]},
    {"provider": "solo", "ready": true}
  ])");
  const Json workers = Json::parse(R"([
    {"spec": "agent:coder", "state": "ready", "models": [{"spec": "agent:coder:fast"}]},
    {"spec": "agent:slow", "state": "installing"}
  ])");
  struct Case {
    std::string spec;
    const Json* offers;
    bool offered;
  };
  const Json object = Json::object();
  const Json empty = Json::array();
  const std::vector<Case> cases{
      {"ollama:llama3", &models, true},        // ":latest" offers the model without it
      {"ollama:qwen", &models, false},         // only with another suffix
      {"ollama:qwen:7b@home", &models, true},  // from "@" on is ignored
      {"acme:big", &models, false},            // not ready
      {"solo", &models, true},                 // the provider alone asks for readiness
      {"solo:", &models, true},
      {"nobody:x", &models, false},
      {"agent:coder", &workers, true},
      {"agent:coder:fast", &workers, true},  // offered inside an entry's models
      {"agent:slow", &workers, false},       // not ready
      {"anything", &object, true},           // offers that are no list
      {"ollama:llama3", &empty, false},
      {"agent:coder", &empty, false},
  };
  for (const auto& c : cases) EXPECT_EQ(spec_offered(c.spec, *c.offers), c.offered) << c.spec;
}

}  // namespace
}  // namespace vok_host::placed
