// The workspace fence: a private lock file taken for one project move at a time.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_store;
using namespace vok_test;
namespace fs = std::filesystem;

TEST(WorkspaceFence, IsTakenOnceAndReleasedWithTheFile) {
  TempDir dir;
  Store a = open_store(dir.path());
  Store b = open_store(dir.path());
  {
    auto held = a.try_workspace_fence();
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(a.verify_workspace_fence(*held));
    auto second = b.try_workspace_fence();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "project storage is busy; try again");
  }
  EXPECT_TRUE(b.try_workspace_fence());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "workspace.fence").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WorkspaceFence, RefusesAFenceThatIsNotPrivate) {
  TempDir dir;
  Store s = open_store(dir.path());
  std::ofstream(dir.path() / "workspace.fence").close();
  ::chmod((dir.path() / "workspace.fence").c_str(), 0644);
  auto open_mode = s.try_workspace_fence();
  ASSERT_FALSE(open_mode);
  EXPECT_EQ(open_mode.error().message(), "io: workspace fence is not private");

  ::chmod((dir.path() / "workspace.fence").c_str(), 0600);
  fs::create_hard_link(dir.path() / "workspace.fence", dir.path() / "other");
  auto linked = s.try_workspace_fence();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "io: workspace fence is not private");

  fs::remove(dir.path() / "workspace.fence");
  fs::create_symlink(dir.path() / "other", dir.path() / "workspace.fence");
  auto symlinked = s.try_workspace_fence();
  ASSERT_FALSE(symlinked);
  EXPECT_TRUE(symlinked.error().is<StoreError::Io>());
}

TEST(WorkspaceFence, NoticesAReplacedFenceFile) {
  TempDir dir;
  Store s = open_store(dir.path());
  auto held = s.try_workspace_fence();
  ASSERT_TRUE(held);
  fs::remove(dir.path() / "workspace.fence");
  std::ofstream(dir.path() / "workspace.fence").close();
  ::chmod((dir.path() / "workspace.fence").c_str(), 0600);
  auto e = s.verify_workspace_fence(*held);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "io: workspace fence changed");
}

}  // namespace
