// The interaction core's main jobs: opening a window's application (App::open) on an empty
// store and on a store holding 1,000 conversations, and the time from sending a message
// (Interaction::run_turn) to the first streamed text with a model that answers at once.
// Targets: open ≤ 50 ms empty, ≤ 150 ms with 1,000 conversations; first text ≤ 2 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/turn.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_turn/approval/channel.hpp"

namespace {

using vok_interact::interaction::App;
using vok_interact::interaction::Start;
using Clock = std::chrono::steady_clock;

// Streams one short reply at once, every time.
class Instant final : public vok_model::Provider {
 public:
  bool host_controls_tools() const override { return true; }
  // Ignores the messages and tools it is given, so the model's own cost does not grow with the
  // conversation. The reply carries no tool calls and asks for no further request.
  vok_model::Result<vok_model::Completion> complete(
      std::string_view, std::span<const vok_model::Message>, std::span<const vok_model::ToolDef>,
      const vok_os::sync::CancelToken&) const override {
    return vok_model::Completion{.text = "Here it is.", .tool_calls = {}, .usage = {}};
  }
  vok_model::Result<vok_model::Completion> complete_streaming(
      std::string_view system, std::span<const vok_model::Message> messages,
      std::span<const vok_model::ToolDef> tools, const vok_model::OnText& on_text,
      const vok_os::sync::CancelToken& cancel) const override {
    // The text goes out before the completion is returned, and it is the same text that `complete`
    // returns. BM_SendToFirstText depends on this call, as it stops its clock at the first text
    // delta.
    on_text("Here it is.");
    return complete(system, messages, tools, cancel);
  }
  std::string describe() const override { return "instant bench"; }
  std::string model_id() const override { return "bench"; }
};

// Makes a new App with its own provider for each open, as the benchmarks hand it over as a
// temporary. The builder is only configured here; `build()` is not called.
App app_on(const std::filesystem::path& root) {
  App app("VOK");
  app.builder =
      vok_sdk::Vok::builder().store_root(root).critic(false).provider(std::make_shared<Instant>());
  return app;
}

void BM_AppOpen_EmptyStore(benchmark::State& state) {
  auto approver = vok_turn::approval::ChannelApprover::channel().first;
  for (auto _ : state) {
    state.PauseTiming();
    // A new directory for each iteration keeps the store empty: a reused one would hold what the
    // previous open wrote. The optional lets it be destroyed by hand while the clock is stopped.
    std::optional<vok_test::TempDir> root(std::in_place);
    state.ResumeTiming();
    auto opened = App::open(app_on(root->path()), Start{}, approver);
    if (!opened) state.SkipWithError(opened.error().message().c_str());
    benchmark::DoNotOptimize(opened);
    state.PauseTiming();
    // Overwriting the result with an error destroys the opened app with the clock stopped. This
    // has to come before `root.reset()`, so that the app is gone before its directory is.
    opened = std::unexpected(vok_interact::InteractError("done"));
    root.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AppOpen_EmptyStore)->Unit(benchmark::kMillisecond);

void BM_AppOpen_1000Conversations(benchmark::State& state) {
  vok_test::TempDir root;
  {
    // The block closes this instance before the first measured open, so the seeding handle does
    // not stay alive beside the app.
    auto vok = *vok_sdk::Vok::builder()
                    .store_root(root.path())
                    .provider(std::make_shared<Instant>())
                    .build();
    auto project = *vok.find_or_create_project("vok", "");
    for (int i = 0; i < 1000; ++i) (void)vok.start_session(project.id);
  }
  auto approver = vok_turn::approval::ChannelApprover::channel().first;
  for (auto _ : state) {
    // The app is destroyed at the end of the loop body with the clock running, so this figure
    // includes closing it, which the empty-store figure leaves out.
    auto opened = App::open(app_on(root.path()), Start{.resume_latest = true}, approver);
    if (!opened) state.SkipWithError(opened.error().message().c_str());
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_AppOpen_1000Conversations)->Unit(benchmark::kMillisecond);

void BM_SendToFirstText(benchmark::State& state) {
  vok_test::TempDir root;
  auto approver = vok_turn::approval::ChannelApprover::channel().first;
  auto opened = App::open(app_on(root.path()), Start{}, approver);
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  // A reference into `opened`, which therefore has to live as long as the loop.
  auto& ix = opened->interaction;
  for (auto _ : state) {
    std::optional<Clock::time_point> first;
    vok_interact::interaction::TurnControl control;
    const auto sent = Clock::now();
    auto end = ix.run_turn(
        "What is there?",
        [&](const vok_runtime::events::HarnessEvent& e, const auto&) {
          // Only the first delta sets the time; without the `!first` test a later one would
          // overwrite it.
          if (!first &&
              std::holds_alternative<vok_runtime::events::HarnessEvent::TextDelta>(e.kind))
            first = Clock::now();
        },
        control);
    if (!first || !end.answered()) {
      state.SkipWithError("no streamed text");
      break;
    }
    // The turn runs to its end, but only the part up to the first text is reported: a delta 0.3 ms
    // after `sent` counts as 300 µs, however long the rest takes.
    state.SetIterationTime(std::chrono::duration<double>(*first - sent).count());
    // A new conversation now and then keeps the carried history from growing without bound.
    if (ix.session().record.turn_count >= 50) (void)ix.conversation().new_session();
  }
}
BENCHMARK(BM_SendToFirstText)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
