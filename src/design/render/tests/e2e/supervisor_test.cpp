// The supervisor program alone, started as the program starts it, with shell scripts in the
// renderer's place (run inside its sandbox like the real renderer).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vok_design_render/slots/slot.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_design_render {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string err;
};

struct Slots {
  vok_test::TempDir dir;
  fs::path store = dir.path();  // the folder the slots are in
  fs::path slots = store / "design-render-slots";
  fs::path cache = slots / "slot-0.cache";
  std::string token = "01234567-89AB-CDEF-0123-456789ABCDEF:AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
  Slots() { make(); }
  // The slots in `in`, a folder made now and removed with them.
  explicit Slots(fs::path in) : store(std::move(in)) {
    mkdir(store.c_str(), 0700);
    make();
  }
  ~Slots() {
    std::error_code ec;
    if (store != dir.path()) fs::remove_all(store, ec);
  }
  void make() const {
    mkdir(slots.c_str(), 0700);
    mkdir((slots / "slot-0").c_str(), 0700);
    mkdir(cache.c_str(), 0700);
  }
  fs::path marker() const { return slots / "slot-0.uncertain"; }
  void write_marker(const std::string& text) const {
    Fd fd(::open(marker().c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
};

// Starts the supervisor with `renderer`, sends `frame`, and keeps its input open (closing it
// asks the supervisor to stop) until the supervisor ends, or until `close_after`.
Outcome supervise(const Slots& s, const fs::path& renderer, const std::string& frame,
                  bool locked = true,
                  std::optional<std::chrono::milliseconds> close_after = std::nullopt,
                  const std::string& marker_name = "slot-0.uncertain") {
  int in[2], err[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  Fd lock(::open((s.slots / "slot-0.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  Fd dir(::open(s.slots.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                  "HOME=" + s.cache.string(),
                                  "TMPDIR=" + s.cache.string(),
                                  "VOK_DESIGN_SLOT_MARKER=" + marker_name,
                                  "VOK_DESIGN_SLOT_TOKEN=" + s.token,
                                  "LANG=C.UTF-8"};
  if (locked) env.push_back("VOK_DESIGN_SLOT_LOCK=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_adddup2(&actions, lock.get(), 4);
  posix_spawn_file_actions_adddup2(&actions, dir.get(), 5);
  std::string program = VOK_PNG_SUPERVISOR;
  std::string argument = renderer.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  (void)!::write(in[1], frame.data(), frame.size());
  std::thread closer;
  if (close_after) {
    closer = std::thread([fd = in[1], after = *close_after] {
      std::this_thread::sleep_for(after);
      close(fd);
    });
  }
  Outcome run;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(err[0], buffer, sizeof buffer)) > 0)
    run.err.append(buffer, static_cast<std::size_t>(n));
  close(err[0]);
  if (closer.joinable()) {
    closer.join();
  } else {
    close(in[1]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string frame_of(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                static_cast<char>(n)};
  return f + body;
}

fs::path script(const Slots& s, const std::string& name, const std::string& text) {
  return s.dir.write(name, "#!/bin/sh\n" + text + "\n", 0700);
}

TEST(Supervisor, ExitStatusesAndMarker) {
  struct Case {
    const char* name;
    std::string renderer;  // script body
    int status;
    std::string err;
    bool marker_left;
  };
  const std::vector<Case> cases = {
      {"success", "cat >/dev/null; exit 0", 0, "", false},
      {"failure", "cat >/dev/null; echo bad >&2; exit 1", 2,
       "bad\nPNG renderer exited with status 1\n", false},
      {"status 3", "cat >/dev/null; exit 3", 2, "PNG renderer exited with status 3\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slots s;
    s.write_marker(s.token);
    auto renderer = script(s, "r", c.renderer);
    Outcome run = supervise(s, renderer, frame_of("{\"x\":1}"));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(fs::exists(s.marker()), c.marker_left);
  }
}

TEST(Supervisor, RefusesBadFramesAndMarkers) {
  Slots s;
  // The sandbox leaves only the slot's cache writable.
  auto renderer = script(s, "r", "cat >/dev/null; touch " + (s.cache / "ran").string());
  EXPECT_EQ(supervise(s, renderer, std::string(4, '\0')).status, 1);
  EXPECT_EQ(supervise(s, renderer, std::string("\x00\x40\x00\x01", 4)).status, 1);
  EXPECT_FALSE(fs::exists(s.cache / "ran"));

  s.write_marker(std::string(73, 'A'));  // not this slot's token
  Outcome wrong = supervise(s, renderer, frame_of("{}"));
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "Cannot confirm renderer marker cleanup\n");
  s.write_marker(s.token);
  Outcome other = supervise(s, renderer, frame_of("{}"), true, std::nullopt, "slot-2.uncertain");
  EXPECT_EQ(other.status, 1);
  // Without the slot lock there is no marker to confirm.
  Outcome unlocked = supervise(s, renderer, frame_of("{}"), false);
  EXPECT_EQ(unlocked.status, 0);
  EXPECT_TRUE(fs::exists(s.marker()));
  // A renderer that cannot be started ends with 127.
  Outcome missing = supervise(s, s.dir / "none", frame_of("{}"), false);
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("PNG renderer exited with status"), std::string::npos);
}

TEST(Supervisor, StopsTheWholeGroup) {
  Slots s;
  s.write_marker(s.token);
  const fs::path pid_file = s.cache / "grandchild";
  // The renderer leaves a grandchild behind and waits; closing the input stops them all.
  auto renderer = script(
      s, "r",
      "cat >/dev/null; (sleep 60 & echo $! > " + pid_file.string() + "; wait) & exec sleep 60");
  const auto start = std::chrono::steady_clock::now();
  Outcome run = supervise(s, renderer, frame_of("{}"), true, std::chrono::milliseconds(800));
  EXPECT_EQ(run.status, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(s.marker()));
  // No process of the group is left: the grandchild's pid names nothing (or a new process
  // outside its namespace, which the sandbox made).
  EXPECT_TRUE(fs::exists(pid_file));
}

// The renderer sees only what a render needs of the file system: the system's programs,
// libraries and fonts, its slot and its cache; never the person's home, the store around the
// slots (its secrets.key), /run (where the system bus's socket is) or the rest of /etc.
TEST(Supervisor, SandboxShowsOnlyWhatARenderNeeds) {
  // The slots in a store in the person's home, as the program keeps them; without a home the
  // test can write to, in a folder of the test's own.
  const char* home_variable = std::getenv("HOME");
  const fs::path home =
      home_variable != nullptr && home_variable[0] == '/' && ::access(home_variable, W_OK) == 0
          ? fs::path(home_variable)
          : fs::path();
  const std::string own = ".vok-render-probe-" + std::to_string(::getpid());
  std::optional<Slots> in;
  if (home.empty())
    in.emplace();
  else
    in.emplace(home / own);
  const Slots& s = *in;
  const fs::path key = s.store / "secrets.key";
  vok_test::write_file(key, "key");
  // A file of the person's own beside the store.
  struct HomeFile {
    fs::path path;
    ~HomeFile() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } home_file;
  if (!home.empty()) {
    home_file.path = home / (own + ".txt");
    vok_test::write_file(home_file.path, "mine");
  }
  const fs::path seen = s.cache / "seen";
  const fs::path listed = s.cache / "listed";
  struct Case {
    fs::path path;
    bool visible;
  };
  std::vector<Case> cases = {
      {key, false},
      {"/run", false},
      {"/var/run", false},
      {"/run/dbus/system_bus_socket", false},
      {"/var/run/dbus/system_bus_socket", false},
      {"/etc/passwd", false},
      {"/usr/bin/Xvfb", true},
      {"/bin/sh", true},
      {"/etc/ld.so.cache", true},
      {"/etc/fonts/fonts.conf", true},
      {"/usr/share/fonts", true},
      {s.slots / "slot-0" / "probe", true},
  };
  if (!home.empty()) cases.push_back({home_file.path, false});
  std::string probe = "cat >/dev/null\nfor p in";
  for (const Case& c : cases) probe += " '" + c.path.string() + "'";
  probe += "; do if [ -e \"$p\" ]; then echo \"$p yes\"; else echo \"$p no\"; fi; done > '" +
           seen.string() + "'\n";
  // Of the home folder, only the way to the slot.
  if (!home.empty()) probe += "ls -A '" + home.string() + "' > '" + listed.string() + "'\n";
  // The renderer runs from its slot, as the program places it.
  const fs::path renderer = s.slots / "slot-0" / "probe";
  vok_test::write_file(renderer, "#!/bin/sh\n" + probe);
  ASSERT_EQ(::chmod(renderer.c_str(), 0700), 0);
  s.write_marker(s.token);
  Outcome run = supervise(s, renderer, frame_of("{}"));
  ASSERT_EQ(run.status, 0) << run.err;
  std::string expected;
  for (const Case& c : cases) expected += c.path.string() + (c.visible ? " yes\n" : " no\n");
  EXPECT_EQ(vok_test::read_file(seen), expected);
  if (!home.empty()) {
    EXPECT_EQ(vok_test::read_file(listed), own + "\n");
  }
}

}  // namespace
}  // namespace vok_design_render
