// Sending a project copy to another runtime when 10 files of a 10,000-file project changed
// (4 KiB each, 40 MB in all), the copy there already made, beside `rsync -a` of the same
// change, in one run:
//
//   served      copy_send from one host to another served on loopback (POST /rpc through the
//               followed runtime's link: "copy_state", then "copy_put" parts);
//   in-process  the same through a link that calls the other host's router directly, counting
//               what crosses: the stream's bytes and the manifest each part carries;
//   rsync       `rsync -a` of the folder onto a copy of it;
//   rsync-ssh   the same to this machine over ssh on loopback (a real sshd);
//   pieces      the parts of a send's cost on one side: the stored manifest of 10,000 files
//               loaded and saved, the folder's changes against it, its selection alone.
//
// Counters of in-process: sent_bytes (stream bytes), manifest_bytes (the manifest's JSON,
// once), changed_bytes (the changed files' bytes), their ratio bytes_ratio = sent / (changed +
// manifest), wire_bytes (the "copy_put" params as JSON text: the stream in base64, the manifest
// and the origin of every part), tar_floor_bytes (the least any stream of this change can be:
// each changed file's 512-byte header and its data in whole 512-byte blocks, the head entry
// of two blocks and the two zero blocks that end the archive) and floor_ratio = sent /
// tar_floor_bytes, and copy_state_ms, copy_put_ms: the place's share of the last send. Counter of
// served: copy_state_ms, one "copy_state" through the link before the last send (not timed).
//
//   build/default/bench/vok_bench_copy
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "conversations.hpp"
#include "copy/send.hpp"
#include "vok_host/copy/plan.hpp"
#include "vok_host/copy/records.hpp"
#include "vok_host/host.hpp"
#include "vok_host/open.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_net/base64.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_server/served_host.hpp"
#include "vok_store/store.hpp"
#include "vok_test/sshd.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_turn/approval/channel.hpp"

namespace vok_host::testing {
// The benchmark reaches the host's registry as the component's tests do.
struct HostAccess {
  static Conversations& of(Host& host) { return *host.conversations_; }
};
}  // namespace vok_host::testing

namespace {

namespace fs = std::filesystem;
namespace links = vok_interact::links;
using Json = nlohmann::ordered_json;
constexpr std::string_view kBenchToken = "0123456789abcdef0123456789abcdef";
constexpr int kFiles = 10'000;
constexpr int kChanged = 10;
constexpr std::size_t kFileBytes = 4096;

std::shared_ptr<vok_host::Host> open_at(const fs::path& root,
                                        std::shared_ptr<const links::Links> followed) {
  vok_interact::interaction::App app("VOK");
  app.builder = vok_sdk::Vok::builder().store_root(root).critic(false);
  auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
  auto opened = vok_interact::interaction::App::open(std::move(app), {}, approver);
  if (!opened) throw std::runtime_error(opened.error().chain());
  if (followed) opened->interaction.window().links = std::move(followed);
  return vok_host::open_host(std::move(opened->interaction), std::move(rx), {});
}

vok_host::Context context(vok_host::Host& host) {
  return vok_host::Context(vok_host::testing::HostAccess::of(host));
}

// The link to the place that calls its router directly and counts what crosses.
class CountingLink final : public links::Link {
 public:
  explicit CountingLink(std::shared_ptr<vok_host::Host> place) : place_(std::move(place)) {}
  std::string id() const override { return "lab"; }
  links::State state() const override { return links::State::Ok; }
  vok_interact::Result<std::vector<vok_interact::attention::Item>> items() const override {
    return std::vector<vok_interact::attention::Item>{};
  }
  vok_interact::Result<Json> call(std::string_view method, Json params) const override {
    if (method == "copy_put") {
      std::lock_guard lock(mutex_);
      stream_bytes += vok_net::base64_decode(params.value("data", ""))->size();
      manifest_bytes = params["manifest"].dump().size();
      wire_bytes += params.dump().size();
    }
    vok_server::HostCaller caller;
    caller.scope = vok_server::CallerScope::owner;
    const auto started = std::chrono::steady_clock::now();
    auto r = place_->call(caller, method, std::move(params), vok_os::sync::CancelToken());
    {
      std::lock_guard lock(mutex_);
      place_ms[std::string(method)] +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
    }
    if (!r) return std::unexpected(vok_interact::InteractError(r.error().chain()));
    return std::move(*r);
  }
  std::optional<std::string> runtime() const override { return "r-lab"; }
  mutable std::mutex mutex_;
  mutable std::size_t stream_bytes = 0, manifest_bytes = 0, wire_bytes = 0;
  mutable std::map<std::string, double> place_ms;  // time spent on the place, per method

