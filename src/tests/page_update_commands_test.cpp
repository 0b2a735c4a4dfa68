// The page's own updates as the program composes them, without a window: the saved release
// chosen at start and served by the page's file table, the bridge's five commands over the
// service, a staged release swapped in with the main window sent to its namespace, confirmed by
// the page, and one left unconfirmed refused at the next start.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "../update/tests/update_fixture.hpp"
#include "fake_host.hpp"
#include "status_channel.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_desktop/assets/assets.hpp"
#include "vok_desktop/error.hpp"
#include "vok_desktop/shell/bridge.hpp"
#include "vok_desktop/shell/page_updates.hpp"

namespace {

using namespace vok_desktop::shell;
using vok_desktop::assets::Assets;
namespace json = vok_core::json;
using vok_desktop_test::StatusChannel;
namespace fs = std::filesystem;
namespace testing_ = vok_update::testing;

// One start of the program: a fresh file table, the service over the update folder, the
// bridge, and a main window that records where it is sent.
struct Start {
  std::shared_ptr<vok_desktop_test::FakeHost> host =
      std::make_shared<vok_desktop_test::FakeHost>(4);
  ShellValues values;
  std::shared_ptr<Assets> assets = [] {
    Assets::Options options;
    options.title = "VOK";
    options.asset_version = "0.21.0";
    return std::make_shared<Assets>(std::move(options));
  }();
  std::shared_ptr<StatusChannel> channel = std::make_shared<StatusChannel>();
  std::mutex m;
  std::vector<std::string> visits;
  std::shared_ptr<PageUpdateService> service;
  std::unique_ptr<Bridge> bridge;

  explicit Start(const vok_update::Config& config, bool window = true) {
    service = PageUpdateService::start(
        {.config = config,
         .timings = {.request = std::chrono::seconds(30), .confirm = std::chrono::hours(1)},
         .first_check = std::nullopt},
        assets);
    if (window)
      service->attach_window(
          [this](const std::string& address) -> vok_desktop::DesktopResult<void> {
            std::lock_guard lock(m);
            visits.push_back(address);
            return {};
          });
    WindowServices services;
    use_page_updates(services, service);
    bridge = std::make_unique<Bridge>(host->served(), std::move(services), values);
  }
  Answer command(const std::string& cmd, const json::Value& args = json::Value::object()) {
    std::promise<Answer> promise;
    auto answer = promise.get_future();
    bridge->dispatch(
        Caller{"main", "vok://app/_vok/0.55.0/0.21.0/index.html"},
        json::dump(json::Value{{"cmd", cmd}, {"args", args}}),
        [&](Answer a) { promise.set_value(std::move(a)); }, channel);
    return answer.get();
  }
  std::string index() {
    auto page = assets->get("_vok/" + assets->current_namespace() + "/index.html");
    return page ? std::string(page->view()) : std::string("<none>");
  }
};

// A release made and staged as a check leaves it, signed with the test's key; its index
// carries the template's markers, so the served page says which release it is.
struct Releases {
  testing_::TestKey key;
  vok_test::TempDir dir;
  vok_update::Config config = [this] {
    auto c = testing_::config_in(dir / "page-updates", key);
    c.latest_url = "https://releases.invalid/latest.json";
    c.vok_native = "0.55.0";
    c.app_native = "0.21.0";
    c.asset_contract = 1;
    return c;
  }();

