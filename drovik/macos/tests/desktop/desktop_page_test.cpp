// Acting inside a page's own alert and dialog, on the test application's "Drovik Page" window
// (laid out as a browser shows a page: an alert and a dialog inside the document, which web
// content gives the roles alert and dialog): their controls belong to the page's window, so
// headed clicks and typing reach them, the view above them clips them (in a snapshot too, where
// the dialog's own frame clips nothing), and the window's button for the selected items serves
// a row inside the dialog. Each answer is checked against the application's own view ("page").
#include <regex>
#include <thread>

#include "drovik_core/context.hpp"
#include "drovik_core/tree/element_state.hpp"
#include "drovik_core/tree/node.hpp"
#include "drovik_macos/system/live.hpp"
#include "drovik_macos/system/observe.hpp"
#include "support.hpp"

namespace desktop_page_test {

using namespace drovik_test;
using drovik_core::ActionKind;
using drovik_core::ErrorCode;

class Page : public WithTestAppOf<Page> {
 public:
  static constexpr const char* kArgs[] = {"--page"};
  static constexpr std::size_t kWindows = 1;

 protected:
  static drovik_core::PlatformObject& platform() { return Desktop::get().platform(); }
  static drovik_core::WindowInfo window() { return app_->window("Drovik Page"); }

