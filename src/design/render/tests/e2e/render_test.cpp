// PNG renders through the real helpers: the supervisor, bubblewrap and the WebKitGTK renderer
// on its private Xvfb.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "design_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_design_export/bundle/bundle.hpp"
#include "vok_design_export/fonts/font_catalog.hpp"
#include "vok_design_render/render/render.hpp"
#include "vok_design_render/stage/stage.hpp"
#include "vok_test/temp_dir.hpp"

extern char** environ;

namespace vok_design_render {
namespace {

namespace fs = std::filesystem;
using vok_design_export::PngRenderPlan;

// Gives a test its own storage. root is initialised from dir, so dir must stay declared first. The
// folder is made with mode 0700 because stage() runs its private-directory check on it.
struct Root {
  vok_test::TempDir dir;
  fs::path root = dir / "renderer";
  Root() { mkdir(root.c_str(), 0700); }
  fs::path slots() const { return root / "design-render-slots"; }
};

// Ends inside an open style element: plan_of() appends the test's own rules and then closes it.
const char* kHead =
    "<!doctype html><html><head><meta charset=\"utf-8\"><style>@font-face{font-family:Inter;"
    "src:url('assets/inter.woff2');font-weight:100 900}body{margin:0;font-family:Inter}";

// Builds a plan that stage() accepts: the screen's key repeats the screen id, and the font keeps
// its fixed name with its catalog bytes. The licence and the manifest are there although staging
// skips both. The document digest is just 64 letters, as nothing in staging compares it with the
// files.
PngRenderPlan plan_of(const std::string& style, const std::string& body, std::uint32_t w,
                      std::uint32_t h, std::uint32_t scale) {
  PngRenderPlan plan;
  plan.document_id = "doc";
  plan.document_digest = std::string(64, 'a');
  plan.screen_id = "s1";
  plan.revision = 3;
  plan.width = w;
  plan.height = h;
  plan.scale = scale;
  plan.required_fonts = {{"Inter", 400}};
  plan.files["screen-s1.html"] =
      std::string(kHead) + style + "</style></head><body>" + body + "</body></html>";
  plan.files["assets/inter.woff2"] = std::string(vok_design_export::default_font().woff2);
  plan.files["assets/OFL-inter.txt"] = std::string(vok_design_export::default_font().license);
  plan.files["manifest.json"] = "{}";
  return plan;
}

struct Decoded {
  std::uint32_t w = 0, h = 0;
  std::vector<unsigned char> rgba;
  // Four bytes a pixel, row after row: in an image 400 wide, pixel (70, 70) starts at byte (70 *
  // 400 + 70) * 4 = 112280. There is no range check, so callers compare the size first.
  const unsigned char* at(std::uint32_t x, std::uint32_t y) const { return &rgba[(y * w + x) * 4]; }
};

// Bytes that libpng cannot read leave the width at 0, so a test's size assertion stops it before
// it reads a pixel. Asking for RGBA makes libpng convert whatever layout the file has, and a row
// stride of 0 means tightly packed rows.
Decoded decode(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.w = image.width;
  out.h = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr);
  return out;
}

// Writes an executable shell script that a test hands to render_owned() in place of the real
// renderer.
fs::path script(const vok_test::TempDir& dir, const std::string& name, const std::string& text) {
  auto path = dir.write(name, "#!/bin/sh\n" + text + "\n", 0700);
  return path;
}

TEST(PngRender, DrawsAScreen) {
  Root r;
  auto plan = plan_of(
      ".box{position:absolute;left:10px;top:20px;width:50px;height:30px;"
      "background:#ff0000}.t{position:absolute;left:0;top:60px;font-size:20px}",
      "<div class=\"box\"></div><div class=\"t\">Export</div>", 200, 100, 2);
  auto cancel = std::make_shared<CancelSignal>();
  auto got = render_owned(plan, r.root, std::nullopt, cancel);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->width, 400u);
  EXPECT_EQ(got->height, 200u);
  EXPECT_EQ(got->document_id, "doc");
  EXPECT_EQ(got->revision, 3u);
  // The digest must describe the very bytes returned, so it is computed again here.
  EXPECT_EQ(got->sha256, vok_core::hash::sha256_hex(got->png));
  Decoded d = decode(got->png);
  ASSERT_EQ(d.w, 400u);
  const unsigned char* red = d.at(70, 70);  // inside the box (20..120 x 40..100 pixels)
  EXPECT_EQ(red[0], 255);
  EXPECT_EQ(red[1], 0);
  EXPECT_EQ(red[2], 0);
  EXPECT_EQ(red[3], 255);
  // Some dark text pixels in the text's line.
  int dark = 0;
  // The text starts at 60 CSS pixels, which is row 120 at scale 2; the 50 rows and 200 columns
  // scanned cover its 20-pixel font. Counting dark pixels shows that glyphs were drawn without
  // depending on their exact shape.
  for (std::uint32_t y = 120; y < 170; ++y) {
    for (std::uint32_t x = 0; x < 200; ++x) dark += d.at(x, y)[0] < 100 ? 1 : 0;
  }
  EXPECT_GT(dark, 50);
  // pngcheck accepts the file.
  auto file = r.dir.write("out.png", got->png);
  EXPECT_EQ(std::system(("pngcheck -q " + file.string() + " >/dev/null").c_str()), 0);
  // Nothing left of the render but the slot's cache.
  EXPECT_FALSE(fs::exists(r.slots() / "slot-0"));
  // The marker would mean a cleanup that was not confirmed, and a later render would be refused
  // the slot.
  EXPECT_FALSE(fs::exists(r.slots() / "slot-0.uncertain"));
  EXPECT_EQ(free_render_permits_for_testing(), 2);
  // A second render in the same slot reuses the compiled offline rules.
  auto again = render_owned(plan, r.root, std::nullopt, cancel);
  ASSERT_TRUE(again) << again.error().message();
  // The same plan must give the same bytes, whether the rules were just compiled or reused.
  EXPECT_EQ(again->png, got->png);
}

