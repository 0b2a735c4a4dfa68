// The host's event feed under one streaming turn: a model that streams 10,000 text pieces,
// each carrying the moment its callback ran, through a host with feed subscribers on
// threads of their own. Reports the delay from the provider's callback to each subscriber
// (p50, p99, max over all deliveries of each run; target p99 ≤ 1 ms to 10 subscribers at
// 1,000 pieces a second) and what the feed holds in memory at the end of the turn and at its
// peak (events, and bytes of the backlog's written JSON), and how often a subscriber fell out of
// the backlog (`lagged`, each a resync of the page). The arguments are the gap between two pieces
// in microseconds (0 streams as fast as the turn takes them and a queue forms; 100 is 10,000 pieces
// a second, far above any model; 1000 is a fast model) and the number of subscribers.
//
//   build/default/bench/vok_bench_host
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "vok_host/feed.hpp"
#include "vok_host/host.hpp"
#include "vok_host/open.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_turn/approval/channel.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPieces = 10'000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Waits until `ns` nanoseconds after `from`: asleep until the last 200 µs, which are a busy
// wait (sleeps overshoot by more than the gaps measured here). A model's stream waits on its
// socket between pieces; a stand-in that spun through every gap would take one of the cores
// the turn and the subscribers share.
void pace_until(std::int64_t from, std::int64_t ns) {
  constexpr std::int64_t kSpinNs = 200'000;
  if (const std::int64_t left = ns - (now_ns() - from); left > kSpinNs)
    std::this_thread::sleep_for(std::chrono::nanoseconds(left - kSpinNs));
  while (now_ns() - from < ns) {
  }
}

// Streams kPieces pieces, each the time of its own callback, `gap_ns` apart.
class Stamping final : public vok_model::Provider {
 public:
  explicit Stamping(std::int64_t gap_ns) : gap_ns_(gap_ns) {}
  bool host_controls_tools() const override { return true; }
  vok_model::Result<vok_model::Completion> complete(
      std::string_view, std::span<const vok_model::Message>, std::span<const vok_model::ToolDef>,
      const vok_os::sync::CancelToken&) const override {
    return vok_model::Completion{.text = "done", .tool_calls = {}, .usage = {}};
  }
  vok_model::Result<vok_model::Completion> complete_streaming(
      std::string_view, std::span<const vok_model::Message>, std::span<const vok_model::ToolDef>,
      const vok_model::OnText& on_text, const vok_os::sync::CancelToken&) const override {
    std::string all;
    const auto start = now_ns();
    for (int i = 0; i < kPieces; ++i) {
      pace_until(start, gap_ns_ * i);
      std::string piece = "t" + std::to_string(now_ns()) + " ";
      on_text(piece);
      all += piece;
    }
    return vok_model::Completion{.text = all, .tool_calls = {}, .usage = {}};
  }
  std::string describe() const override { return "stamping bench"; }
  std::string model_id() const override { return "bench"; }

 private:
  std::int64_t gap_ns_;
};

