// The computer service's switch, holder, epoch, activity and gates, over a fake desktop.
#include <gtest/gtest.h>

#include <stdexcept>

#include <thread>

#include "fake_screen.hpp"
#include "tool_calls.hpp"
#include "vok_computer/service.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_computer;
using vok_computer_test::FakeScreen;
using vok_computer_test::last_phase;
using namespace std::chrono_literals;

// For calls whose caller does not give up: a refusal under this token has to come from the service
// or the screen.
const vok_os::sync::CancelToken kNever = vok_os::sync::CancelToken::never();

// Builds a separate service for each call, over a fresh fake when no screen is given. A test
// passes its own screen when it has to change what the desktop reports, hook the native side or
// read the recorded calls.
std::shared_ptr<ComputerService> service(std::shared_ptr<FakeScreen> screen = nullptr,
                                         ComputerService::Options options = {}) {
  if (!screen) screen = std::make_shared<FakeScreen>();
  return ComputerService::create(std::move(screen), std::move(options));
}

TEST(ComputerSwitch, OnlyTheBooleanTrueInTheFileSwitchesOn) {
  // With no switch file configured the service starts switched on. Once a file is named, the file
  // decides, and a missing one means off, as the first case below shows.
  EXPECT_TRUE(service()->is_on());
  vok_test::TempDir dir;
  struct Case {
    const char* what;
    std::optional<std::string> content;
    bool on;
  };
  // Content that is absent, empty, malformed or of the wrong type has to read as off without an
  // error reaching the caller. The text "true" is in the table because a lenient conversion would
  // let it pass for the boolean.
  const std::vector<Case> cases = {{"missing", std::nullopt, false},
                                   {"empty", "", false},
                                   {"not JSON", "on", false},
                                   {"no member", "{}", false},
                                   {"text true", R"({"on":"true"})", false},
                                   {"true", R"({"on":true})", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / "computer.json";
    // The cases share one path, so each starts without a file; a case with no content then really
    // tests a missing one.
    std::filesystem::remove(path);
    if (c.content) dir.write("computer.json", *c.content);
    EXPECT_EQ(service(nullptr, {.switch_file = path})->is_on(), c.on);
  }
}

TEST(ComputerSwitch, SwitchingWritesTheFileAndOffTakesBack) {
  vok_test::TempDir dir;
  // The test never creates "deep", so the first switch has to create the parent folder as well as
  // the file.
  auto s = service(nullptr, {.switch_file = dir / "deep" / "computer.json"});
  ASSERT_TRUE(s->set_on(true));
  EXPECT_EQ(vok_test::read_file(dir / "deep" / "computer.json"), R"({"on":true})");
  // A holder is needed here so that switching off has somebody to take the computer back from.
  ASSERT_TRUE(s->hold().lease("ada", vok_os::sync::CancelToken::never()));
  EXPECT_EQ(s->hold().holder(), "ada");
  ASSERT_TRUE(s->set_on(false));
  EXPECT_EQ(vok_test::read_file(dir / "deep" / "computer.json"), R"({"on":false})");
  EXPECT_FALSE(s->is_on());
  EXPECT_EQ(s->hold().holder(), std::nullopt);
  EXPECT_EQ(last_phase(*s), "stopped");
  // A switch file that cannot be written leaves the switch as it was.
  auto blocked = service(nullptr, {.switch_file = dir / "computer.json" / "x"});
  // This puts a regular file where the blocked service's path needs a folder, so "computer.json/x"
  // cannot be written. That service was created while nothing existed there, hence it is off and
  // must still be off after the refused switch.
  dir.write("computer.json", "{}");
  auto refused = blocked->set_on(true);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(blocked->is_on());
}

TEST(ComputerHold, TakeBackMovesTheEpochTwiceAndRefusesEveryEarlierPermit) {
  auto s = service();
  const auto before = s->epoch();
  // Issued before the take-back and checked on both sides of it: a permit is tied to the epoch it
  // was given in, so the same object passes first and is refused afterwards.
  const OperationPermit permit = s->permit(kNever);
  EXPECT_TRUE(permit.check());
  // Nobody holds the computer, so no name comes back, yet the take-back still moves the epoch and
  // publishes "stopped". Work under way without a lease is therefore stopped too.
  EXPECT_EQ(s->hold().take_back(), std::nullopt);
  EXPECT_EQ(s->epoch(), before + 2);
  EXPECT_EQ(permit.check().error(), "the Computer operation was canceled before dispatch");
  const auto a = s->watch_activity().borrow();
  ASSERT_TRUE(a);
  // Sequence 1 shows that neither creating the service nor issuing a permit published anything.
  // App and action are empty because no agent was acting, and "target" is left out when there is
  // no frame.
  EXPECT_EQ(to_json(*a).dump(), R"({"sequence":1,"app":"","action":"","phase":"stopped"})");
}

TEST(ComputerHold, ATakenBackAgentIsRefusedUntilItsToolIsReleasedAndAnotherTakesOver) {
  auto s = service(nullptr, {.holder_idle = 150ms, .quiet_needed = 1500ms});
  const auto never = vok_os::sync::CancelToken::never();
  ASSERT_TRUE(s->hold().lease("ada", never));
  // Plants a look by hand, so that the take-back can be seen to drop it along with the hold.
  // with_state passes on what its callback returns, which lets the checks below bring out a plain
  // bool.
  s->with_state([](ComputerService::State& st) { st.looks["ada"].app = "gedit"; });
  EXPECT_EQ(s->hold().take_back(), "ada");
  EXPECT_FALSE(s->with_state([](ComputerService::State& st) { return st.looks.contains("ada"); }));
  auto refused = s->hold().lease("ada", never);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the person took the computer back; stop using it and tell them what is left to do");
  // The refusal belongs to the agent that lost the computer, not to the computer: Bob gets it at
  // once while Ada is still refused.
  ASSERT_TRUE(s->hold().lease("bob", never));
  // Bob idles past the holder's idle time: Ada (released, so allowed again) takes over and
  // Bob's look goes.
  s->hold().release("ada");
  s->with_state([](ComputerService::State& st) { st.looks["bob"].app = "gedit"; });
  const auto started = Clock::now();
  // The lease blocks until Bob has been idle for 150 ms, then succeeds.
  ASSERT_TRUE(s->hold().lease("ada", never));
  // The bound is 100 ms and not 150 because Bob's idle time began with his own lease, a little
  // before `started` was read.
  EXPECT_GE(Clock::now() - started, 100ms);
  EXPECT_EQ(s->hold().holder(), "ada");
  EXPECT_FALSE(s->with_state([](ComputerService::State& st) { return st.looks.contains("bob"); }));
  // Releasing the holder's tool ends the hold with one "idle".
  const auto seq = s->watch_activity().borrow()->sequence;
  s->hold().release("ada");
  EXPECT_EQ(s->hold().holder(), std::nullopt);
  EXPECT_EQ(s->watch_activity().borrow()->sequence, seq + 1);
  EXPECT_EQ(last_phase(*s), "idle");
  // Releasing an agent with nothing publishes nothing.
  s->hold().release("carl");
  EXPECT_EQ(s->watch_activity().borrow()->sequence, seq + 1);
}

TEST(ComputerQuiet, TheAgentsOwnInputIsNotThePersons) {
  auto screen = std::make_shared<FakeScreen>();
  auto s = service(screen);
  const auto never = vok_os::sync::CancelToken::never();
  ASSERT_TRUE(s->hold().lease("ada", never));
  screen->idle = 500ms;
  // The desktop reports only the time since the last input, whoever made it. Here that input is
  // 500 ms old and the agent's own was sent 550 ms ago; the 50 ms between them still count as the
  // agent's, so the person is taken to be quiet. With 700 ms below, the gap is 200 ms and the
  // input is the person's.
  s->with_state([](ComputerService::State& st) { st.input_sent = Clock::now() - 550ms; });
  EXPECT_TRUE(s->hold().person_quiet("ada", "gedit", "computer.click", never));
  EXPECT_EQ(last_phase(*s), "waiting_person");
  // Own input 0.7 s ago with 0.5 s idle: the person typed since; a cancelled wait ends.
  s->with_state([](ComputerService::State& st) { st.input_sent = Clock::now() - 700ms; });
  vok_os::sync::CancelToken cancel;
  std::thread stop([&] {
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  });
  // EXPECT and not ASSERT, because an early return would destroy a thread that is still joinable,
  // which terminates the program. The thread also uses `cancel` by reference and must be joined
  // before the token goes.
  EXPECT_FALSE(s->hold().person_quiet("ada", "gedit", "computer.click", cancel));
  stop.join();
  screen->idle = std::nullopt;
  s->hold().take_back();
  auto gone = s->hold().person_quiet("ada", "gedit", "computer.click", never);
  ASSERT_FALSE(gone);
  // Ada no longer holds the computer, so her call fails, and the phase stays "stopped" instead of
  // going back to "waiting_person".
  EXPECT_EQ(last_phase(*s), "stopped");
}

TEST(ComputerContextAndFront, ContextFollowsTheSwitchAndTheFrontAppIsNotOurOwn) {
  auto screen = std::make_shared<FakeScreen>();
  auto s = service(screen);
  auto front = s->remember_front_app();
  ASSERT_TRUE(front);
  EXPECT_EQ(*front, "gedit");
  // The listed app carries this process's own id. The call still succeeds but holds no name, so
  // the outer result tells of failure and the inner optional of there being no app to remember.
  screen->apps_list = {{"vok", static_cast<std::int32_t>(::getpid()), true}};
  EXPECT_EQ(*s->remember_front_app(), std::nullopt);
  screen->access_help = "switch the accessibility bus on";
  EXPECT_EQ(
      to_json(s->context()).dump(),
      R"({"on":true,"permission":"not_yet","permission_help":"switch the accessibility bus on","sample_failed":false})");
  // Without a help text the permission reads "allowed" and "permission_help" disappears.
  // Permission and switch are reported independently, so it stays "allowed" while "on" is false.
  screen->access_help.reset();
  ASSERT_TRUE(s->set_on(false));
  EXPECT_EQ(*s->remember_front_app(), std::nullopt);
  EXPECT_EQ(to_json(s->context()).dump(),
            R"({"on":false,"permission":"allowed","sample_failed":false})");
}

TEST(ComputerActivity, ConcurrentPublicationsGetConsecutiveNumbers) {
  auto s = service();
  std::thread a([&] { s->activity("x", "computer.look", ActivityPhase::acting); });
  std::thread b([&] { s->activity("y", "computer.look", ActivityPhase::acting); });
  a.join();
  b.join();
  // Either thread may publish first, so only the count is checked: 2 means that no number was lost
  // or given twice. The next publication then has to be 3.
  EXPECT_EQ(s->watch_activity().borrow()->sequence, 2u);
  s->activity("gedit", "computer.click", ActivityPhase::acting, Frame{1, 2, 3, 4});
  EXPECT_EQ(
      to_json(*s->watch_activity().borrow()).dump(),
      R"({"sequence":3,"app":"gedit","action":"computer.click","phase":"acting","target":{"x":1.0,"y":2.0,"w":3.0,"h":4.0}})");
}

TEST(ComputerPictures, AppNamesAreTrimmedAndLowerCased) {
  auto s = service();
  // The picture is stored under the lower-case key; the lookup normalizes the name it is asked
  // for, turning "  Safari " into "safari".
  s->with_state([](ComputerService::State& st) { st.app_pictures["safari"] = {1, Shot{}}; });
  EXPECT_TRUE(s->picture("  Safari "));
  EXPECT_FALSE(s->picture("chrome"));
}

TEST(ComputerBlocking, AnOperationRunsOnTheBoundScreenUntilItsPermitStops) {
  auto screen = std::make_shared<FakeScreen>();
  auto s = service(screen);
  auto listed = s->blocking<std::vector<App>>([](Screen& bound) { return bound.apps(); }, kNever);
  ASSERT_TRUE(listed);
  // A take-back while the operation is on its way: the native side refuses it.
  screen->before_native = [&] { s->hold().take_back(); };
  // The hook runs after the permit was given and before the fake records the look, so the
  // take-back lands in between. Checking the permit only at the start would let this look through.
  auto looked = s->blocking<Look>([](Screen& bound) { return bound.look("gedit"); }, kNever);
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error(), tool_error("the Computer operation was canceled before dispatch"));
  screen->before_native = nullptr;
  // The error alone would not prove that the desktop was left untouched; the recorded calls show
  // that the look never reached it.
  for (const auto& call : screen->calls()) EXPECT_NE(call, "look gedit");
  // A native call that fails outright (it throws) is the computer not answering, not an
  // exception that leaves the tool.
  screen->before_native = [] { throw std::runtime_error("the worker stopped"); };
  auto failed = s->blocking<Look>([](Screen& bound) { return bound.look("gedit"); }, kNever);
  ASSERT_FALSE(failed);
  // The exception's own text is kept behind a fixed prefix, so the agent gets an ordinary tool
  // error with the cause in it.
  EXPECT_EQ(failed.error(), tool_error("the computer did not answer: the worker stopped"));
}

// A caller that gives up (its turn cancelled) clears the operation's flag: cancelled before
// the operation, or while it is on its way to the native side, the native side refuses it.
TEST(ComputerBlocking, ACancelledCallersOperationIsRefusedBeforeTheNativeSide) {
  auto screen = std::make_shared<FakeScreen>();
  auto s = service(screen);
  vok_os::sync::CancelToken before;
  before.cancel();
  vok_os::sync::CancelToken during;
  // The first pass uses a token cancelled before the call, the second one that the hook cancels
  // during it. Both must end with the same text as a take-back, although here only the caller gave
  // up.
  for (const auto* cancel : {&before, &during}) {
    screen->before_native = [&] { during.cancel(); };
    auto looked = s->blocking<Look>([](Screen& bound) { return bound.look("gedit"); }, *cancel);
    ASSERT_FALSE(looked);
    EXPECT_EQ(looked.error(), tool_error("the Computer operation was canceled before dispatch"));
  }
  screen->before_native = nullptr;
  for (const auto& call : screen->calls()) EXPECT_NE(call, "look gedit");
  // The epoch did not move: a caller that still waits is served.
  EXPECT_TRUE(s->blocking<Look>([](Screen& bound) { return bound.look("gedit"); }, kNever));
}

}  // namespace