TEST(PngRender, RefusesEveryResourceOutsideTheSlot) {
  // A loopback listener that must see no request.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one; getsockname() reads it back for the URL.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    const char* name;
    // An empty error means the render must succeed: the frame's address may be left unloaded
    // without failing the page.
    std::string style, body, error;
  };
  const std::vector<Case> cases = {
      {"missing image", "", "<img src=\"assets/missing.png\">", "A render resource was refused"},
      {"network image", "", "<img src=\"" + url + "/x.png\">",
       "A rendered image could not be loaded"},
      {"network font",
       "@font-face{font-family:'font-net';src:url('" + url +
           "/f.woff2')}.x{font-family:'font-net'}",
       "<div class=\"x\">a</div>", "A rendered font could not be loaded"},
      {"frame", "", "<iframe src=\"" + url + "/\"></iframe>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root r;
    auto plan = plan_of(c.style, c.body, 64, 64, 1);
    // The family is also listed as required, so the request names a font that the page has no way
    // to load.
    if (c.style.find("font-net") != std::string::npos)
      plan.required_fonts.push_back({"font-net", 400});
    auto got = render_owned(plan, r.root, std::nullopt, std::make_shared<CancelSignal>());
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      // Looks for a part of the message, since the supervisor's and renderer's texts may surround
      // it.
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  // The listener is non-blocking, so accept() fails at once when no connection is queued. A
  // connection made during any of the renders would still be waiting in the backlog and be
  // accepted here.
  EXPECT_LT(accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len), 0);
  close(listener);
}

TEST(PngRender, ReportsTheRenderersFailure) {
  Root r;
  // The script reads its whole request first, so the failure reported is its exit status and not a
  // request that could not be delivered.
  auto fake = script(r.dir, "fails", "cat >/dev/null; echo 'drawing failed' >&2; exit 1");
  auto plan = plan_of("", "", 16, 16, 1);
  auto got = render_owned(plan, r.root, fake, std::make_shared<CancelSignal>());
  ASSERT_FALSE(got);
  // The script's own diagnostics come first, then the line about its exit status.
  EXPECT_EQ(got.error().message(),
            "PNG renderer failed: drawing failed\nPNG renderer exited with status 1\n");
  EXPECT_FALSE(fs::exists(r.slots() / "slot-0"));
  EXPECT_FALSE(fs::exists(r.slots() / "slot-0.uncertain"));
  EXPECT_EQ(free_render_permits_for_testing(), 2);

  // Exits without reading a byte, which leaves the request with no reader.
  auto early = script(r.dir, "early", "exit 0");
  // A request larger than a pipe holds: hundreds of assets.
  auto plan_big = plan_of("", "", 16, 16, 1);
  // An entry carries a 64-digit digest twice, in its path and in its sha256 field, so 700 of them
  // exceed 89,000 bytes, more than the 65,536 a Linux pipe holds by default. The bytes are no real
  // images: staging judges an asset by its extension and digest. Different bytes give different
  // names, so no entry replaces another.
  for (int i = 0; i < 700; ++i) {
    const std::string bytes = "asset " + std::to_string(i);
    plan_big.files["assets/" + vok_core::hash::sha256_hex(bytes) + ".png"] = bytes;
  }
  auto got_early = render_owned(plan_big, r.root, early, std::make_shared<CancelSignal>());
  ASSERT_FALSE(got_early);
  EXPECT_EQ(got_early.error().message(),
            "PNG renderer failed: PNG renderer exited before receiving its request\n");
}

