// The road of one computer action through the window's host served over "/rpc": the person switches
// the computer on ("capability_turn"), a chat's model (the mock, scripted) looks at the test
// application's window, clicks its Count button and types into its Name field by the numbers
// of its look, takes its picture (which the page reads, "computer_picture"), and reads the field
// back; the page hears who holds the computer ("computer")
// and what it does ("computer_action"); "computer_stop" takes it back; switched off while the
// agent's next step waits for the person, the tool offers that step no more and nothing runs. The
// application's own "state" line is the oracle.
#include <chrono>
#include <thread>

#include "served_computer.hpp"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace vok_desktop_e2e;
using namespace vok_desktop_computer;

constexpr const char* kApp = "drovik_test_app";

// The agent cursor's window as the X server shows it.
struct CursorWindow {
  Window window = 0;
  XWindowAttributes attributes{};
};

std::optional<CursorWindow> cursor_window(Display* d) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::optional<CursorWindow> found;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* title = nullptr;
    if (!XFetchName(d, children[i], &title) || !title) continue;
    const bool ours = std::string(title) == "Vok Reduzuv agent cursor";
    XFree(title);
    if (!ours) continue;
    CursorWindow c;
    c.window = children[i];
    XGetWindowAttributes(d, c.window, &c.attributes);
    found = c;
  }
  if (children) XFree(children);
  return found;
}

// Whether an agent cursor is on the screen (an overlay at rest keeps its window unmapped).
bool cursor_shown(Display* d) {
  const auto c = cursor_window(d);
  return c && c->attributes.map_state == IsViewable;
}

// Whether `still` stops holding within `wait` (an overlay ends at its next check of its
// session, once a second).
template <class F>
bool stops_within(std::chrono::milliseconds wait, F still) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (still() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !still();
}

