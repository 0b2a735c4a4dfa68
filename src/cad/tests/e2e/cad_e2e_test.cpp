// The CAD tool with the real FreeCAD (Debian's freecadcmd) in the real sandbox: setup with its
// warm-up check, a parametric bracket published as STEP and STL with its checks record, a
// source that tries to write outside its stage refused, and a size check that fails. One
// store and one setup serve every case; each build is two FreeCAD runs.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_cad/cad.hpp"
#include "vok_cad/handlers.hpp"
#include "vok_cad/process/sandbox.hpp"
#include "vok_cad/tools.hpp"
#include "vok_core/hash.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Value = nlohmann::ordered_json;

constexpr std::string_view kBracket = R"py(import FreeCAD
import Part

parameters = {"width": 40, "depth": 30, "height": 25, "wall": 4, "hole": 5}
w, d, h, t, hole = (parameters[k] for k in ("width", "depth", "height", "wall", "hole"))
shape = Part.makeBox(w, d, t).fuse(Part.makeBox(w, t, h))
for x in (w / 4, 3 * w / 4):
    shape = shape.cut(Part.makeCylinder(hole / 2, t, FreeCAD.Vector(x, d * 0.6, 0)))
result = shape.removeSplitter()
)py";

struct NoBlobs final : vok_tools::BlobResolver {
  std::optional<std::filesystem::path> path(std::string_view) const override { return {}; }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(vok_tools::AdapterError::ArtifactNotFound{std::string(id)});
  }
};

class CadE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::error_code ec;
    if (!fs::exists("/usr/bin/freecadcmd", ec) || !vok_cad::process::bubblewrap()) return;
    tmp_ = new vok_test::TempDir();
    fs::create_directories(tmp_->path() / "project");
    // The pin of this computer's FreeCAD: the tests prove the flow, not Debian's build.
    vok_cad::Pins pins;
    pins.sha256 = vok_core::hash::sha256_hex(vok_test::read_file(fs::canonical(pins.program)));
    cad_ = new std::shared_ptr<vok_cad::Cad>(vok_cad::Cad::create(tmp_->path(), pins));
    auto first = (*cad_)->prepare(vok_os::sync::CancelToken::never());
    if (first)
      first_prepare_ = new Value(*first);
    else
      prepare_error_ = new std::string(first.error().message());
  }
  static void TearDownTestSuite() {
    delete cad_;
    delete first_prepare_;
    delete prepare_error_;
    delete tmp_;
  }
  void SetUp() override {
    if (!tmp_) GTEST_SKIP() << "needs freecadcmd (scripts/setup) and a working bubblewrap";
    ASSERT_FALSE(prepare_error_) << *prepare_error_;
  }
  fs::path project() const { return tmp_->path() / "project"; }
  vok_cad::Result<vok_tools::ActionOutput> build(const Value& input) {
    return vok_cad::build(**cad_, input, project(), vok_os::sync::CancelToken::never());
  }
  static std::size_t revisions(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder, ec)) n += e.is_directory() ? 1 : 0;
    return n;
  }

  static inline vok_test::TempDir* tmp_ = nullptr;
  static inline std::shared_ptr<vok_cad::Cad>* cad_ = nullptr;
  static inline Value* first_prepare_ = nullptr;
  static inline std::string* prepare_error_ = nullptr;
};

TEST_F(CadE2e, SetupProvesTheEnvironmentOnce) {
  ASSERT_TRUE(first_prepare_);
  EXPECT_EQ(*first_prepare_, (Value{{"ready", true}, {"changed", true}}));
  EXPECT_TRUE((*cad_)->ready());
  auto again = (*cad_)->prepare(vok_os::sync::CancelToken::never());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Value{{"ready", true}, {"changed", false}}));
  const Value state = (*cad_)->state();
  EXPECT_EQ(state["ready"], true);
  EXPECT_EQ(state["present"], true);
  EXPECT_GT(state["bytes"].get<std::uint64_t>(), 0u);
}

