// The browser tool with the real browser on the fixture site: opening, reading the
// numbered elements, typing, clicking, going back, the picture, a hostile page that numbers
// its own elements, the local-address rule before and after a page loads, a browser killed
// between two calls, and the per-agent registry. One service serves the file's cases.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "browser_support.hpp"
#include "fixture_site.hpp"
#include "vok_browser/browser.hpp"
#include "vok_browser/browsers.hpp"
#include "vok_browser/reading.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/log.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/blob_resolver.hpp"

namespace vok_browser {
namespace {

// Browser actions read no blobs.
class NoBlobs final : public vok_tools::BlobResolver {
 public:
  // Every id resolves to nothing here, and `read` reports the id as not found, so an action that
  // did ask for a blob would get an error carrying that id instead of made-up data.
  std::optional<std::filesystem::path> path(std::string_view) const override { return {}; }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(vok_tools::AdapterError::ArtifactNotFound{std::string(id)});
  }
};

using namespace std::chrono_literals;
using vok_tools::ActionOutput;

// The cases share one service, one site and so the same running browsers, and are kept apart by
// `owner_`. Counters on the site run on from case to case, so a case that checks one takes its
// value first and compares against that.
class Tool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vok_test::TempDir();
    site_ = new testing::FixtureSite();
    service_ = BrowserService::create(testing::FixtureSite::options(dir_->path() / "browser"));
  }
  // The service goes first: its options point into `dir_` and its pages load from `site_`, so both
  // have to outlast the suite's hold on it.
  static void TearDownTestSuite() {
    service_.reset();
    delete site_;
    delete dir_;
  }
  void TearDown() override { (void)service_->release(owner_); }

  // A new `Browser` is built for every call, so whatever one call leaves for the next (the open
  // page, the element numbers) has to live in `service_` under `owner_`. The input has to be valid
  // JSON, since the parse result is unwrapped unchecked. `ctx` gets no workspace, so these calls
  // belong to no project.
  vok_tools::Result<ActionOutput> run(std::string_view action, std::string_view input) {
    Browser tool(owner_, service_);
    vok_tools::RunCtx ctx(blobs_);
    return tool.run(action, vok_core::json::parse(input).value(), ctx,
                    vok_os::sync::CancelToken::never());
  }
  // The address is pasted into the JSON text as it is, so `path` must hold no quote or backslash.
  // A failed open is recorded without ending the case, and the caller then gets an empty `Json`.
  Json open(const std::string& path) {
    auto out = run("browser.open", R"({"url":")" + site_->url(path) + R"("})");
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return out ? *out->output : Json();
  }
  // The pointer leads into `page`, so the page must outlive it. The first element of that name
  // wins; when there is none the case is marked failed and the result is null.
  static const Json* element(const Json& page, std::string_view name) {
    for (const Json& e : page["elements"])
      if (e["name"] == name) return &e;
    ADD_FAILURE() << "no element " << name;
    return nullptr;
  }

  // The signed-in browser's pages that `opener` opened, by target id, with their addresses.
  static std::map<std::string, std::string> popups_of(const std::string& opener) {
    std::map<std::string, std::string> out;
    auto all = service_->running(Kind::signed_in)->call("Target.getTargets", Json::object());
    EXPECT_TRUE(all.has_value());
    if (!all) return out;
    // The target list covers the whole browser, other owners' pages included, so the opener's id
    // picks out the right windows. `openerId` is missing on a target that no page opened, hence
    // the empty default.
    for (const auto& info : (*all)["targetInfos"])
      if (info["type"] == "page" && info.value("openerId", "") == opener)
        out.emplace(info["targetId"].get<std::string>(), info["url"].get<std::string>());
    return out;
  }
  // Asks again, one DevTools round trip after the other, until `done` holds; false when it
  // still does not after 10 s.
  template <class Done>
  static bool comes_to(Done done) {
    // The condition is tried before the clock is read, so it runs at least once, and a success
    // that arrives late still counts. Nothing sleeps in the loop: `done` sets the pace with its
    // own round trip.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done())
      if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  }

  static inline vok_test::TempDir* dir_ = nullptr;
  static inline testing::FixtureSite* site_ = nullptr;
  static inline std::shared_ptr<BrowserService> service_;
  // Named after the running case, for example "agent:TypeClickBackAndSubmit", so no two cases of
  // this suite share pages. The initializer can ask for the current test because gtest sets it
  // before it constructs the fixture.
  std::string owner_ =
      "agent:" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  NoBlobs blobs_;
};