TEST(ServedComputer, AChatLooksClicksTypesAndIsTakenBack) {
  auto app = act_window_in_front();

  // The element numbers the served program's look will give: the same worker's look.
  vok_test::TempDir dir;
  make_home(dir);
  const auto probe = probe_look(dir / "probe", kApp);
  ASSERT_TRUE(probe) << probe.error();
  const int count = static_cast<int>(ref_of(*probe, "button", "Count"));
  const int name = static_cast<int>(ref_of(*probe, "text field", "Name"));
  const auto* name_element = element_of(*probe, "text field", "Name");
  ASSERT_TRUE(name_element && name_element->frame);
  ASSERT_GT(count, 0);
  ASSERT_GT(name, 0);

  // Rules: the first message's words start the tool calls, a tool's result is answered with
  // the summary, and any other call (the turn's own check of its answer) with the summary too.
  const json look = {{"name", "computer.look"}, {"arguments", {{"app", kApp}}}};
  const json click = {{"name", "computer.click"},
                      {"arguments", {{"app", kApp}, {"ref", count}, {"name", "Count"}}}};
  const json type = {
      {"name", "computer.type"},
      {"arguments", {{"app", kApp}, {"ref", name}, {"name", "Name"}, {"text", "served"}}}};
  const json see = {{"name", "computer.see"}, {"arguments", {{"app", kApp}}}};
  const std::string done = "Done with the test app.";
  const json script = json::array({
      json{{"when", {{"words", {"use the test app"}}}},
           {"tool_calls", json::array({look, click, type, see})}},
      json{{"when", {{"words", {"click again"}}}}, {"tool_calls", json::array({look, click})}},
      json{{"when", {{"after_tool", true}}}, {"content", done}},
      json{{"content", done}},
  });
  const fs::path store = dir / "store";
  const auto desktop = desktop_env();
  Program program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()},
                  {"VOK_MOCK_SCRIPT=" + dir.write("computer.json", script.dump()).string(),
                   "VOK_MOCK_DELAY_MS=5", desktop[0], desktop[1], desktop[2], desktop[3]},
                  std::nullopt, kWindowHost);
  const std::string line = program.out_line();
  const auto at = served(line);
  ASSERT_TRUE(at) << line << " / " << program.err_line();
  EventStream events(at->port, at->token);
  ASSERT_TRUE(events.ready()) << events.status_line();

  // Off until the person turns it on.
  EXPECT_EQ(rpc(at->base, at->token, "computer_context")["result"]["on"], false);
  ASSERT_EQ(rpc(at->base, at->token, "capability_turn", {{"id", "computer"}, {"on", true}})["ok"],
            true);
  const json context = rpc(at->base, at->token, "computer_context");
  EXPECT_EQ(member(member(context, "result"), "on"), true) << context.dump();
  EXPECT_EQ(member(member(context, "result"), "permission"), "allowed") << context.dump();

  const int before = std::stoi(state_field(*app, "clicks"));
  asking_first(*at);
  ASSERT_EQ(rpc(at->base, at->token, "send", {{"text", "Use the test app"}})["ok"], true);
  const auto seen = approving_until(events, *at, "turn_finished");
  ASSERT_FALSE(seen.empty());
  if (std::getenv("VOK_COMPUTER_E2E_DUMP"))
    for (const json& e : seen) std::fprintf(stderr, "EVENT %s\n", e.dump().substr(0, 400).c_str());
  const json& finished = seen.back();
  ASSERT_EQ(finished.value("kind", ""), "turn_finished") << "the turn did not finish";
  EXPECT_EQ(member(finished, "ok"), true) << finished.dump();
  EXPECT_EQ(member(finished, "answer"), done);
  EXPECT_EQ(std::stoi(state_field(*app, "clicks")), before + 1);
  EXPECT_EQ(state_field(*app, "name"), "served");

  // The page reads the latest picture the tool took of the app, a PNG with its size; of an app
  // it never looked at, none.
  const json location = member(member(rpc(at->base, at->token, "summary"), "result"), "location");
  const auto picture_of = [&](std::string_view of) {
    return rpc(at->base, at->token, "resource",
               {{"ref", {{"location", location}, {"kind", "picture"}, {"id", ""}}},
                {"operation", {{"kind", "computer_picture"}, {"input", {{"app", of}}}}}});
  };
  const json pictured = picture_of(kApp);
  ASSERT_EQ(member(pictured, "ok"), true) << pictured.dump().substr(0, 400);
  const json& shot = member(pictured, "result");
  EXPECT_EQ(member(shot, "media_type"), "image/png");
  EXPECT_TRUE(member(shot, "data").get<std::string>().starts_with("iVBORw0KGgo"));
  EXPECT_GT(member(shot, "width").get<std::uint32_t>(), 0U);
  EXPECT_GT(member(shot, "height").get<std::uint32_t>(), 0U);
  EXPECT_EQ(member(picture_of("gedit"), "error"), "no picture of gedit yet");

  // The worker runs every action with the agent cursor off: no cursor window is drawn.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(cursor_window(d)) << "an agent cursor window is drawn";

  // The page heard the holder and the activity.
  std::optional<json> holder;
  std::vector<std::string> lines;
  for (const json& e : seen) {
    if (e.value("kind", "") == "computer" && !member(e, "user").is_null())
      holder = member(e, "user");
    if (e.value("kind", "") == "computer_action") lines.push_back(e.value("line", ""));
  }
  ASSERT_TRUE(holder) << "no computer event named the holder";
  EXPECT_TRUE((*holder)["owner"].is_string()) << holder->dump();
  EXPECT_NE(std::ranges::find(lines, std::string("Using ") + kApp), lines.end());
  // "hello" names the holder while one holds it (an agent's tool ends its hold when released).
  const json hello = rpc(at->base, at->token, "hello");
  ASSERT_TRUE(member(hello, "result").contains("computer")) << hello.dump();
  if (!member(member(hello, "result"), "computer").is_null()) {
    EXPECT_EQ(member(member(hello, "result"), "computer"), *holder);
  }

  // Take back: the page's "computer_stop" answers who held it (none once the agent's tool ended
  // its hold with the turn).
  const json stopped = rpc(at->base, at->token, "computer_stop");
  ASSERT_EQ(member(stopped, "ok"), true) << stopped.dump();
  EXPECT_TRUE(member(stopped, "result").contains("stopped")) << stopped.dump();

  // The person switches the computer off while the agent's next step waits for them.
  ASSERT_EQ(rpc(at->base, at->token, "send", {{"text", "Click again"}})["ok"], true);
  const auto again = approving_until(events, *at, "turn_finished", [&](int n) {
    if (n == 1) {
      EXPECT_EQ(
          rpc(at->base, at->token, "capability_turn", {{"id", "computer"}, {"on", false}})["ok"],
          true);
    }
  });
  ASSERT_FALSE(again.empty());
  // Off, the agent's tool offers no action any more: the approved step is not run, and the
  // turn ends on it.
  const json& ended = again.back();
  EXPECT_EQ(ended.value("kind", ""), "turn_finished");
  EXPECT_EQ(member(ended, "ok"), false) << ended.dump();
  EXPECT_EQ(member(ended, "error"), "unknown action: computer.look") << ended.dump();
  EXPECT_EQ(std::stoi(state_field(*app, "clicks")), before + 1);
  EXPECT_EQ(rpc(at->base, at->token, "computer_context")["result"]["on"], false);

  program.signal(SIGTERM);
  EXPECT_EQ(program.err_line(), kGraceLine);
  EXPECT_EQ(program.wait(), 0);
  XCloseDisplay(d);
}

}  // namespace

