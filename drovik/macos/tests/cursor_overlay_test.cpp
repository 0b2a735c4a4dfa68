// The agent cursor overlay's endpoint, its control handling against a recording drawing,
// its frames and its pictures.
#include <gtest/gtest.h>

#include <png.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "drovik_macos/system/cursor_overlay.hpp"
#include "drovik_macos/x11/overlay_drawing.hpp"
#include "vok_os/process/command.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/temp_dir.hpp"

namespace cursor_overlay_child_test {

using namespace drovik_core;
namespace overlay = drovik_macos::system::cursor_overlay;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every call the child makes, in order.
class RecordingDrawing final : public overlay::OverlayDrawing {
 public:
  struct Run {
    std::vector<CursorPose> poses;
    int rate;
    CursorOverlayInstruction instruction;
    bool reduce;
    Rect label;
  };
  std::vector<std::string> calls;
  std::vector<Run> runs;
  overlay::OverlayScreen screen{{0, 0, 1280, 1000}, 60, false};
  std::vector<std::optional<CursorImage>> images;

  Result<void> run(const std::vector<CursorPose>& poses, int rate,
                   const CursorOverlayInstruction& instruction, bool reduce,
                   const Rect& label) override {
    calls.push_back("run");
    runs.push_back({poses, rate, instruction, reduce, label});
    return {};
  }
  bool apply_image(int, const std::optional<CursorImage>& image) override {
    calls.push_back("image");
    images.push_back(image);
    return true;
  }
  Result<Point> initial_point() override { return Point{640, 500}; }
  Result<overlay::OverlayScreen> screen_at(Point p) override {
    if (p.x < 0 || p.x >= 1280 || p.y < 0 || p.y >= 1024)
      return std::unexpected(AdapterError(
          ErrorCode::action_failed, "No macOS display contains the cursor overlay destination"));
    return screen;
  }
  void style(const Rgb&, const Rgb&, const Rgb&, double) override { calls.push_back("style"); }
  void show() override { calls.push_back("show"); }
  void hide() override { calls.push_back("hide"); }
  void rest() override { calls.push_back("rest"); }
  void stop() override { calls.push_back("stop"); }
  void idle() override {}
  void drag_begin(bool, Point) override { calls.push_back("drag_begin"); }
  void drag_end(bool, Point) override { calls.push_back("drag_end"); }
  bool drag_active() override { return false; }
};

// A Unix socket bound at `path` (not listening), or -1.
int bound_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

CursorOverlayControl present(double x, double y, CursorPhase phase = CursorPhase::travel,
                             bool click = false) {
  CursorOverlayControl::Present p;
  p.session_id = "s1";
  p.instruction.destination = {x, y};
  p.instruction.phase = phase;
  p.instruction.click = click;
  return CursorOverlayControl{p};
}

TEST(CursorOverlayChild, EnableFliesInToTheInitialPointAndTravelsOnFromThere) {
  RecordingDrawing drawing;
  overlay::child::OverlayState state;
  CursorOverlayControl::Enable enable{"s1", "  saving   the file  ", std::nullopt, {}, {}};
  ASSERT_TRUE(overlay::child::handle(CursorOverlayControl{enable}, state, drawing).value());
  ASSERT_EQ(drawing.runs.size(), 1u);
  const auto& first = drawing.runs[0];
  EXPECT_EQ(first.instruction.label, "saving the file");
  EXPECT_EQ(first.instruction.destination, (Point{640, 500}));
  // From 180 points left of and 108 below the destination.
  EXPECT_EQ(first.poses.front().x, 460);
  EXPECT_EQ(first.poses.front().y, 608);
  EXPECT_EQ(first.poses.back().x, 640);
  EXPECT_EQ(first.label, (Rect{658, 518, 232, 38}));
  EXPECT_EQ(state.position, (Point{640, 500}));
  EXPECT_EQ(state.travel_count, 0u);

  ASSERT_TRUE(overlay::child::handle(present(100, 100), state, drawing).value());
  EXPECT_EQ(drawing.runs[1].poses.front().x, 640);
  EXPECT_EQ(drawing.runs[1].poses.back().x, 100);
  EXPECT_EQ(state.travel_count, 1u);
  // An effect does not count as a travel and plays in place.
  ASSERT_TRUE(
      overlay::child::handle(present(100, 100, CursorPhase::effect, true), state, drawing).value());
  EXPECT_EQ(state.travel_count, 1u);
  ASSERT_EQ(drawing.runs[2].poses.size(), 2u);
  EXPECT_EQ(drawing.runs[2].poses[1].ripple_progress, 1);

  // After hide the next travel flies in again, clamped into the screen.
  ASSERT_TRUE(
      overlay::child::handle(CursorOverlayControl{CursorOverlayControl::Hide{"s1", std::nullopt}},
                             state, drawing)
          .value());
  EXPECT_FALSE(state.position);
  ASSERT_TRUE(overlay::child::handle(present(50, 950), state, drawing).value());
  EXPECT_EQ(drawing.runs[3].poses.front().x, 0);
  EXPECT_EQ(drawing.runs[3].poses.front().y, 1000);

  // Disable stops serving; a destination on no display fails and keeps the old position.
  EXPECT_FALSE(overlay::child::handle(CursorOverlayControl{CursorOverlayControl::Disable{"s1"}},
                                      state, drawing)
                   .value());
  const auto nowhere = overlay::child::handle(present(5000, 10), state, drawing);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "No macOS display contains the cursor overlay destination");
  EXPECT_EQ(state.position, (Point{50, 950}));
}