TEST(PngRender, TimesOutAndCancels) {
  Root r;
  // exec turns the shell into the sleep itself, so there is no extra child process to end.
  auto hangs = script(r.dir, "hangs", "exec sleep 60");
  auto plan = plan_of("", "", 16, 16, 1);
  RenderLimitsForTesting limits;
  // Just the exchange limit is shortened; the other limits keep their defaults.
  limits.exchange_ms = 1500;
  const auto start = std::chrono::steady_clock::now();
  auto got = render_owned(plan, r.root, hangs, std::make_shared<CancelSignal>(), limits);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "PNG rendering timed out");
  // Far below the 60 seconds of the sleep: the render must end the renderer, not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_FALSE(fs::exists(r.slots() / "slot-0"));
  EXPECT_FALSE(fs::exists(r.slots() / "slot-0.uncertain"));

  // No shortened limit here, so the message must come from the cancel sent after 800 ms. The
  // thread captures its own shared pointer to the signal.
  auto cancel = std::make_shared<CancelSignal>();
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    cancel->cancel();
  });
  auto cancelled = render_owned(plan, r.root, hangs, cancel);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "PNG rendering was cancelled");
  EXPECT_FALSE(fs::exists(r.slots() / "slot-0.uncertain"));
  // Neither the time-out nor the cancel may keep a permit, or later renders would find fewer than
  // two.
  EXPECT_EQ(free_render_permits_for_testing(), 2);
}

// A design exported to its render plan and drawn: the page builder's CSS through WebKit.
TEST(PngRender, DrawsAnExportedDesign) {
  namespace model = vok_design::model;
  design_test::Builder b;
  b.page("p1");
  auto& screen = b.screen("p1", "s1");
  screen.geometry.width = model::Sizing::fixed(120);
  screen.geometry.height = model::Sizing::fixed(80);
  screen.appearance.fill = model::Paint{model::Paint::Solid{model::ColorValue::literal("#ffffff")}};
  // At scale 1 the box covers x 10 to 50 and y 10 to 30, so the pixel read at (30, 20) is its
  // centre. The pixel at (100, 70) lies beyond it and shows the screen's own fill.
  auto& box = b.child("s1", "r1");
  box.geometry.x = 10;
  box.geometry.y = 10;
  box.geometry.width = model::Sizing::fixed(40);
  box.geometry.height = model::Sizing::fixed(20);
  box.appearance.fill = model::Paint{model::Paint::Solid{model::ColorValue::literal("#00ff00")}};
  auto& text = b.child("s1", "t1", design_test::text_kind("Hi"));
  text.geometry.y = 40;
  // The design has no assets, so this reader should not be needed; if the export asks it for one,
  // it gets an error instead of made-up bytes.
  vok_design_export::AssetReader none = [](const model::Asset&) -> Result<std::string> {
    return vok_design::fail("no assets");
  };
  auto plan = vok_design_export::png_render_plan(b.doc, "s1", 120, 80, 1,
                                                 vok_design_export::ExportTheme::light, none);
  ASSERT_TRUE(plan) << plan.error().message();
  Root r;
  auto got = render_owned(*plan, r.root, std::nullopt, std::make_shared<CancelSignal>());
  ASSERT_TRUE(got) << got.error().message();
  Decoded d = decode(got->png);
  ASSERT_EQ(d.w, 120u);
  const unsigned char* green = d.at(30, 20);
  EXPECT_EQ(green[0], 0);
  EXPECT_EQ(green[1], 255);
  EXPECT_EQ(green[2], 0);
  const unsigned char* white = d.at(100, 70);
  EXPECT_EQ(white[0], 255);
  // The digest set by the export must come through staging and rendering unchanged.
  EXPECT_EQ(got->document_digest, plan->document_digest);
}

// Sets all four geometry values in design units; device pixels follow after the export's scale. A
// card at 16, 16 of 120 by 60 covers x 32 to 272 and y 32 to 152 at scale 2.
void place(vok_design::model::Node& n, double x, double y, double w, double h) {
  n.geometry.x = x;
  n.geometry.y = y;
  n.geometry.width = vok_design::model::Sizing::fixed(w);
  n.geometry.height = vok_design::model::Sizing::fixed(h);
}