 private:
  std::shared_ptr<vok_host::Host> place_;
};

std::string file_text(int i, int version) {
  std::string text = "file " + std::to_string(i) + " version " + std::to_string(version) + "\n";
  text.resize(kFileBytes, static_cast<char>('a' + (i + version) % 26));
  return text;
}

struct World {
  vok_test::TempDir dir;
  fs::path folder = dir / "project";
  fs::path rsync_copy = dir / "rsync-copy";
  std::shared_ptr<vok_host::Host> there, there_direct;
  std::optional<vok_server::serve::ClientServer> server;
  std::shared_ptr<links::Links> followed = std::make_shared<links::Links>();
  std::shared_ptr<CountingLink> counting;
  std::shared_ptr<vok_host::Host> here, here_direct;
  vok_core::Project project = vok_core::Project::create("Site", "");
  int version = 0;

  World() {
    ::setenv("VOK_PROVIDER", "mock", 1);
    ::setenv("VOK_MOCK_SCRIPT", dir.write("script.json", "[]").c_str(), 1);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path at = folder / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i));
      fs::create_directories(at.parent_path());
      std::ofstream(at, std::ios::binary) << file_text(i, 0);
    }
    there = open_at(dir / "there", nullptr);
    there_direct = open_at(dir / "there-direct", nullptr);
    auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", false, true);
    if (!listener) throw std::runtime_error("no loopback port");
    vok_server::serve::ServeOptions options;
    options.host = there->served();
    options.check = vok_server::serve::FixedToken{std::string(kBenchToken)};
    auto started = vok_server::serve::ClientServer::start(std::move(*listener), std::move(options));
    if (!started) throw std::runtime_error(started.error().message());
    server.emplace(std::move(*started));
    counting = std::make_shared<CountingLink>(there_direct);
    followed->set({links::Endpoint{.id = "box",
                                   .address = "http://127.0.0.1:" + std::to_string(server->port()),
                                   .token = std::string(kBenchToken)}});
    here = open_at(dir / "here", followed);
    here_direct = open_at(dir / "here-direct",
                          std::make_shared<const links::Links>(
                              std::vector<std::shared_ptr<const links::Link>>{counting}));
    for (int i = 0; i < 1000 && !followed->runtime_id("box"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    project.workspace = fs::canonical(folder).string();
    for (const auto& h : {here, here_direct})
      if (!context(*h).engine->store()->projects().put(project))
        throw std::runtime_error("cannot store the project");
  }
  ~World() { followed->set({}); }

  // The copy of each place brought up to date, not timed: the first, or the changes made
  // while another case ran.
  bool sync(std::string_view place) { return send(place); }
  bool send(std::string_view place) {
    vok_os::sync::CancelToken cancel;
    auto sent = vok_host::copying::copy_send(context(place == "box" ? *here : *here_direct), place,
                                             project, true, cancel);
    if (!sent) std::fprintf(stderr, "copy_send: %s\n", sent.error().chain().c_str());
    return sent.has_value();
  }
  // Ten files changed, spread over the folders.
  void change() {
    ++version;
    for (int k = 0; k < kChanged; ++k) {
      const int i = k * (kFiles / kChanged) + version % 7;
      std::ofstream(folder / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i)),
                    std::ios::binary | std::ios::trunc)
          << file_text(i, version);
    }
  }
};

World& world() {
  static World w;
  return w;
}

