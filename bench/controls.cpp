// The person's controls as the page asks for them: a slash command through the host's
// "command" method, from the call to its reply, with the window idle. Reports each call's
// time (p50, p99, max over the run; target ≤ 20 ms for each case):
//   - /tools with 200 actions offered to the project besides the built-in ones;
//   - /grants with 1,000 lasting grants of the project and one session grant.
// Further cases of other services' controls join this program from bench/controls_*.cpp.
//
//   build/default/bench/vok_bench_controls
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_host/host.hpp"
#include "vok_host/open.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/adapter.hpp"
#include "vok_turn/approval/channel.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// An adapter offering `count` read actions, which never run here.
class ControlsActions final : public vok_tools::Adapter {
 public:
  explicit ControlsActions(int count) : count_(count) {}
  std::string name() override { return "bench"; }
  std::vector<vok_tools::ActionDescriptor> actions() override {
    std::vector<vok_tools::ActionDescriptor> out;
    // The factor shares no divisor with 200, so the 200 names come out once each but out of order:
    // i = 0, 1, 2 gives action_000, action_119, action_038. The description carries i itself, so
    // action_119 speaks of record 1. Another count keeps the names distinct as long as it is not a
    // multiple of 7919.
    for (int i = 0; i < count_; ++i)
      out.push_back(vok_tools::ActionDescriptor::create(
          fmt::format("bench.action_{:03}", (i * 7919) % count_),
          fmt::format("reads the bench's record {} and answers its fields", i),
          i % 3 == 0 ? vok_core::RiskTier::Mutate : vok_core::RiskTier::Read));
    return out;
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, vok_tools::Value,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    return vok_tools::ActionOutput(vok_tools::Value::object());
  }

 private:
  int count_;
};

struct ControlsHost {
  // First member, so it is destroyed last, after the host and the store that live in this folder.
  vok_test::TempDir root;
  std::shared_ptr<vok_host::Host> host;
  // Kept beside the host because the interaction is moved into it: through gate, BM_ControlsGrants
  // can still add grants once the host is open.
  std::shared_ptr<vok_runtime::approval::ApprovalGate> gate;
  std::shared_ptr<const vok_store::Store> store;
  std::string project;
};

// Returns null after marking the state as skipped, so a caller only has to return. With actions at
// 0 no extra adapter is added.
std::unique_ptr<ControlsHost> controls_host(benchmark::State& state, int actions) {
  auto made = std::make_unique<ControlsHost>();
  ControlsHost& out = *made;
  vok_interact::interaction::App app("VOK");
  auto builder = vok_sdk::Vok::builder().store_root(out.root.path()).critic(false);
  if (actions > 0) builder = std::move(builder).tool(std::make_shared<ControlsActions>(actions));
  app.builder = std::move(builder);
  // The two ends of one channel: approver goes into the interaction, rx into the host that serves
  // it.
  auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
  auto opened = vok_interact::interaction::App::open(std::move(app), {}, approver);
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return nullptr;
  }
  // These three have to be read before open_host, which takes the interaction by move.
  out.gate = opened->interaction.gate();
  out.store = opened->interaction.vok().engine()->store();
  out.project = opened->interaction.project().id.str();
  out.host = vok_host::open_host(std::move(opened->interaction), std::move(rx));
  return made;
}

// Runs `line` through "command" once per iteration and reports the calls' times.
void controls_measure(benchmark::State& state, ControlsHost& h, const std::string& line,
                      std::string_view expect) {
  std::vector<double> ms;
  for (auto _ : state) {
    // The clock covers the call alone. Searching the reply below is outside these samples, and so
    // outside the counters, but inside the iteration time that the library prints.
    const auto start = Clock::now();
    auto reply = h.host->call(vok_server::HostCaller::window_page("main"), "command",
                              {{"line", line}}, vok_os::sync::CancelToken::never());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!reply) {
      state.SkipWithError(reply.error().message().c_str());
      return;
    }
    // Guards against timing a reply that came back quickly but without the listing.
    if (reply->dump().find(expect) == std::string::npos) {
      state.SkipWithError(fmt::format("the reply lacks `{}`", expect).c_str());
      return;
    }
  }
  std::ranges::sort(ms);
  if (ms.empty()) return;
  // With 200 sorted samples, p50 is the one at index 100, p99 at 198 and the maximum at 199.
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
}

void BM_ControlsTools(benchmark::State& state) {
  const int actions = static_cast<int>(state.range(0));
  auto h = controls_host(state, actions);
  if (!h) return;
  // action_000 is there for any count above zero, as i = 0 makes it.
  controls_measure(state, *h, "/tools", "bench.action_000");
}
BENCHMARK(BM_ControlsTools)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ControlsGrants(benchmark::State& state) {
  const int grants = static_cast<int>(state.range(0));
  auto h = controls_host(state, 0);
  if (!h) return;
  // Comes before the first remember, so that the gate knows the store and the project when the
  // AllowAlways answers arrive.
  h->gate->keep_in(h->store, h->project);
  for (int i = 0; i < grants; ++i) {
    vok_runtime::approval::ApprovalRequest request;
    request.action = "files.write";
    // Four digits and one path per grant: reports/0000.md to reports/0999.md are 1,000 different
    // classes, so no grant stands in for another.
    request.grant_class = fmt::format("files.write:reports/{:04}.md", i);
    request.preview = fmt::format("write reports/{:04}.md", i);
    h->gate->remember(request, vok_runtime::approval::ApprovalDecision::AllowAlways);
  }
  vok_runtime::approval::ApprovalRequest session;
  session.grant_class = "web.fetch";
  h->gate->remember(session, vok_runtime::approval::ApprovalDecision::AllowSession);
  // With 1,000 grants the reply must name reports/0999.md, the last lasting grant made.
  controls_measure(state, *h, "/grants", fmt::format("reports/{:04}.md", grants - 1));
}
BENCHMARK(BM_ControlsGrants)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
