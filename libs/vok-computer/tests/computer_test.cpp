// The computer tool over a fake desktop: the catalog, the gates, the element and picture
// rules of the actions, and the text the model reads.
#include <gtest/gtest.h>

#include "fake_screen.hpp"
#include "tool_calls.hpp"
#include "vok_computer/computer.hpp"
#include "vok_core/json/value.hpp"
#include "vok_tools/blob_resolver.hpp"

namespace {

using namespace vok_computer;
using vok_computer_test::call;
using vok_computer_test::error_of;
using vok_computer_test::FakeScreen;
using Json = vok_core::json::Value;
using namespace std::chrono_literals;

struct Rig {
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
  std::shared_ptr<ComputerService> service =
      ComputerService::create(screen, {.holder_idle = 30'000ms, .quiet_needed = 1500ms});
  std::unique_ptr<Computer> tool(const std::string& owner) {
    auto c = std::make_unique<Computer>(owner, service);
    c->set_settle_scale(0);
    return c;
  }
};

TEST(ComputerCatalog, FourteenActionsInOrderOnlyWhileOn) {
  Rig rig;
  auto ada = rig.tool("ada");
  const auto all = ada->actions();
  ASSERT_EQ(all.size(), 14u);
  const std::vector<std::string> names = {
      "computer.apps",  "computer.active_window", "computer.look",   "computer.open",
      "computer.click", "computer.type",          "computer.keys",   "computer.menu",
      "computer.see",   "computer.point",         "computer.scroll", "computer.draft",
      "computer.send",  "computer.cancel"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(all[i].name, names[i]);
  EXPECT_EQ(all[0].input_schema->dump(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(all[1].input_schema->dump(), R"({"type":"object","properties":{}})");
  EXPECT_FALSE(all[0].grant.has_value());
  EXPECT_FALSE(all[0].once_a_turn);
  ASSERT_TRUE(all[4].grant.has_value());
  EXPECT_EQ(all[4].grant->grant_class(Json::object()), "computer");
  EXPECT_TRUE(all[4].once_a_turn);
  EXPECT_EQ(all[7].summary.size(), 143u);
  EXPECT_EQ((*all[10].input_schema)["properties"]["direction"].dump(),
            R"({"type":"string","enum":["up","down"]})");
  EXPECT_FALSE((*all[13].input_schema)["properties"]["recipient"].contains("description"));
  EXPECT_TRUE((*all[12].input_schema)["properties"]["recipient"].contains("description"));
  ASSERT_TRUE(rig.service->set_on(false));
  EXPECT_TRUE(ada->actions().empty());
  EXPECT_EQ(Computer("", rig.service, true).actions().size(), 14u);
  ASSERT_TRUE(rig.service->set_on(true));
  EXPECT_EQ(ada->actions().size(), 14u);
}

TEST(ComputerRun, GatesAnswerBeforeAnythingNative) {
  Rig rig;
  auto ada = rig.tool("ada");
  ASSERT_TRUE(rig.service->set_on(false));
  EXPECT_EQ(error_of(call(*ada, "computer.nothing", Json::object())),
            "tool error: the person turned the Computer off; stop using it and tell them what is "
            "left to do");
  ASSERT_TRUE(rig.service->set_on(true));
  const auto published = rig.service->watch_activity().borrow()->sequence;
  EXPECT_EQ(error_of(call(*ada, "computer.nothing", Json::object())),
            "unknown action: computer.nothing");
  for (Json app : {Json("   "), Json(5), Json(nullptr)}) {
    EXPECT_EQ(error_of(call(*ada, "computer.look", Json{{"app", app}})),
              "invalid input for `computer.look`: `app` names the app, as computer.apps lists it");
  }
  EXPECT_EQ(rig.service->watch_activity().borrow()->sequence, published);  // nothing published
  EXPECT_EQ(error_of(call(*ada, "computer.active_window", Json::object())),
            "invalid input for `computer.active_window`: there is no remembered app; open Compact "
            "chat from another app and try again");
  // computer.apps passes no gate: answered while another agent holds the computer.
  ASSERT_TRUE(rig.service->hold().lease("bob", vok_os::sync::CancelToken::never()));
  auto apps = call(*ada, "computer.apps", Json::object());
  ASSERT_TRUE(apps) << error_of(apps);
  EXPECT_EQ(
      apps->output->dump(),
      R"({"apps":[{"name":"gedit","pid":4242,"front":true},{"name":"Files","pid":4343,"front":false}]})");
  EXPECT_EQ(distill("computer.apps", *apps->output)->text, "open apps: gedit (in front), Files");
}

TEST(ComputerRun, LookClickAndTypeByNumberAndName) {
  Rig rig;
  auto ada = rig.tool("ada");
  auto looked = call(*ada, "computer.look", Json{{"app", " gedit "}});
  ASSERT_TRUE(looked) << error_of(looked);
  EXPECT_EQ((*looked->output)["elements"].size(), 3u);
  EXPECT_EQ(rig.service->hold().holder(), "ada");
  EXPECT_EQ(std::string(phase_name(rig.service->watch_activity().borrow()->phase)), "idle");
  EXPECT_EQ(distill("computer.look", *looked->output)->text,
            "gedit \u00b7 \"gedit window\" (3 lines, 3 elements)\n[1] button \"Save\"\n[2] text "
            "field \"Name\"\n[3] button \"Open\"\nText:\nSave\nName\nOpen\n");

  auto clicked = call(*ada, "computer.click",
                      Json{{"app", "gedit"}, {"ref", "[1]"}, {"name", "\u201csave\u201d"}});
  ASSERT_TRUE(clicked) << error_of(clicked);
  auto typed = call(*ada, "computer.type",
                    Json{{"app", "GEDIT"}, {"ref", 2}, {"name", "Name"}, {"text", " hi "}});
  ASSERT_TRUE(typed) << error_of(typed);
  EXPECT_EQ((*typed->output)["elements"][1]["value"], " hi ");
  auto right =
      call(*ada, "computer.click",
           Json{{"app", "gedit"}, {"ref", 3}, {"name", "Open"}, {"right", true}, {"double", true}});
  ASSERT_TRUE(right);
  const auto calls = rig.screen->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "click Save 0"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "type Name  hi "), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "click Open 2"), calls.end());

  struct Refusal {
    Json input;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {Json{{"app", "gedit"}, {"ref", 1}, {"name", "Sent"}},
       "invalid input for `computer.click`: element [1] in gedit is the button \u201cSave\u201d, "
       "not \u201cSent\u201d; look again if the window changed"},
      {Json{{"app", "gedit"}, {"ref", 9}, {"name", "x"}},
       "invalid input for `computer.click`: no element [9] in gedit; computer.look lists them"},
      {Json{{"app", "gedit"}, {"ref", 0}, {"name", "x"}},
       "invalid input for `computer.click`: no element [0] in gedit; computer.look lists them"},
      {Json{{"app", "Files"}, {"ref", 1}, {"name", "Save"}},
       "invalid input for `computer.click`: element numbers are from your last look, at gedit; "
       "look at Files first"},
      {Json{{"app", "gedit"}, {"ref", 7.0}, {"name", "Save"}},
       "invalid input for `computer.click`: `ref` is the number of an element from computer.look"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.input.dump());
    EXPECT_EQ(error_of(call(*ada, "computer.click", r.input)), r.text);
    EXPECT_EQ(std::string(phase_name(rig.service->watch_activity().borrow()->phase)), "failed");
  }
}

// The turn is cancelled while a step waits for access, for the holder or for the person to
// pause: the wait ends with nothing published after what it showed before it began (the step
// was only cancelled; it neither failed nor was refused).
TEST(ComputerRun, ACancelledWaitPublishesNothing) {
  enum class Wait { allowed, lease, person_quiet };
  struct Case {
    Wait wait;
    std::uint64_t shown_before;  // what the step publishes before the wait begins
    std::string_view last;       // the phase shown last
  };
  for (const auto& c : {Case{Wait::allowed, 1, "waiting_permission"}, Case{Wait::lease, 0, ""},
                        Case{Wait::person_quiet, 1, "waiting_person"}}) {
    SCOPED_TRACE(static_cast<int>(c.wait));
    Rig rig;
    auto ada = rig.tool("ada");
    const auto never = vok_os::sync::CancelToken::never();
    if (c.wait == Wait::allowed) rig.screen->access_help = "Turn on the accessibility bus";
    if (c.wait == Wait::lease) {
      ASSERT_TRUE(rig.service->hold().lease("bob", never));
    }
    if (c.wait == Wait::person_quiet) rig.screen->idle = 100ms;
    const auto sequence = [&]() -> std::uint64_t {
      const auto a = rig.service->watch_activity().borrow();
      return a ? a->sequence : 0;
    };
    const std::uint64_t published = sequence();
    const std::string shown = vok_computer_test::last_phase(*rig.service);

    vok_os::sync::CancelToken cancel;
    cancel.cancel();  // the turn's cancel holds when the wait looks at it
    static const vok_computer_test::NoBlobs blobs;
    const vok_tools::RunCtx ctx(blobs);
    const auto r = ada->run("computer.look", Json{{"app", "gedit"}}, ctx, cancel);
    EXPECT_NE(error_of(r).find("cancelled"), std::string::npos) << error_of(r);
    EXPECT_EQ(sequence(), published + c.shown_before);
    EXPECT_EQ(vok_computer_test::last_phase(*rig.service), c.last.empty() ? shown : c.last);
  }
}

TEST(ComputerRun, TakeBackEndsTheRunsAccess) {
  Rig rig;
  auto ada = rig.tool("ada");
  ASSERT_TRUE(call(*ada, "computer.look", Json{{"app", "gedit"}}));
  // The person takes the computer back while the click is on its way to the desktop.
  rig.screen->before_native = [&] { rig.service->hold().take_back(); };
  auto clicked = call(*ada, "computer.click", Json{{"app", "gedit"}, {"ref", 1}, {"name", "Save"}});
  rig.screen->before_native = nullptr;
  ASSERT_FALSE(clicked);
  EXPECT_EQ(error_of(clicked), "tool error: the Computer operation was canceled before dispatch");
  const auto calls = rig.screen->calls();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "click Save 0"), calls.end());
  // Every later call of Ada's tool is refused at the hold.
  EXPECT_EQ(error_of(call(*ada, "computer.look", Json{{"app", "gedit"}})),
            "tool error: the person took the computer back; stop using it and tell them what is "
            "left to do");
  EXPECT_EQ(std::string(phase_name(rig.service->watch_activity().borrow()->phase)), "refused");
}

TEST(ComputerRun, PicturesAndPoints) {
  Rig rig;
  auto ada = rig.tool("ada");
  EXPECT_EQ(error_of(call(*ada, "computer.point", Json{{"app", "gedit"}, {"x", 1}, {"y", 1}})),
            "invalid input for `computer.point`: take a picture of gedit first (computer.see)");
  auto seen = call(*ada, "computer.see", Json{{"app", "gedit"}});
  ASSERT_TRUE(seen) << error_of(seen);
  ASSERT_EQ(seen->pictures.size(), 1u);
  EXPECT_EQ(seen->output->dump(), R"({"app":"gedit","picture":{"width":800,"height":600}})");
  EXPECT_EQ(distill("computer.see", *seen->output)->text,
            "gedit: a picture of its window, 800 by 600 pixels (x from the left, y from the top); "
            "computer.point clicks a spot in it");
  EXPECT_EQ(error_of(call(*ada, "computer.point", Json{{"app", "gedit"}, {"x", 800.5}, {"y", 0}})),
            "invalid input for `computer.point`: (800.5, 0) is outside the picture (800 by 600)");
  EXPECT_EQ(error_of(call(*ada, "computer.point", Json{{"app", "gedit"}, {"x", "1"}, {"y", 0}})),
            "invalid input for `computer.point`: `x` and `y` are pixels in the picture");
  auto pointed = call(*ada, "computer.point", Json{{"app", "gedit"}, {"x", 800}, {"y", 600}});
  ASSERT_TRUE(pointed) << error_of(pointed);
  const auto calls = rig.screen->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "pointer 0 900 700"), calls.end());
}