void BM_SendTenChangedServed(benchmark::State& state) {
  World& w = world();
  if (!w.sync("box")) state.SkipWithError("the first copy failed");
  double state_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.change();
    // The place's "copy_state" through the link alone, as the send's first call makes it.
    const auto started = std::chrono::steady_clock::now();
    (void)w.followed->chat("box", "copy_state",
                           vok_host::copy::origin(*context(*w.here).engine, w.project));
    state_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                   .count();
    state.ResumeTiming();
    if (!w.send("box")) state.SkipWithError("copy_send failed");
  }
  state.counters["copy_state_ms"] = state_ms;
}
BENCHMARK(BM_SendTenChangedServed)
    ->Name("copy/served")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SendTenChangedInProcess(benchmark::State& state) {
  World& w = world();
  if (!w.sync("lab")) state.SkipWithError("the first copy failed");
  std::size_t sent = 0, manifest = 0, wire = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.change();
    {
      std::lock_guard lock(w.counting->mutex_);
      w.counting->stream_bytes = 0;
      w.counting->wire_bytes = 0;
      w.counting->place_ms.clear();
    }
    state.ResumeTiming();
    if (!w.send("lab")) state.SkipWithError("copy_send failed");
    std::lock_guard lock(w.counting->mutex_);
    sent = w.counting->stream_bytes;
    manifest = w.counting->manifest_bytes;
    wire = w.counting->wire_bytes;
  }
  const double changed = static_cast<double>(kChanged * kFileBytes);
  state.counters["sent_bytes"] = static_cast<double>(sent);
  state.counters["manifest_bytes"] = static_cast<double>(manifest);
  state.counters["changed_bytes"] = changed;
  state.counters["bytes_ratio"] = static_cast<double>(sent) / (changed + manifest);
  state.counters["wire_bytes"] = static_cast<double>(wire);
  constexpr std::size_t kBlock = 512;
  const double floor = static_cast<double>(
      kChanged * (kBlock + (kFileBytes + kBlock - 1) / kBlock * kBlock) + 2 * kBlock + 2 * kBlock);
  state.counters["tar_floor_bytes"] = floor;
  state.counters["floor_ratio"] = static_cast<double>(sent) / floor;
  // The place's share of the last send, per method (the rest is this side's).
  std::lock_guard lock(w.counting->mutex_);
  for (const auto& [method, ms] : w.counting->place_ms) state.counters[method + "_ms"] = ms;
}
BENCHMARK(BM_SendTenChangedInProcess)
    ->Name("copy/in-process")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Rsync(benchmark::State& state) {
  World& w = world();
  const std::string line = "rsync -a '" + w.folder.string() + "/' '" + w.rsync_copy.string() + "/'";
  if (std::system(line.c_str()) != 0) state.SkipWithError("rsync failed");
  for (auto _ : state) {
    state.PauseTiming();
    w.change();
    state.ResumeTiming();
    if (std::system(line.c_str()) != 0) state.SkipWithError("rsync failed");
  }
}
BENCHMARK(BM_Rsync)->Name("copy/rsync")->UseRealTime()->Unit(benchmark::kMillisecond);

// `rsync -a` of the same change to this machine over ssh on loopback (a real sshd, the
// other computer's home a folder of its own), as between two computers: ssh's connection
// and the remote rsync's start are part of each run.
void BM_RsyncSsh(benchmark::State& state) {
  World& w = world();
  static vok_test::Sshd sshd;
  const fs::path there = sshd.remote_home() / "rsync-copy";
  const std::string line = "rsync -a -e \"ssh -F '" + sshd.client_config().string() + "'\" '" +
                           w.folder.string() + "/' box:'" + there.string() + "/'";
  if (std::system(line.c_str()) != 0) state.SkipWithError("rsync over ssh failed");
  for (auto _ : state) {
    state.PauseTiming();
    w.change();
    state.ResumeTiming();
    if (std::system(line.c_str()) != 0) state.SkipWithError("rsync over ssh failed");
  }
}
BENCHMARK(BM_RsyncSsh)->Name("copy/rsync-ssh")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

void BM_Pieces(benchmark::State& state) {
  World& w = world();
  (void)w.sync("lab");
  auto x = context(*w.here_direct);
  const auto key = vok_host::copy::copy_key(x.followed_links(), "lab", w.project.id.str());
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto m = vok_host::copy::Manifest::load(*x.engine->store(), *key);
    auto t1 = std::chrono::steady_clock::now();
    (void)m->save(*x.engine->store(), *key);
    auto t2 = std::chrono::steady_clock::now();
    auto c = vok_host::copy::changes(w.folder, *m);
    auto t3 = std::chrono::steady_clock::now();
    auto sel = vok_host::copy::select(w.folder);
    auto t4 = std::chrono::steady_clock::now();
    auto ms = [](auto a, auto b) {
      return std::chrono::duration<double, std::milli>(b - a).count();
    };
    state.counters["load"] = ms(t0, t1);
    state.counters["save"] = ms(t1, t2);
    state.counters["changes"] = ms(t2, t3);
    state.counters["select"] = ms(t3, t4);
  }
}
BENCHMARK(BM_Pieces)->Name("copy/pieces")->UseRealTime()->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
