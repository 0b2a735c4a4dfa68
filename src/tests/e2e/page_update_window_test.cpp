// The page's own signed updates in the window under Xvfb, against an HTTPS release-server
// stand-in on loopback: the program's real page asks for a check, a signed release is
// downloaded, verified and staged, the page's Apply swaps it in and the window reloads into it,
// and the release's page confirms itself ("Interface update applied"). After a restart the saved
// release is the first page. A broken release applied next never confirms: the previous one is
// restored ("The previous interface was restored"); one left unconfirmed when the program ends
// is refused at the next start.
//
// The test runs the program again under `xvfb-run -a dbus-run-session` (window_display.hpp;
// the run knows itself by its environment and never starts another), and is skipped, with the
// reason, where no display can be made.
#ifdef VOK_WINDOW

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <variant>

#include "../../update/tests/update_fixture.hpp"
#include "../fake_host.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_desktop/assets/assets.hpp"
#include "vok_desktop/shell/page_updates.hpp"
#include "vok_desktop/window/shell.hpp"
#include "window_display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vok_desktop::assets::Assets;
using vok_desktop::shell::PageUpdateService;
using vok_desktop::window::Shell;
using vok_desktop::window::WindowOptions;
namespace codec = vok_core::json;
namespace testing_ = vok_update::testing;

// The built-in page's own file, as a release carries it.
std::string built_in(const Assets& assets, std::string_view path) {
  auto file = assets.vok_file(path);
  if (!file) return {};
  return std::visit([](const auto& bytes) { return std::string(bytes); }, *file);
}

// The release source: each release's manifest signed with the publisher's key.
struct Publisher {
  testing_::TestCertificate cert;
  testing_::ReleaseServer server{cert};
  testing_::TestKey key;

  void publish(std::uint64_t sequence, std::vector<testing_::TarPart> files) {
    const auto archive = testing_::tar(files);
    const auto path = fmt::format("/r{}.tar", sequence);
    auto manifest = testing_::manifest_for(files, sequence, fmt::format("r-{}", sequence), archive,
                                           server.url(path));
    manifest["vok_native"] = "0.55.0";
    manifest["app_native"] = "0.21.0";
    manifest["asset_contract"] = 1;
    const auto bytes = manifest.dump();
    server.put(path, archive);
    server.put("/manifest.json", bytes);
    server.put("/latest.json", nlohmann::json{{"manifest", server.url("/manifest.json")},
                                              {"signature", key.sign(bytes)}}
                                   .dump());
  }
};

// The own page is loaded (the window starts on a blank one).
constexpr const char* kPageLoaded =
    "location.protocol === 'vok:' && document.readyState === 'complete'";

class PageUpdateWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = vok_desktop_test::ensure_display()) GTEST_SKIP() << *missing;
    if (!gtk_init_check(nullptr, nullptr))
      GTEST_SKIP() << "no display could be made: GTK cannot open the display";
    vok_desktop_test::say_display_works();
    config_ = testing_::config_in(dir_ / "page-updates", publisher_.key);
    config_.latest_url = publisher_.server.url("/latest.json");
    config_.ca_file = publisher_.cert.cert.string();
    config_.vok_native = "0.55.0";
    config_.app_native = "0.21.0";
    config_.asset_contract = 1;
  }

  // One start of the program as the window's run entry makes it: the saved release chosen
  // before the main window opens, the service's commands in the bridge, the window attached.
  void start(std::chrono::milliseconds confirm) {
    shell_.reset();
    Assets::Options options;
    options.title = "VOK";
    options.asset_version = "0.21.0";
    assets_ = std::make_shared<Assets>(std::move(options));
    service_ = PageUpdateService::start(
        {.config = config_, .timings = {.confirm = confirm}, .first_check = std::nullopt}, assets_);
    WindowOptions window;
    vok_desktop::shell::use_page_updates(window.services, service_);
    auto shell = Shell::create(host_->served(), assets_, std::move(window));
    ASSERT_TRUE(shell.has_value()) << shell.error().chain();
    shell_ = std::move(*shell);
    service_->attach_window([visit = shell_->visitor()](
                                const std::string& address) -> vok_desktop::DesktopResult<void> {
      auto went = visit(address);
      if (!went) return std::unexpected(vok_desktop::DesktopError(went.error().message()));
      return {};
    });
  }

  // A release of the page: the built-in page's start-up files, with `app` as its module
  // script (the built-in one unless given).
  std::vector<testing_::TarPart> release(std::optional<std::string> app = std::nullopt) {
    return {{"web/index.html", built_in(*assets_, "index.html")},
            {"web/js/app.js", app.value_or(built_in(*assets_, "js/app.js"))},
            {"web/js/transport.js", built_in(*assets_, "js/transport.js")},
            {"consumer/reduzuv.js", "// the application's script\n"}};
  }

  std::string eval(const std::string& script) {
    auto value = shell_->pages().evaluate(script, 10s);
    return value ? *value : std::string("<error: ") + value.error().chain() + ">";
  }
  bool wait_for(const std::string& condition, std::chrono::milliseconds limit = 30s) {
    return shell_->run_until_for_testing([&] { return eval(condition) == "true"; }, limit);
  }
  // The release the page in the window runs, by its root element.
  std::string served() { return eval("document.documentElement.dataset.vokAssets ?? null"); }
  // Sends a page-update command from the page and gives its outcome as the page reads it.
  std::string command(const std::string& cmd) {
    eval("window.outcome = undefined; window.webkit.messageHandlers.vok.postMessage(" +
         codec::dump(codec::dump(codec::Value{{"cmd", cmd}, {"args", codec::Value::object()}})) +
         ").then(r => { window.outcome = String(r); }, e => { window.outcome = 'error: ' + "
         "e.message; }); true");
    EXPECT_TRUE(wait_for("window.outcome !== undefined"));
    auto text = codec::parse(eval("window.outcome"));
    return text && text->is_string() ? text->get<std::string>() : std::string("<no outcome>");
  }
  // Whether the page tells `notice` in its toasts (they go by themselves after a while).
  bool told(const std::string& notice) {
    return wait_for("(document.getElementById('toasts')?.innerText ?? '').includes(" +
                    codec::dump(notice) + ")");
  }

  Publisher publisher_;
  vok_test::TempDir dir_;
  vok_update::Config config_;
  std::shared_ptr<vok_desktop_test::FakeHost> host_ =
      std::make_shared<vok_desktop_test::FakeHost>(64);
  std::shared_ptr<Assets> assets_;
  std::shared_ptr<PageUpdateService> service_;
  std::unique_ptr<Shell> shell_;
};