TEST(ComputerRun, MenusAndScrolls) {
  Rig rig;
  auto ada = rig.tool("ada");
  auto bar = call(*ada, "computer.menu", Json{{"app", "gedit"}});
  ASSERT_TRUE(bar) << error_of(bar);
  EXPECT_EQ(bar->output->dump(),
            R"({"app":"gedit","menu":"","items":[{"name":"File","submenu":true}]})");
  EXPECT_EQ(distill("computer.menu", *bar->output)->text, "gedit menu bar:\n- File \u203a");
  EXPECT_EQ(error_of(call(*ada, "computer.scroll", Json{{"app", "gedit"}, {"direction", "Down"}})),
            "invalid input for `computer.scroll`: `direction` is up or down");
  ASSERT_TRUE(call(*ada, "computer.scroll",
                   Json{{"app", "gedit"}, {"direction", "down"}, {"pages", 25}, {"ref", "abc"}}));
  ASSERT_TRUE(
      call(*ada, "computer.scroll", Json{{"app", "gedit"}, {"direction", "up"}, {"pages", -3}}));
  const auto calls = rig.screen->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "scroll 10.000000"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "scroll -0.100000"), calls.end());
  EXPECT_EQ(error_of(call(*ada, "computer.keys", Json{{"app", "gedit"}, {"keys", 5}})),
            "invalid input for `computer.keys`: `keys` is a key or shortcut, e.g. cmd+s");
  ASSERT_TRUE(call(*ada, "computer.keys", Json{{"app", "gedit"}, {"keys", " ctrl+s "}}));
  const auto after = rig.screen->calls();
  EXPECT_NE(std::find(after.begin(), after.end(), "keys ctrl+s"), after.end());
}

TEST(ComputerInput, NumbersNamesAndApps) {
  struct Case {
    Json ref;
    std::optional<std::uint64_t> n;
  };
  const std::vector<Case> cases = {{7, 7},     {"7", 7}, {"[7]", 7}, {"[[12]]", 12},
                                   {"+7", 7},  {0, 0},   {7.0, {}},  {-7, {}},
                                   {" 7", {}}, {"", {}}, {"[]", {}}, {"seven", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref.dump());
    auto n = number("computer.click", Json{{"ref", c.ref}});
    EXPECT_EQ(n ? std::optional<std::uint64_t>(*n) : std::nullopt, c.n);
  }
  EXPECT_TRUE(same_name("\u201cSend\u201d", "send"));
  EXPECT_TRUE(same_name("", "  "));
  EXPECT_FALSE(same_name("Send", "Sent"));
  EXPECT_TRUE(same_app("Google Chrome", "chrome"));
  EXPECT_FALSE(same_app("Chrome", "Google Chrome"));
  EXPECT_FALSE(same_app("Chrome", " "));
  EXPECT_EQ(required_text("a", Json{{"text", "  hi "}}, "text").value(), "hi");
  EXPECT_EQ(required_text("a", Json{{"text", "  "}}, "text").error().message(),
            "invalid input for `a`: `text` cannot be empty");
}

