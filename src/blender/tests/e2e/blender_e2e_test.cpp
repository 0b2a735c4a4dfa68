// The Blender tool with the real Blender (Debian's, headless) in the real sandbox: the
// installation proved by size and digest, the test scene rendered to a PNG (checked by
// pngcheck and its size) and a GLB that npm's gltf-validator accepts, a second render of the
// same name beside the first; and the download road against a loopback server (404, a wrong
// digest, one byte short, one byte over, and a download that installs). One installation
// serves the render cases.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vok_blender/blender.hpp"
#include "vok_blender/tools.hpp"
#include "vok_cad/process/sandbox.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/fake_server.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Value = nlohmann::ordered_json;

Value scene_named(const std::string& name) {
  Value scene = Value::object();
  scene["name"] = name;
  Value body = Value::parse(R"({
      "version": 1, "units": "meters",
      "objects": [
        {"material": 0, "transform": {"position": [0, 0, 0.5], "rotation": [0, 0, 0.4], "scale": [1, 1, 1]},
         "shape": {"type": "box", "dimensions": [1, 1, 1]}},
        {"material": 1, "transform": {"position": [1.6, 0, 0.5], "rotation": [0, 0, 0], "scale": [1, 1, 1]},
         "shape": {"type": "sphere", "radius": 0.5}},
        {"material": 1, "transform": {"position": [0, 0, 0], "rotation": [0, 0, 0], "scale": [1, 1, 1]},
         "shape": {"type": "mesh", "vertices": [[-3,-3,0],[3,-3,0],[3,3,0],[-3,3,0]], "triangles": [[0,1,2],[0,2,3]]}}
      ],
      "materials": [{"color": [0.8, 0.2, 0.2, 1], "roughness": 0.5, "metallic": 0},
                    {"color": [0.2, 0.4, 0.8, 1], "roughness": 0.3, "metallic": 0.5}],
      "camera": {"position": [6, -6, 4], "target": [0, 0, 0.5], "focal_length_mm": 35},
      "lights": [{"type": "point", "position": [3, -3, 5], "target": [0, 0, 0], "energy": 800, "size": 0.2},
                 {"type": "sun", "position": [0, 0, 10], "target": [0, 0, 0], "energy": 2, "size": 1}],
      "render": {"width": 96, "height": 64, "samples": 2}
  })");
  scene["scene"] = std::move(body);
  return scene;
}

// The exit status and output of a shell command.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  // Standard error is joined to the output so that a failed expectation can print what the tool
  // complained about.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, ""};
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose returns a wait status, not an exit code. A command ended by a signal has no exit code
  // and gives -1, the same as a pipe that could not be opened.
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// tests/peers/node_modules, found upwards from the test's folder.
std::optional<fs::path> peers() {
  // The loop ends at the file system root, which has no relative path; its parent is itself, so
  // without this condition the search would not stop.
  for (fs::path dir = fs::current_path(); dir.has_relative_path(); dir = dir.parent_path())
    if (fs::exists(dir / "tests/peers/node_modules/gltf-validator"))
      return dir / "tests/peers/node_modules";
  return std::nullopt;
}

