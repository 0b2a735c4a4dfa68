// Design exports: the HTML export (bundle and ZIP archive) of a 50-screen design, and the PNG
// render of a 1440 × 900 screen through the real helpers (supervisor, bubblewrap, WebKitGTK on
// its private Xvfb), with a cold slot (a fresh renderer root: cache made, offline rules
// compiled) and a warm one (the same slot, its cache and compiled rules again; every render
// starts its own renderer).
// Beside them, the PNG encoder alone on a text-like 1440 × 900 reply, and its verification
// alone. bench/design_png_rpc.py times the PNG export through the served program.
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "vok_design/model/document.hpp"
#include "vok_design_export/bundle/bundle.hpp"
#include "vok_design_render/png/png.hpp"
#include "vok_design_render/render/render.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_design::model;
namespace ex = vok_design_export;

Node node(NodeKind kind, double w, double h, std::optional<std::string> parent) {
  Node n;
  n.name = "Object";
  n.parent_id = std::move(parent);
  n.geometry.width = Sizing::fixed(w);
  n.geometry.height = Sizing::fixed(h);
  n.layout.value = Layout::Free{};
  n.kind = std::move(kind);
  return n;
}

// `screens` screens of 1440 × 900, each with 20 cards of a rectangle and a text.
Document design(int screens) {
  Document d = empty_document("bench-export", "Export benchmark");
  d.styles["brand"] = Style{Style::Color{"#335eb7", "#8fb0ff"}};
  d.page_ids.push_back("p1");
  d.pages["p1"] = Page{"Page", {}};
  for (int s = 0; s < screens; ++s) {
    const std::string sid = "s" + std::to_string(s);
    d.pages["p1"].screen_ids.push_back(sid);
    d.nodes[sid] = node(NodeKind{NodeKind::Screen{}}, 1440, 900, std::nullopt);
    d.nodes[sid].appearance.fill = Paint{Paint::Solid{ColorValue::literal("#ffffff")}};
    for (int c = 0; c < 20; ++c) {
      const std::string card = sid + "-c" + std::to_string(c);
      const std::string label = card + "-t";
      d.nodes[sid].child_ids.push_back(card);
      Node box = node(NodeKind{NodeKind::Container{}}, 320, 180, sid);
      box.geometry.x = 40 + (c % 4) * 340;
      box.geometry.y = 40 + (c / 4) * 170;
      box.appearance.fill = Paint{Paint::Solid{ColorValue::style("brand")}};
      box.appearance.radius = 12;
      box.child_ids.push_back(label);
      d.nodes[card] = box;
      Node text = node(NodeKind{NodeKind::Text{"Card " + std::to_string(c) + " of screen " + sid}},
                       280, 40, card);
      text.geometry.x = 20;
      text.geometry.y = 20;
      text.appearance.text_color = ColorValue::literal("#ffffff");
      d.nodes[label] = text;
    }
  }
  return d;
}

const ex::AssetReader kNoAssets = [](const Asset&) -> vok_design::Result<std::string> {
  return vok_design::fail("no assets");
};

void BM_DesignHtmlExport50(benchmark::State& state) {
  const Document d = design(50);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto bundle = ex::html_bundle_selected(d, ex::ExportTheme::light, std::nullopt, kNoAssets);
    if (!bundle) {
      state.SkipWithError(bundle.error().message().c_str());
      return;
    }
    auto zip = ex::archive(*bundle);
    if (!zip) {
      state.SkipWithError(zip.error().message().c_str());
      return;
    }
    bytes = zip->size();
  }
  state.counters["archive_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DesignHtmlExport50)->Unit(benchmark::kMillisecond);

ex::PngRenderPlan plan_1440() {
  const Document d = design(1);
  auto plan = ex::png_render_plan(d, "s0", 1440, 900, 1, ex::ExportTheme::light, kNoAssets);
  if (!plan) std::abort();
  return *plan;
}

void render_once(benchmark::State& state, const ex::PngRenderPlan& plan,
                 const std::filesystem::path& root) {
  auto got = vok_design_render::render_owned(plan, root, std::nullopt,
                                             std::make_shared<vok_design_render::CancelSignal>());
  if (!got) state.SkipWithError(got.error().message().c_str());
}

void BM_DesignPngRender1440Cold(benchmark::State& state) {
  const auto plan = plan_1440();
  for (auto _ : state) {
    state.PauseTiming();
    vok_test::TempDir dir;
    const auto root = dir / "renderer";
    mkdir(root.c_str(), 0700);
    state.ResumeTiming();
    render_once(state, plan, root);
  }
}
BENCHMARK(BM_DesignPngRender1440Cold)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DesignPngRender1440Warm(benchmark::State& state) {
  const auto plan = plan_1440();
  vok_test::TempDir dir;
  const auto root = dir / "renderer";
  mkdir(root.c_str(), 0700);
  render_once(state, plan, root);  // fills the slot's cache
  for (auto _ : state) render_once(state, plan, root);
}
BENCHMARK(BM_DesignPngRender1440Warm)->Unit(benchmark::kMillisecond)->Iterations(5);

// The encoder alone (`encode_native_srgb_png`: the PNG written, decoded again and compared, and
// digested) on a 1440 x 900 reply like a screen of text: a light background with 300 short
// lines of dark, anti-aliased marks; and its verification (`verify_native_png`) alone.
std::string text_screen_reply() {
  constexpr std::uint32_t w = 1440, h = 900;
  std::string reply = "VOKRGBA1";
  for (std::uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) reply.push_back(static_cast<char>(v >> shift));
  reply.resize(16 + std::size_t{w} * h * 4, static_cast<char>(0xff));
  std::uint32_t seed = 7;
  for (int line = 0; line < 300; ++line) {
    const std::uint32_t x0 = 24 + (line % 4) * 352, y0 = 12 + (line / 4) * 12;
    for (std::uint32_t y = y0; y < y0 + 9 && y < h; ++y)
      for (std::uint32_t x = x0; x < x0 + 300; ++x) {
        seed = seed * 1103515245u + 12345u;
        if ((seed >> 16) % 3 != 0) continue;
        const auto shade = static_cast<char>(40 + (seed >> 8) % 180);
        char* px = reply.data() + 16 + (std::size_t{y} * w + x) * 4;
        px[0] = px[1] = px[2] = shade;
      }
  }
  return reply;
}

void BM_PngEncodeTextScreen(benchmark::State& state) {
  const std::string reply = text_screen_reply();
  const std::atomic<bool> cancel{false};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = vok_design_render::encode_native_srgb_png(reply, 1440, 900, cancel);
    if (!png) state.SkipWithError(png.error().message().c_str());
    bytes = png ? png->bytes.size() : 0;
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PngEncodeTextScreen)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PngVerifyTextScreen(benchmark::State& state) {
  const std::string reply = text_screen_reply();
  const std::atomic<bool> cancel{false};
  const auto png = vok_design_render::encode_native_srgb_png(reply, 1440, 900, cancel);
  if (!png) std::abort();
  for (auto _ : state) {
    auto ok = vok_design_render::verify_native_png(png->bytes, std::string_view(reply).substr(16),
                                                   1440, 900, cancel);
    if (!ok) state.SkipWithError(ok.error().message().c_str());
  }
}
BENCHMARK(BM_PngVerifyTextScreen)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