TEST_F(Tool, OpenListsTheVisibleElementsWithoutSecrets) {
  const Json page = open("/form");
  EXPECT_EQ(page["url"], site_->url("/form"));
  EXPECT_EQ(page["title"], "Form");
  EXPECT_EQ(page["signed_in"], false);
  // Comparing the dumped text also pins the key order and which keys are present: the button has
  // no `value`, and `checked` comes with the checkbox. A filled secret shows as four dots and an
  // empty one as "", so the agent can tell whether it is filled without seeing it.
  EXPECT_EQ(vok_core::json::dump(page["elements"]),
            R"([{"ref":1,"role":"textbox","name":"Your name","value":"x"},)"
            R"({"ref":2,"role":"textbox","name":"Secret","value":"••••"},)"
            R"({"ref":3,"role":"textbox","name":"Empty secret","value":""},)"
            R"({"ref":4,"role":"button","name":"Greet"},)"
            R"({"ref":5,"role":"checkbox","name":"Agree","checked":true},)"
            R"({"ref":6,"role":"textbox","name":"Search","value":""}])");
  // The search covers the whole result, not just the elements, so the secret may not slip out
  // through the page text either.
  EXPECT_EQ(vok_core::json::dump(page).find("hunter2"), std::string::npos);
  const auto listed = reading::distill("browser.open", page);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(
      listed->first.starts_with("\"Form\" " + site_->url("/form") +
                                " (1 lines, 6 elements)\n[1] textbox \"Your name\" = \"x\""))
      << listed->first;
}

TEST_F(Tool, TypeClickBackAndSubmit) {
  open("/form");
  // The field starts with "x", and the check below expects "Bob", not "xBob": typing replaces what
  // was there.
  auto typed = run("browser.type", R"({"ref":1,"text":"Bob"})");
  ASSERT_TRUE(typed.has_value()) << typed.error().message();
  EXPECT_EQ((*element(typed->output, "Your name"))["value"], "Bob");
  // The number is accepted as the bracketed string "[4]" too, the way the distilled listing prints
  // it, not just as a JSON number.
  auto clicked = run("browser.click", R"({"ref":"[4]"})");
  ASSERT_TRUE(clicked.has_value()) << clicked.error().message();
  EXPECT_NE((*clicked->output)["text"].get<std::string>().find("Hello Bob"), std::string::npos);
  // Numbers stay with their elements across reads.
  EXPECT_EQ((*element(clicked->output, "Greet"))["ref"], 4);
  EXPECT_EQ(run("browser.click", R"({"ref":99})").error().message(),
            "tool error: no element [99] on this page; browser.read lists them");

  // With `submit` the result describes the page the form led to, so the title is already "Done"
  // and no separate read is needed.
  auto searched = run("browser.type", R"({"ref":6,"text":"cats","submit":true})");
  ASSERT_TRUE(searched.has_value()) << searched.error().message();
  EXPECT_EQ((*searched->output)["title"], "Done");
  EXPECT_NE((*searched->output)["text"].get<std::string>().find("Searched cats"),
            std::string::npos);
  auto back = run("browser.back", "{}");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ((*back->output)["title"], "Form");
  // A new document numbers from 1 again.
  EXPECT_EQ((*back->output)["elements"][0]["ref"], 1);
}

TEST_F(Tool, AHostilePageCannotChooseWhatANumberClicks) {
  const Json page = open("/preset");
  ASSERT_EQ(page["elements"].size(), 2u);
  EXPECT_EQ(page["elements"][0]["name"], "Target");
  EXPECT_EQ(page["elements"][0]["ref"], 1);
  EXPECT_EQ(page["elements"][1]["ref"], 2);
  // The page comes with numbers of its own, so a click that trusted them could land on another
  // element. The title "right" shows that 1 reached the element listed as 1.
  auto clicked = run("browser.click", R"({"ref":1})");
  ASSERT_TRUE(clicked.has_value()) << clicked.error().message();
  EXPECT_EQ((*clicked->output)["title"], "right");
}

