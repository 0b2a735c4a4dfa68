// The render job with a stand-in engine in the real sandbox: a Python program pinned as the
// engine, which answers --version as Blender does and, run as a render, does what the file
// "mode" beside it says (write the four outputs, fail as the driver program does, end without
// a result, or first try to start a process). It shows the job's own work around Blender:
// the render folder's choice, the failure texts, the locks and the stage after a failure,
// and a sandbox in which the engine cannot start another process.
#include <sys/file.h>

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include "vok_blender/blender.hpp"
#include "vok_cad/process/sandbox.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Value = nlohmann::ordered_json;
const auto kNever = vok_os::sync::CancelToken::never();

constexpr std::string_view kStandIn = R"py(#!/usr/bin/python3
import os
import sys

if "--version" in sys.argv:
    print("Blender 3.4.1")
    sys.exit(0)
with open(os.path.join(os.path.dirname(sys.argv[0]), "mode")) as f:
    mode = f.read().strip()
if mode == "fail":
    sys.exit("RuntimeError: Unexpected managed Blender version")
if mode == "quiet":
    sys.exit(print("nothing rendered", file=sys.stderr))
if mode == "spawn":
    try:
        if os.fork() == 0:
            os._exit(0)
        sys.exit("started a process")
    except PermissionError:
        pass
for name, data in (("render.png", "png"), ("scene.glb", "glTF"), ("editable.blend", "BLENDER"),
                   ("driver-result.json", '{"version": 1}')):
    with open(name, "w") as f:
        f.write(data)
)py";

Value scene(const std::string& name) {
  return Value::parse(R"({"name": ")" + name + R"(", "scene": {
      "version": 1, "units": "meters",
      "objects": [{"material": 0,
        "transform": {"position": [0, 0, 0], "rotation": [0, 0, 0], "scale": [1, 1, 1]},
        "shape": {"type": "box", "dimensions": [1, 1, 1]}},
        {"material": 0,
        "transform": {"position": [2, 0, 0], "rotation": [0, 0, 0], "scale": [1, 1, 1]},
        "shape": {"type": "sphere", "radius": 0.5}}],
      "materials": [{"color": [0.8, 0.2, 0.2, 1], "roughness": 0.5, "metallic": 0}],
      "camera": {"position": [6, -6, 4], "target": [0, 0, 0], "focal_length_mm": 35},
      "lights": [{"type": "point", "position": [3, -3, 5], "target": [3, -3, 5],
                  "energy": 800, "size": 0.2}],
      "render": {"width": 64, "height": 64, "samples": 1}}})");
}

class BlenderRender : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vok_cad::process::bubblewrap()) GTEST_SKIP() << "needs a working bubblewrap";
    fs::create_directories(engine_dir());
    fs::create_directories(project());
    vok_test::write_file(engine_dir() / "blender", std::string(kStandIn));
    fs::permissions(engine_dir() / "blender", fs::perms::owner_all);
    mode("ok");
    vok_blender::Pins pins;
    pins.program = engine_dir() / "blender";
    pins.size = kStandIn.size();
    pins.sha256 = vok_core::hash::sha256_hex(kStandIn);
    blender_ = vok_blender::Blender::create(tmp_.path() / "store", pins);
    auto hold = blender_->wait(kNever);
    ASSERT_TRUE(hold) << hold.error().message();
    auto prepared = blender_->prepare(kNever);
    ASSERT_TRUE(prepared) << prepared.error().message();
  }
  fs::path engine_dir() const { return tmp_.path() / "engine"; }
  fs::path project() const { return tmp_.path() / "project"; }
  void mode(const std::string& text) { vok_test::write_file(engine_dir() / "mode", text + "\n"); }
  std::string render(const std::string& name) {
    auto out = vok_blender::render(*blender_, scene(name), project(), kNever);
    return out ? (*out->output)["folder"].get<std::string>() : "error: " + out.error().message();
  }
  // Both locks are free again and no stage of a job is left.
  void expect_released() {
    auto again = blender_->try_hold();
    EXPECT_TRUE(again) << again.error().message();
    const fs::path jobs = tmp_.path() / "store" / "blender" / "jobs";
    EXPECT_TRUE(!fs::exists(jobs) || fs::is_empty(jobs));
  }

  vok_test::TempDir tmp_;
  std::shared_ptr<vok_blender::Blender> blender_;
};

TEST_F(BlenderRender, TheRenderFolderIsTheFirstFreeName) {
  fs::create_directories(project() / "blender");
  vok_test::write_file(project() / "blender" / "castle", "a file, not a folder");
  auto out = vok_blender::render(*blender_, scene("castle"), project(), kNever);
  ASSERT_TRUE(out) << out.error().message();
  const Value& reply = *out->output;
  EXPECT_EQ(reply["folder"], "blender/castle-2");
  EXPECT_EQ(reply["vertices"], 1032);
  EXPECT_EQ(reply["triangles"], 2060);
  EXPECT_EQ(reply["files"],
            (Value{"blender/castle-2/castle.png", "blender/castle-2/castle.glb",
                   "blender/castle-2/castle.blend", "blender/castle-2/castle.scene.json"}));
  ASSERT_EQ(out->produced.size(), 4u);
  EXPECT_EQ(vok_test::read_file(project() / "blender" / "castle-2" / "castle.scene.json"),
            scene("castle").dump());
  EXPECT_EQ(vok_test::read_file(project() / "blender" / "castle-2" / "castle.glb"), "glTF");
  EXPECT_EQ(render("castle"), "blender/castle-3");
  expect_released();
  // A render folder is one of the project's own, made with the ordinary permissions.
  const ::mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(static_cast<::mode_t>(fs::status(project() / "blender" / "castle-2").permissions()),
            0777 & ~mask);

  for (int n = 2; n <= 999; ++n)
    fs::create_directories(project() / "blender" / ("tower-" + std::to_string(n)));
  fs::create_directories(project() / "blender" / "tower");
  EXPECT_EQ(render("tower"), "error: This project has too many renders named tower");
  expect_released();
}

