// The native worker on a real desktop: a look at the test application's action window, its
// elements acted on by number through the computer tool, a take-back that refuses a click
// already on its way, and a full queue that refuses at once. The application's own "state"
// line is the oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "drovik_macos/atspi/retained.hpp"
#include "drovik_macos/system/desktop_ops.hpp"
#include "drovik_macos/system/roles.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/env_guard.hpp"
#include "worker_fixture.hpp"

namespace {

using namespace vok_computer;
using namespace worker_fixture;
using namespace std::chrono_literals;

using Worker = ActWindow;

const vok_os::sync::CancelToken kNever = vok_os::sync::CancelToken::never();

TEST_F(Worker, ALookNumbersTheWindowsElementsAndItsControlsAct) {
  EXPECT_EQ(screen_->access(), std::nullopt);
  auto look = screen_->look(kApp);
  ASSERT_TRUE(look) << look.error();
  EXPECT_EQ(look->title, "Drovik Act");
  ASSERT_TRUE(look->window.has_value());
  EXPECT_TRUE(look->window->starts_with("w-"));
  ASSERT_EQ(look->elements.size(), look->controls.size());
  for (std::size_t i = 0; i < look->elements.size(); ++i) EXPECT_EQ(look->elements[i].ref, i + 1);
  const std::uint64_t count = ref_of(*look, "button", "Count");
  const std::uint64_t name = ref_of(*look, "text field", "Name");
  ASSERT_NE(count, 0u);
  ASSERT_NE(name, 0u);
  EXPECT_NE(look->text.find("Count\n"), std::string::npos);

  const int before = std::stoi(field("clicks"));
  auto clicked = screen_->act(*look->controls[count - 1], ClickKind::single);
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_EQ(std::stoi(field("clicks")), before + 1);
  auto typed = screen_->act(*look->controls[name - 1], ReplaceText{"from the worker"});
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(field("name"), "from");  // the state line's field ends at the first blank

  auto apps = screen_->apps();
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_TRUE(
      std::ranges::any_of(*apps, [](const App& a) { return a.name == kApp && a.frontmost; }));
  auto frame = screen_->window_frame(kApp);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_GT(frame->w, 100);
  auto shot = screen_->capture(kApp, 1280);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_TRUE(shot->png.starts_with("\x89PNG"));
  EXPECT_EQ(screen_->capture(kApp, 0).error(),
            tool_error("Picture limit must be between 1 and 4096 pixels"));
}

// The worker runs its element actions with the agent cursor off: no cursor session is opened
// (and so no overlay started), also in a program that serves the engine's roles, as this one
// and the desktop program do.
TEST_F(Worker, ElementActionsRunWithTheAgentCursorOff) {
  ASSERT_TRUE(drovik_macos::system::roles::served_here());
  const auto home = dir_.path() / "drovik";
  std::filesystem::create_directories(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  vok_test::EnvGuard env;
  env.set("DROVIK_HOME", home.string());
  auto look = screen_->look(kApp);
  ASSERT_TRUE(look) << look.error();
  const std::uint64_t count = ref_of(*look, "button", "Count");
  ASSERT_NE(count, 0u);
  const int before = std::stoi(field("clicks"));
  auto clicked = screen_->act(*look->controls[count - 1], ClickKind::single);
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_EQ(std::stoi(field("clicks")), before + 1);
  EXPECT_FALSE(std::filesystem::exists(home / "sessions"));
}

TEST_F(Worker, AControlOfALookMadeBeforeATakeBackIsRefused) {
  auto permit = screen_->operation_permit();
  auto look = screen_->look(kApp);
  ASSERT_TRUE(look) << look.error();
  const std::uint64_t count = ref_of(*look, "button", "Count");
  ASSERT_NE(count, 0u);
  const int before = std::stoi(field("clicks"));
  // A screen bound to an operation, then the person takes the computer back: the epoch moves.
  auto epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto bound = screen_->scoped(epoch, 0, alive, kNever);
  epoch->fetch_add(1);
  auto refused = bound->act(*look->controls[count - 1], ClickKind::single);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), tool_error("the Computer operation was canceled before dispatch"));
  const std::uint64_t name = ref_of(*look, "text field", "Name");
  ASSERT_NE(name, 0u);
  EXPECT_EQ(bound->act(*look->controls[name - 1], ReplaceText{"x"}).error(),
            tool_error("the Computer operation was canceled before dispatch"));
  // A screen bound to no operation at all has no permit to act under.
  auto unbound = screen_->scoped(nullptr, 0, nullptr, kNever);
  EXPECT_EQ(unbound->act(*look->controls[count - 1], ClickKind::single).error(),
            tool_error("No current Computer operation authorizes this click"));
  EXPECT_EQ(unbound->act(*look->controls[name - 1], ReplaceText{"x"}).error(),
            tool_error("No current Computer operation authorizes this replacement"));
  EXPECT_EQ(std::stoi(field("clicks")), before);
}

