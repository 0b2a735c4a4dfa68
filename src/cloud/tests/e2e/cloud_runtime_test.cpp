// A cloud runtime that is this program itself: vok-desktop started with --serve stands for the
// runtime the cloud starts, and the loopback stand-in of the cloud API hands out its address
// and token. The copy starts the runtime, registers this computer and sends a project folder,
// which the served program then holds as a project of its own, byte for byte.
#include <gtest/gtest.h>

#include <regex>

#include "../cloud_fixture.hpp"
#include "vok_client/client.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_cloud::testing {
namespace {

namespace fs = std::filesystem;

std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned x = seed;
  for (auto& c : out) {
    x = x * 1103515245U + 12345U;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

std::optional<fs::path> find_named(const fs::path& root, const std::string& name,
                                   const fs::path& skip) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() == name && !entry.path().string().starts_with(skip.string()))
      return entry.path();
  }
  return std::nullopt;
}

TEST(CloudRuntimeServed, ACopyStartsTheRuntimeAndLandsThereAsAProject) {
  vok_test::TempDir dir;
  const auto program = vok_test::find_upwards("vok-desktop");
  ASSERT_TRUE(program);
  const auto served_store = dir / "served";
  const auto script = dir.write("script.json", R"([{"content":"Hello."}])");
  vok_test::ChildProcess served(
      "/usr/bin/env", {"-i", "PATH=/usr/bin:/bin", "TERM=dumb", "HOME=" + (dir / "home").string(),
                       "VOK_PROVIDER=mock", "VOK_MOCK_SCRIPT=" + script.string(), program->string(),
                       "--serve", "127.0.0.1:0", "--store", served_store.string()});
  const auto line = served.line();
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(line, m, std::regex(R"((http://127\.0\.0\.1:\d+)/\?token=([0-9a-f]{32}))")))
      << line;

  CloudStandIn standin;
  standin.runtime_url = m[1].str();
  standin.runtime_token = m[2].str();
  auto secrets = std::make_shared<MemorySecrets>();
  fs::create_directories(dir / "here");
  auto cloud = cloud_on(standin, secrets, dir / "here");

  const auto big = pattern(1'300'000, 7);
  dir.write("project/notes.md", "# Notes\n");
  dir.write("project/data/big.bin", big);
  dir.write("project/data/empty.txt", "");
  std::vector<Value> events;
  std::mutex m_events;
  auto copied = cloud->copies().run(
      "Field report", dir / "project",
      [&](std::string_view, Value e) {
        std::lock_guard lock(m_events);
        events.push_back(std::move(e));
      },
      CancelToken::never());
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ((*copied)["name"], "Field report");
  ASSERT_TRUE((*copied)["id"].is_string());

  // The cloud was asked in its API's order, as the signed-in account.
  EXPECT_EQ(standin.calls(),
            (std::vector<std::string>{"GET /v1/runtime", "POST /v1/runtime",
                                      "POST /v1/runtime/start", "POST /v1/runtime/tokens"}));
  for (const auto& s : standin.seen()) EXPECT_EQ(s.authorization, "Bearer acct-token");
  // The device's token is kept in the secret store only.
  const auto device = read_device(secrets->items()[std::string(kRuntimeItem)]);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->token, standin.runtime_token);
  for (const auto& e : events) EXPECT_EQ(e.dump().find(standin.runtime_token), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(dir / "here")) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(vok_test::read_file(entry.path()).find(standin.runtime_token), std::string::npos);
    }
  }

  // The served program holds the folder as its project now.
  const auto landed = find_named(served_store, "big.bin", served_store / "uploads");
  ASSERT_TRUE(landed);
  EXPECT_EQ(vok_test::read_file(*landed), big);
  EXPECT_EQ(vok_test::read_file(landed->parent_path() / "empty.txt"), "");
  EXPECT_EQ(vok_test::read_file(landed->parent_path().parent_path() / "notes.md"), "# Notes\n");

  std::lock_guard lock(m_events);
  ASSERT_GE(events.size(), 3U);
  EXPECT_EQ(events.front()["phase"], "starting");
  EXPECT_EQ(events[1]["total_files"], 3);
  EXPECT_EQ(events[1]["total_bytes"], 1'300'008);
  EXPECT_EQ(events.back()["phase"], "done");
  EXPECT_EQ(events.back()["cloud"], *copied);

  // The served program answers the page's cloud handlers too: headless and signed out, it
  // offers no cloud place and no balance, and asks nothing of the cloud.
  const vok_client::Client runtime(standin.runtime_url, standin.runtime_token);
  auto ext = [&](const char* name, Value params) {
    return runtime.call("ext", Value{{"name", name}, {"params", std::move(params)}});
  };
  standin.forget();
  EXPECT_EQ(*ext("reduzuv.cloud_place", Value::object()),
            (Value{{"available", false}, {"state", nullptr}, {"copy", nullptr}}));
  EXPECT_EQ(*ext("reduzuv.cloud", Value::object()), (Value{{"balance", nullptr}}));
  auto refused = ext("reduzuv.plugins_connect", Value::object());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Choose an integration."), std::string::npos);
  EXPECT_TRUE(standin.seen().empty());

  // A second copy reuses the saved token once the runtime takes it: no new registration.
  standin.forget();
  ASSERT_TRUE(cloud->copies().run("Field report", dir / "project", {}, CancelToken::never()));
  EXPECT_EQ(standin.calls(),
            (std::vector<std::string>{"GET /v1/runtime", "POST /v1/runtime/start"}));
  served.kill();
}

}  // namespace
}  // namespace vok_cloud::testing