// The same export opened in Chromium: shapes compare tightly, text loosely. Chromium and
// WebKit rasterise glyphs differently (hinting, anti-aliasing), so text pixels are only held
// to a share; everything else within a small colour difference.
TEST(PngRender, MatchesTheHtmlExportInChromium) {
  const auto script =
      std::filesystem::path(VOK_SOURCE_DIR) / "src/design/export/tests/e2e/chromium_shot.mjs";
  const auto modules = std::filesystem::path(VOK_SOURCE_DIR) / "web/node_modules/playwright-core";
  // A missing browser module fails the test instead of skipping it, so the comparison cannot
  // silently drop out.
  ASSERT_TRUE(fs::exists(modules)) << "web/node_modules is missing: run scripts/setup";
  namespace model = vok_design::model;
  design_test::Builder b;
  b.page("p1");
  auto& screen = b.screen("p1", "s1");
  screen.geometry.width = model::Sizing::fixed(240);
  screen.geometry.height = model::Sizing::fixed(160);
  screen.appearance.fill = model::Paint{model::Paint::Solid{model::ColorValue::literal("#ffffff")}};
  auto& card = b.child("s1", "card");
  place(card, 16, 16, 120, 60);
  card.appearance.fill = model::Paint{model::Paint::Solid{model::ColorValue::literal("#2255aa")}};
  card.appearance.radius = 8;
  card.appearance.stroke = model::Stroke{model::ColorValue::literal("#112233"), 2};
  auto& dot = b.child(
      "s1", "dot", model::NodeKind{model::NodeKind::Shape{model::Shape{model::Shape::Ellipse{}}}});
  place(dot, 160, 20, 50, 50);
  dot.appearance.fill = model::Paint{model::Paint::Solid{model::ColorValue::literal("#ee7700")}};
  auto& label = b.child("s1", "label", design_test::text_kind("Export check"));
  place(label, 16, 100, 200, 30);
  vok_design_export::AssetReader none = [](const model::Asset&) -> Result<std::string> {
    return vok_design::fail("no assets");
  };
  const std::uint32_t scale = 2;
  auto plan = vok_design_export::png_render_plan(b.doc, "s1", 240, 160, scale,
                                                 vok_design_export::ExportTheme::light, none);
  ASSERT_TRUE(plan) << plan.error().message();
  Root r;
  auto ours = render_owned(*plan, r.root, std::nullopt, std::make_shared<CancelSignal>());
  ASSERT_TRUE(ours) << ours.error().message();
  // Written under the plan's own names, so the page's relative address assets/inter.woff2 resolves
  // beside the screen file, and both browsers draw the same bytes.
  for (const auto& [name, data] : plan->files) r.dir.write("site/" + name, data);
  const auto shot = r.dir / "chromium.png";
  const std::string command = "node " + script.string() + " " +
                              (std::filesystem::path(VOK_SOURCE_DIR) / "web").string() + " " +
                              (r.dir / "site/screen-s1.html").string() + " " + shot.string() +
                              " 240 160 " + std::to_string(scale);
  // A failed screenshot stops the test here, before there is a missing or stale image to decode.
  ASSERT_EQ(std::system(command.c_str()), 0);
  Decoded a = decode(ours->png);
  Decoded c = decode(vok_test::read_file(shot));
  ASSERT_EQ(a.w, 480u);
  // Both images are read below with the same coordinates and at() checks no range, so the sizes
  // must agree first.
  ASSERT_EQ(c.w, a.w);
  ASSERT_EQ(c.h, a.h);
  // Text occupies y 200..260 (device pixels); shapes everything above it.
  int worst_shape = 0;
  std::size_t shape_off = 0, shape_pixels = 0, text_off = 0, text_pixels = 0;
  for (std::uint32_t y = 0; y < a.h; ++y) {
    for (std::uint32_t x = 0; x < a.w; ++x) {
      int diff = 0;
      // The difference of a pixel is its largest one among red, green and blue; alpha is left out.
      // The bytes are promoted to int before the subtraction, so 10 - 250 gives -240 and not a
      // wrapped value.
      for (int k = 0; k < 3; ++k) diff = std::max(diff, std::abs(a.at(x, y)[k] - c.at(x, y)[k]));
      // The label covers y 100 to 130, which is 200 to 260 at scale 2; four more rows on either
      // side take in glyph edges that reach past it.
      const bool text = y >= 196 && y < 264;
      if (text) {
        ++text_pixels;
        text_off += diff > 64 ? 1 : 0;
      } else {
        ++shape_pixels;
        shape_off += diff > 8 ? 1 : 0;
        worst_shape = std::max(worst_shape, diff);
      }
    }
  }
  // The image has 480 * 320 = 153,600 pixels: 68 rows or 32,640 in the text band and 120,960
  // outside. The limits below therefore allow at most 120 shape pixels off by more than 8 and
  // 3,263 text pixels off by more than 64.
  const double shape_share = static_cast<double>(shape_off) / static_cast<double>(shape_pixels);
  const double text_share = static_cast<double>(text_off) / static_cast<double>(text_pixels);
  std::printf(
      "shapes: %.4f%% of pixels differ by more than 8 (worst %d); text: %.2f%% by more than 64\n",
      shape_share * 100, worst_shape, text_share * 100);
  // Measured here: no shape pixel differs by more than 2 and 4.3 % of the text band's pixels
  // by more than 64. The bounds leave room for anti-aliased edges and for glyph rasterising.
  EXPECT_LT(shape_share, 0.001);
  // The share alone would let a few pixels be completely wrong; this bounds the worst of them.
  EXPECT_LE(worst_shape, 32);
  EXPECT_LT(text_share, 0.10);
}