TEST_F(Tool, ThePictureIsAJpegOfTheVisibleArea) {
  open("/");
  auto shot = run("browser.screenshot", "{}");
  ASSERT_TRUE(shot.has_value()) << shot.error().message();
  // The JSON part holds just the address and title; the image travels separately in `pictures`.
  EXPECT_EQ(vok_core::json::dump(shot->output),
            R"({"url":")" + site_->url("/") + R"(","title":"Home"})");
  ASSERT_EQ(shot->pictures.size(), 1u);
  EXPECT_EQ(shot->pictures[0].media_type, "image/jpeg");
  const std::string& jpeg = *shot->pictures[0].data;
  ASSERT_GT(jpeg.size(), 4u);
  // A JPEG starts with FF D8 FF and ends with the end-of-image marker FF D9, so checking both ends
  // also catches a picture that was cut short.
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
}

TEST_F(Tool, LocalAndPrivateAddressesAreRefusedBeforeAndAfterLoading) {
  const std::string general =
      ". This browser opens public pages only. To show the person any address, show it in their "
      "browser view instead (it opens any address).";
  struct Case {
    std::string url;
    std::string error;
  };
  // Four ways to be turned down before loading: a local name, a private address written as a
  // number, a public-looking name judged by where it leads, and a name that does not resolve. The
  // last carries the resolver's own message in place of "refused", followed by the same advice.
  const Case cases[] = {
      {"http://localhost:" + std::to_string(site_->port()) + "/",
       "tool error: refused: localhost is this machine or a private network" + general},
      {"http://10.0.0.1/",
       "tool error: refused: 10.0.0.1 is this machine or a private network" + general},
      {"http://rebind.example/",
       "tool error: refused: rebind.example is this machine or a private network" + general},
      {"http://nohost.invalid/", "tool error: nohost.invalid: Name or service not known" + general},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run("browser.open", R"({"url":")" + c.url + R"("})").error().message(), c.error)
        << c.url;
  // A public page that sends the browser to this computer is blanked and refused.
  EXPECT_EQ(run("browser.open", R"({"url":")" + site_->url("/private") + R"("})").error().message(),
            "tool error: refused: localhost is this machine or a private network" + general);
  // The refusal came after the browser had already been sent on, so the page itself is read again:
  // it has to be blank, or the next read would hand the agent the local content.
  auto after = run("browser.read", "{}");
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ((*after->output)["url"], "about:blank");
}

// The browser reaches the web only through the owner's address filter, which looks each
// name up once and connects to what it checked: neither a name that answers differently
// the second time nor a page's own requests reach this computer.
TEST_F(Tool, NeitherARebindingNameNorSubresourcesReachThisComputer) {
  const int before = site_->secret_hits;
  // The open itself succeeds, because the name passes the tool's check. The refusal comes from the
  // address filter when the browser connects, and so turns up as the text of the loaded page.
  auto rebound =
      run("browser.open", R"({"url":")" + site_->url("/secret", "rebind.test") + R"("})");
  ASSERT_TRUE(rebound.has_value()) << rebound.error().message();
  EXPECT_EQ((*rebound->output)["text"],
            "refused: rebind.test is this machine or a private network");
  auto page = run("browser.open", R"({"url":")" + site_->url("/subres") + R"("})");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  // The counter means something only after the page has finished its own requests, which it
  // signals through its title. Checked earlier, it could look unchanged just because nothing had
  // been sent yet.
  while ((*run("browser.read", "{}")->output)["title"] != "fetched") {
  }
  EXPECT_EQ(site_->secret_hits, before);
  // The same address straight from the site's own name is served: the filter passes it.
  EXPECT_EQ(open("/secret")["title"], "Secret");
  // The counter does move when the page is really served, so the unchanged count above is not the
  // sign of a dead counter.
  EXPECT_EQ(site_->secret_hits, before + 1);
}

