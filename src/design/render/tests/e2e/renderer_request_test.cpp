// The renderer program's checks of its request and of every staged file, run directly (no
// supervisor, no sandbox): each refusal is one line on standard error and status 1, before
// the web engine starts (the private display server starts at once, while the request is read).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vok_core/hash.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_design_render {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Result2 {
  int status = -1;
  std::string err;
};

Result2 run_renderer(const std::string& input, const std::vector<std::string>& extra_env = {}) {
  int in[2], err[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // A group of its own: run here outside its sandbox, the renderer leaves its display server
  // behind when it ends (in the sandbox it is the first process of its own PID namespace, whose
  // end takes the server with it), so the group is stopped once the renderer has ended.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::string program = VOK_PNG_RENDERER;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(in[0]);
  close(err[1]);
  std::thread writer([fd = in[1], &input] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  });
  Result2 out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(err[0], buffer, sizeof buffer)) > 0)
    out.err.append(buffer, static_cast<std::size_t>(n));
  close(err[0]);
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  ::kill(-pid, SIGKILL);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

struct Slot {
  vok_test::TempDir dir;
  fs::path root = dir / "slot";
  fs::path cache = dir / "cache";
  std::string screen = "<!doctype html><html><head></head><body></body></html>";
  Slot() {
    mkdir(root.c_str(), 0700);
    mkdir(cache.c_str(), 0700);
    mkdir((root / "assets").c_str(), 0700);
    dir.write("slot/screen-s1.html", screen, 0600);
  }
  static json resource(const std::string& path, const std::string& bytes, const std::string& type) {
    return {{"path", path},
            {"sha256", vok_core::hash::sha256_hex(bytes)},
            {"size", bytes.size()},
            {"mediaType", type}};
  }
  json request() const {
    return {{"root", root.string()},
            {"cache", cache.string()},
            {"screen", resource("screen-s1.html", screen, "text/html")},
            {"assets", json::array()},
            {"requiredFonts", json::array()},
            {"width", 10},
            {"height", 10},
            {"scale", 1}};
  }
};