TEST(CursorOverlayChild, StyleHighlightRippleAndPictures) {
  RecordingDrawing drawing;
  overlay::child::OverlayState state;
  auto effect = present(200, 200, CursorPhase::effect, true);
  auto& p = std::get<CursorOverlayControl::Present>(effect.kind);
  p.instruction.target = Rect{190, 190, 20, 20};
  p.style.ripple = false;
  p.style.highlight = false;
  ASSERT_TRUE(overlay::child::handle(effect, state, drawing));
  ASSERT_EQ(drawing.runs.size(), 1u);
  EXPECT_EQ(drawing.runs[0].poses.size(), 1u);
  EXPECT_FALSE(drawing.runs[0].instruction.target);
  // The look first, then a drag in progress ends, then the effect plays.
  EXPECT_EQ(drawing.calls, (std::vector<std::string>{"style", "drag_end", "run"}));
  // Pictures are applied only when they change.
  EXPECT_TRUE(drawing.images.empty());
  p.style.images.arrow = CursorImage{"/tmp/arrow.png", {1, 2}};
  ASSERT_TRUE(overlay::child::handle(effect, state, drawing));
  ASSERT_EQ(drawing.images.size(), 2u);
  EXPECT_EQ(drawing.images[0], p.style.images.arrow);
  EXPECT_FALSE(drawing.images[1]);
  ASSERT_TRUE(overlay::child::handle(effect, state, drawing));
  EXPECT_EQ(drawing.images.size(), 2u);
  // A drag keeps the target whatever the style says, and begins the drag after the run.
  auto drag = present(300, 300, CursorPhase::drag);
  auto& d = std::get<CursorOverlayControl::Present>(drag.kind);
  d.instruction.drag_from = Point{250, 260};
  d.instruction.target = Rect{240, 250, 20, 20};
  d.style.highlight = false;
  drawing.calls.clear();
  ASSERT_TRUE(overlay::child::handle(drag, state, drawing));
  EXPECT_EQ(drawing.runs.back().poses.size(), 1u);
  EXPECT_EQ(drawing.runs.back().poses[0].x, 250);
  EXPECT_TRUE(drawing.runs.back().instruction.target);
  EXPECT_EQ(drawing.calls.back(), "drag_begin");
  EXPECT_EQ(state.position, (Point{250, 260}));
  // Reduced motion: one pose at the destination.
  drawing.screen.reduce_motion = true;
  ASSERT_TRUE(overlay::child::handle(present(900, 700), state, drawing));
  ASSERT_EQ(drawing.runs.back().poses.size(), 1u);
  EXPECT_EQ(drawing.runs.back().poses[0].x, 900);
  // An invalid control is refused before anything is drawn.
  drawing.calls.clear();
  auto bad = present(1, 1);
  std::get<CursorOverlayControl::Present>(bad.kind).session_id = "no spaces";
  EXPECT_FALSE(overlay::child::handle(bad, state, drawing));
  EXPECT_TRUE(drawing.calls.empty());
}