// A page on this computer that the agent's own project serves opens, in the fresh browser
// only, on the served port only; the summary of browser.open says so.
TEST(ToolLocalPages, AProjectsOwnServedPortOpens) {
  // This case has a service of its own because `serve_local_pages` changes what the service
  // allows, while the suite's cases expect localhost to be refused. The locals are destroyed in
  // reverse order, so the service lets go before the site and the folder disappear.
  vok_test::TempDir dir;
  testing::FixtureSite site;
  auto service = BrowserService::create(testing::FixtureSite::options(dir.path() / "browser"));
  const auto project = dir.path() / "project";
  const auto port = static_cast<std::uint16_t>(site.port());
  // The callback answers with the ports that a given folder serves: one port for `project`, an
  // empty list for any other folder, which permits nothing.
  ASSERT_TRUE(service->serve_local_pages([project, port](const std::filesystem::path& folder) {
    return folder == project ? std::vector<std::uint16_t>{port} : std::vector<std::uint16_t>{};
  }));
  Browser tool("agent:local", service);
  EXPECT_TRUE(tool.actions()[0].summary.ends_with("serves (process.start)"));
  NoBlobs blobs;
  // The workspace in the context is what ties a call to a project, so passing another one here
  // changes the answer for the same tool and the same address.
  const auto run = [&](std::optional<std::filesystem::path> workspace, const std::string& url) {
    vok_tools::RunCtx ctx(blobs);
    ctx.workspace = std::move(workspace);
    return tool.run("browser.open", Json{{"url", url}}, ctx, vok_os::sync::CancelToken::never());
  };
  // Written without a scheme on purpose: `localhost:<port>/form` has to be read as a host and
  // port, not as an address whose scheme is "localhost".
  const std::string local = "localhost:" + std::to_string(port) + "/form";
  auto opened = run(project, local);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ((*opened->output)["title"], "Form");
  const std::string refused =
      "tool error: refused: localhost is this machine or a private network. This browser opens "
      "public pages, and pages on this computer that a process of this project serves itself "
      "(`process.start`). To show the person any address, show it in their browser view instead "
      "(it opens any address).";
  // Each refusal changes one thing from the call that worked: no workspace, another folder, then
  // the right project with port 1, which it does not serve.
  EXPECT_EQ(run(std::nullopt, local).error().message(), refused);
  EXPECT_EQ(run(dir.path() / "other", local).error().message(), refused);
  EXPECT_EQ(run(project, "localhost:1/").error().message(), refused);
}