// Offline rules left half-made (a crash while compiling) or changed on disk are never trusted
// nor repaired by the renderer: the render is refused and the rules folder is left as it was,
// and every later render in that slot is refused until its cache is emptied.
TEST(PngRender, DamagedOfflineRulesAreRefused) {
  struct Damage {
    const char* name;
    // Gets both paths after a good render has made the files, and changes one of them on disk.
    std::function<void(const fs::path& marker, const fs::path& compiled)> apply;
  };
  const std::vector<Damage> damages = {
      {"still compiling",
       [](const fs::path& marker, const fs::path&) {
         // Truncating replaces the whole marker, so nothing of its "ready:" text remains.
         std::ofstream(marker, std::ios::trunc) << "compiling";
       }},
      {"compiled file changed",
       [](const fs::path&, const fs::path& compiled) {
         // One byte appended is enough: the marker is left as it was while the compiled file no
         // longer is.
         std::ofstream(compiled, std::ios::app) << "x";
       }},
      {"marker gone", [](const fs::path& marker, const fs::path&) { fs::remove(marker); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    Root r;
    auto plan =
        plan_of(".b{width:4px;height:4px;background:#000}", "<div class=\"b\"></div>", 16, 16, 1);
    // This first render must succeed, as it creates the rules to be damaged. They stay in the
    // slot's cache folder, which outlives the slot folder itself.
    ASSERT_TRUE(render_owned(plan, r.root, std::nullopt, std::make_shared<CancelSignal>()));
    const fs::path rules = r.slots() / "slot-0.cache" / "rules";
    fs::path marker, compiled;
    // The files are found by the start of their names, because the rest of each name is not fixed
    // by the test.
    for (const auto& e : fs::directory_iterator(rules)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".vok-offline-", 0) == 0) marker = e.path();
      if (name.rfind("ContentRuleList-", 0) == 0) compiled = e.path();
    }
    ASSERT_FALSE(marker.empty());
    ASSERT_FALSE(compiled.empty());
    EXPECT_EQ(vok_test::read_file(marker).rfind("ready:", 0), 0u);
    // The 6 characters of "ready:" and 64 more. Checked before the damage, so the test starts from
    // a finished marker.
    EXPECT_EQ(vok_test::read_file(marker).size(), 70u);
    d.apply(marker, compiled);
    // Sorted because a directory is listed in no particular order; two unsorted lists could differ
    // although the folder had not changed.
    const auto names = [&] {
      std::vector<std::string> out;
      for (const auto& e : fs::directory_iterator(rules)) out.push_back(e.path().filename());
      std::sort(out.begin(), out.end());
      return out;
    };
    // Taken after the damage: the renderer must leave the folder in its damaged state, neither
    // removing nor adding a file.
    const auto before = names();
    const std::string compiled_before = vok_test::read_file(compiled);
    // The second try catches a renderer that refuses once but repairs the rules on the way, which
    // would let the next render pass.
    for (int again = 0; again < 2; ++again) {
      auto got = render_owned(plan, r.root, std::nullopt, std::make_shared<CancelSignal>());
      ASSERT_FALSE(got);
      // rfind() with position 0 tests for a prefix, so further diagnostics may follow the line.
      EXPECT_EQ(got.error().message().rfind(
                    "PNG renderer failed: Offline rendering rules need recovery\n", 0),
                0u)
          << got.error().message();
    }
    EXPECT_EQ(names(), before);
    EXPECT_EQ(vok_test::read_file(compiled), compiled_before);
  }
}

// Odd pixel sizes come out at exactly their size: the snapshot is taken at the scale itself.
TEST(PngRender, OddSizes) {
  Root r;
  // The first size has one odd side, 101 by 100. The second is 33 by 7 at scale 3, so 99 by 21
  // with both sides odd. Both stay under the lower limit that staging sets for odd sizes.
  for (auto [w, h, scale] : {std::tuple{101u, 100u, 1u}, std::tuple{33u, 7u, 3u}}) {
    auto plan = plan_of(".b{position:absolute;left:0;top:0;width:1px;height:1px;background:#f00}",
                        "<div class=\"b\"></div>", w, h, scale);
    auto got = render_owned(plan, r.root, std::nullopt, std::make_shared<CancelSignal>());
    ASSERT_TRUE(got) << got.error().message();
    Decoded d = decode(got->png);
    EXPECT_EQ(d.w, w * scale);
    EXPECT_EQ(d.h, h * scale);
    EXPECT_EQ(d.at(0, 0)[0], 255);
    // Green tells the red box (0) from the white page (255). At scale 3 the box fills pixels 0 to
    // 2 both ways: (2, 2) is its last pixel and (3, 3) the first beyond it.
    EXPECT_EQ(d.at(scale - 1, scale - 1)[1], 0);
    EXPECT_EQ(d.at(scale, scale)[1], 255);  // white beyond the 1-pixel box
  }
}