TEST(CursorOverlayChild, FramesFollowTheDisplayRate) {
  CursorMotion m = CursorMotion::make(0, 0, 1, 0);
  m.duration_ms = 100;
  m.click = false;
  const auto frames = overlay::child::motion_frames(m, 60);
  ASSERT_EQ(frames.size(), 7u);
  const double times[] = {0, 17, 33, 50, 67, 83, 100};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(frames[i], m.pose(times[i])) << i;
  CursorMotion still = CursorMotion::make(5, 5, 5, 5);
  EXPECT_EQ(overlay::child::motion_frames(still, 120).size(), 1u);
  still.click = true;
  const auto rippled = overlay::child::motion_frames(still, 60);
  EXPECT_EQ(rippled.size(), 19u);
  EXPECT_EQ(rippled.back().ripple_progress, 1);
}

// A sender that trickles its control holds the overlay for the read's budget, not for as long
// as it keeps sending; a control sent whole within the budget is read.
TEST(CursorOverlayChild, AConnectionsReadEndsAtItsBudgetHoweverSlowlyBytesArrive) {
  const std::string control = R"({"action":"disable","session_id":"s1"})";
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::send(pair[1], control.data(), control.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(control.size()));
  ::shutdown(pair[1], SHUT_WR);
  const auto whole = overlay::child::read_control(pair[0], std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->session_id(), "s1");
  ::close(pair[0]);
  ::close(pair[1]);

  // All but the last bytes at once, then one byte every 400 ms: the whole control would be
  // there after 2.4 s, past the 1 s budget.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int writer_fd = pair[1];
  std::thread writer([&] {
    const std::size_t head = control.size() - 6;
    (void)::send(writer_fd, control.data(), head, MSG_NOSIGNAL);
    for (std::size_t i = head; i < control.size(); ++i) {
      std::this_thread::sleep_for(400ms);
      if (::send(writer_fd, control.data() + i, 1, MSG_NOSIGNAL) != 1) break;
    }
    ::shutdown(writer_fd, SHUT_WR);
  });
  const auto trickled =
      overlay::child::read_control(pair[0], std::chrono::steady_clock::now() + 1s);
  ::close(pair[0]);
  writer.join();
  ::close(pair[1]);
  ASSERT_FALSE(trickled);
  EXPECT_EQ(trickled.error().message(), "Could not read cursor overlay control");
  EXPECT_EQ(trickled.error().code(), ErrorCode::internal);
}