TEST(ComputerLook, The150ShownKeepTheFocusedAndTheControls) {
  Look look;
  for (std::uint64_t i = 1; i <= 300; ++i) {
    Element e;
    e.ref = i;
    e.role = i % 2 == 0 ? "button" : "label";
    e.name = "e" + std::to_string(i);
    e.focused = i == 300;
    look.elements.push_back(e);
  }
  look.text = std::string(8001, 'x');
  const Json r = look_result(look);
  ASSERT_EQ(r["elements"].size(), 150u);
  EXPECT_EQ(r["elements"].back()["ref"], 300);
  EXPECT_EQ(r["elements"].front()["ref"], 2);
  EXPECT_TRUE(r["truncated"].get<bool>());
  EXPECT_EQ(r["text"].get<std::string>().size(), 8000u);
  EXPECT_EQ(r["lines"], 1);
  Look small;
  small.text = "a\nb\n";
  EXPECT_EQ(look_result(small)["lines"], 2);
  EXPECT_FALSE(look_result(small)["truncated"].get<bool>());
  small.text = "";
  EXPECT_EQ(look_result(small)["lines"], 0);
  EXPECT_TRUE(look_result(small)["window_identifier"].is_null());
}

TEST(ComputerDistill, MenuItemsAndLongLooks) {
  const Json menu{
      {"app", "gedit"},
      {"menu", "File"},
      {"items", Json::array({Json{
                    {"name", "Save"}, {"disabled", true}, {"submenu", true}, {"keys", "cmd+s"}}})}};
  EXPECT_EQ(distill("computer.menu", menu)->text,
            "gedit \u203a File:\n- Save \u203a (cmd+s) (not available)");
  Json look{{"app", "a"}, {"window", "w"}, {"lines", 1}, {"text", std::string(800, 't')}};
  look["elements"] = Json::array();
  for (int i = 1; i <= 41; ++i)
    look["elements"].push_back(Json{{"ref", i}, {"role", "button"}, {"name", "b"}});
  const std::string text = distill("computer.look", look)->text;
  EXPECT_NE(text.find("(more elements: get_evidence on this result, path \"elements\")"),
            std::string::npos);
  EXPECT_EQ(text.find("[41]"), std::string::npos);
  EXPECT_EQ(text.find("(the rest:"), std::string::npos);
  look["picture"] = Json{{"width", 2}};
  EXPECT_EQ(distill("computer.look", look)->text,
            "a: a picture of its window, 2 by null pixels (x from the left, y from the top); "
            "computer.point clicks a spot in it");
  EXPECT_FALSE(distill("computer.apps", Json{{"apps", 1}}));
  EXPECT_FALSE(distill("files.read", look));
}

}  // namespace
