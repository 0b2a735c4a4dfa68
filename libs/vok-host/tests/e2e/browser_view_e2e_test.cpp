// The person's browser view of a chat through the router, on the real browser with the
// fixture site: it opens a page, takes its picture, types and clicks in it as the person does,
// and another chat's view is a page of its own; without the browser tool there is none.
#include <gtest/gtest.h>

#include "fixture_site.hpp"
#include "host_fixture.hpp"
#include "vok_browser/service.hpp"
#include "vok_net/base64.hpp"

namespace vok_host::testing {
namespace {

// A browser paired with a code: the view is operated from it as from the desktop page.
const vok_server::HostCaller kPaired{.via = vok_server::HostCaller::Via::server,
                                     .scope = vok_server::CallerScope::device,
                                     .owner = "web:paired",
                                     .device = "Desk \u203a Browser",
                                     .origin = {}};

struct BrowserHost {
  vok_test::TempDir dir;
  vok_browser::testing::FixtureSite site;
  std::shared_ptr<vok_browser::BrowserService> service =
      vok_browser::BrowserService::create(vok_browser::testing::FixtureSite::options(dir.path()));
  HostFixture fx{
      {}, {}, [this](vok_interact::interaction::App& app, const std::filesystem::path&) {
        app.builder = std::move(*app.builder).features({.browser = {.on = true, .given = service}});
      }};

  Json view_of(const Json& location) {
    return Json{{"location", location}, {"kind", "browser"}, {"id", "view"}};
  }
  Result<Value> op(const Json& ref, std::string_view kind, Json input = Json::object(),
                   const vok_server::HostCaller& caller = kOwner) {
    return call_host(*fx.host, "resource",
                     Json{{"ref", ref}, {"operation", Json{{"kind", kind}, {"input", input}}}},
                     caller);
  }
};

TEST(BrowserView, TheChatsViewOpensAPageThePersonTypesAndClicksIn) {
  BrowserHost b;
  const Json location = (*call_host(*b.fx.host, "summary"))["location"];
  const Json view = b.view_of(location);
  ASSERT_TRUE(b.op(view, "browser_open", {{"url", b.site.url("/form")}}));
  ASSERT_TRUE(b.op(view, "browser_resize", {{"width", 800}, {"height", 600}}));
  const auto shot = b.op(view, "browser_snapshot", {{"width", 800}, {"height", 600}});
  ASSERT_TRUE(shot) << shot.error().chain();
  EXPECT_EQ((*shot)["title"], "Form");
  EXPECT_EQ((*shot)["width"], 800);
  EXPECT_EQ(vok_net::base64_decode((*shot)["image"].get<std::string>())->substr(0, 3),
            "\xFF\xD8\xFF");

  auto page =
      b.service->page("person:" + location["session"].get<std::string>(), vok_browser::Kind::fresh)
          .value();
  const Json box = page.eval(
                           "(() => { const r = document.getElementById('go')"
                           ".getBoundingClientRect(); return [r.left + r.width / 2, r.top + "
                           "r.height / 2]; })()")
                       .value();
  ASSERT_TRUE(page.eval("document.getElementById('who').select(); true").has_value());
  // A paired client types and clicks in the same view, and sees what it did.
  ASSERT_TRUE(b.op(view, "browser_text", {{"text", "Grace"}}, kPaired));
  for (const char* event : {"mouseMoved", "mousePressed", "mouseReleased"})
    ASSERT_TRUE(b.op(view, "browser_pointer",
                     {{"event", event}, {"x", box[0]}, {"y", box[1]}, {"button", "left"}},
                     kPaired));
  EXPECT_EQ(page.eval("document.getElementById('out').textContent").value(), "Hello Grace");
  const auto seen = b.op(view, "browser_snapshot", {{"width", 800}, {"height", 600}}, kPaired);
  ASSERT_TRUE(seen) << seen.error().chain();
  EXPECT_EQ((*seen)["title"], "Form");
  ASSERT_TRUE(b.op(view, "browser_key", {{"event", "keyDown"}, {"key", "Tab"}, {"code", "Tab"}}));
  ASSERT_TRUE(b.op(view, "browser_wheel", {{"x", 10}, {"y", 10}, {"dy", 100}}));

  // Another chat's view is its own page: it shows nothing of this one.
  ASSERT_TRUE(call_host(*b.fx.host, "new_session"));
  const Json other = (*call_host(*b.fx.host, "summary"))["location"];
  ASSERT_NE(other["session"], location["session"]);
  const auto elsewhere = b.op(b.view_of(other), "browser_snapshot");
  if (elsewhere) {
    EXPECT_NE((*elsewhere)["title"], "Form");
  }
  ASSERT_TRUE(b.op(view, "browser_close"));
}

TEST(BrowserView, WithoutTheBrowserToolThereIsNoView) {
  HostFixture fx{{}};
  const Json location = (*call_host(*fx.host, "summary"))["location"];
  // For the desktop page and a paired client alike, every kind.
  for (const auto& caller : {kOwner, kPaired})
    for (const char* kind :
         {"browser_open", "browser_snapshot", "browser_navigate", "browser_resize",
          "browser_pointer", "browser_key", "browser_text", "browser_wheel", "browser_back",
          "browser_reload", "browser_stop", "browser_close"}) {
      const auto r =
          call_host(*fx.host, "resource",
                    Json{{"ref", {{"location", location}, {"kind", "browser"}, {"id", "view"}}},
                         {"operation", Json{{"kind", kind}, {"input", Json::object()}}}},
                    caller);
      ASSERT_FALSE(r) << kind;
      EXPECT_EQ(r.error().message(), "Chromium is not available on that computer")
          << kind << " " << caller.owner;
    }
}

}  // namespace
}  // namespace vok_host::testing