// The computer tool over the worker: the person switches it on, the agent looks, clicks the
// Count button and types into the Name field by number and name, and reads the field back.
TEST_F(Worker, TheToolLooksClicksTypesAndReadsBack) {
  auto service = ComputerService::create(screen_, {.switch_file = dir_.path() / "computer.json"});
  Computer ada("ada", service);
  ada.set_settle_scale(0.25);
  EXPECT_TRUE(ada.actions().empty());
  ASSERT_TRUE(service->set_on(true));
  auto looked = call(ada, "computer.look", Json{{"app", kApp}});
  ASSERT_TRUE(looked) << looked.error().message();
  std::uint64_t count = 0, name = 0;
  const auto& elements = (*looked->output)["elements"];
  for (const auto& e : elements) {
    if (e["role"] == "button" && e["name"] == "Count") count = e["ref"].get<std::uint64_t>();
    if (e["role"] == "text field" && e["name"] == "Name") name = e["ref"].get<std::uint64_t>();
  }
  ASSERT_NE(count, 0u) << looked->output->dump();
  ASSERT_NE(name, 0u);
  const int before = std::stoi(field("clicks"));
  auto clicked =
      call(ada, "computer.click", Json{{"app", kApp}, {"ref", count}, {"name", "Count"}});
  ASSERT_TRUE(clicked) << clicked.error().message();
  EXPECT_EQ(std::stoi(field("clicks")), before + 1);
  auto typed = call(ada, "computer.type",
                    Json{{"app", kApp}, {"ref", name}, {"name", "Name"}, {"text", "typed"}});
  ASSERT_TRUE(typed) << typed.error().message();
  const auto& after = (*typed->output)["elements"];
  const auto read_back =
      std::ranges::find_if(after, [](const Json& e) { return e["name"] == "Name"; });
  ASSERT_NE(read_back, after.end());
  EXPECT_EQ((*read_back)["value"], "typed");
  EXPECT_EQ(field("name"), "typed");
  EXPECT_EQ(service->hold().holder(), "ada");
  EXPECT_EQ(std::string(phase_name(service->watch_activity().borrow()->phase)), "idle");
}

// The menu bar walked by names: the bar's items listed, a path through a submenu to a command
// chosen whatever the case of its names (answered with the names as the application spells
// them), a path past a command and an unknown name refused before anything is clicked. The
// tool's look after a choice says what the agent chose, in its own words.
TEST_F(Worker, MenusAreListedAndChosenByName) {
  auto bar = screen_->menu(kApp, {});
  ASSERT_TRUE(bar) << bar.error();
  ASSERT_FALSE(bar->chosen);
  auto file = std::find_if(bar->items.begin(), bar->items.end(),
                           [](const MenuItem& m) { return m.name == "File"; });
  ASSERT_NE(file, bar->items.end());
  EXPECT_TRUE(file->submenu);

  const std::string saves = field("saves");
  EXPECT_EQ(screen_->menu(kApp, {"File", "Save", "More"}).error(),
            tool_error("Menu path continues past a command [delivery=NotDelivered]"));
  EXPECT_EQ(screen_->menu(kApp, {"File", "Nothing"}).error(),
            tool_error("Menu item 'Nothing' is missing or ambiguous [delivery=NotDelivered]"));
  (void)std::system("xdotool key Escape Escape");
  EXPECT_EQ(field("saves"), saves);

  const std::string exports = field("export");
  auto chosen = screen_->menu(kApp, {"file", "Export", "PDF"});
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_TRUE(chosen->chosen);
  EXPECT_EQ(chosen->chose, (std::vector<std::string>{"File", "Export", "PDF"}));
  EXPECT_TRUE(chosen->items.empty());
  EXPECT_EQ(std::stoi(field("export")), std::stoi(exports) + 1);

  auto ada = tool();
  auto looked =
      call(*ada, "computer.menu", Json{{"app", kApp}, {"path", "file \u203a Export > PDF"}});
  ASSERT_TRUE(looked) << looked.error().message();
  EXPECT_EQ((*looked->output)["chose"], "file > Export > PDF");
  EXPECT_EQ(std::stoi(field("export")), std::stoi(exports) + 2);
}

