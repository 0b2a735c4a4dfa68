// The window's remembered remote runtime: what each combination of --local, --connect,
// --token and VOK_TOKEN chooses, what it remembers where, and the item's name per store.
#include "vok_desktop/remote/connection.hpp"

#include <gtest/gtest.h>

#include <map>

#include "vok_connect/secrets/secrets.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_desktop::remote {
namespace {

// A secret store in memory.
class Memory final : public vok_connect::secrets::Secrets {
 public:
  vok_connect::ConnectResult<std::optional<std::string>> get(std::string_view key) override {
    auto it = items.find(std::string(key));
    if (it == items.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  vok_connect::ConnectResult<void> set(std::string_view key, std::string_view value) override {
    items[std::string(key)] = std::string(value);
    return {};
  }
  vok_connect::ConnectResult<void> remove(std::string_view key) override {
    items.erase(std::string(key));
    return {};
  }
  std::map<std::string, std::string> items;
};

TEST(RemoteConnection, ConnectRemembersLocalForgetsAndAnotherStoreHasItsOwnItem) {
  vok_test::TempDir dir;
  Memory secrets;
  const auto store = dir / "store";
  std::vector<std::string> warnings;
  const auto warn = [&](const std::string& w) { warnings.push_back(w); };
  const TargetInputs defaults{.default_store = store};
  EXPECT_EQ(account_in(store, store), "vok-reduzuv.connection");
  const std::string other = account_in(dir / "other", store);
  EXPECT_TRUE(other.starts_with("vok-reduzuv.connection.")) << other;
  EXPECT_EQ(other.size(), std::string("vok-reduzuv.connection.").size() + 16);

  // Without a token anywhere: refused, nothing written.
  auto refused =
      target(secrets, store, {.connect = "https://desk.example", .default_store = store}, warn);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("--connect needs --token (or VOK_TOKEN)"));
  EXPECT_EQ(target(secrets, store, {.connect = "unix:/x", .default_store = store}, warn)
                .error()
                .message(),
            "`unix:/x` is not an address (https://\u2026)");
  EXPECT_EQ(target(secrets, store, {.connect = "https://", .default_store = store}, warn)
                .error()
                .message(),
            "`https:` is not an address (https://\u2026)");

  auto bound = target(
      secrets, store,
      {.connect = "https://desk.example:8443///", .token = "t1", .default_store = store}, warn);
  ASSERT_TRUE(bound);
  EXPECT_EQ(**bound, (Bound{"https://desk.example:8443", "t1"}));
  EXPECT_EQ(saved_url(store), "https://desk.example:8443");
  EXPECT_EQ(secrets.items.at("vok-reduzuv.connection"),
            R"({"url":"https://desk.example:8443","token":"t1"})");
  // Nothing given: the remembered one; --token alone is ignored.
  EXPECT_EQ(*target(secrets, store, {.token = "other", .default_store = store}, warn),
            (Bound{"https://desk.example:8443", "t1"}));
  // The same address again without a token reuses the remembered one.
  EXPECT_EQ(*target(secrets, store,
                    {.connect = "https://desk.example:8443", .default_store = store}, warn),
            (Bound{"https://desk.example:8443", "t1"}));
  // VOK_TOKEN when --token is not given.
  EXPECT_EQ(
      *target(secrets, store,
              {.connect = "https://desk.example:8443", .env_token = "t2", .default_store = store},
              warn),
      (Bound{"https://desk.example:8443", "t2"}));
  // --local forgets both, also beside --connect.
  EXPECT_EQ(
      *target(secrets, store,
              {.connect = "https://x.example", .token = "t", .local = true, .default_store = store},
              warn),
      std::nullopt);
  EXPECT_FALSE(saved_url(store));
  EXPECT_TRUE(secrets.items.empty());
  EXPECT_TRUE(warnings.empty());

  // A file whose item went away: a warning, and this computer's runtime.
  ASSERT_TRUE(target(secrets, store,
                     {.connect = "https://desk.example", .token = "t", .default_store = store},
                     warn));
  secrets.items.clear();
  EXPECT_EQ(*target(secrets, store, defaults, warn), std::nullopt);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "vok-desktop: the saved connection to https://desk.example has no token saved for that "
            "address here; connect again with --connect https://desk.example --token T");
}

// A store folder that does not exist yet, reached through a symbolic link: the connection is
// remembered under the name of the folder it made, so a later start finds it by either path.
TEST(RemoteConnection, ANewStoreThroughALinkKeepsItsConnectionForTheNextStart) {
  vok_test::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  const auto linked = dir / "link" / "store";
  const auto resolved = std::filesystem::canonical(dir / "real") / "store";
  ASSERT_FALSE(std::filesystem::exists(linked));
  Memory secrets;
  std::vector<std::string> warnings;
  const auto warn = [&](const std::string& w) { warnings.push_back(w); };
  const Bound desk{"https://desk.example", "t1"};
  const auto home = dir / "home";  // the default store folder, another one
  auto bound =
      target(secrets, linked,
             {.connect = "https://desk.example/", .token = "t1", .default_store = home}, warn);
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(**bound, desk);
  for (const auto& store : {resolved, linked}) {
    auto again = target(secrets, store, {.default_store = home}, warn);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, desk) << store;
  }
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  // The one item is the resolved folder's.
  ASSERT_EQ(secrets.items.size(), 1u);
  EXPECT_EQ(secrets.items.begin()->first, account_in(resolved, home));
}

}  // namespace
}  // namespace vok_desktop::remote