TEST(RendererRequest, RefusesBadRequestsAndFiles) {
  struct Case {
    const char* name;
    std::function<void(Slot&, json&)> change;
    std::string error;
    std::vector<std::string> env = {};
  };
  const std::string png = "png bytes";
  const std::string png_name = vok_core::hash::sha256_hex(png) + ".png";
  const std::vector<Case> cases = {
      {"scale 4", [](Slot&, json& r) { r["scale"] = 4; }, "PNG request exceeds limits"},
      {"1366 at scale 3",
       [](Slot&, json& r) {
         r["width"] = 1366;
         r["scale"] = 3;
       },
       "PNG request exceeds limits"},
      {"weight 0",
       [](Slot&, json& r) {
         r["requiredFonts"] = json::array({{{"family", "Inter"}, {"weight", 0}}});
       },
       "PNG request exceeds limits"},
      {"family with a blank",
       [](Slot&, json& r) {
         r["requiredFonts"] = json::array({{{"family", "font-a b"}, {"weight", 400}}});
       },
       "PNG request exceeds limits"},
      // A number with a fraction where a whole number is asked for is not cut to its
      // integer part.
      {"width with a fraction", [](Slot&, json& r) { r["width"] = 10.5; },
       "width is not an integer"},
      {"height with a fraction", [](Slot&, json& r) { r["height"] = 10.5; },
       "height is not an integer"},
      {"scale with a fraction", [](Slot&, json& r) { r["scale"] = 1.5; },
       "scale is not an integer"},
      {"size with a fraction",
       [](Slot& s, json& r) { r["screen"]["size"] = static_cast<double>(s.screen.size()) + 0.5; },
       "size is not an integer"},
      {"weight with a fraction",
       [](Slot&, json& r) {
         r["requiredFonts"] = json::array({{{"family", "Inter"}, {"weight", 400.5}}});
       },
       "weight is not an integer"},
      {"width as text", [](Slot&, json& r) { r["width"] = "10"; }, "width is not an integer"},
      {"capital suffix", [](Slot&, json& r) { r["screen"]["path"] = "screen-s1.HTML"; },
       "Invalid screen file"},
      // Names that pass the screen-name check reach the file, which is not there.
      {"empty screen id", [](Slot&, json& r) { r["screen"]["path"] = "screen-.html"; },
       "Cannot open render resource"},
      {"further dot", [](Slot&, json& r) { r["screen"]["path"] = "screen-s1.v2.html"; },
       "Cannot open render resource"},
      {"open root", [](Slot& s, json&) { chmod(s.root.c_str(), 0755); },
       "Render directory is not private"},
      {"size differs", [](Slot&, json& r) { r["screen"]["size"] = 3; },
       "Invalid render resource file"},
      {"digest differs", [](Slot&, json& r) { r["screen"]["sha256"] = std::string(64, 'a'); },
       "Render resource changed"},
      {"capital doctype",
       [](Slot& s, json& r) {
         s.screen = "<!DOCTYPE html><html><head></head></html>";
         s.dir.write("slot/screen-s1.html", s.screen, 0600);
         r["screen"] = Slot::resource("screen-s1.html", s.screen, "text/html");
       },
       "Invalid render document"},
      {"second link",
       [](Slot& s, json&) { link((s.root / "screen-s1.html").c_str(), (s.dir / "other").c_str()); },
       "Invalid render resource file"},
      {"asset not named by digest",
       [&](Slot& s, json& r) {
         s.dir.write("slot/assets/other.png", png, 0600);
         r["assets"] = json::array({Slot::resource("assets/other.png", png, "image/png")});
       },
       "Render asset name does not match its digest"},
      {"asset twice",
       [&](Slot& s, json& r) {
         s.dir.write("slot/assets/" + png_name, png, 0600);
         auto a = Slot::resource("assets/" + png_name, png, "image/png");
         r["assets"] = json::array({a, a});
       },
       "Invalid render asset"},
      // A request that lists an asset needs the folder.
      {"no assets folder",
       [&](Slot& s, json& r) {
         rmdir((s.root / "assets").c_str());
         r["assets"] = json::array({Slot::resource("assets/" + png_name, png, "image/png")});
       },
       "Cannot open render assets"},
      {"capital Inter",
       [](Slot&, json& r) {
         r["assets"] = json::array({Slot::resource("assets/Inter.woff2", "x", "font/woff2")});
       },
       "Invalid render asset"},
      {"slot without cache",
       [](Slot&, json& r) { r.erase("cache"); },
       "Render cache is unavailable",
       {"VOK_DESIGN_SLOT_LOCK=1"}},
      {"cache is the root",
       [](Slot& s, json& r) { r["cache"] = s.root.string(); },
       "Render cache must be separate",
       {"VOK_DESIGN_SLOT_LOCK=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slot s;
    json r = s.request();
    c.change(s, r);
    Result2 got = run_renderer(r.dump(), c.env);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "Invalid PNG request: " + c.error + "\n");
  }
  Slot s;
  Result2 big = run_renderer(std::string(4194305, ' '));
  EXPECT_EQ(big.status, 1);
  EXPECT_EQ(big.err, "Invalid PNG request: PNG request exceeds limits\n");
}

// A request without assets needs no assets folder: its checks pass and the render goes on to
// the page, here ending at the font it requires that the page does not have.
TEST(RendererRequest, AnEmptyAssetListNeedsNoAssetsFolder) {
  Slot s;
  ASSERT_EQ(rmdir((s.root / "assets").c_str()), 0);
  json r = s.request();
  r["requiredFonts"] = json::array({{{"family", "font-absent"}, {"weight", 400}}});
  r["width"] = 10.0;  // a real with no fraction is the whole number
  const Result2 got = run_renderer(r.dump());
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "A required font is missing\n");
}

}  // namespace
}  // namespace vok_design_render
