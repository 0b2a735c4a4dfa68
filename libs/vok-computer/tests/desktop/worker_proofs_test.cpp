// What the native worker proves before its input reaches the desktop: keys go only to the
// window the agent opened, and only while it has the focus; typing goes only into the focused
// field of that window; a text replacement proves the selection and reads the field back; a
// pointer event goes only to the observed window, where it was, in front; opening another
// window ends the observation. And a look still works after many distinct elements were seen.
// The application's own "state" line is the oracle.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "drovik_macos/atspi/retained.hpp"
#include "worker_fixture.hpp"

namespace {

using namespace vok_computer;
using namespace worker_fixture;
using namespace std::chrono_literals;

using Proofs = ActWindow;

std::string text_of(const Answer<void>& r) {
  return r ? std::string("<success>") : vok_computer::text_of(r.error());
}

// Moves the test application's window of `title` by (dx, dy) points.
void move_window(const std::string& title, drovik_test::TestApp& app, double dx, double dy) {
  const auto window = app.window(title);
  ASSERT_TRUE(window.bounds);
  drovik_core::WindowOp op{
      drovik_core::WindowOp::Move{window.bounds->x + dx, window.bounds->y + dy}};
  auto moved =
      drovik_test::Desktop::get().platform().window_op(window, op, drovik_test::deadline_ms(5000));
  ASSERT_TRUE(moved) << moved.error().message();
}

TEST_F(Proofs, KeysGoOnlyToTheOpenedWindowWhileItHasTheFocus) {
  const int saves = std::stoi(field("saves"));
  EXPECT_EQ(text_of(screen_->keys("ctrl+s")),
            "Open the target app before sending keys [delivery=NotDelivered]");
  ASSERT_TRUE(screen_->open(kApp));
  EXPECT_EQ(text_of(screen_->keys_in_window("ctrl+s", "w-1")),
            "The approved input window differs from the proved message window "
            "[delivery=NotDelivered]");
  // Another window of the app has the focus now: the key is not sent anywhere.
  focus("Drovik List");
  const std::string refused = text_of(screen_->keys("ctrl+s"));
  EXPECT_TRUE(refused.starts_with("The named window's exact focus could not be confirmed"))
      << refused;
  EXPECT_TRUE(refused.ends_with("[delivery=NotDelivered]")) << refused;
  EXPECT_EQ(std::stoi(field("saves")), saves);
  focus("Drovik Act");
  const auto window = app_->window("Drovik Act");
  ASSERT_TRUE(screen_->keys_in_window("ctrl+s", window.id));
  EXPECT_EQ(std::stoi(field("saves")), saves + 1);
}

// While another holds the interaction lease, no key is sent: the worker waits for it until its
// deadline (8 seconds) and gives up.
TEST_F(Proofs, KeysWaitForTheInteractionLease) {
  ASSERT_TRUE(screen_->open(kApp));
  const int saves = std::stoi(field("saves"));
  {
    auto held = platform().acquire_interaction_lease(drovik_test::deadline_ms(5000));
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(text_of(screen_->keys("ctrl+s")),
              "Operation exceeded its deadline [delivery=Unknown]");
  }
  EXPECT_EQ(std::stoi(field("saves")), saves);
  ASSERT_TRUE(screen_->keys("ctrl+s"));
  EXPECT_EQ(std::stoi(field("saves")), saves + 1);
}

TEST_F(Proofs, TypingGoesIntoTheFocusedFieldOfTheOpenedWindow) {
  EXPECT_EQ(text_of(screen_->type_text("x")),
            "Take a fresh look and focus a native field before typing [delivery=NotDelivered]");
  auto look = screen_->look(kApp);
  ASSERT_TRUE(look) << look.error();
  const std::uint64_t name = ref_of(*look, "text field", "Name");
  ASSERT_NE(name, 0u);
  // An action on a field makes it the focused field.
  ASSERT_TRUE(screen_->act(*look->controls[name - 1], ReplaceText{"ab"}));
  EXPECT_EQ(text_of(screen_->type_text("c")),
            "Open the approved app before typing [delivery=NotDelivered]");
  ASSERT_TRUE(screen_->open(kApp));
  const auto typed = screen_->type_text("c");
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(field("name"), "abc");

  // A field of another window of the app, acted on after the open.
  focus("Drovik Form");
  auto form = screen_->look(kApp);
  ASSERT_TRUE(form) << form.error();
  ASSERT_EQ(form->title, "Drovik Form");
  const auto other = std::ranges::find_if(
      form->elements, [](const Element& e) { return e.role == "text field" && !e.value; });
  ASSERT_NE(other, form->elements.end());
  ASSERT_TRUE(screen_->act(*form->controls[other->ref - 1], ReplaceText{"zz"}));
  EXPECT_EQ(text_of(screen_->type_text("d")),
            "The focused field does not belong to the approved input window "
            "[delivery=NotDelivered]");
  EXPECT_EQ(field("name"), "abc");
}

TEST_F(Proofs, AReplacementProvesTheSelectionAndReadsTheFieldBack) {
  auto look = screen_->look(kApp);
  ASSERT_TRUE(look) << look.error();
  const std::uint64_t code = ref_of(*look, "text field", "Code");
  const std::uint64_t bold = ref_of(*look, "checkbox", "Bold");
  ASSERT_NE(code, 0u);
  ASSERT_NE(bold, 0u);
  ASSERT_TRUE(screen_->act(*look->controls[code - 1], ReplaceText{"xy"}));
  EXPECT_EQ(field("code"), "xy");
  // The field keeps 4 characters: the third step, typing, is not verified, after two that
  // were done.
  const std::string cut = text_of(screen_->act(*look->controls[code - 1], ReplaceText{"abcdef"}));
  EXPECT_TRUE(
      cut.starts_with("Native sequence stopped after 2 completed steps "
                      "[sequence_delivery=DeliveredUnverified]: "))
      << cut;
  EXPECT_EQ(field("code"), "abcd");
  ASSERT_TRUE(screen_->act(*look->controls[code - 1], ReplaceText{""}));
  EXPECT_EQ(field("code"), "");
  // A check box has a value but no text to select: nothing is typed into it.
  const std::string bold_before = field("bold");
  EXPECT_EQ(text_of(screen_->act(*look->controls[bold - 1], ReplaceText{"1"})),
            "Select-all could not be proved on the bound field "
            "[sequence_delivery=DeliveredUnverified]; text was not inserted");
  EXPECT_EQ(field("bold"), bold_before);
}

TEST_F(Proofs, ATripleClickPressesThreeTimes) {
  auto look = screen_->look(kApp);
  ASSERT_TRUE(look) << look.error();
  const std::uint64_t count = ref_of(*look, "button", "Count");
  ASSERT_NE(count, 0u);
  const int before = std::stoi(field("clicks"));
  const auto clicked = screen_->act(*look->controls[count - 1], ClickKind::triple);
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_EQ(std::stoi(field("clicks")), before + 3);
}

// A click at a point presses as its kind says: twice for a double click, three times for a
// triple one (each one event with its click count).
TEST_F(Proofs, APointerClickPressesAsManyTimesAsItsKindSays) {
  auto look = screen_->look(kApp);
  ASSERT_TRUE(look) << look.error();
  const Element* count = element(*look, "Count");
  ASSERT_TRUE(count && count->frame);
  const double cx = count->frame->x + count->frame->w / 2;
  const double cy = count->frame->y + count->frame->h / 2;
  for (const auto& [kind, presses] : {std::pair{ClickKind::twice, 2}, {ClickKind::triple, 3}}) {
    const int before = std::stoi(field("clicks"));
    const auto clicked = screen_->pointer(kind, cx, cy);
    ASSERT_TRUE(clicked) << clicked.error();
    EXPECT_EQ(std::stoi(field("clicks")), before + presses);
  }
}

// The tool points at the Count button in its picture: the click goes out while the window is
// where the picture saw it, and is refused once it moved by a point (which the tool's own
// two-point tolerance lets through).
TEST_F(Proofs, APointOfAPictureIsClickedOnlyWhereThePictureSawTheWindow) {
  auto look = screen_->look(kApp);
  ASSERT_TRUE(look) << look.error();
  const Element* count = element(*look, "Count");
  ASSERT_TRUE(count && count->frame);
  auto ada = tool();
  auto seen = call(*ada, "computer.see", Json{{"app", kApp}});
  ASSERT_TRUE(seen) << seen.error().message();
  const double width = (*seen->output)["picture"]["width"].get<double>();
  const double height = (*seen->output)["picture"]["height"].get<double>();
  EXPECT_EQ(std::max(width, height), 1280);  // the window's picture fills the tool's limit
  auto frame = screen_->window_frame(kApp);
  ASSERT_TRUE(frame) << frame.error();
  const double x = (count->frame->x + count->frame->w / 2 - frame->x) * width / frame->w;
  const double y = (count->frame->y + count->frame->h / 2 - frame->y) * height / frame->h;

  const int before = std::stoi(field("clicks"));
  auto clicked = call(*ada, "computer.point", Json{{"app", kApp}, {"x", x}, {"y", y}});
  ASSERT_TRUE(clicked) << clicked.error().message();
  EXPECT_EQ(std::stoi(field("clicks")), before + 1);

  move_window("Drovik Act", *app_, 1, 0);
  auto refused = call(*ada, "computer.point", Json{{"app", kApp}, {"x", x}, {"y", y}});
  move_window("Drovik Act", *app_, -1, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(vok_computer::text_of(refused.error()),
            "Window moved since observation [delivery=NotDelivered]");
  EXPECT_EQ(std::stoi(field("clicks")), before + 1);
}

TEST_F(Proofs, APointerEventNeedsTheObservedWindowInFront) {
  const Frame everywhere{0, 0, 1280, 1024};
  EXPECT_EQ(text_of(screen_->pointer(ClickKind::single, 10, 10)),
            "Take a fresh native observation before pointer input");
  EXPECT_EQ(text_of(screen_->scroll(everywhere, 1)),
            "Take a fresh native observation before pointer input");
  for (const double amount : {100.5, -101.0, std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(text_of(screen_->scroll(everywhere, amount)), "Scroll amount is invalid") << amount;

  auto look = screen_->look(kApp);
  ASSERT_TRUE(look) << look.error();
  const Element* count = element(*look, "Count");
  ASSERT_TRUE(count && count->frame);
  const double cx = count->frame->x + count->frame->w / 2;
  const double cy = count->frame->y + count->frame->h / 2;
  auto shot = screen_->capture(kApp, 1280);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(text_of(screen_->pointer(ClickKind::single, shot->frame.x - 1, cy)),
            "Point is outside the observed window [delivery=NotDelivered]");
  EXPECT_EQ(text_of(screen_->pointer(ClickKind::single, shot->frame.x + shot->frame.w, cy)),
            "Point is outside the observed window [delivery=NotDelivered]");

  const int before = std::stoi(field("clicks"));
  focus("Drovik List");
  EXPECT_EQ(text_of(screen_->pointer(ClickKind::single, cx, cy)),
            "Observed window no longer has focus [delivery=NotDelivered]");
  // Opening the app now chooses the window in front, another than the one observed: the
  // observation ends.
  ASSERT_TRUE(screen_->open(kApp));
  EXPECT_EQ(text_of(screen_->pointer(ClickKind::single, cx, cy)),
            "Take a fresh native observation before pointer input");
  EXPECT_EQ(std::stoi(field("clicks")), before);
}

// Every look sees rows it never saw before ("renew" makes them anew). With room for a few
// looks' worth of native objects, the looks go on because each lets go of the objects no
// element of a held look needs.
TEST_F(Proofs, ALookStillWorksAfterManyDistinctElements) {
  struct Capacity {
    explicit Capacity(std::size_t n) {
      drovik_macos::atspi::RetainedStore::set_capacity_for_testing(n);
    }
    ~Capacity() { drovik_macos::atspi::RetainedStore::set_capacity_for_testing(0); }
  } capacity(400);
  auto ada = tool();
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    app_->command("renew");
    auto looked = call(*ada, "computer.look", Json{{"app", kApp}});
    ASSERT_TRUE(looked) << looked.error().message();
  }
}

TEST_F(Proofs, RecoveryLooksNameTheElementsOfTheRecordedIdentities) {
  auto plain = screen_->look(kApp);
  ASSERT_TRUE(plain) << plain.error();
  const Element* count = element(*plain, "Count");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->identifier, "count-button");  // the zero-width space is no part of it

  const std::string recorded = "count\u200b-button";
  auto looks = screen_->recovery_looks(kApp, "", recorded, "");
  ASSERT_TRUE(looks) << looks.error();
  EXPECT_EQ(looks->size(), 4u);
  const auto act =
      std::ranges::find_if(*looks, [](const Look& l) { return l.title == "Drovik Act"; });
  ASSERT_NE(act, looks->end());
  const Element* recovered = element(*act, "Count");
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->identifier, recorded);

  EXPECT_TRUE(screen_->recovery_looks(kApp, "", "", "")) << "an empty identity matches nothing";
  auto twins = screen_->recovery_looks(kApp, "", "", "twin");
  ASSERT_FALSE(twins);
  EXPECT_EQ(vok_computer::text_of(twins.error()),
            "Legacy message identity is incomplete or ambiguous");

  // An app that is not running has no windows to recover from: the inventory says so.
  auto absent = screen_->recovery_looks("No Such Program", "", "", "");
  ASSERT_FALSE(absent);
  EXPECT_EQ(vok_computer::text_of(absent.error()),
            "No running application matches 'No Such Program' [delivery=NotDelivered]");
}

}  // namespace