// The signed-in page goes where it is sent, as the fresh one does: a link or a redirect to
// another public site, and a window it opens there, are followed; only this computer is
// refused.
TEST_F(Tool, TheSignedInPageGoesWhereItIsSent) {
  auto home = run("browser.open", R"({"url":")" + site_->url("/") + R"(","signed_in":true})");
  ASSERT_TRUE(home.has_value()) << home.error().message();
  EXPECT_EQ((*home->output)["signed_in"], true);
  const int before = site_->other_hits;
  auto away = run("browser.click", R"({"ref":2})");
  ASSERT_TRUE(away.has_value()) << away.error().message();
  EXPECT_EQ((*away->output)["url"], site_->url("/", "other.test"));
  EXPECT_EQ((*away->output)["signed_in"], true);
  // The hit count shows that the other site was really asked for the page, beyond the address the
  // browser reports.
  EXPECT_GT(site_->other_hits.load(), before);
  auto redirected =
      run("browser.open", R"({"url":")" + site_->url("/away") + R"(","signed_in":true})");
  ASSERT_TRUE(redirected.has_value()) << redirected.error().message();
  EXPECT_EQ((*redirected->output)["url"], site_->url("/", "other.test"));

  auto opened =
      run("browser.open", R"({"url":")" + site_->url("/popups") + R"(","signed_in":true})");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  const std::string opener = service_->page(owner_, Kind::signed_in).value().target;
  const Json* button = element(opened->output, "Away");
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(run("browser.click", vok_core::json::dump(Json{{"ref", (*button)["ref"]}})));
  std::map<std::string, std::string> windows;
  // Both the count and the address are awaited, since a new window can be listed before it has
  // reached its address. `windows` keeps the last answer for the failure message and for the
  // closing below.
  EXPECT_TRUE(comes_to([&] {
    windows = popups_of(opener);
    return windows.size() == 1 && windows.begin()->second == site_->url("/?open", "other.test");
  })) << "windows: "
      << windows.size();
  auto chrome = service_->running(Kind::signed_in);
  // The signed-in browser is shared by the suite, so the windows opened here are closed by target
  // id instead of being left for later cases. The result is ignored because this is just tidying
  // up.
  for (const auto& [target, url] : windows)
    (void)chrome->call("Target.closeTarget", Json{{"targetId", target}});

  EXPECT_EQ(
      run("browser.open", R"({"url":"http://localhost:1/","signed_in":true})").error().message(),
      "tool error: refused: localhost is this machine or a private network. The signed-in "
      "browser opens public pages only; open this page without `signed_in`.");
}

TEST_F(Tool, TheNextCallAfterABrowserWasKilledStartsItAgain) {
  open("/");
  const pid_t pid = *service_->running(Kind::fresh)->pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The process must be gone before the next call; otherwise that call might still find the old
  // browser and the case would not test a new start.
  ASSERT_TRUE(testing::exits_within(pid, 10s));
  auto read = run("browser.read", "{}");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The restart brings back a working page but not its old address: the read succeeds on a blank
  // page, and the agent has to open the address again.
  EXPECT_EQ((*read->output)["url"], "about:blank");
  EXPECT_NE(*service_->running(Kind::fresh)->pid(), pid);
  EXPECT_EQ(open("/")["title"], "Home");
}

// A click and a typed text act on the agent's page as the windows lie: a window the page
// opened stays in front of it.
TEST_F(Tool, ClickAndTypeLeaveAWindowThePageOpenedInFront) {
  const Json page = open("/popup");
  const Json* button = element(page, "Open popup");
  ASSERT_NE(button, nullptr);
  auto clicked = run("browser.click", vok_core::json::dump(Json{{"ref", (*button)["ref"]}}));
  ASSERT_TRUE(clicked.has_value()) << clicked.error().message();
  const Page opener = service_->page(owner_, Kind::fresh).value();
  // The page is asked directly through the service, so the question involves no tool action that
  // could itself change the window order. A failed answer becomes "?", which matches neither state
  // and fails the comparison.
  const auto visibility = [&] {
    auto seen = opener.eval("document.visibilityState");
    return seen && seen->is_string() ? seen->get<std::string>() : std::string("?");
  };
  // The popup has to cover the opener first; if the page were visible already, the checks below
  // would prove nothing.
  ASSERT_EQ(visibility(), "hidden");
  // Number 99 does not exist, so both actions get as far as looking for the element on the page
  // and stop there. The page must remain hidden even so, which shows that reaching for it does not
  // bring it to the front.
  for (const char* action : {"browser.click", "browser.type"}) {
    EXPECT_EQ(run(action, R"({"ref":99,"text":"x"})").error().message(),
              "tool error: no element [99] on this page; browser.read lists them")
        << action;
    EXPECT_EQ(visibility(), "hidden") << action;
  }
}

TEST_F(Tool, InputsAreCheckedBeforeAnyPageIsTouched) {
  EXPECT_EQ(run("browser.fly", "{}").error().message(), "unknown action: browser.fly");
  EXPECT_EQ(run("browser.open", R"({"url":"ftp://x.test/"})").error().message(),
            "invalid input for `browser.open`: only http and https pages can be opened");
  // A negative number is turned down as invalid input, while a well-formed number that is not on
  // the page, such as 99, gives a "tool error" after the page was consulted.
  EXPECT_EQ(run("browser.type", R"({"ref":-1,"text":"x"})").error().message(),
            "invalid input for `browser.type`: `ref` is the number of an element in the page's "
            "list");
}

TEST_F(Tool, TheRegistryHandsOutToolsThatShareTheOwnersPages) {
  Browsers browsers(service_);
  const vok_runtime::agent::Owner owner{.id = owner_, .provider = nullptr};
  // Two separate tools for the same owner: what the first opens, the second must read, so the page
  // belongs to the owner and not to the tool.
  auto first = browsers.for_owner(owner), second = browsers.for_owner(owner);
  EXPECT_EQ(browsers.listing()->name(), "browser");
  EXPECT_EQ(browsers.acquisition(), nullptr);
  vok_tools::RunCtx ctx(blobs_);
  auto opened = first->run("browser.open", Json{{"url", site_->url("/")}}, ctx,
                           vok_os::sync::CancelToken::never());
  ASSERT_TRUE(opened.has_value());
  auto read = second->run("browser.read", Json::object(), ctx, vok_os::sync::CancelToken::never());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read->output)["title"], "Home");
  EXPECT_TRUE(browsers.distiller()("browser.read", read->output).has_value());
  // The capture starts before both releases, so it would catch anything they log. The second owner
  // never had a page, and releasing it has to be as quiet as releasing one that did.
  vok_os::log::Capture log;
  browsers.release(owner, vok_os::sync::CancelToken::never());
  browsers.release({.id = "agent:never", .provider = nullptr}, vok_os::sync::CancelToken::never());
  EXPECT_TRUE(log.events().empty());
  auto after = second->run("browser.read", Json::object(), ctx, vok_os::sync::CancelToken::never());
  EXPECT_EQ((*after->output)["url"], "about:blank");  // released: a new blank page
}

}  // namespace
}  // namespace vok_browser