// A cancel while the slot is being staged ends the render at once; the staging worker stops at
// its next write and the half-staged slot is removed.
TEST(PngRender, CancelledWhileStaging) {
  Root r;
  auto plan = plan_of("", "", 16, 16, 1);
  // Eight assets of 20971520 bytes, the largest size staging accepts, make 160 MiB to hash and
  // write, so the cancel has work to interrupt. A different letter in each gives each a name of
  // its own.
  for (int i = 0; i < 8; ++i) {
    std::string bytes(20 << 20, static_cast<char>('a' + i));
    // std::move is just a cast here; the bytes leave the string in the assignment itself, after
    // the key has been hashed from them.
    plan.files["assets/" + vok_core::hash::sha256_hex(bytes) + ".png"] = std::move(bytes);
  }
  auto cancel = std::make_shared<CancelSignal>();
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel->cancel();
  });
  auto got = render_owned(plan, r.root, std::nullopt, cancel);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "PNG rendering was cancelled");
  // render_owned() may answer before the staging worker has stopped, so the slot and the permit
  // can come free a little later. The loop waits up to 200 * 25 ms, which is 5 seconds.
  for (int i = 0;
       i < 200 && (fs::exists(r.slots() / "slot-0") || free_render_permits_for_testing() < 2);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_FALSE(fs::exists(r.slots() / "slot-0"));
  EXPECT_EQ(free_render_permits_for_testing(), 2);
}

TEST(PngRender, BoundsDiagnosticsAndPermits) {
  Root r;
  auto plan = plan_of("", "", 16, 16, 1);
  // The last size accepted and the first one refused.
  for (std::size_t n : {65536u, 65537u}) {
    SCOPED_TRACE(n);
    // Reads the request, then writes exactly n letters x to standard error and exits with success,
    // but without an image. The doubled backslash reaches the shell as '\0', which tr reads as the
    // zero byte.
    auto noisy = script(
        r.dir, "noisy" + std::to_string(n),
        "cat >/dev/null; head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x >&2; exit 0");
    auto got = render_owned(plan, r.root, noisy, std::make_shared<CancelSignal>());
    ASSERT_FALSE(got);
    if (n == 65536) {
      // The diagnostics must come back whole, with no byte cut at the limit.
      EXPECT_EQ(got.error().message(), "PNG renderer produced no image: " + std::string(n, 'x'));
    } else {
      EXPECT_EQ(got.error().message(), "Renderer output exceeds limits");
    }
  }
  // Two renders hold both permits; a third waits for one and gives up.
  auto hangs = script(r.dir, "hangs", "exec sleep 60");
  auto first = std::make_shared<CancelSignal>();
  auto second = std::make_shared<CancelSignal>();
  std::thread a([&] { (void)render_owned(plan, r.root, hangs, first); });
  std::thread b([&] { (void)render_owned(plan, r.root, hangs, second); });
  // Waits up to 2 seconds until both permits are taken; otherwise the third render could get one
  // and would not be refused.
  for (int i = 0; i < 100 && free_render_permits_for_testing() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  RenderLimitsForTesting limits;
  // A short wait for a permit, while the two holders sleep far longer.
  limits.permit_ms = 300;
  auto third = render_owned(plan, r.root, std::nullopt, std::make_shared<CancelSignal>(), limits);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "PNG renderer is busy");
  // Both are cancelled before the joins, which would otherwise wait until the hanging renders
  // reach their own time limit.
  first->cancel();
  second->cancel();
  a.join();
  b.join();
  EXPECT_EQ(free_render_permits_for_testing(), 2);
}

// The renderers running below this process (a renderer is the program named "renderer" that
// bubblewrap starts for the supervisor).
std::vector<pid_t> running_renderers() {
  // The parents of all processes are collected first and the ancestry is followed afterwards,
  // since the listing may show a child before its parent.
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> named;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // A process folder has a name of digits alone; "self" or "meminfo" is passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read. The text is then empty, has no
    // parenthesis and is passed over below.
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program's name stands in parentheses and may itself contain spaces or a closing one, so
    // the last ")" ends it: in "12 (a) b) S 7" the name is "a) b", the state S and the parent 7.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    // A zombie has already ended and is just waiting to be reaped, so it does not count as
    // running.
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || state == 'Z')
      continue;
    const pid_t pid = std::stoi(name);
    parent[pid] = static_cast<pid_t>(ppid);
    if (stat.substr(open + 1, close - open - 1) == "renderer") named.push_back(pid);
  }
  std::vector<pid_t> mine;
  for (pid_t pid : named) {
    // Climbs from a renderer through its ancestors until it meets this process. It stops at
    // process 1 or at a parent that was not listed, so renderers started by other programs are
    // left out.
    for (pid_t at = pid; at > 1 && parent.count(at); at = parent[at]) {
      if (parent[at] == getpid()) {
        mine.push_back(pid);
        break;
      }
    }
  }
  std::sort(mine.begin(), mine.end());
  return mine;
}