  static drovik_core::NativeHandle element(const std::string& role, const std::string& name) {
    const auto s = snapshot(window());
    const auto refs = refs_of(s, role, name);
    if (refs.empty()) throw std::runtime_error("no " + role + " named " + name);
    auto h = platform().resolve_element_strict(*refs.front(), deadline_ms(10'000));
    if (!h) throw std::runtime_error("resolve: " + h.error().message());
    return std::move(*h);
  }

  static drovik_core::Result<drovik_core::ActionResult> act(const drovik_core::NativeHandle& e,
                                                            drovik_core::Action action,
                                                            bool headed) {
    drovik_core::ActionRequest r;
    r.action = std::move(action);
    r.allow_focus_change = headed;
    r.allow_cursor_move = headed;
    return platform().execute_action(*e, r, deadline_ms(10'000));
  }

  static void focus_page() {
    auto focused = platform().focus_window(window(), deadline_ms(5000));
    ASSERT_TRUE(focused) << focused.error().message();
  }

  static std::string field(const std::string& key) {
    const std::string line = app_->answer("page");
    std::smatch m;
    const std::regex re(" " + key + "=([^ ]*)");
    return std::regex_search(line, m, re) ? m[1].str() : "<" + line + ">";
  }

  // The field once it reads `want`: synthesised input reaches the application through the X
  // server, so its own view may lag the engine's answer.
  static std::string settled(const std::string& key, const std::string& want) {
    std::string now;
    for (int i = 0; i < 100; ++i) {
      now = field(key);
      if (now == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return now;
  }

  static std::string details(const drovik_core::AdapterError& e) {
    return e.details() ? e.details()->dump() : "";
  }
};

// The page's window is the window of every control inside the page's dialog and alert: a
// headed click and headed typing there are delivered, and the point hits its target.
TEST_F(Page, HeadedInputReachesTheControlsOfAnInPageDialogAndAlert) {
  focus_page();
  const int before = std::stoi(field("accepts"));
  const auto accept = element("button", "Accept");
  auto live = platform().get_live_element(*accept, deadline_ms(3000));
  ASSERT_TRUE(live && live->bounds) << (live ? "no bounds" : live.error().message());
  auto hit = platform().hit_test(*accept, live->bounds->center(), deadline_ms(3000));
  ASSERT_TRUE(hit) << hit.error().message();
  EXPECT_EQ(hit->kind, drovik_core::HitTestResult::Kind::target);
  auto clicked = act(accept, drovik_core::Action::of(ActionKind::click), true);
  ASSERT_TRUE(clicked) << clicked.error().message() << " " << details(clicked.error());
  EXPECT_EQ(clicked->steps.front().label, "XTestClick");
  EXPECT_EQ(settled("accepts", std::to_string(before + 1)), std::to_string(before + 1));

  const auto dismiss = element("button", "Dismiss");
  auto dismissed = act(dismiss, drovik_core::Action::of(ActionKind::click), true);
  ASSERT_TRUE(dismissed) << dismissed.error().message() << " " << details(dismissed.error());
  EXPECT_EQ(dismissed->steps.front().label, "XTestClick");

  const auto email = element("textfield", "Email");
  auto typed = act(email, drovik_core::Action::with_text(ActionKind::type, "ada"), true);
  ASSERT_TRUE(typed) << typed.error().message() << " " << details(typed.error());
  EXPECT_EQ(typed->steps.back().label, "XTestText");
  EXPECT_EQ(settled("email", "ada"), "ada");
}

// The view above the page clips what lies inside the page's dialog: the part of the tall
// "Decline" button below the view's bottom is not where it can be seen or hit.
TEST_F(Page, TheViewAboveAnInPageDialogClipsItsControls) {
  const auto decline = element("button", "Decline");
  const auto view = element("scrollarea", "Page view");
  auto d = Desktop::get().connections();
  auto own = drovik_macos::live::bounds(d, object(decline), deadline_ms(3000));
  auto pane = drovik_macos::live::bounds(d, object(view), deadline_ms(3000));
  ASSERT_TRUE(own && *own && pane && *pane);
  const drovik_core::Rect b = **own, v = **pane;
  // The layout this case stands on: the button starts inside the view and ends below it.
  ASSERT_LT(b.y, v.y + v.height) << b.y << " " << v.y << " " << v.height;
  ASSERT_GT(b.y + b.height, v.y + v.height) << b.y << " " << b.height;
  auto clipped = drovik_macos::live::clipped_bounds(d, object(decline), deadline_ms(3000));
  ASSERT_TRUE(clipped) << clipped.error().message();
  ASSERT_TRUE(*clipped);
  EXPECT_EQ((*clipped)->y, b.y);
  EXPECT_LE((*clipped)->y + (*clipped)->height, v.y + v.height);
  auto viewport = drovik_macos::observe::ancestor_viewport(d, object(decline), deadline_ms(3000));
  ASSERT_TRUE(viewport) << viewport.error().message();
  ASSERT_TRUE(*viewport);
  EXPECT_LE((*viewport)->y + (*viewport)->height, v.y + v.height);
  auto below =
      platform().hit_test(*decline, {b.x + b.width / 2, b.y + b.height - 2}, deadline_ms(3000));
  ASSERT_TRUE(below) << below.error().message();
  EXPECT_EQ(below->kind, drovik_core::HitTestResult::Kind::unknown);
}

// A snapshot tells what shows of a control inside the page's dialog by the view and the window
// above the page, not by the dialog's own frame: "Later", laid over the dialog beside its right
// edge, is in view; "Preferences", laid below the dialog and the view, is not.
TEST_F(Page, ASnapshotJudgesTheControlsOfAnInPageDialogByTheViewAboveIt) {
  const auto s = snapshot(window());
  const auto node = [&](const std::string& role, const std::string& name) {
    const drovik_core::AccessibilityNode* found = nullptr;
    const auto walk = [&](const auto& self, const drovik_core::AccessibilityNode& n) -> void {
      if (n.role == role && n.name == name) found = &n;
      for (const auto& c : n.children) self(self, c);
    };
    walk(walk, s.tree);
    if (!found) throw std::runtime_error("no " + role + " named " + name);
    if (!found->bounds) throw std::runtime_error("no bounds of " + name);
    return found;
  };
  const drovik_core::Rect frame = *node("dialog", "Cookies")->bounds;
  const drovik_core::Rect pane = *node("scrollarea", "Page view")->bounds;
  const struct {
    const char* name;
    bool offscreen;
  } cases[] = {{"Later", false}, {"Preferences", true}};
  for (const auto& c : cases) {
    const auto* button = node("button", c.name);
    const drovik_core::Rect b = *button->bounds;
    if (c.offscreen) {
      // The layout this case stands on: the control lies below the view.
      ASSERT_GE(b.y, pane.y + pane.height) << c.name << " " << b.y;
    } else {
      // The control lies inside the view, beside the dialog's frame.
      ASSERT_GE(b.x, frame.x + frame.width) << c.name << " " << b.x;
      ASSERT_LE(b.x + b.width, pane.x + pane.width) << c.name << " " << b.x;
      ASSERT_GE(b.y, pane.y) << c.name << " " << b.y;
      ASSERT_LE(b.y + b.height, pane.y + pane.height) << c.name << " " << b.y;
    }
    EXPECT_EQ(drovik_core::has_state(button->states, "offscreen"), c.offscreen) << c.name;
  }
}

// A row inside the page's dialog has no menu of its own: the right click selects it and opens
// the window's menu for the selected items, whose button lies outside the dialog.
TEST_F(Page, ARightClickOnARowOfAnInPageDialogOpensTheWindowsSelectedItemsMenu) {
  const auto w = window();
  const auto budget = element("row", "Budget");
  auto r = act(budget, drovik_core::Action::of(ActionKind::right_click), false);
  ASSERT_TRUE(r) << r.error().message() << " " << details(r.error());
  std::vector<std::string> labels;
  for (const auto& s : r->steps) labels.push_back(s.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"show_menu", "select_then_show_menu",
                                              "selected_items_menu"}));
  EXPECT_EQ(r->steps.back().verified, std::optional<bool>(true));
  EXPECT_EQ(field("files"), "Budget");
  const drovik_core::ProcessIdentity target{w.pid, *w.process_instance};
  ASSERT_EQ(std::system("xdotool key Escape"), 0);
  EXPECT_TRUE(platform().wait_for_menu(target, false, deadline_ms(3000)));
}

}  // namespace desktop_page_test
