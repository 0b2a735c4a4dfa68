// The external agent programs' catalog of the facade: the builder's choice (a given catalog, one
// made on the store's "workers" folder, none when off, a refusal when on with neither) and the
// orchestrators built over the facade, which run agent programs from it unless they are given a
// catalog of their own.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../vok-sdk/tests/sdk_fixtures.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"
#include "worker_fixture.hpp"

namespace vok_orchestrate::testing {
namespace {

using core::OrchestratorBuilder;
using Catalog = std::shared_ptr<const core::worker::Workers>;

TEST(FacadeWorkers, TheBuilderKeepsTheGivenCatalogOrMakesOneOnTheWorkersFolder) {
  vok_sdk::testing::CleanEnv clean;
  const auto given = std::make_shared<FakeCatalog>(std::make_shared<FakeProgram>());
  const auto made = std::make_shared<FakeCatalog>(std::make_shared<FakeProgram>(), "made");
  struct Case {
    const char* name;
    vok_sdk::WorkersChoice choice;
    Catalog kept;
    bool asked;  // whether the maker was asked
  };
  std::vector<std::filesystem::path> asked_at;
  const vok_sdk::WorkersAt maker = [&](const std::filesystem::path& folder) -> Catalog {
    asked_at.push_back(folder);
    return made;
  };
  const Case cases[] = {
      {"off", {.on = false, .given = given, .at = maker}, nullptr, false},
      {"given", {.on = true, .given = given, .at = maker}, given, false},
      {"made", {.on = true, .at = maker}, made, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asked_at.clear();
    vok_test::TempDir root;
    auto vok = vok_sdk::testing::builder()
                   .store_root(root.path())
                   .provider(std::make_shared<vok_sdk::testing::Recorded>("[]"))
                   .features({.workers = c.choice})
                   .build();
    ASSERT_TRUE(vok) << vok.error().message();
    EXPECT_EQ(vok->parts().workers, c.kept);
    EXPECT_EQ(asked_at,
              c.asked
                  ? std::vector<std::filesystem::path>{vok->engine()->store()->root() / "workers"}
                  : std::vector<std::filesystem::path>{});
    // A copy of the facade shares it.
    const vok_sdk::Vok copy = *vok;
    EXPECT_EQ(copy.parts().workers, c.kept);
  }

  // Switched on with neither, nothing is opened: the store folder is not made.
  vok_test::TempDir dir;
  const auto root = dir.path() / "store";
  auto refused = vok_sdk::testing::builder()
                     .store_root(root)
                     .provider(std::make_shared<vok_sdk::testing::Recorded>("[]"))
                     .features({.workers = {.on = true}})
                     .build();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the external agent programs are on without a catalog or a way to make one");
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(FacadeWorkers, AnOrchestratorRunsTheFacadesProgramsUnlessItIsGivenItsOwn) {
  vok_sdk::testing::CleanEnv clean;
  const auto program = std::make_shared<FakeProgram>();
  vok_sdk::testing::Facade facade(
      std::make_shared<vok_sdk::testing::Recorded>("[]"),
      vok_sdk::testing::builder().features(
          {.workers = {.on = true, .given = std::make_shared<FakeCatalog>(program)}}));
  const vok_core::Project project = facade.project();
  {
    OrchestratorBuilder b(facade.vok, project);
    auto built = b.restart(false).build();
    ASSERT_TRUE(built) << built.error().message();
    auto found = (*built)->core()->owners().worker_for(std::string("agent:fake:m1"));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->get(), program.get());
  }
  const auto own = std::make_shared<FakeCatalog>(std::make_shared<FakeProgram>(), "other");
  OrchestratorBuilder b(facade.vok, project);
  auto built = b.restart(false).workers(own).build();
  ASSERT_TRUE(built) << built.error().message();
  auto other = (*built)->core()->owners().worker_for(std::string("agent:other"));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->get(), own->program.get());
  auto fake = (*built)->core()->owners().worker_for(std::string("agent:fake"));
  ASSERT_FALSE(fake);
  EXPECT_EQ(fake.error().message(), "`agent:fake` names nothing this app can run");
}

}  // namespace
}  // namespace vok_orchestrate::testing