// One box of `colour` at the top left, on a page of `w` by `h`.
PngRenderPlan box_plan(const std::string& colour, std::uint32_t w, std::uint32_t h) {
  return plan_of(
      ".b{position:absolute;left:0;top:0;width:8px;height:8px;background:" + colour + "}",
      "<div class=\"b\"></div>", w, h, 1);
}

// Every render runs a renderer of its own: once it succeeded, no renderer runs, its slot folder
// and marker are gone and both permits are free; the next screen, of another size, shows
// nothing of the last.
TEST(PngRender, EachRenderRunsItsOwnRenderer) {
  Root r;
  struct Step {
    const char* colour;
    std::uint32_t w, h;
    unsigned char red;
  };
  // The second page is narrower, taller and of another colour, so a size or a pixel kept from the
  // first would show.
  const std::vector<Step> steps = {{"#ff0000", 64, 48, 255}, {"#0000ff", 40, 90, 0}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.colour + std::to_string(step.w));
    auto got = render_owned(box_plan(step.colour, step.w, step.h), r.root, std::nullopt,
                            std::make_shared<CancelSignal>());
    ASSERT_TRUE(got) << got.error().message();
    Decoded d = decode(got->png);
    ASSERT_EQ(d.w, step.w);
    ASSERT_EQ(d.h, step.h);
    EXPECT_EQ(d.at(2, 2)[0], step.red);
    // Red and blue are opposite in the two steps: 255 and 0 for the red box, 0 and 255 for the
    // blue one.
    EXPECT_EQ(d.at(2, 2)[2], 255 - step.red);
    EXPECT_EQ(d.at(step.w - 1, step.h - 1)[1], 255);  // white beyond the box
    // Checked directly after the result, without waiting: a successful render must have ended its
    // renderer before it returns.
    EXPECT_TRUE(running_renderers().empty());
    EXPECT_FALSE(fs::exists(r.slots() / "slot-0"));
    EXPECT_FALSE(fs::exists(r.slots() / "slot-0.uncertain"));
    EXPECT_FALSE(fs::exists(r.slots() / "slot-1.uncertain"));
    EXPECT_EQ(free_render_permits_for_testing(), 2);
  }
}