// The installation is made once for the suite and kept behind static pointers. A null tmp_
// afterwards means that the computer lacks what the tests need, and a set error_ means that the
// installation failed.
class BlenderE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::error_code ec;
    // Returning before tmp_ is set is what makes SetUp skip each test.
    if (!fs::exists("/usr/bin/blender", ec) || !vok_cad::process::bubblewrap()) return;
    tmp_ = new vok_test::TempDir();
    fs::create_directories(tmp_->path() / "project");
    // The pin of this computer's Blender: the tests prove the flow, not Debian's build.
    vok_blender::Pins pins;
    // Symbolic links are resolved first, so the size and digest are taken from the program file
    // itself.
    const std::string bytes = vok_test::read_file(fs::canonical(pins.program));
    pins.size = bytes.size();
    pins.sha256 = vok_core::hash::sha256_hex(bytes);
    blender_ =
        new std::shared_ptr<vok_blender::Blender>(vok_blender::Blender::create(tmp_->path(), pins));
    // The hold ends with this function, so the tests that follow can take the lock themselves.
    auto hold = (*blender_)->wait(vok_os::sync::CancelToken::never());
    auto prepared = (*blender_)->prepare(vok_os::sync::CancelToken::never());
    // The failure is kept for SetUp, which fails every test of the suite with this text.
    if (!prepared) error_ = new std::string(prepared.error().message());
  }
  static void TearDownTestSuite() {
    // Blender goes before the temporary folder it was created on. After a skipped suite all three
    // pointers are null, and deleting them does nothing.
    delete blender_;
    delete error_;
    delete tmp_;
  }
  void SetUp() override {
    if (!tmp_) GTEST_SKIP() << "needs blender (scripts/setup) and a working bubblewrap";
    ASSERT_FALSE(error_) << *error_;
  }
  fs::path project() const { return tmp_->path() / "project"; }

  static inline vok_test::TempDir* tmp_ = nullptr;
  static inline std::shared_ptr<vok_blender::Blender>* blender_ = nullptr;
  static inline std::string* error_ = nullptr;
};

TEST_F(BlenderE2e, RendersThePngAndAValidGlbAndKeepsEarlierRenders) {
  ASSERT_TRUE((*blender_)->ready());
  auto out = vok_blender::render(**blender_, scene_named("castle"), project(),
                                 vok_os::sync::CancelToken::never());
  ASSERT_TRUE(out) << out.error().message();
  const Value& reply = *out->output;
  EXPECT_EQ(reply["folder"], "blender/castle");
  // The box counts 8 vertices and 12 triangles, the sphere 1024 and 2048, the ground mesh 4 and 2,
  // which makes 1036 and 2062.
  EXPECT_EQ(reply["vertices"], 1036);
  EXPECT_EQ(reply["triangles"], 2062);
  ASSERT_EQ(reply["files"].size(), 4u);
  const fs::path folder = project() / "blender" / "castle";
  const fs::path png = folder / "castle.png";
  const auto [png_code, png_text] = shell("pngcheck " + png.string());
  EXPECT_EQ(png_code, 0) << png_text;
  // The size is the width and height set in scene_named, so a change there must be followed here.
  EXPECT_NE(png_text.find("(96x64, 32-bit RGB+alpha"), std::string::npos) << png_text;
  // The saved scene must equal the request text byte for byte, not merely describe the same scene.
  EXPECT_EQ(vok_test::read_file(folder / "castle.scene.json"), scene_named("castle").dump());
  EXPECT_GT(fs::file_size(folder / "castle.blend"), 0u);

  const auto modules = peers();
  ASSERT_TRUE(modules) << "tests/peers/node_modules is missing: run scripts/setup";
  // Doubled braces are literal ones for fmt. The script exits with 0 if the validator finds no
  // errors, 1 if it finds some, and 2 if the validation itself could not run, so the code tells a
  // bad GLB from a broken setup.
  const std::string check = fmt::format(
      "node -e 'const v=require(\"{}/gltf-validator\");const f=require(\"fs\");"
      "v.validateBytes(new Uint8Array(f.readFileSync(\"{}\"))).then(r=>{{"
      "console.log(r.issues.numErrors);process.exit(r.issues.numErrors?1:0)}})"
      ".catch(e=>{{console.error(e);process.exit(2)}})'",
      modules->string(), (folder / "castle.glb").string());
  const auto [glb_code, glb_text] = shell(check);
  EXPECT_EQ(glb_code, 0) << glb_text;

  // Read before the second render, so that the comparison below can show that the first file was
  // not overwritten.
  const std::string first_png = vok_test::read_file(png);
  auto again = vok_blender::render(**blender_, scene_named("castle"), project(),
                                   vok_os::sync::CancelToken::never());
  ASSERT_TRUE(again) << again.error().message();
  // A repeated name gets a numbered folder, while the files inside keep the plain name, as the GLB
  // below shows.
  EXPECT_EQ((*again->output)["folder"], "blender/castle-2");
  EXPECT_EQ(vok_test::read_file(png), first_png);
  EXPECT_TRUE(fs::exists(project() / "blender" / "castle-2" / "castle.glb"));
  // Neither render may leave its working folder behind.
  EXPECT_TRUE(fs::is_empty(tmp_->path() / "blender" / "jobs"));
}