TEST_F(CadE2e, BracketIsPublishedAsStepAndStlWithItsChecks) {
  auto out = build({{"name", "bracket"}, {"code", kBracket}, {"expected_bounds", {40, 30, 25}}});
  ASSERT_TRUE(out) << out.error().message();
  const Value& reply = *out->output;
  const std::string rev = reply["revision"];
  const fs::path folder = project() / "models" / "bracket" / rev;
  const std::string stl = vok_test::read_file(folder / "bracket.stl");
  ASSERT_GE(stl.size(), 84u);
  EXPECT_EQ(stl.substr(0, 80), "VOK_CAD_V1 UNITS=mm" + std::string(61, '\0'));
  // A binary STL: 84 bytes, then 50 bytes per triangle counted at byte 80.
  const auto count = static_cast<std::uint32_t>(static_cast<unsigned char>(stl[80])) |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(stl[81])) << 8 |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(stl[82])) << 16;
  EXPECT_EQ(stl.size(), 84u + 50u * count);
  EXPECT_TRUE(vok_test::read_file(folder / "bracket.step").starts_with("ISO-10303-21;"));
  EXPECT_EQ(vok_test::read_file(folder / "bracket.py"), kBracket);
  const Value checks = Value::parse(vok_test::read_file(folder / "bracket.json"));
  EXPECT_EQ(checks["preview_sha256"], vok_core::hash::sha256_hex(stl));
  EXPECT_EQ(checks["bounds"], (Value{40.0, 30.0, 25.0}));
  EXPECT_EQ(checks["solids"], 1);
  EXPECT_EQ(checks["parameters"]["hole"], 5);
  EXPECT_EQ(reply["preview"], "models/bracket/" + rev + "/bracket.stl");
  EXPECT_EQ(out->produced.size(), 4u);
  EXPECT_FALSE(fs::exists(tmp_->path() / "exec" / "cad-jobs" / "x"));
}

TEST_F(CadE2e, SourceWritingOutsideItsStageIsRefused) {
  // The project is not even there inside the sandbox; the system folders are, read-only.
  const fs::path target = project() / "escaped.txt";
  const std::string code = std::string(kBracket) + "try:\n    open(" +
                           Value(target.string()).dump() +
                           ", 'w').write('out')\nexcept FileNotFoundError:\n    pass\n" +
                           "open('/etc/vok-escaped.txt', 'w').write('out')\n";
  auto out = build({{"name", "escape"}, {"code", code}});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("CAD output not changed: "))
      << out.error().message();
  EXPECT_NE(out.error().message().find("Read-only file system"), std::string::npos)
      << out.error().message();
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists("/etc/vok-escaped.txt"));
  EXPECT_FALSE(fs::exists(project() / "models" / "escape"));
}

TEST_F(CadE2e, MeasuredBoundsMustMatch) {
  auto out = build({{"name", "wrong"}, {"code", kBracket}, {"expected_bounds", {40, 30, 26}}});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find(
                "Measured dimensions [40.0, 30.0, 25.0] do not match requested dimensions [40, "
                "30, 26] mm"),
            std::string::npos)
      << out.error().message();
  EXPECT_EQ(revisions(project() / "models" / "wrong"), 0u);
}

TEST_F(CadE2e, AdapterOffersItsActionsAndRefusesOthers) {
  vok_cad::CadTools tools(*cad_);
  const auto actions = tools.actions();
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].name, "cad.prepare");
  EXPECT_TRUE(actions[0].ask_each_time);
  EXPECT_TRUE(actions[1].auto_eligible);
  const NoBlobs blobs;
  vok_tools::RunCtx ctx(blobs);
  auto unknown = tools.run("cad.export", Value::object(), ctx, vok_os::sync::CancelToken::never());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown action: cad.export");
  auto no_project = tools.run("cad.build", {{"name", "x"}, {"code", "result = None"}}, ctx,
                              vok_os::sync::CancelToken::never());
  ASSERT_FALSE(no_project);
  EXPECT_EQ(no_project.error().message(), "tool error: Select a project folder first");
}

}  // namespace