// Synthesized input (xdotool and the worker's own pointer both go through XTEST) leaves the
// person's idle time growing.
TEST_F(Worker, TheAgentsOwnInputIsNotThePersons) {
  auto look = screen_->look(kApp);
  ASSERT_TRUE(look) << look.error();
  const Element* rows = element(*look, "Rows");
  ASSERT_TRUE(rows && rows->frame);
  const auto first = screen_->since_input();
  ASSERT_TRUE(first);
  ASSERT_EQ(std::system("xdotool mousemove 40 40 mousemove 60 60 key shift"), 0);
  const auto clicked = screen_->pointer(ClickKind::single, rows->frame->x + 5, rows->frame->y + 5);
  ASSERT_TRUE(clicked) << clicked.error();
  std::this_thread::sleep_for(300ms);
  const auto second = screen_->since_input();
  ASSERT_TRUE(second);
  EXPECT_GE(*second, *first + 250ms);
}

// A worker whose thread could not start its retained-object session still answers: what needs
// no snapshot works, and a look, a picture, a frame and a menu answer why the session failed.
TEST_F(Worker, AWorkerWithoutItsRetainedSessionStillAnswers) {
  vok_test::TempDir folder;
  drovik_macos::atspi::retained::set_next_generation_for_testing(
      std::numeric_limits<std::uint64_t>::max());
  auto worker = vok_computer::desktop::Reduzuv::start(folder.path());
  // Answered once the thread has set itself up: the session's start has been tried.
  auto looked = worker->look(kApp);
  drovik_macos::atspi::retained::set_next_generation_for_testing(
      std::numeric_limits<std::uint64_t>::max() / 2);
  const std::string why = "Retained identity generation exhausted [delivery=Unknown]";
  EXPECT_EQ(looked.error(), tool_error(why));
  auto apps = worker->apps();
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_EQ(worker->capture(kApp, 64).error(), tool_error(why));
  EXPECT_EQ(worker->window_frame(kApp).error(), tool_error(why));
  EXPECT_EQ(worker->menu(kApp, {}).error(), tool_error(why));
  EXPECT_EQ(worker->keys("ctrl+s").error(),
            tool_error("Open the target app before sending keys [delivery=NotDelivered]"));
}

// A handle made by `scoped` reaches the same thread, which lives on while it is held after
// the first handle is gone.
TEST_F(Worker, AScopedHandleKeepsTheWorkerAfterTheFirstIsDropped) {
  vok_test::TempDir folder;
  auto first = vok_computer::desktop::Reduzuv::start(folder.path());
  auto scoped = first->scoped(std::make_shared<std::atomic<std::uint64_t>>(0), 0,
                              std::make_shared<std::atomic<bool>>(true), kNever);
  first.reset();
  auto look = scoped->look(kApp);
  ASSERT_TRUE(look) << look.error();
  EXPECT_EQ(look->title, "Drovik Act");
}

// While the test holds the interaction lease, every open waits for it on the worker: of 18
// opens asked meanwhile, one runs (waiting) and at most 16 wait in the queue, so one at least
// is refused at once, before any is answered; the others are answered once the lease is free.
TEST_F(Worker, AFullQueueRefusesTheNextOperationAtOnce) {
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::string> refused;
  std::size_t answered = 0;
  std::vector<std::thread> callers;
  {
    auto held = platform().acquire_interaction_lease(drovik_test::deadline_ms(5000));
    ASSERT_TRUE(held) << held.error().message();
    for (int i = 0; i < 18; ++i)
      callers.emplace_back([&] {
        auto opened = screen_->open(kApp);
        std::lock_guard lock(m);
        if (opened)
          ++answered;
        else
          refused.push_back(vok_computer::text_of(opened.error()));
        changed.notify_all();
      });
    std::unique_lock lock(m);
    EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return !refused.empty(); }))
        << "nothing was refused while the queue was full";
    EXPECT_EQ(answered, 0u);
    lock.unlock();
    // The apps, the focused window and the access check run on their caller's thread: the
    // full queue and the job it waits behind are not theirs to wait for.
    auto apps = screen_->apps();
    EXPECT_TRUE(apps) << apps.error();
    auto metadata = screen_->window_metadata(kApp);
    EXPECT_TRUE(metadata) << metadata.error();
    EXPECT_EQ(screen_->access(), std::nullopt);
  }
  for (auto& c : callers) c.join();
  ASSERT_GE(refused.size(), 1u);
  EXPECT_LE(refused.size(), 2u);  // 2 when 16 were queued before the worker took the first
  for (const std::string& r : refused)
    EXPECT_EQ(r,
              "Computer native queue unavailable: sending on a full channel "
              "[delivery=NotDelivered]");
  EXPECT_EQ(answered + refused.size(), 18u);
}

// A call cancelled once it acts (its turn was cancelled) stops waiting at once, while the
// worker is still held by an open waiting for the interaction lease, and its keys never reach
// the app: a job not yet started is refused when it comes up, one already started stops at its
// next authority check.
TEST_F(Worker, ACancelledCallReturnsAtOnceAndItsKeysNeverReachTheApp) {
  auto ada = tool();
  auto opened = call(*ada, "computer.open", Json{{"app", kApp}});
  ASSERT_TRUE(opened) << opened.error().message();
  const int saves = std::stoi(field("saves"));
  auto activity = service_->watch_activity();
  vok_os::sync::CancelToken cancel;
  std::optional<vok_tools::Result<vok_tools::ActionOutput>> pressed;
  std::thread opener, caller;
  {
    auto held = platform().acquire_interaction_lease(drovik_test::deadline_ms(5000));
    ASSERT_TRUE(held) << held.error().message();
    opener = std::thread([&] { (void)screen_->open(kApp); });
    caller = std::thread([&] {
      pressed = call(*ada, "computer.keys", Json{{"app", kApp}, {"keys", "ctrl+s"}}, cancel);
    });
    const auto acting = [&] {
      const auto now = activity.borrow_and_update();
      return now && now->action == "computer.keys" && now->phase == ActivityPhase::acting;
    };
    while (!acting()) ASSERT_TRUE(activity.changed(kNever));
    cancel.cancel();
    caller.join();  // while the lease is still held
  }
  opener.join();
  ASSERT_TRUE(pressed.has_value());
  ASSERT_FALSE(*pressed);
  const std::string why = vok_computer::text_of(pressed->error());
  EXPECT_TRUE(why == "the Computer operation was canceled before dispatch" ||
              why ==
                  "Computer native response unavailable: the caller was canceled while it ran "
                  "[delivery=DeliveryUncertain]; do not retry blindly")
      << why;
  // A look queued after both has its answer once they are done with.
  auto look = screen_->look(kApp);
  ASSERT_TRUE(look) << look.error();
  EXPECT_EQ(std::stoi(field("saves")), saves);
}

// An app that is not running: every operation that needs its window says so, in the
// inventory's words, instead of failing to choose among no windows.
TEST_F(Worker, TheWindowOfAnAppThatIsNotRunningIsNotFound) {
  const std::string absent = "No running application matches 'no-such-app' [delivery=NotDelivered]";
  const auto text = [](const auto& answer) {
    return answer ? std::string("<answered>") : vok_computer::text_of(answer.error());
  };
  EXPECT_EQ(text(screen_->look("no-such-app")), absent);
  EXPECT_EQ(text(screen_->capture("no-such-app", 64)), absent);
  EXPECT_EQ(text(screen_->window_frame("no-such-app")), absent);
  EXPECT_EQ(text(screen_->menu("no-such-app", {})), absent);
  EXPECT_EQ(text(screen_->menu("no-such-app", {"File"})), absent);
}

// The app of the focused window is one of the apps on screen: an app that runs with every
// window minimised has no open window, as `apps` does not list it.
TEST_F(Worker, TheFocusedWindowIsOfAnAppOnScreen) {
  vok_test::TempDir folder;
  const auto program = folder.path() / "drovik_hidden_app";
  const auto original = vok_test::find_upwards("drovik/macos/drovik_test_app");
  ASSERT_TRUE(original);
  std::filesystem::copy_file(*original, program);
  auto hidden = drovik_test::TestApp::launch_program(program.string(), {"--rows", "20"}, 3);
  auto shown = screen_->window_metadata("drovik_hidden_app");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(shown->app, "drovik_hidden_app");
  for (const char* title : {"Drovik List", "Drovik Form", "Drovik Swap"}) {
    auto minimised = platform().window_op(
        hidden->window(title), {drovik_core::WindowOp::Minimize{}}, drovik_test::deadline_ms(5000));
    ASSERT_TRUE(minimised) << minimised.error().message();
  }
  auto apps = screen_->apps();
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_TRUE(std::ranges::none_of(*apps, [&](const App& a) { return a.pid == hidden->pid(); }));
  auto gone = screen_->window_metadata(" drovik_hidden_app");
  ASSERT_FALSE(gone);
  EXPECT_EQ(vok_computer::text_of(gone.error()),
            " drovik_hidden_app has no open window; computer.open opens it");
}