TEST_F(BlenderE2e, AdapterAndHandlersShareTheLocks) {
  vok_blender::BlenderTools tools(*blender_);
  const auto actions = tools.actions();
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[2].name, "blender.render");
  EXPECT_TRUE(actions[2].auto_eligible);
  EXPECT_TRUE(actions[0].ask_each_time && actions[1].ask_each_time);
  // This hold has to stay alive across the removal below, which is expected to be refused at once
  // and not to wait.
  auto busy = (*blender_)->wait(vok_os::sync::CancelToken::never());
  ASSERT_TRUE(busy);
  auto removed = vok_blender::remove_engine(**blender_);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "Blender is busy. Retry when it finishes");
}

// The download road, against a loopback server, with a small stand-in program as the pinned
// build (it answers --version as Blender does).
TEST(BlenderDownload, RefusalsAndAnInstall) {
  const std::string program = "#!/bin/sh\necho 'Blender 3.4.1'\n";
  struct Case {
    std::string response;
    std::string message;
  };
  // The length header is computed from the body actually sent. The short and the long download are
  // therefore complete HTTP responses, and only the comparison with the pins can refuse them.
  const auto ok = [&](std::string body) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       body.size(), body);
  };
  std::string wrong = program;
  // Index 12 is the h of echo: the first line takes 0 to 8, its line break 9, then e and c. The
  // length stays the same, so the digest alone gives this case away.
  wrong[12] = 'X';
  // One byte short gets the same message as a wrong digest, while one byte over has a message of
  // its own. An empty message stands for the case that must install.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "Blender download failed (404 Not Found). Retry setup"},
      {ok(wrong), "Blender download failed integrity verification. Retry setup"},
      {ok(program.substr(0, program.size() - 1)),
       "Blender download failed integrity verification. Retry setup"},
      {ok(program + "x"), "Blender download exceeded its size"},
      {ok(program), ""},
  };
  // Each case has its own folder and server, so nothing from an earlier download can influence the
  // next.
  for (const auto& c : cases) {
    vok_test::TempDir tmp;
    vok_test::fake::Server server;
    server.reply(c.response);
    vok_blender::Pins pins;
    // The pins describe the correct program in every case; only the server's response differs.
    pins.size = program.size();
    pins.sha256 = vok_core::hash::sha256_hex(program);
    pins.download = server.base("/release/blender-3.4.1-linux-x64");
    auto blender = vok_blender::Blender::create(tmp.path(), pins);
    auto hold = blender->wait(vok_os::sync::CancelToken::never());
    ASSERT_TRUE(hold);
    auto prepared = blender->prepare(vok_os::sync::CancelToken::never());
    if (c.message.empty()) {
      ASSERT_TRUE(prepared) << prepared.error().message();
      // The version matches what the small program prints, and changed is true because the folder
      // held no installation before.
      EXPECT_EQ(*prepared, (Value{{"ready", true}, {"version", "3.4.1"}, {"changed", true}}));
      EXPECT_TRUE(blender->ready());
      EXPECT_EQ(blender->program().value(), tmp.path() / "blender" / "blender-3.4.1" / "blender");
    } else {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().message(), c.message);
      // A refused download must not leave Blender reported as ready.
      EXPECT_FALSE(blender->ready());
    }
    // No installation stage is left behind, whatever happened.
    for (const auto& e : fs::directory_iterator(tmp.path() / "blender"))
      EXPECT_FALSE(e.path().filename().string().starts_with("blender-setup-")) << e.path();
  }
}

}  // namespace