TEST(CursorOverlayEndpoint, KeysPlacementAndOwnership) {
  EXPECT_EQ(overlay::endpoint::key({}), "cbf29ce484222325");
  EXPECT_EQ(overlay::endpoint::key({"a"}), "af63dc4c8601ec8c");
  EXPECT_EQ(overlay::endpoint::key({"a", "b"}), overlay::endpoint::key({"ab"}));
  const fs::path fallback = overlay::endpoint::private_fallback_root();
  EXPECT_EQ(fallback, fs::path("/tmp") / ("drovik-" + std::to_string(::geteuid())));
  // The session socket's name is ".cursor-overlay-" + 16 hex + ".sock" (37 bytes); a root of
  // 61 bytes joins to 99, one more moves the socket out.
  const fs::path root61 = "/" + std::string(60, 'r');
  const fs::path kept = overlay::endpoint::path_for_root(root61, "s1", std::nullopt);
  EXPECT_EQ(kept.native().size(), 99u);
  EXPECT_EQ(kept.parent_path(), root61);
  const fs::path root62 = "/" + std::string(61, 'r');
  const fs::path moved = overlay::endpoint::path_for_root(root62, "s1", std::nullopt);
  EXPECT_EQ(moved.parent_path(), fallback);
  EXPECT_EQ(moved.filename().native().size(), kept.filename().native().size());
  // An agent socket is longer and may move where the session socket stays.
  const fs::path agent = overlay::endpoint::path_for_root(root61, "s1", "agent-a");
  EXPECT_EQ(agent.parent_path(), fallback);
  EXPECT_TRUE(agent.filename().string().starts_with(kept.stem().string() + "-"));
  EXPECT_NE(overlay::endpoint::path_for_root(root61, "s2", std::nullopt), kept);
  EXPECT_NE(overlay::endpoint::legacy_path_for_root(root61, "s1"), kept);

  vok_test::TempDir dir;
  EXPECT_TRUE(overlay::endpoint::validate_socket_path(dir.path() / "none.sock"));
  const fs::path plain = dir.path() / "plain.sock";
  std::ofstream(plain) << "x";
  EXPECT_EQ(overlay::endpoint::validate_socket_path(plain).error().message(),
            "Cursor overlay socket is not owned by the current user");
  const fs::path socket = dir.path() / "s.sock";
  const int fd = bound_socket(socket);
  ASSERT_GE(fd, 0);
  ::chmod(socket.c_str(), 0600);
  EXPECT_TRUE(overlay::endpoint::validate_socket_path(socket));
  ::chmod(socket.c_str(), 0660);
  EXPECT_EQ(overlay::endpoint::validate_socket_path(socket).error().message(),
            "Cursor overlay socket is not owned by the current user");
  ::close(fd);
  const fs::path open_folder = dir.path() / "open";
  fs::create_directory(open_folder);
  ::chmod(open_folder.c_str(), 0755);
  EXPECT_EQ(overlay::endpoint::validate_private_directory(open_folder).error().message(),
            "Cursor overlay socket directory is not private to the current user");
  ::chmod(open_folder.c_str(), 0700);
  EXPECT_TRUE(overlay::endpoint::validate_private_directory(open_folder).value());
  EXPECT_FALSE(overlay::endpoint::validate_private_directory(dir.path() / "absent").value());
}