// An open whose launch starts a program that shows no window (here a script that sleeps)
// answers that no such application runs, not that it could not choose among no windows.
// A read of the windows begun as the launch's budget ends can time out with it on a loaded
// machine, and the launch then answers that failure (the engine's launch cases hold that):
// here a read that timed out finds no window, as every read before it did.
TEST_F(Worker, AnOpenWhoseLaunchShowsNoWindowSaysNoSuchAppRuns) {
  using Read = drovik_core::Result<std::optional<drovik_core::WindowInfo>>;
  drovik_macos::desktop_ops::set_launch_window_reads_for_testing([](pid_t, Read read) {
    if (!read && read.error().code() == drovik_core::ErrorCode::timeout) return Read(std::nullopt);
    return read;
  });
  struct Reads {
    ~Reads() { drovik_macos::desktop_ops::set_launch_window_reads_for_testing({}); }
  } reads;
  vok_test::TempDir folder;
  const auto script = folder.path() / "drovik-windowless";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 30\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  vok_test::EnvGuard env;
  env.set("PATH", folder.path().string() + ":" + std::getenv("PATH"));
  auto opened = screen_->open("drovik-windowless");
  std::ifstream pid_file(folder.path() / "drovik-windowless.pid");
  pid_t pid = 0;
  if (pid_file >> pid && pid > 0) ::kill(pid, SIGKILL);
  ASSERT_FALSE(opened);
  EXPECT_EQ(vok_computer::text_of(opened.error()),
            "No running application matches 'drovik-windowless' [delivery=NotDelivered]");
  EXPECT_GT(pid, 0) << "the launch did not start the program";
}

// The apps, the focused window and the access check need no operation permit: a handle whose
// permit the person took back (its counter moved, or its flag cleared) still answers them,
// while its queued operations are refused.
TEST_F(Worker, TheDirectOperationsAnswerAfterATakeBack) {
  auto epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto moved = screen_->scoped(epoch, 0, alive, kNever);
  epoch->fetch_add(1);
  auto cleared = screen_->scoped(epoch, 1, std::make_shared<std::atomic<bool>>(false), kNever);
  for (const auto& bound : {moved, cleared}) {
    auto apps = bound->apps();
    ASSERT_TRUE(apps) << apps.error();
    EXPECT_TRUE(std::ranges::any_of(*apps, [](const App& a) { return a.pid == app_->pid(); }));
    auto metadata = bound->window_metadata(kApp);
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_EQ(metadata->title, "Drovik Act");
    EXPECT_EQ(bound->access(), std::nullopt);
    EXPECT_EQ(bound->look(kApp).error(),
              tool_error("the Computer operation was canceled before dispatch"));
  }
}

// The app opened takes keys: its window is named, a shortcut reaches it (File > Save's ctrl+s
// counts a save); keys queued by an operation the person took back are refused at dispatch
// and never pressed.
TEST_F(Worker, KeysReachTheAppInFrontUnlessTheOperationWasTakenBack) {
  auto metadata = screen_->window_metadata(std::string(" DROVIK_test_app "));
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ(metadata->title, "Drovik Act");
  EXPECT_EQ(metadata->app, kApp);
  // The action window has no accessible id of its own: it has no identifier (its X window
  // number is no identifier).
  EXPECT_EQ(metadata->window, std::nullopt);
  auto ada = tool();
  auto front = service_->remember_front_app();
  ASSERT_TRUE(front) << front.error();
  ASSERT_EQ(*front, std::optional<std::string>(kApp));
  auto shown = call(*ada, "computer.active_window", Json::object());
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ((*shown->output)["window"], "Drovik Act");
  EXPECT_FALSE(shown->output->contains("window_identifier")) << shown->output->dump();
  EXPECT_EQ(screen_->window_metadata(" Nothing ").error(),
            tool_error(" Nothing  has no open window; computer.open opens it"));

  const int saves = std::stoi(field("saves"));
  ASSERT_TRUE(screen_->open(kApp));
  auto pressed = screen_->keys("ctrl+s");
  ASSERT_TRUE(pressed) << pressed.error();
  EXPECT_EQ(std::stoi(field("saves")), saves + 1);

  auto epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto bound = screen_->scoped(epoch, 0, alive, kNever);
  epoch->fetch_add(1);
  auto refused = bound->keys("ctrl+s");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), tool_error("the Computer operation was canceled before dispatch"));
  alive->store(false);
  EXPECT_EQ(screen_->scoped(epoch, 1, alive, kNever)->keys("ctrl+s").error(),
            tool_error("the Computer operation was canceled before dispatch"));
  EXPECT_EQ(std::stoi(field("saves")), saves + 1);

  const auto unknown = screen_->keys("hyper+s");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), tool_error("Unknown key modifier: hyper"));
  EXPECT_EQ(std::stoi(field("saves")), saves + 1);
}

// The focused window's title as the model reads it: control characters left out (a tab stays),
// and a title of white space alone is no title. The window's name is set as another program
// could set it, and given back after.
TEST_F(Worker, AWindowsTitleIsReadWithoutControlCharacters) {
  const std::string number = app_->window("Drovik Act").id.substr(2);
  const auto name = [&](const std::string& title) {
    return std::system(
        ("xprop -id " + number + " -f _NET_WM_NAME 8u -set _NET_WM_NAME \"" + title + "\"")
            .c_str());
  };
  struct Restore {
    std::function<int(const std::string&)> name;
    ~Restore() { (void)name("Drovik Act"); }
  } restore{name};
  const std::string bell = "\x07";
  ASSERT_EQ(name(bell + "Drovik\tAct\x1b[0m"), 0);
  auto metadata = screen_->window_metadata(kApp);
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ(metadata->title, "Drovik\tAct[0m");
  ASSERT_EQ(name("   "), 0);
  metadata = screen_->window_metadata(kApp);
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ(metadata->title, "");
}

// A scroll over the window's list moves its rows: the first item's frame, read by the next
// look, is higher on the screen than before.
TEST_F(Worker, AScrollOverTheListMovesItsRows) {
  auto frame_of = [](const Look& look, const std::string& name) -> std::optional<Frame> {
    for (const Element& e : look.elements)
      if (e.name == name) return e.frame;
    return std::nullopt;
  };
  auto before = screen_->look(kApp);
  ASSERT_TRUE(before) << before.error();
  const auto rows = frame_of(*before, "Rows");
  const auto first = frame_of(*before, "Item 1");
  ASSERT_TRUE(rows && first);
  auto scrolled = screen_->scroll(*rows, 1.0);
  ASSERT_TRUE(scrolled) << scrolled.error();
  auto after = screen_->look(kApp);
  ASSERT_TRUE(after) << after.error();
  const auto moved = frame_of(*after, "Item 1");
  ASSERT_TRUE(moved);
  EXPECT_LT(moved->y, first->y - rows->h / 2) << first->y << " -> " << moved->y;
  // Back where it was, for the tests after this one.
  ASSERT_TRUE(screen_->scroll(*rows, -1.0));
}

// computer.apps lists the applications with a window on screen, front to back: the one in
// front first and alone marked so; one whose windows are all minimised is not listed.
TEST_F(Worker, TheAppsAreThoseOnScreenFrontToBack) {
  auto other = drovik_test::TestApp::launch({"--rows", "20"});
  auto& platform = drovik_test::Desktop::get().platform();
  auto focused =
      platform.focus_window(other->window("Drovik Form"), drovik_test::deadline_ms(5000));
  ASSERT_TRUE(focused) << focused.error().message();
  auto apps = screen_->apps();
  ASSERT_TRUE(apps) << apps.error();
  ASSERT_FALSE(apps->empty());
  EXPECT_EQ(apps->front().pid, other->pid());
  EXPECT_TRUE(apps->front().frontmost);
  EXPECT_EQ(std::ranges::count_if(*apps, [](const App& a) { return a.frontmost; }), 1);
  EXPECT_EQ(std::ranges::count_if(*apps, [&](const App& a) { return a.pid == other->pid(); }), 1);
  EXPECT_TRUE(std::ranges::any_of(*apps, [](const App& a) { return a.pid == app_->pid(); }));
  for (const char* title : {"Drovik List", "Drovik Form", "Drovik Swap"}) {
    auto minimised = platform.window_op(other->window(title), {drovik_core::WindowOp::Minimize{}},
                                        drovik_test::deadline_ms(5000));
    ASSERT_TRUE(minimised) << minimised.error().message();
  }
  apps = screen_->apps();
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_TRUE(std::ranges::none_of(*apps, [&](const App& a) { return a.pid == other->pid(); }));
}

}  // namespace