  void stage(std::uint64_t sequence, const std::string& words) {
    auto files = testing_::release_files(words);
    files[0].content = "<html lang=\"en\"><title>" + words + "</title></html>";
    const auto archive = testing_::tar(files);
    auto manifest = testing_::manifest_for(files, sequence, fmt::format("r-{}", sequence), archive,
                                           "https://releases.invalid/r.tar");
    manifest["vok_native"] = "0.55.0";
    manifest["app_native"] = "0.21.0";
    manifest["asset_contract"] = 1;
    const auto bytes = manifest.dump();
    auto staged = vok_update::stage(config, *vok_update::read_manifest(bytes), bytes,
                                    key.sign(bytes), archive);
    ASSERT_TRUE(staged) << staged.error().message();
  }
};

TEST(PageUpdateCommands, AStagedReleaseIsSwappedInConfirmedAndServedAtTheNextStart) {
  Releases r;
  {
    Start first(r.config);
    EXPECT_EQ(first.assets->release_revision(), "embedded");
    EXPECT_EQ(first.command("vok_page_update_status"),
              std::string(R"({"state":"idle","current":"embedded"})"));
    EXPECT_EQ(first.command("vok_page_update_events", {{"channel", 5}}), std::string("null"));
    r.stage(3, "third");
    auto applied = first.command("vok_page_update_apply");
    ASSERT_TRUE(applied) << applied.error().chain();
    EXPECT_EQ(*applied, R"({"state":"applying","current":"embedded","version":"r-3"})");
    // The page is now the release's, at the namespace that names it.
    EXPECT_EQ(first.assets->release_revision(), "r-3");
    EXPECT_EQ(first.visits,
              (std::vector<std::string>{"vok://app/_vok/0.55.0/0.21.0/r-3/index.html"}));
    EXPECT_NE(first.index().find("<title>third</title>"), std::string::npos);
    EXPECT_NE(first.index().find("data-vok-assets=\"r-3\""), std::string::npos);
    // The built-in page confirms nothing; the release's page does.
    EXPECT_EQ(*first.command("vok_page_update_ready", {{"revision", "embedded"}}), *applied);
    EXPECT_EQ(first.command("vok_page_update_ready", {{"revision", "r-3"}}),
              std::string(R"({"state":"applied","current":"r-3"})"));
    EXPECT_EQ(first.channel->messages().back(), R"(5 {"state":"applied","current":"r-3"})");
    EXPECT_FALSE(fs::exists(r.config.dir / "pending"));
  }
  // The next start serves the saved release from its first page on.
  Start second(r.config);
  EXPECT_EQ(second.assets->release_revision(), "r-3");
  EXPECT_EQ(second.command("vok_page_update_status"),
            std::string(R"({"state":"idle","current":"r-3"})"));
  EXPECT_NE(second.index().find("<title>third</title>"), std::string::npos);
}

TEST(PageUpdateCommands, AnUnconfirmedReleaseIsRefusedAtTheNextStartAndTheOneBeforeServed) {
  Releases r;
  {
    Start first(r.config);
    r.stage(1, "first");
    ASSERT_TRUE(first.command("vok_page_update_apply"));
    ASSERT_TRUE(first.command("vok_page_update_ready", {{"revision", "r-1"}}));
    r.stage(2, "second");
    ASSERT_TRUE(first.command("vok_page_update_apply"));
    EXPECT_EQ(first.assets->release_revision(), "r-2");
    // The program ends before the page confirms it.
  }
  Start second(r.config);
  EXPECT_EQ(second.assets->release_revision(), "r-1");
  EXPECT_NE(second.index().find("<title>first</title>"), std::string::npos);
  EXPECT_TRUE(fs::exists(r.config.dir / "rejected-startup/manifest.json"));
  EXPECT_FALSE(fs::exists(r.config.dir / "pending"));
}

TEST(PageUpdateCommands, WithoutItsWindowAnApplyIsUndoneAtOnce) {
  Releases r;
  Start start(r.config, false);
  r.stage(1, "first");
  EXPECT_EQ(start.command("vok_page_update_apply"),
            std::string(R"({"state":"rolled_back","current":"embedded","failed":"r-1"})"));
  EXPECT_EQ(start.assets->release_revision(), "embedded");
  EXPECT_TRUE(fs::exists(r.config.dir / "rejected-r-1"));
  // Nothing staged: the apply's failure is its error text.
  auto again = start.command("vok_page_update_apply");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().chain().find("manifest.json"), std::string::npos)
      << again.error().chain();
  EXPECT_EQ(start.command("vok_page_update_status"),
            std::string(R"({"state":"failed","current":"embedded","kind":"verification"})"));
  // The revision is a text.
  EXPECT_FALSE(start.command("vok_page_update_ready", {{"revision", 7}}));
}

}  // namespace