TEST(CursorOverlayEndpoint, ALongStateFolderPutsTheSocketInThePrivateFallbackFolder) {
  vok_test::TempDir dir;
  const fs::path home = dir.path() / std::string(100, 'h');
  fs::create_directories(home);
  ::chmod(dir.path().c_str(), 0700);
  ::chmod(home.c_str(), 0700);
  const char* previous = std::getenv("DROVIK_HOME");
  const std::string kept = previous ? previous : "";
  ::setenv("DROVIK_HOME", home.c_str(), 1);
  const auto socket = overlay::endpoint::path("s1", std::nullopt);
  if (previous)
    ::setenv("DROVIK_HOME", kept.c_str(), 1);
  else
    ::unsetenv("DROVIK_HOME");
  ASSERT_TRUE(socket) << socket.error().message();
  EXPECT_EQ(socket->parent_path(), overlay::endpoint::private_fallback_root());
  struct stat st {};
  ASSERT_EQ(::lstat(socket->parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(CursorOverlaySender, NobodyListeningIsNoErrorAndTheLimitHoldsBeforeWriting) {
  vok_test::TempDir dir;
  const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  const auto absent = overlay::spawn::send_until(dir.path() / "absent.sock", present(1, 1), soon);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // A leftover socket file whose overlay is gone refuses connections: nobody listens.
  const fs::path stale = dir.path() / "stale.sock";
  ::close(bound_socket(stale));
  const auto refused = overlay::spawn::send_until(stale, present(1, 1), soon);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);

  // A listener that reads each control and answers with `answer` (none: closes silently).
  struct Listener {
    int fd;
    std::string received;
    std::thread thread;
    Listener(const fs::path& path, std::optional<char> answer) : fd(bound_socket(path)) {
      ::listen(fd, 4);
      thread = std::thread([this, answer] {
        const int c = ::accept(fd, nullptr, nullptr);
        char buffer[8192];
        for (ssize_t n; (n = ::read(c, buffer, sizeof buffer)) > 0;) received.append(buffer, n);
        if (answer) (void)::send(c, &*answer, 1, MSG_NOSIGNAL);
        ::close(c);
      });
    }
    ~Listener() {
      thread.join();
      ::close(fd);
    }
  };
  {
    Listener zero(dir.path() / "zero.sock", '\0');
    const auto sent = overlay::spawn::send_until(dir.path() / "zero.sock", present(1, 1), soon);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_TRUE(*sent);  // any byte is the acknowledgement
    zero.thread.join();
    EXPECT_EQ(zero.received, drovik_core::cursor_overlay::encode(present(1, 1)).value());
    zero.thread = std::thread([] {});
  }
  {
    Listener silent(dir.path() / "silent.sock", std::nullopt);
    const auto sent = overlay::spawn::send_until(dir.path() / "silent.sock", present(1, 1), soon);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "macOS cursor overlay did not confirm cursor arrival");
  }
  {
    Listener silent(dir.path() / "effect.sock", std::nullopt);
    const auto sent = overlay::spawn::send_until(dir.path() / "effect.sock",
                                                 present(1, 1, CursorPhase::effect), soon);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "macOS cursor overlay did not confirm cursor effect");
  }
  {
    Listener over(dir.path() / "over.sock", '\1');
    auto big = present(1, 1);
    std::get<CursorOverlayControl::Present>(big.kind).instruction.label = std::string(4096, 'x');
    const auto sent = overlay::spawn::send_until(dir.path() / "over.sock", big, soon);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "Cursor overlay instruction exceeds the transport limit");
    EXPECT_EQ(sent.error().code(), ErrorCode::invalid_args);
    over.thread.join();
    EXPECT_TRUE(over.received.empty());
    over.thread = std::thread([] {});
  }
  {
    // A control the JSON writer cannot write (text that is not UTF-8) is the encoding error,
    // with the writer's text beside it; nothing is written.
    Listener unwritable(dir.path() / "unwritable.sock", '\1');
    auto bad = present(1, 1);
    std::get<CursorOverlayControl::Present>(bad.kind).instruction.label = "caf\xe9";
    const auto sent = overlay::spawn::send_until(dir.path() / "unwritable.sock", bad, soon);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "Could not encode macOS cursor overlay control");
    EXPECT_EQ(sent.error().code(), ErrorCode::internal);
    EXPECT_FALSE(sent.error().platform_detail().value_or("").empty());
    unwritable.thread.join();
    EXPECT_TRUE(unwritable.received.empty());
    unwritable.thread = std::thread([] {});
  }
  {
    // An enable is done once written; nobody waits for an answer.
    Listener never(dir.path() / "enable.sock", std::nullopt);
    const auto sent = overlay::spawn::send_until(
        dir.path() / "enable.sock",
        CursorOverlayControl{CursorOverlayControl::Enable{"s1", "hi", std::nullopt, {}, {}}}, soon);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(*sent);
  }
}

