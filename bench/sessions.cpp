// Managed session benchmarks: 20 lanes (threads), each with its own managed session, calling
// through one account over a back end that answers at once, so what is measured is the
// per-lane path (gate, plan, permit, in-flight mark and ledger save, settlement, event).
// BM_Sessions_Throughput/<max_concurrent> counts calls per second; "fairness" is the fewest
// calls any lane made divided by the most (1.0: every lane served alike), "spread" the
// standard deviation over the mean. Every call resumes its lane's vendor session with one
// new message.
#include <atomic>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lane_shares.hpp"
#include "vok_model/session/managed_session.hpp"

namespace {

using vok_model::Completion;
using vok_model::Message;
using vok_model::OnText;
using vok_model::Result;
using vok_model::ToolDef;
using vok_model::WebHit;
using vok_model::capacity::Capacity;
using vok_model::capacity::Limiter;
using vok_model::session::Account;
using vok_model::session::Base;
using vok_model::session::Delta;
using vok_model::session::ManagedSession;
using vok_model::session::MemoryLedger;
using vok_model::session::OpenedSession;
using vok_model::session::SessionBackend;
using vok_os::sync::CancelToken;

// The run at Arg(20) lets as many calls in at once as there are lanes. Changing this count alone
// would break that match.
constexpr int kLanes = 20;
constexpr int kPerLane = 2000;

// Answers every request at once with a short reply.
class InstantBackend final : public SessionBackend {
 public:
  bool host_controls_tools() const override { return true; }
  std::string label() const override { return "instant"; }
  std::string model() const override { return "claude:bench"; }
  bool reads_pictures() const override { return true; }
  std::optional<std::uint32_t> context_window() const override { return 200000; }
  bool caches_system_prompt_whole() const override { return true; }
  std::string account() const override { return "claude"; }
  // Constant, so a caller comparing revisions sees no account change between calls.
  std::uint64_t account_revision() const override { return 0; }
  Result<OpenedSession> open(std::string_view, std::span<const ToolDef>, std::span<const Message>,
                             const CancelToken&) const override {
    // The atomic pre-increment gives each open its own id, even when lanes open together: "v1",
    // then "v2". The arguments are ignored, so prompt, tools and message length add no work here.
    return OpenedSession{"v" + std::to_string(++opened_), Completion{"ok", {}, {}}};
  }
  Result<Completion> resume(std::string_view, const Base&, const Delta&,
                            const CancelToken&) const override {
    // The session id is not looked up, so resuming any id succeeds with the same two-letter reply.
    return Completion{"ok", {}, {}};
  }
  Result<OpenedSession> open_streaming(std::string_view s, std::span<const ToolDef> t,
                                       std::span<const Message> m, const OnText&,
                                       const CancelToken& c) const override {
    // The text callback is dropped: no partial text is delivered, and the reply arrives only in
    // the returned value.
    return open(s, t, m, c);
  }
  Result<Completion> resume_streaming(std::string_view v, const Base& b, const Delta& d,
                                      const OnText&, const CancelToken& c) const override {
    return resume(v, b, d, c);
  }
  Result<OpenedSession> open_from(const Base& b, const Delta&, std::span<const Message> m,
                                  const OnText*, const CancelToken& c) const override {
    // Takes system prompt and tools from the base and hands out a fresh id through open(). The
    // delta and the callback are ignored.
    return open(b.system, b.tools, m, c);
  }
  // Nothing to release, since open() keeps no record of a session beyond the counter.
  void discard(std::string_view, const CancelToken&) const override {}
  Result<std::optional<std::vector<WebHit>>> web_search(std::string_view, std::size_t,
                                                        const CancelToken&) const override {
    // A successful result holding an empty optional, which differs from both an error and an empty
    // list of hits.
    return std::optional<std::vector<WebHit>>{};
  }

 private:
  // Mutable because open() is const, atomic because all lanes share one backend.
  mutable std::atomic<std::uint64_t> opened_{0};
};

void BM_Sessions_Throughput(benchmark::State& state) {
  const auto max_concurrent = static_cast<std::size_t>(state.range(0));
  const auto backend = std::make_shared<InstantBackend>();
  // Fairness and spread are overwritten on each iteration, so the counters show the last one,
  // while total adds up over all of them.
  double fairness = 1;
  double spread = 0;
  std::uint64_t total = 0;
  for (auto _ : state) {
    // Account, ledger and sessions are rebuilt per iteration, so no state in them carries over.
    // Timing is not paused, so this set-up counts in the measured time. The backend outlives the
    // loop, and its ids keep counting up.
    const auto account =
        std::make_shared<Account>(Limiter::create("claude", Capacity{max_concurrent, 0, 32}));
    const auto ledger = std::make_shared<MemoryLedger>();
    std::vector<std::shared_ptr<ManagedSession>> sessions;
    for (int lane = 0; lane < kLanes; ++lane)
      sessions.push_back(ManagedSession::create({.lane = "agent/" + std::to_string(lane),
                                                 .backend = backend,
                                                 .account = account,
                                                 .ledger = ledger}));
    const auto got = run_lanes(kLanes, kPerLane, [&](int lane, std::uint64_t made) {
      // The text varies with the lane's count, so made = 7 sends "message 7". The list holds that
      // one message, not the earlier ones.
      const std::vector<Message> messages{Message::user("message " + std::to_string(made))};
      return sessions[static_cast<std::size_t>(lane)]
          ->complete("You are a benchmark.", messages, {}, CancelToken::never())
          .has_value();
    });
    const LaneShares shares = lane_shares(got);
    fairness = shares.fairness;
    spread = shares.spread;
    total += static_cast<std::uint64_t>(shares.total);
  }
  // kIsRate divides the total by elapsed time: 40000 calls in 2 seconds show as 20000. UseRealTime
  // below makes that wall-clock time; the CPU time of this thread would miss work done on the
  // lanes' threads.
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["fairness"] = fairness;
  state.counters["spread"] = spread;
}
// From one call at a time shared by 20 lanes, where waiting is heaviest, up to one slot per lane.
BENCHMARK(BM_Sessions_Throughput)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
