// The person's view with the real browser: opening any http or https address, snapshots,
// input events, popups taking over the view, the end of a view's page when the browser
// starts again, closing, and a view's calls sent together while its browser starts.
#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "browser_support.hpp"
#include "fixture_site.hpp"
#include "vok_browser/service.hpp"
#include "vok_browser/surface.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_net/base64.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_browser {
namespace {

using namespace std::chrono_literals;

std::string jpeg_start(const std::string& image) {
  const auto jpeg = vok_net::base64_decode(image);
  return jpeg ? jpeg->substr(0, 3) : std::string();
}

class View : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vok_test::TempDir();
    site_ = new testing::FixtureSite();
    service_ = BrowserService::create(testing::FixtureSite::options(dir_->path()));
  }
  static void TearDownTestSuite() {
    service_.reset();
    delete site_;
    delete dir_;
  }

  static inline vok_test::TempDir* dir_ = nullptr;
  static inline testing::FixtureSite* site_ = nullptr;
  static inline std::shared_ptr<BrowserService> service_;
};

TEST_F(View, OpensAnyWebAddressAndRefusesOthersWithoutTouchingThePage) {
  Surface view = service_->surface("1");
  EXPECT_EQ(view.owner(), "person:1");
  EXPECT_EQ(view.open("ftp://example.com/").error(),
            BrowserError(BrowserError::Kind::invalid, "the Browser opens http and https pages"));
  EXPECT_EQ(view.open("example.com").error().message(),
            "the Browser needs an http or https address");
  EXPECT_EQ(view.key("char", "a", "KeyA", 0).error().message(), "unknown key event");
  EXPECT_EQ(view.pointer("mouseWheel", 1, 1, "left", 1).error().message(), "unknown pointer event");
  // This computer too: the person's view is not held to the agents' rule.
  const std::string local = "HTTP://localhost:" + std::to_string(site_->port()) + "/form";
  ASSERT_TRUE(view.open(local).has_value());
  auto shot = view.snapshot(100, 5000);
  ASSERT_TRUE(shot.has_value()) << shot.error().message();
  EXPECT_EQ(shot->url, "http://localhost:" + std::to_string(site_->port()) + "/form");
  EXPECT_EQ(shot->title, "Form");
  EXPECT_FALSE(shot->loading);
  EXPECT_EQ(shot->width, 320u);
  EXPECT_EQ(shot->height, 1200u);
  const auto jpeg = vok_net::base64_decode(shot->image);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->substr(0, 3), "\xFF\xD8\xFF");
  const Json written = shot->to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"image", "media_type", "url", "title", "loading",
                                            "width", "height"}));
  ASSERT_TRUE(view.close().has_value());
  ASSERT_TRUE(view.close().has_value());
}

TEST_F(View, TypingAndPointingDriveThePage) {
  Surface view = service_->surface("2");
  ASSERT_TRUE(view.open(site_->url("/form")).has_value());
  ASSERT_TRUE(view.resize(800, 600, 1.0).has_value());
  auto page = service_->page("person:2", Kind::fresh).value();
  // Where the Greet button is, to point at it like the person would.
  const Json box =
      page.eval(
              "(() => { const r = document.getElementById('go').getBoundingClientRect();"
              " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
          .value();
  ASSERT_TRUE(page.eval("document.getElementById('who').focus(); "
                        "document.getElementById('who').select(); true")
                  .has_value());
  ASSERT_TRUE(view.text("Grace").has_value());
  ASSERT_TRUE(view.key("keyDown", "Tab", "Tab", 0).has_value());
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"})
    ASSERT_TRUE(
        view.pointer(type, box[0].get<double>(), box[1].get<double>(), "left", 0).has_value());
  EXPECT_EQ(page.eval("document.getElementById('out').textContent").value(), "Hello Grace");
  EXPECT_EQ(view.pointer("mouseMoved", 1, 1, "sideways", 1).error().message(),
            "Input.dispatchMouseEvent: Invalid mouse button");
  ASSERT_TRUE(view.wheel(10, 10, 0, 100).has_value());
  // Stop first: during a reload's switch of documents the browser has no page to stop.
  auto stopped = view.stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  ASSERT_TRUE(view.reload().has_value());
  ASSERT_TRUE(view.close().has_value());
}

// What the page receives of the person's keys and view size: the virtual key code of the
// named keys (0 for any other), a typed character only with the key down of Enter or Tab,
// and the size and scale held to their bounds.
TEST_F(View, KeysCarryTheirCodesAndResizingKeepsToItsBounds) {
  Surface view = service_->surface("5");
  ASSERT_TRUE(view.open(site_->url("/")).has_value());
  auto page = service_->page("person:5", Kind::fresh).value();
  ASSERT_TRUE(page.eval("window.__keys = [];"
                        " for (const t of ['keydown', 'keypress', 'keyup'])"
                        "   document.addEventListener(t, e => __keys.push("
                        "     [e.type, e.key, e.keyCode, e.code, e.shiftKey]));"
                        " document.activeElement.blur(); true")
                  .has_value());
  ASSERT_TRUE(view.key("keyDown", "Enter", "Enter", 0).has_value());
  ASSERT_TRUE(view.key("keyUp", "Enter", "Enter", 0).has_value());
  ASSERT_TRUE(view.key("keyDown", "a", "KeyA", 8).has_value());
  ASSERT_TRUE(view.key("keyUp", "a", "KeyA", 8).has_value());
  ASSERT_TRUE(view.key("rawKeyDown", "Escape", "Escape", 0).has_value());
  EXPECT_EQ(page.eval("JSON.stringify(__keys)").value(),
            R"([["keydown","Enter",13,"Enter",false],["keypress","Enter",13,"Enter",false],)"
            R"(["keyup","Enter",13,"Enter",false],["keydown","a",0,"KeyA",true],)"
            R"(["keyup","a",0,"KeyA",true],["keydown","Escape",27,"Escape",false]])");
  ASSERT_TRUE(view.resize(100, 5000, 3.5).has_value());
  EXPECT_EQ(page.eval("[innerWidth, innerHeight, devicePixelRatio]").value(),
            vok_core::json::parse("[320,1200,2]").value());
  ASSERT_TRUE(view.resize(4000, 10, 0.5).has_value());
  EXPECT_EQ(page.eval("[innerWidth, innerHeight, devicePixelRatio]").value(),
            vok_core::json::parse("[1920,240,1]").value());
  ASSERT_TRUE(view.close().has_value());
}

TEST_F(View, APopupTakesOverTheView) {
  Surface view = service_->surface("3");
  ASSERT_TRUE(view.open(site_->url("/popup")).has_value());
  auto opener = service_->page("person:3", Kind::fresh).value();
  // A real click, as the person's: a popup needs a user's gesture.
  const Json box =
      opener
          .eval(
              "(() => { const r = document.querySelector('button').getBoundingClientRect();"
              " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
          .value();
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"})
    ASSERT_TRUE(
        view.pointer(type, box[0].get<double>(), box[1].get<double>(), "left", 1).has_value());
  // The popup's announcement comes by itself; snapshots pick it up once it is there.
  std::optional<SurfaceSnapshot> shot;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto taken = view.snapshot(800, 600);
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    if (taken->title == "Home") {
      shot = std::move(*taken);
      break;
    }
  }
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ(shot->url, site_->url("/"));
  EXPECT_NE(service_->page("person:3", Kind::fresh).value().target, opener.target);
  ASSERT_TRUE(view.close().has_value());
}

TEST_F(View, AViewWhoseBrowserStartedAgainAsksToBeOpenedAgain) {
  Surface view = service_->surface("4");
  ASSERT_TRUE(view.open(site_->url("/")).has_value());
  const pid_t pid = *service_->running(Kind::fresh)->pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(testing::exits_within(pid, 10s));
  ASSERT_TRUE(service_->page("agent:other", Kind::fresh).has_value());  // starts it again
  EXPECT_EQ(
      view.snapshot(800, 600).error(),
      BrowserError(BrowserError::Kind::ended, "the browser page ended; open its address again"));
  EXPECT_EQ(view.back().error().message(), "the browser page ended; open its address again");
  ASSERT_TRUE(view.open(site_->url("/form")).has_value());
  EXPECT_EQ(view.snapshot(800, 600).value().title, "Form");
  ASSERT_TRUE(view.close().has_value());
  (void)service_->release("agent:other");
}

// A picture and an open of a new view sent together: the picture used to reach the view's
// new page in the middle of its first navigation, and the browser never answered it. The
// first round also starts the browser.
TEST(ViewTurns, APictureSentWithTheFirstOpenAnswers) {
  testing::FixtureSite site;
  vok_test::TempDir dir;
  auto service = BrowserService::create(testing::FixtureSite::options(dir.path()));
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    Surface view = service->surface(std::to_string(round));
    auto shot = std::async(std::launch::async, [&] { return view.snapshot(800, 600); });
    if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(round));
    const auto opened = view.open(site.url("/form"));
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    const auto picture = shot.get();
    ASSERT_TRUE(picture.has_value()) << picture.error().message();
    EXPECT_EQ(jpeg_start(picture->image), "\xFF\xD8\xFF");
    EXPECT_EQ(view.snapshot(800, 600).value().title, "Form");
    ASSERT_TRUE(view.close().has_value());
    // Past the start, a lost answer is seen in 5 s instead of 30.
    if (round == 0) service->running(Kind::fresh)->set_call_limit(5s);
  }
}

}  // namespace
}  // namespace vok_browser