// Stopping every overlay of a session before anything was written under the state folder: the
// folder is made private (0700), as every private file's parent is, so the stop succeeds and
// later private files directly in it are still accepted.
TEST(CursorOverlaySender, StopAllUnderAStateFolderNotMadeYetMakesItPrivate) {
  vok_test::TempDir home;
  const fs::path root = home.path() / "state";
  const char* previous = std::getenv("DROVIK_HOME");
  const std::string kept = previous ? previous : "";
  ::setenv("DROVIK_HOME", root.c_str(), 1);
  const mode_t mask = ::umask(022);
  const auto stopped =
      overlay::spawn::update(CursorOverlayControl{CursorOverlayControl::Disable{"s1"}});
  ::umask(mask);
  if (previous)
    ::setenv("DROVIK_HOME", kept.c_str(), 1);
  else
    ::unsetenv("DROVIK_HOME");
  ASSERT_TRUE(stopped) << stopped.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The `drovik` program started as an overlay with `env` and `input` on its standard input:
// its exit status and what it wrote to standard error.
std::pair<int, std::string> run_overlay(const std::vector<std::pair<std::string, std::string>>& env,
                                        const std::string& input) {
  const auto program = vok_test::find_upwards("drovik/macos/overlay/drovik");
  EXPECT_TRUE(program);
  if (!program) return {-1, ""};
  vok_os::process::Command command(*program);
  for (const auto& [k, v] : env) command.env(k, v);
  command.streams({.input = vok_os::process::Stdio::piped,
                   .output = vok_os::process::Stdio::null,
                   .error = vok_os::process::Stdio::piped});
  auto child = command.spawn();
  EXPECT_TRUE(child);
  if (!child) return {-1, ""};
  auto in = child->take_stdin();
  auto err = child->take_stderr();
  (void)in->write_all(input);
  in.reset();
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(err->fd(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  const auto status = child->wait(vok_os::sync::CancelToken::never());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return {status && status->code() ? *status->code() : -1, text};
}

TEST(CursorOverlayChild, TheStartChecksItsMarkerInputAndSocket) {
  vok_test::TempDir home;
  ::chmod(home.path().c_str(), 0700);
  const fs::path sessions = home.path() / "sessions" / "s1";
  fs::create_directories(sessions);
  {
    std::ofstream(sessions / "session.json")
        << R"({"id":"s1","created_at":1,"cursor_overlay":{"enabled":true}})";
  }
  ::chmod((sessions / "session.json").c_str(), 0600);
  const std::string disable = R"({"action":"disable","session_id":"s1"})";
  const std::pair<std::string, std::string> root{"DROVIK_HOME", home.path().string()};
  EXPECT_EQ(run_overlay({root, {"DROVIK_CURSOR_OVERLAY_CHILD", "v3"}}, disable),
            (std::pair<int, std::string>{2, "Invalid cursor overlay child protocol marker"}));
  // A marker that is not UTF-8 is no overlay's: the program goes on with its own entry.
  EXPECT_EQ(run_overlay({root, {"DROVIK_CURSOR_OVERLAY_CHILD", "v\xff"}}, disable),
            (std::pair<int, std::string>{64, "usage: drovik update '<control>'"}));
  // 4097 bytes are refused before decoding; 4096 bytes of white space around a control are not.
  std::string padded = disable;
  padded.append(4096 - padded.size(), ' ');
  EXPECT_EQ(
      run_overlay({root, {"DROVIK_CURSOR_OVERLAY_CHILD", "v2"}}, padded + " "),
      (std::pair<int, std::string>{2, "Cursor overlay instruction exceeds the transport limit"}));
  EXPECT_EQ(run_overlay({root, {"DROVIK_CURSOR_OVERLAY_CHILD", "v2"}}, padded),
            (std::pair<int, std::string>{2, "Cursor overlay child socket is missing"}));
  EXPECT_EQ(run_overlay({root, {"DROVIK_CURSOR_OVERLAY_CHILD", "v2"}}, ""),
            (std::pair<int, std::string>{2, "Could not decode cursor overlay control"}));
  EXPECT_EQ(
      run_overlay({root,
                   {"DROVIK_CURSOR_OVERLAY_CHILD", "v2"},
                   {"DROVIK_CURSOR_OVERLAY_SOCKET", (home.path() / "other.sock").string()}},
                  disable),
      (std::pair<int, std::string>{2, "Cursor overlay child socket does not match its session"}));
  // The session's own socket, with a doubled and a trailing separator and a ".": a first
  // disable removes a leftover socket file and ends without binding. A ".." is a component of
  // its own: the path through it is another.
  const fs::path socket = overlay::endpoint::path_for_root(home.path(), "s1", std::nullopt);
  ::close(bound_socket(socket));
  ::chmod(socket.c_str(), 0600);
  EXPECT_EQ(
      run_overlay({root,
                   {"DROVIK_CURSOR_OVERLAY_CHILD", "v2"},
                   {"DROVIK_CURSOR_OVERLAY_SOCKET",
                    (socket.parent_path() / "x" / ".." / socket.filename()).string()}},
                  disable),
      (std::pair<int, std::string>{2, "Cursor overlay child socket does not match its session"}));
  EXPECT_TRUE(fs::exists(socket));
  const std::string doubled = socket.parent_path().string() + "/.//" + socket.filename().string();
  EXPECT_EQ(run_overlay({root,
                         {"DROVIK_CURSOR_OVERLAY_CHILD", "v2"},
                         {"DROVIK_CURSOR_OVERLAY_SOCKET", doubled + "/"}},
                        disable),
            (std::pair<int, std::string>{0, ""}));
  EXPECT_FALSE(fs::exists(socket));
  // An ended session ends quietly, before the socket is even looked at.
  {
    std::ofstream(sessions / "session.json", std::ios::trunc)
        << R"({"id":"s1","created_at":1,"ended_at":2,"cursor_overlay":{"enabled":true}})";
  }
  EXPECT_EQ(run_overlay({root, {"DROVIK_CURSOR_OVERLAY_CHILD", "v2"}}, disable),
            (std::pair<int, std::string>{0, ""}));
}

// Writes an RGBA PNG of w x h, then pads the file with zero bytes to `size` when given.
fs::path write_png(const fs::path& path, int w, int h, std::size_t size = 0) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * 4, 0x80);
  EXPECT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr));
  if (size > 0) {
    const auto now = fs::file_size(path);
    EXPECT_LE(now, size);
    std::ofstream(path, std::ios::app | std::ios::binary) << std::string(size - now, '\0');
  }
  return path;
}

TEST(CursorPictures, SizeAndFileLimits) {
  vok_test::TempDir dir;
  const auto square =
      drovik_macos::x11::load_cursor_picture(write_png(dir.path() / "a.png", 1024, 1024));
  ASSERT_TRUE(square);
  EXPECT_EQ(square->width, 1024);
  EXPECT_EQ(square->pixels.size(), 1024u * 1024u);
  EXPECT_EQ(square->pixels[0], 0x80404040u);  // premultiplied
  EXPECT_FALSE(drovik_macos::x11::load_cursor_picture(write_png(dir.path() / "w.png", 1025, 4)));
  EXPECT_FALSE(drovik_macos::x11::load_cursor_picture(write_png(dir.path() / "h.png", 4, 1025)));
  EXPECT_TRUE(
      drovik_macos::x11::load_cursor_picture(write_png(dir.path() / "big.png", 8, 8, 2'097'152)));
  EXPECT_FALSE(drovik_macos::x11::load_cursor_picture(
      write_png(dir.path() / "bigger.png", 8, 8, 2'097'153)));
  std::ofstream(dir.path() / "text.png") << "not a picture at all, just text";
  EXPECT_FALSE(drovik_macos::x11::load_cursor_picture(dir.path() / "text.png"));
  EXPECT_FALSE(drovik_macos::x11::load_cursor_picture(dir.path()));
  EXPECT_FALSE(drovik_macos::x11::load_cursor_picture(dir.path() / "missing.png"));
  std::ofstream(dir.path() / "empty.png").flush();
  EXPECT_FALSE(drovik_macos::x11::load_cursor_picture(dir.path() / "empty.png"));
}

// A display's frame rate: an unknown rate (none, 0, below 0, not a number) is 60; any other is
// held to 60..120, however far past 120 the mode's rate is.
TEST(CursorOverlayScreens, AModesRateIsHeldToSixtyToOneHundredTwenty) {
  const struct {
    double mode_rate;
    int frame_rate;
  } cases[] = {
      {0, 60},     {-75, 60},   {std::nan(""), 60},
      {0.4, 60},   {59, 60},    {59.94, 60},
      {60, 60},    {90, 90},    {119.6, 120},
      {120, 120},  {144, 120},  {1000, 120},
      {2000, 120}, {1e12, 120}, {std::numeric_limits<double>::infinity(), 120},
  };
  for (const auto& c : cases)
    EXPECT_EQ(drovik_macos::x11::overlay_frame_rate(c.mode_rate), c.frame_rate) << c.mode_rate;
}

}  // namespace cursor_overlay_child_test