namespace {

// The person takes the computer back in the middle of a run: the agent holds it (it looked and
// clicked) and its next step, a file write, waits for the person's approval when
// "computer_stop" comes; the click queued behind that step is refused and never reaches the
// app, and the page hears that nobody holds the computer any more.
TEST(ServedComputer, TakeBackRefusesTheRunsQueuedClick) {
  auto app = act_window_in_front();
  vok_test::TempDir dir;
  make_home(dir);
  const auto probe = probe_look(dir / "probe", kApp);
  ASSERT_TRUE(probe) << probe.error();
  const int count = static_cast<int>(ref_of(*probe, "button", "Count"));
  ASSERT_GT(count, 0);

  const json look = {{"name", "computer.look"}, {"arguments", {{"app", kApp}}}};
  const json click = {{"name", "computer.click"},
                      {"arguments", {{"app", kApp}, {"ref", count}, {"name", "Count"}}}};
  const json write = {{"name", "files.write"},
                      {"arguments", {{"path", "notes.md"}, {"text", "clicked once\n"}}}};
  const json script = json::array({
      json{{"when", {{"words", {"click twice"}}}},
           {"tool_calls", json::array({look, click, write, click})}},
      json{{"when", {{"after_tool", true}}}, {"content", "Stopped."}},
      json{{"content", "Stopped."}},
  });
  std::vector<std::string> env = desktop_env();
  env.push_back("VOK_MOCK_SCRIPT=" + dir.write("take_back.json", script.dump()).string());
  env.push_back("VOK_MOCK_DELAY_MS=5");
  Program program(dir, {"--serve", "127.0.0.1:0", "--store", (dir / "store").string()}, env,
                  std::nullopt, kWindowHost);
  const std::string line = program.out_line();
  const auto at = served(line);
  ASSERT_TRUE(at) << line << " / " << program.err_line();
  EventStream events(at->port, at->token);
  ASSERT_TRUE(events.ready()) << events.status_line();
  ASSERT_EQ(rpc(at->base, at->token, "capability_turn", {{"id", "computer"}, {"on", true}})["ok"],
            true);

  const int before = std::stoi(state_field(*app, "clicks"));
  json stopped;
  asking_first(*at);
  ASSERT_EQ(rpc(at->base, at->token, "send", {{"text", "Click twice"}})["ok"], true);
  const auto seen = approving_until(events, *at, "turn_finished", [&](int n) {
    if (n == 2) stopped = rpc(at->base, at->token, "computer_stop");
  });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().value("kind", ""), "turn_finished");
  // The agent held it while its write waited: "computer_stop" names it.
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_TRUE(stopped["result"]["stopped"].is_string()) << stopped.dump();
  // One click reached the app; the one queued after the take-back was refused.
  EXPECT_EQ(std::stoi(state_field(*app, "clicks")), before + 1);
  const auto refused = errors_of(seen, "computer.click");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused.front().find("the person took the computer back; stop using it and tell "
                                 "them what is left to do"),
            std::string::npos)
      << refused.front();
  // The page heard the computer go free after the holder's event.
  bool held = false, freed = false;
  for (const json& e : seen) {
    if (e.value("kind", "") != "computer") continue;
    if (!member(e, "user").is_null()) held = true;
    if (held && member(e, "user").is_null()) freed = true;
  }
  EXPECT_TRUE(held);
  EXPECT_TRUE(freed) << "no computer event after the take-back";
  // The switch stays on: taking back is not switching off.
  EXPECT_EQ(rpc(at->base, at->token, "computer_context")["result"]["on"], true);

  program.signal(SIGTERM);
  EXPECT_EQ(program.err_line(), kGraceLine);
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace

namespace {

// A program that cannot show the agent cursor (here its HOME, where the engine keeps its
// state, does not exist): the actions go on without the cursor.
TEST(ServedComputer, WithoutItsCursorTheActionsGoOn) {
  auto app = act_window_in_front();
  // The cursors of programs before this one have gone with them.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(stops_within(std::chrono::seconds(5), [&] { return cursor_shown(d); }));
  vok_test::TempDir dir;  // no home folder made
  const auto probe = probe_look(dir / "probe", kApp);
  ASSERT_TRUE(probe) << probe.error();
  const int count = static_cast<int>(ref_of(*probe, "button", "Count"));
  ASSERT_GT(count, 0);
  const json look = {{"name", "computer.look"}, {"arguments", {{"app", kApp}}}};
  const json click = {{"name", "computer.click"},
                      {"arguments", {{"app", kApp}, {"ref", count}, {"name", "Count"}}}};
  const json script = json::array({
      json{{"when", {{"words", {"click once"}}}}, {"tool_calls", json::array({look, click})}},
      json{{"when", {{"after_tool", true}}}, {"content", "Clicked."}},
      json{{"content", "Clicked."}},
  });
  std::vector<std::string> env = desktop_env();
  env.push_back("VOK_MOCK_SCRIPT=" + dir.write("no_cursor.json", script.dump()).string());
  env.push_back("VOK_MOCK_DELAY_MS=5");
  Program program(dir, {"--serve", "127.0.0.1:0", "--store", (dir / "store").string()}, env,
                  std::nullopt, kWindowHost);
  const std::string line = program.out_line();
  const auto at = served(line);
  ASSERT_TRUE(at) << line << " / " << program.err_line();
  EventStream events(at->port, at->token);
  ASSERT_TRUE(events.ready()) << events.status_line();
  ASSERT_EQ(rpc(at->base, at->token, "capability_turn", {{"id", "computer"}, {"on", true}})["ok"],
            true);

  const int before = std::stoi(state_field(*app, "clicks"));
  ASSERT_EQ(rpc(at->base, at->token, "send", {{"text", "Click once"}})["ok"], true);
  const auto seen = approving_until(events, *at, "turn_finished");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(member(seen.back(), "ok"), true) << seen.back().dump();
  EXPECT_TRUE(errors_of(seen, "computer.click").empty());
  EXPECT_EQ(std::stoi(state_field(*app, "clicks")), before + 1);
  EXPECT_FALSE(cursor_shown(d)) << "a cursor was drawn";
  XCloseDisplay(d);
  // The page's context is the computer's switch, app, permission and sampling alone.
  const json context = rpc(at->base, at->token, "computer_context")["result"];
  EXPECT_FALSE(context.contains("cursor_help")) << context.dump();

  program.signal(SIGTERM);
  EXPECT_EQ(program.err_line(), kGraceLine);
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace
