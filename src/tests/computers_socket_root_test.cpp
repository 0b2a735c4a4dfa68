// Where the computers' ssh control sockets and tunnel sockets go: the user's runtime folder,
// else the store, else a new private folder when the store's path is too long for a socket;
// never the fixed "/tmp/vok-<uid>" that another local user could make first and so cut every
// computer off.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vok_desktop/computers/computers.hpp"
#include "vok_reach/ssh.hpp"
#include "vok_reach/target.hpp"
#include "vok_reach/tunnel.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_desktop::computers {
namespace {

namespace fs = std::filesystem;

TEST(SocketRoot, APrivateFolderWhoseSocketsFit) {
  vok_test::TempDir runtime, shared, foreign, store;
  ::chmod(runtime.path().c_str(), 0700);
  ::chmod(shared.path().c_str(), 01777);  // as /tmp is
  ::chmod(foreign.path().c_str(), 0700);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(foreign.path().c_str(), 65534, 65534), 0);
  }
  const fs::path deep_runtime = runtime / std::string(70, 'r');
  ASSERT_EQ(::mkdir(deep_runtime.c_str(), 0700), 0);
  const fs::path long_store = store / std::string(80, 's');
  const fs::path colon_store = store / "a:b";

  enum class Where { runtime, store, made };
  struct Case {
    const char* name;
    std::optional<fs::path> runtime;
    fs::path store;
    Where where;
  };
  std::vector<Case> cases = {
      {"private runtime folder", runtime.path(), store.path(), Where::runtime},
      {"no runtime folder", std::nullopt, store.path(), Where::store},
      {"runtime folder too long", deep_runtime, store.path(), Where::store},
      {"store too long", std::nullopt, long_store, Where::made},
      {"store with a colon", std::nullopt, colon_store, Where::made},
  };
  // What private_runtime_dir passes over never reaches this function; its callers hand the
  // runtime folder through it (vok_os::dirs::runtime).
  for (const fs::path& bad : {shared.path(), foreign.path()})
    if (root || bad != foreign.path())
      cases.push_back({"not private", vok_os::dirs::private_runtime_dir(bad.string()), store.path(),
                       Where::store});

  const fs::path squatted = fmt::format("/tmp/vok-{}", ::geteuid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = socket_root(c.runtime, c.store);
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_NE(got->path, squatted);
    switch (c.where) {
      case Where::runtime:
        EXPECT_EQ(got->path, *c.runtime / "vok-reduzuv");
        EXPECT_FALSE(got->made);
        break;
      case Where::store:
        EXPECT_EQ(got->path, c.store / "run");
        EXPECT_FALSE(got->made);
        break;
      case Where::made: {
        EXPECT_TRUE(got->made);
        EXPECT_EQ(got->path.parent_path(), "/tmp");
        struct stat st {};
        ASSERT_EQ(::lstat(got->path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        break;
      }
    }
    // Both kinds of sockets can be made there.
    auto target = vok_reach::target::Target::parse("user@box");
    ASSERT_TRUE(target);
    auto session = vok_reach::ssh::Session::make(
        vok_reach::ssh::Ssh("/usr/bin/ssh", std::nullopt, std::nullopt), *target,
        got->path / "ssh");
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_LE(session->control().string().size(), vok_reach::ssh::kControlPathLimit);
    EXPECT_TRUE(vok_reach::tunnel::Tunnel::folder_fits(got->path / "tunnels"));
    if (got->made) fs::remove_all(got->path);
  }
}

}  // namespace
}  // namespace vok_desktop::computers