TEST_F(PageUpdateWindowTest, ASignedReleaseIsAppliedConfirmedKeptAndABrokenOneUndone) {
  // The built-in page, confirmed as such: nothing was awaited.
  start(60s);
  ASSERT_TRUE(wait_for(kPageLoaded));
  EXPECT_EQ(served(), "\"embedded\"");

  // The page asks for a check: the signed release is downloaded, verified and staged.
  publisher_.publish(1, release());
  EXPECT_EQ(command("vok_page_update_check"),
            R"({"state":"ready","current":"embedded","version":"r-1"})");
  EXPECT_TRUE(fs::exists(config_.dir / "staged/web/js/app.js"));
  // The page offers it; its Apply swaps it in and the window reloads into the release, whose
  // page confirms it.
  ASSERT_TRUE(wait_for("document.querySelector('.page-update-apply') !== null"))
      << eval("document.body.innerText");
  eval("document.querySelector('.page-update-apply').click(); true");
  ASSERT_TRUE(wait_for("document.documentElement.dataset.vokAssets === 'r-1'"));
  EXPECT_EQ(eval("location.href"), "\"vok://app/_vok/0.55.0/0.21.0/r-1/index.html\"");
  EXPECT_TRUE(told("Interface update applied")) << eval("document.body.innerText");
  EXPECT_EQ(command("vok_page_update_status"), R"({"state":"applied","current":"r-1"})");
  EXPECT_FALSE(fs::exists(config_.dir / "pending"));

  // A restart: the saved release is the first page.
  start(3s);
  ASSERT_TRUE(wait_for(kPageLoaded));
  EXPECT_EQ(served(), "\"r-1\"");
  EXPECT_EQ(eval("location.href"), "\"vok://app/_vok/0.55.0/0.21.0/r-1/index.html\"");

  // A release whose page cannot start never confirms: the one before comes back.
  publisher_.publish(2, release("throw new Error('this page does not start');\n"));
  EXPECT_EQ(command("vok_page_update_check"),
            R"({"state":"ready","current":"r-1","version":"r-2"})");
  ASSERT_TRUE(wait_for("document.querySelector('.page-update-apply') !== null"));
  eval("document.querySelector('.page-update-apply').click(); true");
  ASSERT_TRUE(
      wait_for("location.href.includes('/r-1/') && document.readyState === 'complete' "
               "&& document.getElementById('toasts') !== null"))
      << eval("location.href");
  EXPECT_TRUE(told("The previous interface was restored")) << eval("document.body.innerText");
  EXPECT_EQ(served(), "\"r-1\"");
  EXPECT_TRUE(fs::exists(config_.dir / "rejected-r-2/web/js/app.js"));
  EXPECT_EQ(command("vok_page_update_status"),
            R"({"state":"rolled_back","current":"r-1","failed":"r-2"})");
}

TEST_F(PageUpdateWindowTest, AReleaseLeftUnconfirmedAtExitIsRefusedAtTheNextStart) {
  // No undo while this run lasts: the program ends first.
  start(std::chrono::hours(1));
  ASSERT_TRUE(wait_for(kPageLoaded));
  publisher_.publish(1, release());
  ASSERT_EQ(command("vok_page_update_check"),
            R"({"state":"ready","current":"embedded","version":"r-1"})");
  ASSERT_TRUE(wait_for("document.querySelector('.page-update-apply') !== null"));
  eval("document.querySelector('.page-update-apply').click(); true");
  ASSERT_TRUE(wait_for("document.documentElement.dataset.vokAssets === 'r-1'"));
  ASSERT_TRUE(told("Interface update applied"));

  // The next release is applied, its page cannot start, and the program ends before anything
  // confirms it.
  publisher_.publish(2, release("throw new Error('this page does not start');\n"));
  ASSERT_EQ(command("vok_page_update_check"),
            R"({"state":"ready","current":"r-1","version":"r-2"})");
  ASSERT_TRUE(wait_for("document.querySelector('.page-update-apply') !== null"));
  eval("document.querySelector('.page-update-apply').click(); true");
  ASSERT_TRUE(wait_for("location.href.includes('/r-2/') && document.readyState === 'complete'"));
  EXPECT_EQ(vok_test::read_file(config_.dir / "pending"), "r-2\n");
  shell_.reset();

  start(60s);
  ASSERT_TRUE(wait_for(kPageLoaded));
  EXPECT_EQ(served(), "\"r-1\"");
  EXPECT_TRUE(fs::exists(config_.dir / "rejected-startup/web/js/app.js"));
  EXPECT_FALSE(fs::exists(config_.dir / "pending"));
}

}  // namespace

#endif  // VOK_WINDOW
