// The self-update's four page commands through the bridge, over the process-wide status and
// an updater of the test's own: the status, its events on the page's channel, a check to its
// end and the restart that only a ready update allows.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "fake_host.hpp"
#include "status_channel.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_desktop/error.hpp"
#include "vok_desktop/shell/bridge.hpp"
#include "vok_desktop/shell/native_updates.hpp"
#include "vok_os/log.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_desktop::shell;
namespace json = vok_core::json;
using vok_desktop_test::StatusChannel;
namespace native = vok_update::native;

struct OneRelease final : native::Updater {
  bool signed_well = true;
  vok_update::UpdateResult<std::optional<native::Update>> check(
      const vok_os::sync::CancelToken&) override {
    return std::optional(native::Update{"2.0.0", "https://r.example/p", "s"});
  }
  vok_update::UpdateResult<std::string> download(
      const native::Update&,
      const std::function<void(std::size_t, std::optional<std::uint64_t>)>& chunk,
      const vok_os::sync::CancelToken&) override {
    chunk(2, 2);
    return std::string("pk");
  }
  vok_update::UpdateResult<void> prove(const native::Update&, std::string_view) override {
    if (!signed_well)
      return std::unexpected(vok_update::UpdateError("signature verification failed"));
    return {};
  }
  vok_update::UpdateResult<void> install(std::string_view) override { return {}; }
};

struct UpdateBridge {
  std::shared_ptr<vok_desktop_test::FakeHost> host =
      std::make_shared<vok_desktop_test::FakeHost>(4);
  ShellValues values;
  vok_test::TempDir dir;
  std::shared_ptr<OneRelease> updater = std::make_shared<OneRelease>();
  int restarts = 0;
  std::vector<std::string> notices;
  std::shared_ptr<StatusChannel> channel = std::make_shared<StatusChannel>();
  std::unique_ptr<Bridge> bridge;

  explicit UpdateBridge(bool no_release_source = false) {
    WindowServices services;
    NativeUpdates updates{
        .current = "1.0.0",
        .program = dir.write("vok-desktop", "old"),
        .updater = no_release_source ? nullptr : updater,
        .restart = [this]() -> vok_desktop::DesktopResult<void> {
          ++restarts;
          return {};
        },
        .notify = [this](const std::string& title,
                         const std::string& body) { notices.push_back(title + " / " + body); }};
    NativeUpdates idle_only;
    idle_only.current = "1.0.0";
    start_native_updates(idle_only);
    use_native_updates(services, std::move(updates));
    bridge = std::make_unique<Bridge>(host->served(), std::move(services), values);
  }
  Answer command(const std::string& cmd, const json::Value& args = json::Value::object()) {
    std::promise<Answer> promise;
    auto answer = promise.get_future();
    bridge->dispatch(
        Caller{"main", "vok://app/_vok/0.55.0/index.html"},
        json::dump(json::Value{{"cmd", cmd}, {"args", args}}),
        [&](Answer a) { promise.set_value(std::move(a)); }, channel);
    return answer.get();
  }
};

TEST(NativeUpdateCommands, StatusEventsCheckAndRestart) {
  UpdateBridge b;
  EXPECT_EQ(b.command("vok_update_status"), std::string(R"({"state":"idle","current":"1.0.0"})"));
  auto refused = b.command("vok_update_restart");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "no native update is ready");

  EXPECT_EQ(b.command("vok_update_events", {{"channel", 7}}), std::string("null"));
  EXPECT_EQ(b.command("vok_update_check"),
            std::string(R"({"state":"ready","current":"1.0.0","version":"2.0.0"})"));
  const auto heard = b.channel->messages();
  ASSERT_GE(heard.size(), 5U);
  EXPECT_EQ(heard.front(), R"(7 {"state":"idle","current":"1.0.0"})");
  EXPECT_EQ(heard[1], R"(7 {"state":"checking","current":"1.0.0"})");
  EXPECT_EQ(heard.back(), R"(7 {"state":"ready","current":"1.0.0","version":"2.0.0"})");
  EXPECT_EQ(b.notices, (std::vector<std::string>{
                           "VOK 2.0.0 is ready / It will be used after you quit and open VOK."}));
  EXPECT_EQ(b.command("vok_update_restart"), std::string("null"));
  EXPECT_EQ(b.restarts, 1);

  // A package that does not prove is never installed, and no restart is offered.
  b.updater->signed_well = false;
  EXPECT_EQ(b.command("vok_update_check"),
            std::string(R"({"state":"failed","current":"1.0.0","kind":"verification"})"));
  EXPECT_FALSE(b.command("vok_update_restart"));
  EXPECT_EQ(b.restarts, 1);
  EXPECT_EQ(b.notices.size(), 1U);
  // Another page may not ask.
  std::promise<Answer> promise;
  auto answer = promise.get_future();
  b.bridge->dispatch(
      Caller{"main", "https://runtime.example/"},
      json::dump(json::Value{{"cmd", "vok_update_check"}, {"args", json::Value::object()}}),
      [&](Answer a) { promise.set_value(std::move(a)); }, b.channel);
  const auto foreign = answer.get();
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().chain(), kNotOwnPage);
}