TEST_F(BlenderRender, FailuresNameWhatBlenderSaid) {
  mode("fail");
  EXPECT_EQ(render("castle"),
            "error: Blender render failed (exit 1).\n"
            "RuntimeError: Unexpected managed Blender version\n\n");
  expect_released();
  mode("quiet");
  EXPECT_EQ(render("castle"), "error: Blender render did not finish.\nnothing rendered\n");
  expect_released();
  EXPECT_FALSE(fs::exists(project() / "blender" / "castle"));
}

TEST_F(BlenderRender, AnotherWindowRenderingRefusesAtOnce) {
  const int fd =
      ::open((tmp_.path() / "store" / "blender" / "cad.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(render("castle"),
            "error: Blender is in use by another VOK window. Retry when it finishes");
  ::close(fd);
  EXPECT_EQ(render("castle"), "blender/castle");
}

// The engine runs as the only program of its sandbox: it cannot start another process.
TEST_F(BlenderRender, TheEngineCannotStartAProcess) {
  mode("spawn");
  EXPECT_EQ(render("castle"), "blender/castle");
  expect_released();
}

}  // namespace

namespace {

// Readiness wants exactly the version in VERIFIED and the recorded program in place.
TEST_F(BlenderRender, ReadyOnlyWithTheExactMarkerAndTheProgram) {
  const fs::path engine = tmp_.path() / "store" / "blender" / "blender-3.4.1";
  EXPECT_TRUE(blender_->ready());
  for (const std::string marker : {"3.4.1\n", "3.4.2", ""}) {
    vok_test::write_file(engine / "VERIFIED", marker);
    EXPECT_FALSE(blender_->ready()) << marker;
  }
  vok_test::write_file(engine / "VERIFIED", "3.4.1");
  EXPECT_TRUE(blender_->ready());
  // The recorded program replaced after setup, by bytes of another size or of the same size:
  // still a regular file, so ready, but refused when the render proves it again.
  for (std::string replaced : {std::string(kStandIn) + "# changed\n", std::string(kStandIn)}) {
    replaced.back() = ' ';
    vok_test::write_file(engine_dir() / "blender", replaced);
    EXPECT_TRUE(blender_->ready());
    EXPECT_EQ(render("castle"), "error: Blender is not installed. Request blender.prepare first");
    expect_released();
  }
  fs::rename(engine_dir() / "blender", engine_dir() / "moved");
  EXPECT_FALSE(blender_->ready());
  EXPECT_EQ(render("castle"), "error: Blender is not installed. Request blender.prepare first");
}

// The clean removes every installation stage (whatever follows its prefix) and the render
// stages, and nothing else; a ready engine is not set up again, whatever lies beside it.
TEST_F(BlenderRender, CleanRemovesLeftOverStagesOnly) {
  const fs::path root = tmp_.path() / "store" / "blender";
  for (const char* stage : {"blender-setup-", "blender-setup-ab", "blender-setup-abcdef"})
    fs::create_directories(root / stage / "mount");
  fs::create_directories(root / "jobs" / "render-abcdef");
  vok_test::write_file(root / "notes.txt", "the person's");
  {
    auto hold = blender_->wait(kNever);
    ASSERT_TRUE(hold);
    auto again = blender_->prepare(kNever);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, (Value{{"ready", true}, {"changed", false}}));
    EXPECT_TRUE(fs::exists(root / "blender-setup-ab"));
    ASSERT_TRUE(blender_->clean());
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"blender-3.4.1", "cad.lock", "notes.txt"}));

  auto hold = blender_->try_hold();
  ASSERT_TRUE(hold);
  EXPECT_EQ(*blender_->remove(), (Value{{"removed", true}}));
  EXPECT_FALSE(blender_->ready());
  EXPECT_EQ(*blender_->remove(), (Value{{"removed", true}}));
  EXPECT_TRUE(fs::exists(root / "cad.lock"));
}

// A program that ends with status 124 by itself has failed, not timed out.
TEST(BlenderSetup, AProgramEndingWith124HasFailed) {
  vok_test::TempDir tmp;
  const std::string program = "#!/bin/sh\necho 'no version here' >&2\nexit 124\n";
  vok_test::write_file(tmp / "blender", program);
  fs::permissions(tmp / "blender", fs::perms::owner_all);
  vok_blender::Pins pins;
  pins.program = tmp / "blender";
  pins.size = program.size();
  pins.sha256 = vok_core::hash::sha256_hex(program);
  auto blender = vok_blender::Blender::create(tmp.path() / "store", pins);
  auto hold = blender->wait(kNever);
  ASSERT_TRUE(hold);
  auto prepared = blender->prepare(kNever);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(),
            fs::canonical(tmp / "blender").string() + " failed: no version here");
  EXPECT_FALSE(blender->ready());
}

}  // namespace