// state.range(0): microseconds between two pieces (0: as fast as the turn takes them);
// state.range(1): subscribers.
void BM_HostStreamToSubscribers(benchmark::State& state) {
  const auto subscribers = static_cast<int>(state.range(1));
  vok_test::TempDir root;
  vok_interact::interaction::App app("VOK");
  app.builder = vok_sdk::Vok::builder()
                    .store_root(root.path())
                    .critic(false)
                    .provider(std::make_shared<Stamping>(state.range(0) * 1000));
  auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
  auto opened = vok_interact::interaction::App::open(std::move(app), {}, approver);
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  auto host = vok_host::open_host(std::move(opened->interaction), std::move(rx));

  std::vector<std::int64_t> delays;
  std::size_t peak_kept = 0, end_kept = 0, end_bytes = 0, texts = 0;
  std::atomic<std::uint64_t> lagged{0};
  for (auto _ : state) {
    std::vector<std::vector<std::int64_t>> seen(static_cast<std::size_t>(subscribers));
    std::vector<std::jthread> readers;
    std::atomic<int> done{0};
    for (int s = 0; s < subscribers; ++s) {
      readers.emplace_back([&, s, sub = host->subscribe()]() mutable {
        seen[s].reserve(kPieces);
        while (true) {
          auto next = sub->next(vok_os::sync::CancelToken::never(),
                                vok_os::sync::Clock::now() + std::chrono::minutes(5));
          if (next.kind == vok_server::FeedNext::Kind::lagged) {
            lagged.fetch_add(1);
            continue;
          }
          if (next.kind != vok_server::FeedNext::Kind::event) break;
          const auto& e = *next.event;
          const auto kind = e.value("kind", "");
          if (kind == "text") {
            const auto at = now_ns();
            const auto& text = e["text"].get_ref<const std::string&>();
            // A piece may carry several stamps when the turn joined pieces.
            for (std::size_t p = text.find('t'); p != std::string::npos; p = text.find('t', p + 1))
              seen[s].push_back(at - std::stoll(text.substr(p + 1)));
          } else if (kind == "turn_finished") {
            break;
          }
        }
        done.fetch_add(1);
      });
    }
    if (auto started =
            host->call(vok_server::HostCaller::window_page("main"), "send",
                       {{"text", "stream"}, {"ask", true}}, vok_os::sync::CancelToken::never());
        !started) {
      state.SkipWithError(started.error().message().c_str());
      break;
    }
    while (done.load() < subscribers) {
      peak_kept = std::max(peak_kept, host->feed()->kept());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    readers.clear();
    for (const auto& v : seen) delays.insert(delays.end(), v.begin(), v.end());
    texts = seen[0].size();
    end_kept = host->feed()->kept();
    end_bytes = host->feed()->kept_bytes();
  }
  std::ranges::sort(delays);
  auto at = [&](double q) {
    return delays.empty()
               ? 0.0
               : static_cast<double>(
                     delays[static_cast<std::size_t>(q * static_cast<double>(delays.size() - 1))]) /
                     1000.0;
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = at(1.0);
  state.counters["deliveries"] = static_cast<double>(delays.size());
  state.counters["pieces_seen"] = static_cast<double>(texts);
  state.counters["kept_peak"] = static_cast<double>(peak_kept);
  state.counters["kept_end"] = static_cast<double>(end_kept);
  state.counters["backlog_bytes"] = static_cast<double>(end_bytes);
  state.counters["lagged"] = static_cast<double>(lagged.load());
}
// The feed alone: 10,000 sends stamped at the send; state.range(0) as above, state.range(1)
// subscribers.
void BM_FeedSendToSubscribers(benchmark::State& state) {
  std::vector<std::int64_t> delays;
  for (auto _ : state) {
    auto feed = vok_host::Feed::create();
    const auto subscribers = static_cast<std::size_t>(state.range(1));
    std::vector<std::vector<std::int64_t>> seen(subscribers);
    std::vector<std::jthread> readers;
    for (std::size_t s = 0; s < subscribers; ++s)
      readers.emplace_back([&, s, sub = feed->subscribe()]() mutable {
        seen[s].reserve(kPieces);
        while (true) {
          auto next = sub->next(vok_os::sync::CancelToken::never(),
                                vok_os::sync::Clock::now() + std::chrono::minutes(1));
          if (next.kind != vok_server::FeedNext::Kind::event) break;
          const auto& e = *next.event;
          if (e.value("kind", "") == "turn_finished") break;
          seen[s].push_back(now_ns() - e["at"].get<std::int64_t>());
        }
      });
    const auto start = now_ns();
    for (int i = 0; i < kPieces; ++i) {
      pace_until(start, state.range(0) * 1000 * i);
      feed->send(nlohmann::ordered_json{
          {"kind", "text"}, {"text", "piece "}, {"session", "s"}, {"at", now_ns()}});
    }
    feed->send(nlohmann::ordered_json{{"kind", "turn_finished"}, {"session", "s"}});
    readers.clear();
    for (const auto& v : seen) delays.insert(delays.end(), v.begin(), v.end());
  }
  std::ranges::sort(delays);
  auto at = [&](double q) {
    return delays.empty()
               ? 0.0
               : static_cast<double>(
                     delays[static_cast<std::size_t>(q * static_cast<double>(delays.size() - 1))]) /
                     1000.0;
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = at(1.0);
}
BENCHMARK(BM_FeedSendToSubscribers)
    ->Args({0, 8})
    ->Args({100, 8})
    ->Args({100, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_HostStreamToSubscribers)
    ->Args({0, 8})
    ->Args({100, 8})
    ->Args({1000, 10})
    ->Args({1000, 50})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