// A window with no host of this computer behind it (the window onto another runtime) tells the
// person of an installed release as every window does, and can restart into it.
TEST(NativeUpdateCommands, AWindowWithoutAHostHereTellsOfAnInstalledRelease) {
  UpdateBridge b;
  std::vector<std::string> notices;
  NativeUpdates bare;
  bare.current = "1.0.0";
  bare.program = b.dir.write("vok-remote", "old");
  bare.updater = b.updater;
  const NativeUpdates updates =
      without_host(bare, [&](const std::string& title, const std::string& body) {
        notices.push_back(title + " / " + body);
      });
  EXPECT_TRUE(updates.restart);
  EXPECT_EQ(updates.program, bare.program);
  WindowServices services;
  use_native_updates(services, updates);
  Bridge bridge(b.host->served(), std::move(services), b.values);
  std::promise<Answer> promise;
  auto answer = promise.get_future();
  bridge.dispatch(
      Caller{"main", "vok://app/_vok/0.55.0/index.html"},
      json::dump(json::Value{{"cmd", "vok_update_check"}, {"args", json::Value::object()}}),
      [&](Answer a) { promise.set_value(std::move(a)); }, b.channel);
  EXPECT_EQ(answer.get(), std::string(R"({"state":"ready","current":"1.0.0","version":"2.0.0"})"));
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "VOK 2.0.0 is ready / It will be used after you quit and open VOK."}));
}

// A build given no release source has no update to check: its start plans no check, and a
// check asked by the page changes nothing, so the page has no failure to show (the status stays
// "idle", nothing is told on its channel), and no warning is written, only why nothing ran.
TEST(NativeUpdateCommands, ABuildWithoutAReleaseSourceShowsNoUpdateFailure) {
  vok_os::log::set_filter(*vok_os::log::Filter::parse("warn,vok_update=info"));
  vok_os::log::Capture capture;
  UpdateBridge b(true);
  vok_test::TempDir folder;
  NativeUpdates none;
  none.current = "1.0.0";
  none.program = folder.write("vok-desktop", "old");
  none.first_check = std::chrono::milliseconds(0);
  EXPECT_FALSE(start_native_updates(none));
  EXPECT_EQ(b.command("vok_update_events", {{"channel", 3}}), std::string("null"));
  EXPECT_EQ(b.command("vok_update_check"), std::string(R"({"state":"idle","current":"1.0.0"})"));
  EXPECT_EQ(b.command("vok_update_status"), std::string(R"({"state":"idle","current":"1.0.0"})"));
  EXPECT_EQ(b.channel->messages(),
            (std::vector<std::string>{R"(3 {"state":"idle","current":"1.0.0"})"}));
  std::size_t warned = 0;
  std::size_t told = 0;
  for (const auto& e : capture.events()) {
    if (e.level == vok_os::log::Level::warn) ++warned;
    if (e.message == "native update is off: this build has no release source") ++told;
  }
  vok_os::log::set_filter(vok_os::log::Filter());
  EXPECT_EQ(warned, 0U);
  EXPECT_EQ(told, 1U);
  EXPECT_TRUE(b.notices.empty());
  // A build with a release source plans its first check.
  NativeUpdates some;
  some.current = "1.0.0";
  some.program = folder.write("vok-desktop-2", "old");
  some.updater = std::make_shared<OneRelease>();
  some.first_check = std::chrono::hours(1);
  EXPECT_TRUE(start_native_updates(some));
}

}  // namespace