// A supervisor that cannot confirm its cleanup (here the slots folder opened to the group while
// the renderer works) leaves its slot quarantined: the slot's lock and the render's permit stay
// taken for the rest of the process. Run in a process of its own, which keeps them.
TEST(PngRender, AnUnconfirmedCleanupKeepsTheSlotAndItsPermit) {
  // In this style the child process runs the test program afresh up to this statement, instead of
  // going on from a fork. The child reports through its exit status, 0 if everything was held, and
  // std::_Exit runs no destructors that could release the slot. Its lock probe opens the file
  // anew, because an flock conflicts between separate opens even within one process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Root r;
        // The renderer takes its request, then waits for the word "go" in its home.
        auto waits = script(r.dir, "waits",
                            "cat >/dev/null; while [ ! -e \"$HOME/go\" ]; do sleep 0.05; done");
        std::thread opener([&] {
          // The marker shows that the slot is in use. Opening the folder to the group earlier
          // could make the render fail before its renderer starts.
          while (!fs::exists(r.slots() / "slot-0.uncertain"))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          // Must come before the word "go": the script cannot end until that file exists, so the
          // cleanup is sure to meet the changed mode.
          chmod(r.slots().c_str(), 0750);
          std::ofstream(r.slots() / "slot-0.cache" / "go") << "go";
        });
        auto got = render_owned(plan_of("", "", 16, 16, 1), r.root, waits,
                                std::make_shared<CancelSignal>());
        opener.join();
        bool held = !got && got.error().message() ==
                                "PNG supervisor did not confirm cleanup: Cannot confirm renderer "
                                "marker cleanup\n";
        // Longer than a holder that looked for the helpers' end would take to let go.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        held = held && free_render_permits_for_testing() == 1;
        const fs::path lock0 = r.slots() / "slot-0.lock";
        Fd probe(::open(lock0.c_str(), O_RDWR | O_CLOEXEC));
        held = held && flock(probe.get(), LOCK_EX | LOCK_NB) != 0;
        chmod(r.slots().c_str(), 0700);
        if (!held)
          std::fprintf(stderr, "%s; %d permits free\n",
                       got ? "rendered" : got.error().message().c_str(),
                       free_render_permits_for_testing());
        std::_Exit(held ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The parameter is the signal that ends the supervisor.
class StrandedSlot : public ::testing::TestWithParam<int> {};

// The program and its supervisor killed without any cleanup leave the slot stranded: its marker
// of this boot session keeps it refused once the renderer has ended, until the computer restarts.
TEST_P(StrandedSlot, StaysRefused) {
  Root r;
  auto hangs = script(r.dir, "hangs", "exec sleep 60");
  auto plan = plan_of("", "", 16, 16, 1);
  std::atomic<bool> no{false};
  pid_t supervisor = -1;
  {
    // Staged directly instead of through render_owned(), so the test itself starts the supervisor
    // and can kill it with no caller left to tidy up.
    auto staged = stage(plan, r.root, no);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_TRUE(staged->slot.mark_active());
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    // These strings need names of their own: envp points into them, and they must live until
    // posix_spawn() has returned.
    std::string home = "HOME=" + staged->slot.cache_path().string();
    std::string marker = "VOK_DESIGN_SLOT_MARKER=" + staged->slot.marker_name();
    std::string token = "VOK_DESIGN_SLOT_TOKEN=" + staged->slot.boot();
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"),
                    home.data(),
                    const_cast<char*>("VOK_DESIGN_SLOT_LOCK=1"),
                    marker.data(),
                    token.data(),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The supervisor gets its request on descriptor 0, the slot's lock on 4 and the slots folder
    // on 5. An flock belongs to the open file, not to a process, so the lock lasts while any
    // process still holds a copy of descriptor 4.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, staged->slot.lock_fd(), 4);
    posix_spawn_file_actions_adddup2(&actions, staged->slot.slots_fd(), 5);
    std::string program = staged->supervisor.string();
    std::string argument = hangs.string();
    // The script is the supervisor's one argument and takes the renderer's place.
    char* argv[] = {program.data(), argument.data(), nullptr};
    ASSERT_EQ(posix_spawn(&supervisor, program.c_str(), &actions, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    const std::uint32_t n = static_cast<std::uint32_t>(staged->body.size());
    // The body's length goes first, in four bytes with the highest first: 70000 is sent as 0, 1,
    // 17, 112.
    const unsigned char header[4] = {
        static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
        static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    ASSERT_EQ(write(in[1], header, 4), 4);
    ASSERT_EQ(write(in[1], staged->body.data(), n), static_cast<ssize_t>(n));
    // Gives the supervisor time to start the renderer, so the signal arrives with a render under
    // way.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The program "dies": no cleanup of its own, the supervisor killed with it.
    staged->slot.cleanup = false;
    kill(supervisor, GetParam());
    // Waits until the supervisor is really gone, and reaps it, before the renderer's own end is
    // looked at.
    waitpid(supervisor, nullptr, 0);
    // The pipe stays open: the supervisor's death alone must end the renderer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close(in[1]);
  }
  EXPECT_TRUE(fs::exists(r.slots() / "slot-0.uncertain"));
  // The renderer ends (its watch pipe closed, bubblewrap's parent gone); then its lock is free.
  // Slot 1 held elsewhere, so only slot 0 can serve.
  auto fine =
      plan_of(".b{width:8px;height:8px;background:#00f}", "<div class=\"b\"></div>", 16, 16, 1);
  // Starts as an error because a Result needs a value; the first pass of the loop replaces it.
  Result<RenderedPng> got = vok_design::fail("not tried");
  for (int i = 0; i < 50; ++i) {
    // Slot 1 held elsewhere, so only slot 0 can serve.
    fs::path lock1 = r.slots() / "slot-1.lock";
    // Opened and locked anew in each pass: the previous descriptor is closed at the end of its
    // pass, which frees the lock again.
    Fd hold(::open(lock1.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(flock(hold.get(), LOCK_EX | LOCK_NB), 0);
    got = render_owned(fine, r.root, std::nullopt, std::make_shared<CancelSignal>());
    // "Busy" means the dying renderer still holds slot 0, so it is worth another try, up to 50 of
    // them 100 ms apart. Any other answer, success included, ends the loop and is judged below.
    if (got || got.error().message() != "PNG renderer is busy") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(got);
  // With its lock free, slot 0 is still refused because of its marker, and the refused render must
  // not remove that marker either.
  EXPECT_EQ(got.error().message(), "PNG renderer needs recovery");
  EXPECT_TRUE(fs::exists(r.slots() / "slot-0.uncertain"));
}
// SIGKILL cannot be caught, while SIGTERM could be handled by the supervisor; the slot must stay
// refused after either.
INSTANTIATE_TEST_SUITE_P(Signals, StrandedSlot, ::testing::Values(SIGKILL, SIGTERM));

}  // namespace
}  // namespace vok_design_render