namespace {

// One look that would keep more native objects of its own than the worker's limit is refused,
// and what it captured is let go: the next look of a smaller window works. The worker here has
// a small limit, so a window of a few hundred rows crosses it well within the look's time.
TEST_F(Proofs, ALookOfTooManyNewElementsIsRefusedAndLetsThemGo) {
  vok_test::TempDir folder;
  auto worker = vok_computer::desktop::Reduzuv::start(folder.path(), 400);
  auto big = drovik_test::TestApp::launch({"--act", "--rows", "300"}, 4);
  auto focused = platform().focus_window(big->window("Drovik Act"), drovik_test::deadline_ms(5000));
  ASSERT_TRUE(focused) << focused.error().message();
  auto refused = worker->look(kApp);
  ASSERT_FALSE(refused);
  EXPECT_EQ(vok_computer::text_of(refused.error()),
            "Native retained-object observation limit exceeded");
  big.reset();
  focus("Drovik Act");
  auto look = worker->look(kApp);
  ASSERT_TRUE(look) << look.error();
  EXPECT_EQ(look->title, "Drovik Act");
}

}  // namespace

namespace {

// Another program's window over the observed one, which keeps the focus: the point is not
// proved to reach the observed window, so nothing is clicked.
TEST_F(Proofs, APointUnderAnotherProgramsWindowIsNotClicked) {
  auto look = screen_->look(kApp);
  ASSERT_TRUE(look) << look.error();
  const Element* count = element(*look, "Count");
  ASSERT_TRUE(count && count->frame);
  auto other = drovik_test::TestApp::launch({"--act", "--rows", "20"}, 4);
  focus("Drovik Act");
  ASSERT_TRUE(screen_->look(kApp));
  const std::string over = other->window("Drovik Act").id.substr(2);
  ASSERT_EQ(std::system(("xdotool windowraise " + over).c_str()), 0);
  const int before = std::stoi(field("clicks"));
  EXPECT_EQ(text_of(screen_->pointer(ClickKind::single, count->frame->x + count->frame->w / 2,
                                     count->frame->y + count->frame->h / 2)),
            "Exact window pointer receiver could not be proved [delivery=NotDelivered]");
  EXPECT_EQ(std::stoi(field("clicks")), before);
}

}  // namespace
